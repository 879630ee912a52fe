#include "client/commands.h"

namespace sensortool::ctl {

namespace {

std::string hexText(const Bytes &bytes)
{
    return ReplyText(bytes).substr(std::min<std::size_t>(1, bytes.size()));
}

} // namespace

// Any request, with the reply annotated. A broadcast (station 0) is taken by
// every sensor and answered by none: it is sent once and nothing is awaited.
int rawCommand(ModbusClient &client, Sink &sink, const RawOptions &options)
{
    const RequestFrame &frame = options.frame;
    sink.out(
        "TX " + hexText(Bytes(frame.begin(), frame.end())) + "  " + modbus::describeRequest(frame));
    if (frame[0] == 0) {
        if (!client.send(frame)) {
            sink.err("raw: the port was lost");
            return kPortFailed;
        }
        sink.out("RX (none: a broadcast is answered by no station)");
        return kDone;
    }
    const Transaction t = client.transact(frame);
    if (t.received.empty())
        sink.out("RX (nothing)");
    else
        sink.out("RX " + hexText(t.received) + "  " + modbus::describeReply(t.reply));
    if (t.outcome != Outcome::Ok && t.outcome != Outcome::Exception)
        sink.err("raw: " + describeFailure(t));
    return statusOf(t);
}

} // namespace sensortool::ctl
