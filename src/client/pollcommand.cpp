/*
 * Runs a poll and reports on it. The schedule calls back into the row handler for a station that
 * was asked or passed over; the handler turns the result into one CSV or JSON row, writes it out
 * and folds it into running counts, statistics and an exit status. Those totals are read once the
 * schedule's run has returned, to give the summary and the min / mean / max lines. Rows go to the
 * poll's output, while summary and errors go to the sink's error side, so the two don't mix.
 */
#include "client/commands.h"

#include "client/csvlog.h"
#include "client/schedule.h"
#include "protocol/sensormap.h"

#include <map>

namespace sensortool {

namespace {

std::string jsonRow(const CsvRow &row)
{
    // A missing value becomes a bare null, so a failed exchange's object has the same keys as a
    // good one's.
    const auto value
        = [](const std::optional<double> &v) { return v ? csvNumber(*v) : std::string("null"); };
    // Keys are in alphabetical order, the values are not: index 0 is pressure, 1 temperature, 2
    // humidity.
    return jsonObject(
        {{"humidity_pct", value(row.values[2])}, {"pressure_kPa", value(row.values[0])},
            {"station", std::to_string(row.station)}, {"status", jsonString(row.status)},
            {"temperature_C", value(row.values[1])}, {"time", jsonString(row.time)}});
}

} // namespace

namespace {

// poll's rows: one a station a tick, each exchange's word counted.
class PollRows : public TickHandler
{
public:
    PollRows(Sink &sink, const PollOptions &options, PollIo &io)
        : m_sink(sink)
        , m_options(options)
        , m_io(io)
    { }

    bool exchanged(std::uint8_t station, const Transaction &t, const std::string &time) override
    {
        CsvRow row;
        int result = statusOf(t);
        if (t.outcome == Outcome::Ok) {
            const Reading reading = readingOf(t.reply.registers);
            row = csvRowOf(time, station, &reading, "ok");
            for (std::size_t v = 0; v < 3; ++v) {
                // Absent values stay out of the statistics, but a flagged reading still adds those
                // it has.
                if (row.values[v])
                    stats[station][v].add(*row.values[v]);
            }
            // The row's word stays "ok"; only the exit status tells that the reading was flagged.
            if (!reading.ok())
                result = kReadingFlagged;
        } else {
            row = csvRowOf(time, station, nullptr, statusWord(t));
        }
        return put(row, result);
    }
    bool notAsked(std::uint8_t station, const std::string &word, const std::string &time) override
    {
        // A station at rest has stopped answering: its tick counts as no reply.
        return put(csvRowOf(time, station, nullptr, word),
            word == "lost" ? int(kPortFailed) : int(kNoReply));
    }
    bool write(const std::string &line)
    {
        std::string error;
        if (m_io.write(line, error))
            return true;
        m_sink.err("poll: cannot write " + m_io.target + ": " + error);
        return false;
    }

    std::map<std::string, long long> counts;
    std::map<int, std::array<Stats, 3>> stats;
    int status = kDone;

private:
    bool put(const CsvRow &row, int result)
    {
        // Counted before the write, so a row that fails to go out is still in the summary.
        ++counts[row.status];
        status = worseStatus(status, result);
        if (write(m_options.json ? jsonRow(row) : csvLine(row)))
            return true;
        status = worseStatus(status, kFileFailed);
        return false;
    }

    Sink &m_sink;
    const PollOptions &m_options;
    PollIo &m_io;
};

} // namespace

int pollCommand(ModbusClient *client, Sink &sink, const PollOptions &options, PollIo &io)
{
    PollRows rows(sink, options, io);
    // A header that can't be written ends the poll before any station is asked.
    if (!options.json && !io.writesHeader && !rows.write(kCsvHeader))
        return kFileFailed;
    // A negative count with a duration of 0 sets no limit; a count of 0 is a limit.
    const bool limited = options.count >= 0 || options.duration > 0;
    ScheduleOptions schedule;
    schedule.stations = options.stations;
    schedule.interval = options.interval;
    schedule.count = options.count;
    schedule.duration = options.duration;
    schedule.backoff = options.backoff;
    Schedule ticks(schedule, io, sink, "poll");
    ticks.run(client, rows);

    std::string summary = "ticks " + std::to_string(ticks.ticks());
    if (ticks.skipped() > 0)
        summary += " (skipped " + std::to_string(ticks.skipped()) + ")";
    // "ok" comes first, even at 0; the other words follow in the map's sorted order, as in "ticks
    // 5, ok 3, crc 1, timeout 1".
    summary += ", ok " + std::to_string(rows.counts["ok"]);
    for (const auto &[word, n] : rows.counts) {
        if (word != "ok" && n > 0)
            summary += ", " + word + " " + std::to_string(n);
    }
    if (ticks.interrupted())
        summary += limited ? "; interrupted before its end" : "; stopped";
    sink.err(summary);
    const bool several = options.stations.size() > 1;
    for (const std::uint8_t station : options.stations) {
        // Indexing creates empty statistics for a station that never gave a reading, so it gets
        // its three lines too.
        const auto &s = rows.stats[station];
        for (std::size_t i = 0; i < 3; ++i)
            sink.err((several ? "station " + std::to_string(station) + " " : std::string())
                + Reading::kNames[i] + " " + Reading::kUnits[i]
                + " min / mean / max: " + s[i].text());
    }
    int status = rows.status;
    // Ctrl-C is how a poll with no end of its own ends.
    if (ticks.interrupted() && limited)
        status = worseStatus(status, kInterrupted);
    return status;
}

int pollCommand(ModbusClient &client, Sink &sink, const PollOptions &options, PollIo &io)
{
    return pollCommand(&client, sink, options, io);
}

} // namespace sensortool
