// Line faults the simulated sensor can inject into its replies.
#pragma once

#include "protocol/requestframe.h"

#include <optional>
#include <string>
#include <vector>

namespace sensortool {

// Station: a sound reply, but from the next station up, as when another
// sensor on the bus answers in its place.
// Stray: one 00 before the reply, as a line without bias gives when the
// sensor's driver turns on.
enum class FaultKind { Drop, Split, Corrupt, Junk, Stray, Exception, Station };

struct Fault
{
    FaultKind kind;
    int every = 1; // on every EVERY-th reply
};

// "drop", "split", "corrupt", "junk", "stray", "exception" or "station", optionally
// ":EVERY" (EVERY >= 1).
std::optional<Fault> parseFault(const std::string &text);

// A piece of a reply and how long to wait before sending it.
struct Piece
{
    Bytes bytes;
    int delayMs = 0;
};

// What goes on the line for the replyNumber-th reply (counted from 1).
std::vector<Piece> applyFaults(
    const std::vector<Fault> &faults, long long replyNumber, const Bytes &reply);

} // namespace sensortool
