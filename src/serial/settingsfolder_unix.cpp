/*
 * Picks the settings folder from the user's environment and creates it when it is not the
 * program's own.
 */
#include "serial/settingsfolder.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace sensortool {

namespace {

std::optional<std::string> variable(const char *name)
{
    const char *value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

} // namespace

std::filesystem::path settingsFolder(const std::filesystem::path &programDir)
{
    const auto folder
        = settingsFolderFor(programDir, variable("XDG_CONFIG_HOME"), variable("HOME"));
    if (folder != programDir) {
        std::error_code ec;
        // A failure to create it is not reported: the path is returned all the same.
        std::filesystem::create_directories(folder, ec);
    }
    return folder;
}

} // namespace sensortool
