#include "client/commands.h"

#include "client/csvlog.h"
#include "protocol/sensormap.h"

#include <algorithm>
#include <map>

namespace sensortool::ctl {

namespace {

// The order in which a poll's failures decide its status: a lost port or a
// lost file first, then exchanges with no valid reply, exceptions, and
// readings the sensor flagged.
int worse(int a, int b)
{
    static const int kOrder[] = {kPortFailed, kFileFailed, kNoReply, kException, kReadingFlagged};
    for (const int s : kOrder) {
        if (a == s || b == s)
            return s;
    }
    return kDone;
}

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

// One row per station per tick, written as it goes. Ticks start every
// interval; a round that takes longer starts the next at once. Ends after the
// count or the duration, on a stop request, a lost port or a write error.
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

    long long ticks = 0;
    std::map<std::string, long long> counts;
    std::map<int, std::array<Stats, 3>> stats;
    int status = kDone;
    bool stop = false;
    bool toldSlow = false;
    long long nextTick = 0;
    while (!stop && !io.stopRequested()) {
        if (options.count >= 0 && ticks >= options.count)
            break;
        if (options.duration > 0 && double(io.elapsedMs()) >= options.duration * 1000)
            break;
        ++ticks;
        for (const std::uint8_t station : options.stations) {
            const Transaction t = client.transact(sensor::measurementQuery(station));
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
            status = worse(status, result);
            if (!write(options.json ? jsonRow(row) : csvLine(row))) {
                status = worse(status, kFileFailed);
                stop = true;
                break;
            }
            if (t.outcome == Outcome::PortLost) {
                sink.err("poll: the port was lost");
                stop = true;
                break;
            }
            if (io.stopRequested())
                break;
        }
        if (stop)
            break;
        nextTick += options.interval;
        const long long now = io.elapsedMs();
        if (now >= nextTick) {
            if (!toldSlow && options.interval > 0 && ticks > 1) {
                sink.err("poll: an interval of " + std::to_string(options.interval)
                    + " ms is shorter than one round of exchanges; each tick starts as soon "
                      "as the last one ends");
                toldSlow = true;
            }
            nextTick = now;
            continue;
        }
        while (!io.stopRequested() && io.elapsedMs() < nextTick)
            io.pause(int(std::min<long long>(nextTick - io.elapsedMs(), 200)));
    }

    std::string summary = "ticks " + std::to_string(ticks) + ", ok " + std::to_string(counts["ok"]);
    for (const auto &[word, n] : counts) {
        if (word != "ok" && n > 0)
            summary += ", " + word + " " + std::to_string(n);
    }
    sink.err(summary);
    const bool several = options.stations.size() > 1;
    for (const std::uint8_t station : options.stations) {
        const auto &s = stats[station];
        for (std::size_t i = 0; i < 3; ++i)
            sink.err((several ? "station " + std::to_string(station) + " " : std::string())
                + Reading::kNames[i] + " " + Reading::kUnits[i]
                + " min / mean / max: " + s[i].text());
    }
    return status;
}

} // namespace sensortool::ctl
