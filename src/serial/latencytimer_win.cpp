#include "latencytimer.h"

namespace sensortool {

// Windows keeps an FTDI adapter's timer in the registry under the driver's
// own key, and other drivers have none to read: not said.
std::optional<LatencyTimer> latencyTimerOf(const std::string &)
{
    return std::nullopt;
}

} // namespace sensortool
