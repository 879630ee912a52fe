#include "serial/settingsfolder.h"

#include <string>
#include <system_error>

namespace sensortool {

namespace {

bool sameFolder(const std::filesystem::path &a, const std::filesystem::path &b)
{
    std::error_code ec;
    const bool same = std::filesystem::equivalent(a, b, ec);
    return !ec && same;
}

} // namespace

std::filesystem::path settingsFolderFor(const std::filesystem::path &programDir,
    const std::filesystem::path &installedBinDir, std::optional<std::string> xdgConfigHome,
    std::optional<std::string> home)
{
    if (installedBinDir.empty() || !sameFolder(programDir, installedBinDir))
        return programDir;
    // As the XDG base directories say: a relative XDG_CONFIG_HOME is ignored.
    if (xdgConfigHome && std::filesystem::path(*xdgConfigHome).is_absolute())
        return std::filesystem::path(*xdgConfigHome) / "sensortool";
    if (home && !home->empty())
        return std::filesystem::path(*home) / ".config" / "sensortool";
    return programDir;
}

} // namespace sensortool
