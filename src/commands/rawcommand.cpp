/*
 * Sends one request typed as hex bytes and prints both the request and what came back, each with a
 * description. The words pass through three steps that must run in this order: the argument parser
 * collects bytes, the check demands the right count and builds the frame, and the run step hands
 * that frame to rawCommand. The steps share the bytes and options through shared pointers, which
 * outlive the function that sets them up.
 */
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/options.h"

#include <charconv>

namespace sensortool {

using namespace opt;

namespace {

// Drops the first character of the text. The min keeps empty input at position 0, since substr(1)
// on an empty string would throw.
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
    // Printed before anything is sent, so a failed write here leaves the line untouched.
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
    // The bytes are shown whatever the outcome, so a damaged reply can still be inspected.
    const bool written = t.received.empty()
        ? console.out("RX (nothing)")
        : console.out("RX " + hexText(t.received) + "  " + describeReply(t.reply, t.framed));
    if (!written)
        return kFileFailed;
    // An exception is a proper reply and was described on the RX line; it still sets the exit
    // status below.
    if (t.outcome != Outcome::Ok && t.outcome != Outcome::Exception)
        console.err("raw: " + describeFailure(t));
    return statusOf(t);
}

Command rawEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<RawOptions>();
    auto noCrc = std::make_shared<bool>(false);
    auto bytes = std::make_shared<Bytes>();
    Command c;
    c.name = "raw";
    c.synopsis = "HEX... [--no-crc]";
    c.summary = "any request, with the reply annotated";
    c.details = "Sends the 6 bytes given with their CRC (8 with --no-crc) to the station in "
                "the first byte, and prints the reply annotated. A broadcast (station 0) is "
                "sent once and no reply is awaited.";
    c.line = line;
    c.options = with(
        lineOptions(*line), {flag("no-crc", 0, "The bytes already end in their CRC.", *noCrc)});
    // Takes one byte a word or several in a quoted word: "01 03" 00 gives three bytes. An empty
    // result means accepted, other text is the error.
    c.arguments = [bytes](const std::vector<std::string> &words) -> std::string {
        for (const std::string &word : words) {
            std::size_t from = 0;
            while (from < word.size()) {
                const std::size_t space = word.find(' ', from);
                // When no space is left, space - from is still a huge count, and substr stops at
                // the end of the word.
                const std::string piece = word.substr(from, space - from);
                from = space == std::string::npos ? word.size() : space + 1;
                if (piece.empty())
                    continue;
                unsigned b = 0;
                const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), b, 16);
                // Two digits at most keep b within a byte. The r.ptr test refuses "1g", where
                // parsing stops early with no error.
                if (piece.size() > 2 || r.ec != std::errc() || r.ptr != piece.data() + piece.size())
                    return "raw takes hex bytes, such as 01 03 00 00 00 03; not " + inQuotes(piece);
                bytes->push_back(static_cast<std::uint8_t>(b));
            }
        }
        return {};
    };
    c.check = [options, noCrc, bytes]() -> std::string {
        const Bytes &b = *bytes;
        // The exact count has to be settled first, as the code below reads b[0] to b[5] unchecked.
        if (b.size() != (*noCrc ? 8u : 6u))
            return *noCrc ? "raw --no-crc takes the 8 bytes of a request, CRC included"
                          : "raw takes the 6 bytes of a request; the CRC is appended";
        // With --no-crc this copy is the frame as typed, even if its CRC is wrong; otherwise the
        // sealed frame replaces it.
        std::copy(b.begin(), b.end(), options->frame.begin());
        if (!*noCrc)
            options->frame = sealedFrame(b[0], b[1], b[2], b[3], b[4], b[5]);
        return {};
    };
    c.run = runs(line, options, &rawCommand);
    c.statuses = kLineStatuses;
    return c;
}

} // namespace sensortool
