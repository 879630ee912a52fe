#include "client/commands.h"

#include "protocol/sensormap.h"

namespace sensortool {

// A station is there when it answers a read of register 0, an exception
// included; each is printed as it is found. An address where something
// answered but nothing could be read (a bad CRC, another station's frame, an
// echo) is said on standard error: it is how a wrong rate, or two sensors at
// one address, shows.
int scanCommand(ModbusClient &client, Sink &sink, const ScanOptions &options)
{
    int found = 0;
    int damaged = 0;
    for (int station = options.from; station <= options.to; ++station) {
        const Transaction t = client.transact(
            readRegisters(static_cast<std::uint8_t>(station), kMeasurementRegister, 1));
        if (t.outcome == Outcome::PortLost) {
            sink.err("scan: the port was lost at station " + std::to_string(station));
            return kPortFailed;
        }
        if (t.outcome == Outcome::Interrupted) {
            sink.err("scan: interrupted at station " + std::to_string(station) + " of "
                + std::to_string(options.from) + " to " + std::to_string(options.to) + "; "
                + std::to_string(found) + " found before it");
            return kInterrupted;
        }
        if (t.outcome == Outcome::Failed
            || (t.outcome == Outcome::Timeout && !t.received.empty())) {
            ++damaged;
            sink.err("scan: something answered at " + std::to_string(station)
                + ", but nothing could be read: " + describeFailure(t)
                + " (a wrong rate, or two sensors at one address?)");
            continue;
        }
        if (t.outcome != Outcome::Ok && t.outcome != Outcome::Exception)
            continue;
        ++found;
        if (!sink.out(options.json ? jsonObject({{"station", std::to_string(station)}})
                                   : "station " + std::to_string(station)))
            return kFileFailed;
    }
    if (found == 0) {
        sink.err("scan: no station answered from " + std::to_string(options.from) + " to "
            + std::to_string(options.to)
            + (damaged > 0 ? "; " + std::to_string(damaged) + " gave replies that could not be read"
                           : std::string()));
        return kNoReply;
    }
    return kDone;
}

} // namespace sensortool
