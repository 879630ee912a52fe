// Calibration set from Home Assistant (serve --mqtt-writable): between the
// ticks, on the line the ticks use, each writable station's calibration is
// read once it answers (and again after every write), and each value asked
// for is range-checked, written, read back and published with its result.
// Refused and failed writes are published and said too.
#pragma once

#include "commands/commands.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sensortool {

// Wraps `io`'s pause: the writes asked of `outputs` are done first, in the
// time the ticks leave. `current` follows the line (null while it is lost).
void calibrateBetweenTicks(TickIo &io, ModbusClient *&current, Sink &outputs,
    const std::vector<std::uint8_t> &writable, Console &console, const std::string &who);

// A value as Home Assistant sends it ("1010", "1010.0"), if it is a whole
// number within the calibration's range; else why not.
std::optional<int> calibrationValueOf(const std::string &text, std::string &why);

} // namespace sensortool
