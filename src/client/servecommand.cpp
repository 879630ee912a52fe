/*
 * Feeds the metrics of a polling run: serveCommand sets up a Schedule from the options, declares
 * the stations to the metrics, then runs the schedule with a ServeSamples as its handler. The
 * schedule reports back through the handler's two methods, which turn each report into a
 * BusMetrics record stamped with the caller's clock. Both the metrics and the clock are held by
 * reference, so they must outlive the run.
 */
#include "client/commands.h"

#include "client/reading.h"
#include "client/schedule.h"
#include "protocol/sensormap.h"

#include <algorithm>

namespace sensortool {

namespace {

// serve's exchanges into the metrics; a station at rest keeps its last state.
class ServeSamples : public TickHandler
{
public:
    ServeSamples(BusMetrics &metrics, const std::function<double()> &unixSeconds)
        : m_metrics(metrics)
        , m_unixSeconds(unixSeconds)
    { }
    bool exchanged(std::uint8_t station, const Transaction &t, const std::string &) override
    {
        // The answered try's own time, from its request to its reply: not
        // the silence before it, nor the tries that failed.
        const double seconds = double(std::max<std::int64_t>(0, t.replyEndMicros)) / 1e6;
        // Tries that got no usable reply: an Ok on the third try counts 2, while three tries
        // without an Ok count 3. An exception reply falls on the second side, so its last try
        // counts as failed too.
        const int failed = t.outcome == Outcome::Ok ? t.tries - 1 : t.tries;
        if (t.outcome == Outcome::Ok) {
            const Reading reading = readingOf(t.reply.registers);
            m_metrics.exchanged(
                station, reading.status(), &reading, seconds, m_unixSeconds(), failed);
        } else {
            m_metrics.exchanged(station, statusWord(t), nullptr, seconds, m_unixSeconds(), failed);
        }
        return true;
    }
    bool notAsked(std::uint8_t station, const std::string &word, const std::string &) override
    {
        // Only a lost port changes what the metrics hold, with no reading, no duration and no
        // failed tries. Any other word leaves the station's last record standing.
        if (word == "lost")
            m_metrics.exchanged(station, "lost", nullptr, 0, m_unixSeconds(), 0);
        return true;
    }

private:
    BusMetrics &m_metrics;
    const std::function<double()> &m_unixSeconds;
};

} // namespace

int serveCommand(ModbusClient *client, Sink &sink, const ServeOptions &options, PollIo &io,
    BusMetrics &metrics, const std::function<double()> &unixSeconds)
{
    ScheduleOptions schedule;
    schedule.stations = options.stations;
    schedule.interval = options.interval;
    schedule.backoff = options.backoff;
    Schedule ticks(schedule, io, sink, "serve");
    metrics.declare(options.stations);
    ServeSamples samples(metrics, unixSeconds);
    ticks.run(client, samples);
    // The schedule may have no line to settle, hence the test before the call.
    if (ticks.line())
        ticks.line()->settle();
    return kDone;
}

int serveCommand(ModbusClient &client, Sink &sink, const ServeOptions &options, PollIo &io,
    BusMetrics &metrics, const std::function<double()> &unixSeconds)
{
    return serveCommand(&client, sink, options, io, metrics, unixSeconds);
}

} // namespace sensortool
