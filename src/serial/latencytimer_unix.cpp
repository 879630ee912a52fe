/*
 * Reads a tty's latency timer from sysfs, looked up by the device's real name.
 */
#include "latencytimer.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace sensortool {

std::optional<LatencyTimer> latencyTimerOf(const std::string &path)
{
    std::error_code ec;
    // Sysfs knows only the kernel's name, so a link must first be resolved, say to ttyUSB0.
    const std::filesystem::path device = std::filesystem::canonical(path, ec);
    if (ec)
        return std::nullopt;
    const char *root = std::getenv("SYSFS_PATH");
    const std::filesystem::path file = std::filesystem::path(root && *root ? root : "/sys")
        / "class" / "tty" / device.filename() / "device" / "latency_timer";
    std::ifstream in(file);
    int ms = -1;
    if (!(in >> ms) || ms < 0)
        return std::nullopt;
    return LatencyTimer {file.string(), ms};
}

} // namespace sensortool
