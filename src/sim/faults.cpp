/*
 * Parses a textual fault setting and lets a list of such faults damage a simulated reply. Nothing
 * is remembered between calls: the reply number passed in decides which faults strike. Those that
 * do work in list order on one copy, which leaves as pieces with delays.
 */
#include "sim/faults.h"

#include "sim/sensormodel.h"

#include <charconv>

namespace sensortool {

std::optional<Fault> parseFault(const std::string &text)
{
    const std::size_t colon = text.find(':');
    // Without a colon, find() gives npos, so substr() takes the whole text and every stays 1.
    const std::string name = text.substr(0, colon);
    Fault fault {FaultKind::Drop, 1};
    if (name == "drop")
        fault.kind = FaultKind::Drop;
    else if (name == "split")
        fault.kind = FaultKind::Split;
    else if (name == "corrupt")
        fault.kind = FaultKind::Corrupt;
    else if (name == "junk")
        fault.kind = FaultKind::Junk;
    else if (name == "stray")
        fault.kind = FaultKind::Stray;
    else if (name == "exception")
        fault.kind = FaultKind::Exception;
    else if (name == "station")
        fault.kind = FaultKind::Station;
    else
        return std::nullopt;
    if (colon != std::string::npos) {
        const char *begin = text.data() + colon + 1;
        const char *end = text.data() + text.size();
        const auto result = std::from_chars(begin, end, fault.every);
        // The number must run to the end of the text: "drop:3x", "drop:" and "drop:0" are all
        // refused.
        if (result.ec != std::errc() || result.ptr != end || fault.every < 1)
            return std::nullopt;
    }
    return fault;
}

std::vector<Piece> applyFaults(
    const std::vector<Fault> &faults, long long replyNumber, const Bytes &reply)
{
    Bytes bytes = reply;
    bool split = false;
    for (const Fault &fault : faults) {
        // With every at 3, replies 3, 6 and 9 are hit.
        if (replyNumber % fault.every != 0 || bytes.empty())
            continue;
        switch (fault.kind) {
        case FaultKind::Drop:
            return {};
        case FaultKind::Exception:
            // Built from the untouched reply, so byte changes by faults earlier in the list are
            // lost.
            bytes = SensorModel::exceptionReply(reply[0], reply.size() > 1 ? reply[1] : 0, 0x04);
            break;
        case FaultKind::Corrupt:
            if (bytes.size() >= 2)
                bytes.back() ^= 0xFF;
            break;
        case FaultKind::Junk:
            bytes.insert(bytes.begin(), {0x00, 0xFF});
            break;
        case FaultKind::Stray:
            bytes.insert(bytes.begin(), 0x00);
            break;
        case FaultKind::Split:
            split = true;
            break;
        case FaultKind::Station:
            if (bytes.size() >= 3) {
                // The old CRC goes first, so the new one covers only the payload with its raised
                // first byte.
                bytes.resize(bytes.size() - 2);
                ++bytes[0];
                bytes = withCrc(std::move(bytes));
            }
            break;
        }
    }
    if (!split || bytes.size() < 2)
        return {Piece {bytes, 0}};
    // Rounded down: 7 bytes leave as 3, then 4 after 5 ms.
    const auto half = static_cast<std::ptrdiff_t>(bytes.size() / 2);
    return {Piece {Bytes(bytes.begin(), bytes.begin() + half), 0},
        Piece {Bytes(bytes.begin() + half, bytes.end()), 5}};
}

} // namespace sensortool
