// A half-duplex RS-485 bus on a virtual clock, as the client's line: the
// simulated sensors at their stations, each answering after the 3.5-character
// silence and a latency of its own; replies that meet on the wire are noise
// (HalfDuplexWire); an adapter that hands back each character of a request
// as it leaves, when it echoes. The faults of a field: sensors whose UART is
// set to another rate or framing than the line (they take nothing), a second
// sensor left at a station (SensorBus::addTwin) answering with its own
// latency, stray bytes before each reply, a UART that counts character
// errors. Bytes whose time has come are handed over whenever the client
// takes them, inside a wait or not.
#pragma once

#include "sim/halfduplexwire.h"
#include "sim/sensorbus.h"
#include "virtualtimeline.h"

#include <map>
#include <set>

namespace sensortool {

struct SimulatedField : VirtualTimeLine
{
    explicit SimulatedField(const std::vector<std::uint8_t> &stations, int baud = 19200)
        : bus(stations)
        , wire(baud)
        , sensorBaud(baud)
    {
        lineTiming.baud = baud;
        lineTiming.paced = true;
    }

    SensorBus bus;
    HalfDuplexWire wire;
    LineTiming lineTiming;
    std::map<int, int> latencyMs; // by station; 0 unless given
    bool echo = false; // the adapter hands back each character as it leaves
    std::vector<Bytes> written;
    std::vector<std::int64_t> writtenAt;
    int taken = 0; // requests the sensors took
    bool open = true;
    // Requests (counted from 1, as written) that noise destroys on the wire:
    // no sensor hears them.
    std::set<int> garbled;
    // Register 0 of a station holds how many requests it has answered
    // before, so each reply tells which request it answers.
    bool countAnswers = false;
    std::map<int, int> twinLatencyMs; // a twin's latency, by station
    Bytes strayBefore; // sent just before each reply (a line without bias)
    // The sensors' UART: the line's rate as built, unless set; they take
    // nothing sent at another rate or framing.
    std::int32_t sensorBaud;
    std::string sensorFraming = "8N1";
    std::string lineFraming = "8N1";
    // What the UART counts of characters received badly (none: it counts
    // none), and how much more each request adds: always, or only while
    // the line is set otherwise than the sensors (what they send then is
    // read as garbage).
    std::optional<LineErrors> errors;
    LineErrors errorsEachRequest;
    LineErrors errorsWhenSetOtherwise;

    // The line set to another rate or framing, as a port opened again is.
    void setLine(std::int32_t baud, const Framing &framing)
    {
        lineTiming.baud = baud;
        lineTiming.bitsPerCharacter = framing.bitsPerCharacter();
        lineFraming = framing.text();
        wire = HalfDuplexWire(baud, framing.bitsPerCharacter());
    }
    std::optional<LineErrors> errorCounts() const override { return errors; }

    const LineTiming &timing() const override { return lineTiming; }
    bool isOpen() const override { return open; }
    std::string errorString() const override { return {}; }
    bool send(const Bytes &frame) override
    {
        written.push_back(frame);
        writtenAt.push_back(now);
        if (echo) {
            for (std::size_t i = 0; i < frame.size(); ++i)
                m_echoes.emplace(now + wire.micros(double(i + 1)), Bytes {frame[i]});
        }
        const bool sensorsHearIt = sensorBaud == lineTiming.baud && sensorFraming == lineFraming;
        if (errors)
            *errors = *errors + errorsEachRequest
                + (sensorsHearIt ? LineErrors {} : errorsWhenSetOtherwise);
        if (!wire.request(frame.size(), now) || frame.size() != 8
            || garbled.count(int(written.size())) || !sensorsHearIt)
            return true;
        RequestFrame request {};
        std::copy_n(frame.begin(), 8, request.begin());
        if (SensorModel *sensor = bus.at(request[0]); sensor && countAnswers) {
            sensor->setRegister(0, std::uint16_t(m_answered[request[0]]++));
            sensor->setRegister(1, std::uint16_t(written.size())); // the request it answers
        }
        ++taken;
        for (SensorBus::Answer &answer : bus.answers(request)) {
            const std::map<int, int> &latencies
                = bus.isTwin(answer.sensor) ? twinLatencyMs : latencyMs;
            const auto late = latencies.find(answer.reply.at(0));
            const std::int64_t start = now + wire.micros(8 + 3.5)
                + (late == latencies.end() ? 0 : std::int64_t(late->second) * 1000);
            Bytes sent = strayBefore;
            sent.insert(sent.end(), answer.reply.begin(), answer.reply.end());
            wire.reply(sent, start - wire.micros(double(strayBefore.size())));
        }
        return true;
    }
    std::vector<Arrival> take() override
    {
        std::vector<Arrival> arrived;
        for (auto &heard : wire.heard(now))
            m_heardLater.emplace(heard.at, std::move(heard.bytes));
        // Echoes and replies in the order they came.
        std::multimap<std::int64_t, Bytes> due;
        for (auto *from : {&m_echoes, &m_heardLater}) {
            while (!from->empty() && from->begin()->first <= now) {
                due.emplace(from->begin()->first, std::move(from->begin()->second));
                from->erase(from->begin());
            }
        }
        for (auto &[at, bytes] : due)
            arrived.push_back({std::move(bytes), at, false, {}});
        return arrived;
    }
    std::optional<std::int64_t> nextDue() const override
    {
        std::optional<std::int64_t> next = wire.nextDue();
        if (!m_echoes.empty())
            next = std::min(next.value_or(m_echoes.begin()->first), m_echoes.begin()->first);
        return next;
    }

private:
    std::map<int, int> m_answered;
    std::multimap<std::int64_t, Bytes> m_echoes;
    std::multimap<std::int64_t, Bytes> m_heardLater;
};

} // namespace sensortool
