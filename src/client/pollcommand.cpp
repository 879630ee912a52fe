#include "client/commands.h"

#include "client/csvlog.h"
#include "protocol/sensormap.h"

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

int pollCommand(ModbusClient &client, Sink &sink, const PollOptions &options, PollIo &io)
{
    std::string error;
    const auto write = [&](const std::string &line) {
        if (io.write(line, error))
            return true;
        sink.err("poll: cannot write " + io.target + ": " + error);
        return false;
    };
    if (!options.json && !write(kCsvHeader))
        return kFileFailed;

    const long long start = io.elapsedMs();
    const long long end
        = options.duration > 0 ? start + static_cast<long long>(options.duration * 1000) : -1;
    const bool limited = options.count >= 0 || end >= 0;
    long long ticks = 0; // ticks run
    long long slot = 0; // the schedule's next tick, skipped ones included
    long long skipped = 0;
    std::map<std::string, long long> counts;
    std::map<int, std::array<Stats, 3>> stats;
    int status = kDone;
    bool stop = false;
    bool interrupted = false;
    while (!stop) {
        if (options.count >= 0 && ticks >= options.count)
            break;
        const long long due = start + slot * options.interval;
        // Back to back (interval 0) every tick is due at once: the clock ends the run.
        if (end >= 0 && (options.interval > 0 ? due : io.elapsedMs()) >= end)
            break;
        while (!io.stopRequested() && io.elapsedMs() < due)
            io.pause(int(std::min<long long>(due - io.elapsedMs(), 200)));
        if (io.stopRequested()) {
            interrupted = true;
            break;
        }
        // A round that ran past the next tick's time has cost that tick: it
        // is skipped, and the schedule is kept.
        const long long late = io.elapsedMs() - due;
        if (options.interval > 0 && late >= options.interval) {
            const long long missed = late / options.interval;
            if (skipped == 0)
                sink.err("poll: tick " + std::to_string(slot + 1)
                    + " skipped: the exchanges "
                      "before it took longer than the interval of "
                    + std::to_string(options.interval)
                    + " ms (ticks keep their schedule; the summary counts the skipped ones)");
            skipped += missed;
            slot += missed;
            continue;
        }
        ++slot;
        ++ticks;
        for (const std::uint8_t station : options.stations) {
            const Transaction t = client.transact(measurementQuery(station));
            if (t.outcome == Outcome::Interrupted) {
                interrupted = true;
                stop = true;
                break;
            }
            CsvRow row;
            int result = statusOf(t);
            if (t.outcome == Outcome::Ok) {
                const Reading reading = readingOf(t.reply.registers);
                row = csvRowOf(io.timestamp(), station, &reading, "ok");
                for (std::size_t i = 0; i < 3; ++i) {
                    if (row.values[i])
                        stats[station][i].add(*row.values[i]);
                }
                if (!reading.ok())
                    result = kReadingFlagged;
            } else {
                row = csvRowOf(io.timestamp(), station, nullptr, statusWord(t));
            }
            ++counts[row.status];
            status = worseStatus(status, result);
            if (!write(options.json ? jsonRow(row) : csvLine(row))) {
                status = worseStatus(status, kFileFailed);
                stop = true;
                break;
            }
            if (t.outcome == Outcome::PortLost) {
                sink.err("poll: the port was lost");
                stop = true;
                break;
            }
        }
    }

    std::string summary = "ticks " + std::to_string(ticks);
    if (skipped > 0)
        summary += " (skipped " + std::to_string(skipped) + ")";
    summary += ", ok " + std::to_string(counts["ok"]);
    for (const auto &[word, n] : counts) {
        if (word != "ok" && n > 0)
            summary += ", " + word + " " + std::to_string(n);
    }
    if (interrupted)
        summary += limited ? "; interrupted before its end" : "; stopped";
    sink.err(summary);
    const bool several = options.stations.size() > 1;
    for (const std::uint8_t station : options.stations) {
        const auto &s = stats[station];
        for (std::size_t i = 0; i < 3; ++i)
            sink.err((several ? "station " + std::to_string(station) + " " : std::string())
                + Reading::kNames[i] + " " + Reading::kUnits[i]
                + " min / mean / max: " + s[i].text());
    }
    // Ctrl-C is how a poll with no end of its own ends.
    if (interrupted && limited)
        status = worseStatus(status, kInterrupted);
    return status;
}

} // namespace sensortool
