// A USB serial adapter's latency timer: how long it holds received bytes
// back before it hands them over (16 ms by default on FTDI's), as the system
// keeps it for a device.
#pragma once

#include <optional>
#include <string>

namespace sensortool {

struct LatencyTimer
{
    std::string file; // where the system keeps it (Linux: the device's sysfs attribute)
    int ms = 0;
};

// The latency timer of the serial device at `path` (a link to it too);
// none where the device has none or the system does not say. Linux reads
// sysfs, under $SYSFS_PATH where that is set, as udev does.
std::optional<LatencyTimer> latencyTimerOf(const std::string &path);

} // namespace sensortool
