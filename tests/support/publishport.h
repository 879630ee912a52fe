// Publishes a device as port COMn in a program folder, the way sensorsim --com does.
#pragma once

#include "serial/comresolve.h"

#include <filesystem>
#include <string>

namespace sensortool {

// Creates dosdevices/ when needed and replaces an older link.
inline void publishPort(const std::filesystem::path &folder, int com, const std::string &device)
{
    const auto link = comLinkPath(static_cast<std::int16_t>(com), folder);
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::remove(link);
    std::filesystem::create_symlink(device, link);
}

} // namespace sensortool
