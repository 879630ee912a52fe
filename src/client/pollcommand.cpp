#include "client/commands.h"

#include "client/csvlog.h"
#include "protocol/sensormap.h"

#include <map>

namespace sensortool {

namespace {

// While the line is lost, how far apart back-to-back ticks try to open it.
constexpr int kReopenSpacingMs = 100;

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
    if (!options.json && !io.writesHeader && !write(kCsvHeader))
        return kFileFailed;

    const long long start = io.elapsedMs();
    const long long end
        = options.duration > 0 ? start + static_cast<long long>(options.duration * 1000) : -1;
    const bool limited = options.count >= 0 || end >= 0;
    ModbusClient *line = &client; // null while the line is lost
    long long ticks = 0; // ticks run
    long long slot = 0; // the schedule's next tick, skipped ones included
    long long skipped = 0;
    long long lostTicks = 0; // of the outage under way
    std::map<std::string, long long> counts;
    std::map<int, std::array<Stats, 3>> stats;
    int status = kDone;
    bool stop = false;
    bool interrupted = false;
    const auto ticksLost = [&] {
        return std::to_string(lostTicks) + (lostTicks == 1 ? " tick" : " ticks") + " lost";
    };
    // A row of its own for a station while the line is gone.
    const auto lostRow = [&](std::uint8_t station) {
        const CsvRow row = csvRowOf(io.timestamp(), station, nullptr, "lost");
        ++counts[row.status];
        status = worseStatus(status, kPortFailed);
        if (write(options.json ? jsonRow(row) : csvLine(row)))
            return true;
        status = worseStatus(status, kFileFailed);
        return false;
    };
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
        if (!line) {
            // The line is opened again by the same name each tick it is gone.
            line = io.reopen ? io.reopen() : nullptr;
            if (line) {
                sink.err("poll: the line is back at " + io.timestamp() + ", after " + ticksLost());
                lostTicks = 0;
            } else {
                ++lostTicks;
                for (const std::uint8_t station : options.stations) {
                    if (!lostRow(station)) {
                        stop = true;
                        break;
                    }
                }
                // Back to back, the tries to open it again are spaced.
                if (options.interval == 0)
                    io.pause(kReopenSpacingMs);
                continue;
            }
        }
        for (std::size_t i = 0; i < options.stations.size(); ++i) {
            const std::uint8_t station = options.stations[i];
            const Transaction t = line->transact(measurementQuery(station));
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
                for (std::size_t v = 0; v < 3; ++v) {
                    if (row.values[v])
                        stats[station][v].add(*row.values[v]);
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
                line = nullptr;
                lostTicks = 1;
                if (!io.reopen) {
                    sink.err("poll: the port was lost");
                    stop = true;
                    break;
                }
                sink.err("poll: the line was lost at " + row.time + " (tick "
                    + std::to_string(ticks) + "); it is opened again each tick");
                // The tick's other stations are not asked on a line that is gone.
                for (std::size_t j = i + 1; j < options.stations.size() && !stop; ++j)
                    stop = !lostRow(options.stations[j]);
                break;
            }
        }
    }
    if (!line && !interrupted && io.reopen)
        sink.err("poll: the line was still lost at the end, after " + ticksLost());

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
