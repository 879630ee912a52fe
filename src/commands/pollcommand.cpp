#include "commands/commands.h"

#include "commands/schedule.h"
#include "protocol/sensormap.h"
#include "sinks/csv/csvlog.h"

#include <map>

namespace sensortool {

namespace {

std::string jsonRow(const CsvRow &row)
{
    const auto value
        = [](const std::optional<double> &v) { return v ? csvNumber(*v) : std::string("null"); };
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
    PollRows(Console &console, const PollOptions &options, PollIo &io)
        : m_console(console)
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
                if (row.values[v])
                    stats[station][v].add(*row.values[v]);
            }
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
        m_console.err("poll: cannot write " + m_io.target + ": " + error);
        return false;
    }

    std::map<std::string, long long> counts;
    std::map<int, std::array<Stats, 3>> stats;
    int status = kDone;
    long long written = 0; // rows
    long long lost = 0; // rows that could not be written

private:
    bool put(const CsvRow &row, int result)
    {
        ++counts[row.status];
        status = worseStatus(status, result);
        std::string error;
        if (m_io.write(m_options.json ? jsonRow(row) : csvLine(row), error)) {
            ++written;
            if (m_failing) {
                m_failing = false;
                m_console.err("poll: writing " + m_io.target + " again, after "
                    + std::to_string(m_lostNow) + (m_lostNow == 1 ? " row" : " rows") + " lost");
            }
            return true;
        }
        status = worseStatus(status, kFileFailed);
        if (!m_io.resumesWrites) {
            m_console.err("poll: cannot write " + m_io.target + ": " + error);
            return false;
        }
        // A file: the run goes on, its rows counted as lost until the file
        // takes them again (a disk freed, a share back).
        ++lost;
        if (!m_failing) {
            m_failing = true;
            m_lostNow = 0;
            m_console.err("poll: cannot write " + m_io.target + ": " + error
                + "; the rows are counted as lost until it can be written again");
        }
        ++m_lostNow;
        return true;
    }

    Console &m_console;
    const PollOptions &m_options;
    PollIo &m_io;
    bool m_failing = false;
    long long m_lostNow = 0; // of the failure under way
};

} // namespace

int pollCommand(ModbusClient *client, Console &console, const PollOptions &options, PollIo &io)
{
    PollRows rows(console, options, io);
    if (!options.json && !io.writesHeader && !rows.write(kCsvHeader))
        return kFileFailed;
    const bool limited = options.count >= 0 || options.duration > 0;
    ScheduleOptions schedule;
    schedule.stations = options.stations;
    schedule.interval = options.interval;
    schedule.count = options.count;
    schedule.duration = options.duration;
    schedule.backoff = options.backoff;
    Schedule ticks(schedule, io, console, "poll");
    ticks.run(client, rows);

    std::string summary = "ticks " + std::to_string(ticks.ticks());
    if (ticks.skipped() > 0)
        summary += " (skipped " + std::to_string(ticks.skipped()) + ")";
    summary += ", ok " + std::to_string(rows.counts["ok"]);
    for (const auto &[word, n] : rows.counts) {
        if (word != "ok" && n > 0)
            summary += ", " + word + " " + std::to_string(n);
    }
    if (rows.lost > 0)
        summary += "; rows written " + std::to_string(rows.written) + ", lost "
            + std::to_string(rows.lost);
    if (ticks.interrupted())
        summary += limited ? "; interrupted before its end" : "; stopped";
    console.err(summary);
    const bool several = options.stations.size() > 1;
    for (const std::uint8_t station : options.stations) {
        const auto &s = rows.stats[station];
        for (std::size_t i = 0; i < 3; ++i)
            console.err((several ? "station " + std::to_string(station) + " " : std::string())
                + Reading::kNames[i] + " " + Reading::kUnits[i]
                + " min / mean / max: " + s[i].text());
    }
    int status = rows.status;
    // Ctrl-C is how a poll with no end of its own ends.
    if (ticks.interrupted() && limited)
        status = worseStatus(status, kInterrupted);
    return status;
}

int pollCommand(ModbusClient &client, Console &console, const PollOptions &options, PollIo &io)
{
    return pollCommand(&client, console, options, io);
}

} // namespace sensortool
