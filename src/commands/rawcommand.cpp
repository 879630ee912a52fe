#include "commands/commands.h"

namespace sensortool {

namespace {

std::string hexText(const Bytes &bytes)
{
    return ReplyText(bytes).substr(std::min<std::size_t>(1, bytes.size()));
}

} // namespace

// Any request, with the reply annotated. A broadcast (station 0) is taken by
// every sensor and answered by none: it is sent once and nothing is awaited.
int rawCommand(ModbusClient &client, Console &console, const RawOptions &options)
{
    const RequestFrame &frame = options.frame;
    if (!console.out(
            "TX " + hexText(Bytes(frame.begin(), frame.end())) + "  " + describeRequest(frame)))
        return kFileFailed;
    if (frame[0] == 0) {
        if (!client.send(frame)) {
            console.err("raw: the port was lost, or a stop was asked, before the broadcast went");
            return kPortFailed;
        }
        return console.out("RX (none: a broadcast is answered by no station)") ? kDone
                                                                               : kFileFailed;
    }
    const Transaction t = client.transact(frame);
    if (t.outcome == Outcome::Interrupted) {
        console.err("raw: interrupted");
        return kInterrupted;
    }
    const bool written = t.received.empty()
        ? console.out("RX (nothing)")
        : console.out("RX " + hexText(t.received) + "  " + describeReply(t.reply, t.framed));
    if (!written)
        return kFileFailed;
    if (t.outcome != Outcome::Ok && t.outcome != Outcome::Exception)
        console.err("raw: " + describeFailure(t));
    return statusOf(t);
}

} // namespace sensortool
