#include "serial/settingsfolder.h"

#include <string>
#include <system_error>

namespace sensortool {

bool isInstalledProgramFolder(const std::filesystem::path &programDir)
{
    // The folder as it really is, when it was reached through a link.
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::weakly_canonical(programDir, ec);
    const std::filesystem::path bin = ec ? programDir : real;
    return bin.filename() == "bin"
        && std::filesystem::is_regular_file(
            bin.parent_path() / "share" / "applications" / "sensortool.desktop", ec);
}

std::filesystem::path settingsFolderFor(const std::filesystem::path &programDir,
    std::optional<std::string> xdgConfigHome, std::optional<std::string> home)
{
    if (!isInstalledProgramFolder(programDir))
        return programDir;
    // As the XDG base directories say: a relative XDG_CONFIG_HOME is ignored.
    if (xdgConfigHome && std::filesystem::path(*xdgConfigHome).is_absolute())
        return std::filesystem::path(*xdgConfigHome) / "sensortool";
    if (home && !home->empty())
        return std::filesystem::path(*home) / ".config" / "sensortool";
    return programDir;
}

} // namespace sensortool
