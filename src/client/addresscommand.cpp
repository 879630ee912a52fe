#include "client/commands.h"

#include "protocol/sensormap.h"

namespace sensortool::ctl {

namespace {

// Whether a station answers a read of register 0 (an exception is an answer).
bool answers(ModbusClient &client, int station, Transaction &t)
{
    t = client.transact(
        sensor::readRegisters(static_cast<std::uint8_t>(station), sensor::kMeasurementRegister, 1));
    return t.outcome == Outcome::Ok || t.outcome == Outcome::Exception;
}

} // namespace

int addressGetCommand(ModbusClient &client, Sink &sink, const AddressGetOptions &options)
{
    sink.err("address get: every sensor on the line answers this query at once; on a bus of "
             "several, use scan");
    const Transaction t = client.transact(sensor::addressQuery());
    if (t.outcome != Outcome::Ok) {
        sink.err("address get: " + describeFailure(t));
        return statusOf(t);
    }
    const std::string station = std::to_string(t.reply.address);
    sink.out(options.json ? jsonObject({{"station", station}}) : "station " + station);
    return kDone;
}

// The new address is asked before the change, so that a station already there
// is not hidden behind the moved one, and after it, whether or not the
// change's echo came back: only the new address answering counts.
int addressSetCommand(ModbusClient &client, Sink &sink, const AddressSetOptions &options)
{
    const std::string from = std::to_string(options.station);
    const std::string to = std::to_string(options.target);
    Transaction t;
    if (!options.force && answers(client, options.target, t)) {
        sink.err("address set: station " + to + " already answers; moving station " + from
            + " there would hide one behind the other (--force moves it anyway)");
        return kBadArguments;
    }
    if (t.outcome == Outcome::PortLost) {
        sink.err("address set: " + describeFailure(t));
        return kPortFailed;
    }
    const Transaction change = client.transact(
        sensor::addressChange(options.station, static_cast<std::uint8_t>(options.target)));
    if (change.outcome == Outcome::PortLost || change.outcome == Outcome::Exception) {
        sink.err("address set: " + describeFailure(change));
        return statusOf(change);
    }
    Transaction check;
    if (!answers(client, options.target, check)) {
        sink.err("address set: station " + to + " does not answer: " + describeFailure(check)
            + (change.outcome == Outcome::Ok ? "" : "; the change: " + describeFailure(change)));
        return statusOf(check);
    }
    if (options.json)
        sink.out(jsonObject({{"from", from}, {"station", to}}));
    else
        sink.out("station " + from + " is now station " + to);
    return kDone;
}

} // namespace sensortool::ctl
