// Where the results of the ticks go: poll's and serve's logs (csv/, json/),
// the scrapers' metrics (prometheus/), an MQTT broker (mqtt/). One
// interface, each output an implementation in a folder of its own beside
// this file; the schedule gives each every station's turn of every tick.
#pragma once

#include "exchange/modbusclient.h"
#include "exchange/reading.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sensortool {

// One station's turn in a tick.
struct TurnResult
{
    std::uint8_t station = 0;
    // poll's status word: "ok", "sensor-error", "impossible", the
    // transaction's word; "lost" while the line is gone, "backoff" for a
    // station at rest, which was not asked.
    std::string status;
    // The exchange, when the station was asked.
    const Transaction *transaction = nullptr;
    // When a reply was read (its flagged quantities have no value).
    const Reading *reading = nullptr;
    double replySeconds = 0; // the answered try's own time
    double unixSeconds = 0; // the time of day
    std::string time; // the same, as poll stamps its rows
    int failedTries = 0; // the tries that got no valid reply

    bool asked() const { return transaction != nullptr; }
    // Pressure, temperature and humidity where each is a value; none where
    // the exchange failed or the sensor flagged it.
    std::array<std::optional<double>, 3> values() const
    {
        std::array<std::optional<double>, 3> v;
        for (std::size_t i = 0; reading && i < v.size(); ++i)
            v[i] = reading->quantities[i].value();
        return v;
    }
};

// A calibration value an output was asked to set (Home Assistant, over MQTT).
struct CalibrationWrite
{
    std::uint8_t station = 0;
    int row = 0; // 0-2: pressure, temperature, humidity
    std::string value; // as sent
};

// A station's calibration as read, and what became of a write.
struct CalibrationSeen
{
    std::uint8_t station = 0;
    std::optional<std::array<int, 3>> values; // none: it could not be read
    std::string result; // "written", "refused: ...", "failed: ..."; empty for a read alone
};

// An output of the ticks' results. Each is given every result and knows
// nothing of the others.
class Sink
{
public:
    virtual ~Sink() = default;
    virtual void exchanged(const TurnResult &exchange) = 0;
    // The stations served, before the first exchange: each has its samples
    // (not up, no exchange yet) from the first scrape on.
    virtual void declare(const std::vector<std::uint8_t> &) { }
    // The line's counts of characters received badly (since it was opened),
    // after each tick, where the line keeps them.
    virtual void lineErrors(const LineErrors &) { }
    // A request of a gateway client's answered: the client, the status word
    // (ok, exception, gateway-0B, rested, expired, busy, refused) and how
    // long it waited for its turn.
    virtual void gatewayAnswered(
        const std::string &client, const std::string &status, double queueSeconds)
    {
        (void)client;
        (void)status;
        (void)queueSeconds;
    }
    // Seconds more the line spent on `user`'s exchanges ("ticks", "gateway").
    virtual void lineBusy(const std::string &user, double seconds)
    {
        (void)user;
        (void)seconds;
    }
    // The calibration writes asked of it since last taken.
    virtual std::vector<CalibrationWrite> takeCalibrationWrites() { return {}; }
    virtual void calibrationSeen(const CalibrationSeen &) { }
    // What happened to the output meanwhile, for standard error (a broker
    // lost, and back), taken once.
    virtual std::vector<std::string> takeNotes() { return {}; }
    // Why the output cannot go on (a broker that refuses the login), which
    // ends serve; empty while it can.
    virtual std::string failure() const { return {}; }
};

// Several outputs as one, in the order given.
class Sinks : public Sink
{
public:
    void add(Sink *output) { m_outputs.push_back(output); }
    void exchanged(const TurnResult &exchange) override
    {
        for (Sink *o : m_outputs)
            o->exchanged(exchange);
    }
    void declare(const std::vector<std::uint8_t> &stations) override
    {
        for (Sink *o : m_outputs)
            o->declare(stations);
    }
    void lineErrors(const LineErrors &counts) override
    {
        for (Sink *o : m_outputs)
            o->lineErrors(counts);
    }
    void gatewayAnswered(
        const std::string &client, const std::string &status, double queueSeconds) override
    {
        for (Sink *o : m_outputs)
            o->gatewayAnswered(client, status, queueSeconds);
    }
    std::vector<CalibrationWrite> takeCalibrationWrites() override
    {
        std::vector<CalibrationWrite> all;
        for (Sink *o : m_outputs) {
            const std::vector<CalibrationWrite> more = o->takeCalibrationWrites();
            all.insert(all.end(), more.begin(), more.end());
        }
        return all;
    }
    void calibrationSeen(const CalibrationSeen &seen) override
    {
        for (Sink *o : m_outputs)
            o->calibrationSeen(seen);
    }
    void lineBusy(const std::string &user, double seconds) override
    {
        for (Sink *o : m_outputs)
            o->lineBusy(user, seconds);
    }
    std::vector<std::string> takeNotes() override
    {
        std::vector<std::string> notes;
        for (Sink *o : m_outputs) {
            std::vector<std::string> more = o->takeNotes();
            notes.insert(notes.end(), more.begin(), more.end());
        }
        return notes;
    }
    std::string failure() const override
    {
        for (Sink *o : m_outputs) {
            if (std::string why = o->failure(); !why.empty())
                return why;
        }
        return {};
    }

private:
    std::vector<Sink *> m_outputs;
};

// The metrics server of serve's plant: one sink a bus, each bus's samples
// labelled with its name. Buses come and go while it serves (a file read
// again); a scrape sees each whole or not at all.
class PlantMetrics
{
public:
    virtual ~PlantMetrics() = default;
    // The bus's sink, its stations' names (`names`) on their samples as the
    // name label; valid until the bus is removed.
    virtual Sink *addBus(const std::string &bus, const std::map<std::uint8_t, std::string> &names)
        = 0;
    // Its samples gone from the next scrape on.
    virtual void removeBus(const std::string &bus) = 0;
};

} // namespace sensortool
