#include "serial/settingsfolder.h"

namespace sensortool {

// Installed or portable, the program's folder is the operator's: the
// installer puts it under the user's own folder.
std::filesystem::path settingsFolder(const std::filesystem::path &programDir)
{
    return programDir;
}

} // namespace sensortool
