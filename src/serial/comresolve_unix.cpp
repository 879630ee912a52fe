/*
 * Maps a port number to a device path, preferring the program folder's own link.
 */
#include "serial/comresolve.h"

#include <system_error>

namespace sensortool {

std::filesystem::path comLinkPath(std::int16_t number, const std::filesystem::path &programDir)
{
    return programDir / "dosdevices" / ("com" + std::to_string(number));
}

std::string resolveComPort(std::int16_t number, const std::filesystem::path &programDir)
{
    std::error_code ec;
    const auto link = comLinkPath(number, programDir);
    // symlink_status looks at the link itself, so a dangling link is still chosen instead of
    // falling back to ttyS.
    if (std::filesystem::exists(std::filesystem::symlink_status(link, ec)))
        return link.string();
    return "/dev/ttyS" + std::to_string(number - 1);
}

} // namespace sensortool
