#include "client/commands.h"

#include "client/reading.h"
#include "protocol/sensormap.h"

#include <algorithm>

namespace sensortool {

int serveCommand(ModbusClient &client, Sink &sink, const ServeOptions &options, PollIo &io,
    BusMetrics &metrics, const std::function<double()> &unixSeconds)
{
    ModbusClient *line = &client; // null while the line is lost
    const long long start = io.elapsedMs();
    long long tick = 0;
    while (!io.stopRequested()) {
        // Ticks keep their schedule; one whose time passed runs at once.
        const long long due = start + tick * options.interval;
        while (!io.stopRequested() && io.elapsedMs() < due)
            io.pause(int(std::min<long long>(due - io.elapsedMs(), 200)));
        if (io.stopRequested())
            break;
        tick = std::max(tick + 1, (io.elapsedMs() - start) / std::max(1, options.interval) + 1);
        if (!line) {
            line = io.reopen ? io.reopen() : nullptr;
            if (line)
                sink.err("serve: the line is back at " + io.timestamp());
        }
        for (const std::uint8_t station : options.stations) {
            if (!line) {
                metrics.exchanged(station, "lost", nullptr, 0, unixSeconds());
                continue;
            }
            const long long began = io.elapsedMs();
            const Transaction t = line->transact(measurementQuery(station));
            if (t.outcome == Outcome::Interrupted)
                return kDone;
            const double seconds = double(io.elapsedMs() - began) / 1000.0;
            if (t.outcome == Outcome::Ok) {
                const Reading reading = readingOf(t.reply.registers);
                metrics.exchanged(station, reading.status(), &reading, seconds, unixSeconds());
            } else {
                metrics.exchanged(station, statusWord(t), nullptr, seconds, unixSeconds());
            }
            if (t.outcome == Outcome::PortLost) {
                sink.err("serve: the line was lost at " + io.timestamp()
                    + "; it is opened again each tick");
                line = nullptr;
            }
        }
    }
    if (line)
        line->settle();
    return kDone;
}

} // namespace sensortool
