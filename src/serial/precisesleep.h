// Sleeping to a point on the steady clock to within tens of microseconds:
// a line's silences are a few hundred µs to a few ms, and a wait rounded up
// to whole milliseconds stretches every exchange by a fifth at 19200 baud.
#pragma once

#include <chrono>

namespace sensortool {

void sleepUntil(std::chrono::steady_clock::time_point deadline);

} // namespace sensortool
