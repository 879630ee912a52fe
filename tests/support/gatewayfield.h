// A Modbus TCP gateway in front of a serial bus, on a virtual clock, as the
// client's line: each request goes out under a transaction id of its own
// (MBAP); a unit answers after its serial round trip, under the id it was
// asked with; an absent unit gets exception 0A or 0B once the gateway has
// given it up (at once unless set), or nothing, as gateways are set. The client's side reads the
// stream through the same framer the socket line uses, so a reply to an earlier transaction arrives
// marked stale.
#pragma once

#include "protocol/mbap.h"
#include "sim/sensorbus.h"
#include "virtualtimeline.h"

#include <map>

namespace sensortool {

struct GatewayField : VirtualTimeLine
{
    enum class Absent { Silent, Exception0A, Exception0B };

    explicit GatewayField(const std::vector<std::uint8_t> &units)
        : bus(units)
    {
        lineTiming.framed = true;
    }

    SensorBus bus;
    LineTiming lineTiming;
    std::map<int, int> roundTripMs; // by unit; 16 (a 9600-baud line) unless given
    Absent absent = Absent::Exception0B;
    // How long the gateway waits (and tries again) before it gives an absent
    // unit up; its serial line is busy meanwhile.
    int giveUpMs = 1;
    // The serial line behind takes one request at a time, in the order they
    // came: a request waits for the replies of those before it.
    bool queued = false;
    std::vector<Bytes> written;

    const LineTiming &timing() const override { return lineTiming; }
    bool isOpen() const override { return true; }
    std::string errorString() const override { return {}; }
    Bytes lastSentWire() const override { return m_lastAdu; }
    bool send(const Bytes &frame) override
    {
        written.push_back(frame);
        m_lastAdu = m_client.wrap(frame);
        const Bytes &adu = m_lastAdu;
        RequestFrame request {};
        std::copy_n(frame.begin(), 8, request.begin());
        Bytes pdu;
        std::int64_t after = std::int64_t(giveUpMs) * 1000;
        if (const auto reply = bus.at(request[0]) ? bus.handle(request) : std::nullopt) {
            pdu.assign(reply->begin(), reply->end() - 2);
            const auto trip = roundTripMs.find(request[0]);
            after = std::int64_t(trip == roundTripMs.end() ? 16 : trip->second) * 1000;
        } else if (absent != Absent::Silent) {
            pdu = {request[0], std::uint8_t(request[1] | 0x80),
                std::uint8_t(absent == Absent::Exception0A ? 0x0A : 0x0B)};
        }
        const std::int64_t start = queued ? std::max(now, m_busFreeAt) : now;
        if (queued)
            m_busFreeAt = start + after;
        if (!pdu.empty()) {
            Bytes back {adu[0], adu[1], 0, 0, 0, std::uint8_t(pdu.size())};
            back.insert(back.end(), pdu.begin(), pdu.end());
            m_due.emplace(start + after, back);
        }
        return true;
    }
    std::vector<Arrival> take() override
    {
        std::vector<Arrival> arrived;
        while (!m_due.empty() && m_due.begin()->first <= now) {
            const std::int64_t at = m_due.begin()->first;
            for (MbapFrame &f : m_client.take(m_due.begin()->second))
                arrived.push_back({std::move(f.rtu), at, f.stale, std::move(f.adu), f.transaction});
            m_due.erase(m_due.begin());
        }
        return arrived;
    }
    std::optional<std::int64_t> nextDue() const override
    {
        if (m_due.empty())
            return std::nullopt;
        return m_due.begin()->first;
    }

private:
    std::int64_t m_busFreeAt = 0;
    MbapFramer m_client; // the client's side of the connection
    Bytes m_lastAdu;
    std::multimap<std::int64_t, Bytes> m_due; // ADUs the gateway sends, by when
};

} // namespace sensortool
