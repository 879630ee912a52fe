#include "commands/commands.h"

#include "commands/schedule.h"
#include "exchange/reading.h"
#include "protocol/sensormap.h"

#include <algorithm>

namespace sensortool {

namespace {

// serve's exchanges into the outputs; a station at rest keeps its last state.
// What the outputs have to say is said after each exchange, and one that
// fails ends the run.
class ServeSamples : public TickHandler
{
public:
    ServeSamples(Sink &metrics, Console &console, const std::function<double()> &unixSeconds)
        : m_metrics(metrics)
        , m_console(console)
        , m_unixSeconds(unixSeconds)
    { }
    bool exchanged(std::uint8_t station, const Transaction &t, const std::string &time) override
    {
        TurnResult e;
        e.station = station;
        e.time = time;
        e.unixSeconds = m_unixSeconds();
        // The answered try's own time, from its request to its reply: not
        // the silence before it, nor the tries that failed.
        e.replySeconds = double(std::max<std::int64_t>(0, t.replyEndMicros)) / 1e6;
        e.failedTries = t.outcome == Outcome::Ok ? t.tries - 1 : t.tries;
        Reading reading;
        if (t.outcome == Outcome::Ok) {
            reading = readingOf(t.reply.registers);
            e.reading = &reading;
            e.status = reading.status();
        } else {
            e.status = statusWord(t);
        }
        m_metrics.exchanged(e);
        return goOn();
    }
    bool notAsked(std::uint8_t station, const std::string &word, const std::string &time) override
    {
        if (word == "lost") {
            TurnResult e;
            e.station = station;
            e.status = "lost";
            e.time = time;
            e.unixSeconds = m_unixSeconds();
            m_metrics.exchanged(e);
        }
        return goOn();
    }
    std::string failure;

private:
    bool goOn()
    {
        for (const std::string &note : m_metrics.takeNotes())
            m_console.err("serve: " + note);
        failure = m_metrics.failure();
        return failure.empty();
    }
    Sink &m_metrics;
    Console &m_console;
    const std::function<double()> &m_unixSeconds;
};

} // namespace

int serveCommand(ModbusClient *client, Console &console, const ServeOptions &options, PollIo &io,
    Sink &metrics, const std::function<double()> &unixSeconds)
{
    ScheduleOptions schedule;
    schedule.stations = options.stations;
    schedule.interval = options.interval;
    schedule.backoff = options.backoff;
    Schedule ticks(schedule, io, console, "serve");
    metrics.declare(options.stations);
    ServeSamples samples(metrics, console, unixSeconds);
    ticks.run(client, samples);
    if (ticks.line())
        ticks.line()->settle();
    if (!samples.failure.empty()) {
        console.err("serve: " + samples.failure);
        return kPortFailed;
    }
    return kDone;
}

int serveCommand(ModbusClient &client, Console &console, const ServeOptions &options, PollIo &io,
    Sink &metrics, const std::function<double()> &unixSeconds)
{
    return serveCommand(&client, console, options, io, metrics, unixSeconds);
}

} // namespace sensortool
