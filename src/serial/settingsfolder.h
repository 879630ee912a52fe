// Where comm.set and the dosdevices/ port links live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sensortool {

// For a program in programDir: on Windows, and for a build tree or a folder
// of the operator's own, the program's folder itself. A build installed into
// the system (programDir is the install's bin folder, /usr/bin for the
// package, which an operator cannot write) keeps them in the user's
// configuration folder, created when missing; the window, sensorctl and
// sensorsim share it.
std::filesystem::path settingsFolder(const std::filesystem::path &programDir);

// The rule, for a given install bin folder and environment:
// $XDG_CONFIG_HOME/sensortool, else $HOME/.config/sensortool; the program's
// folder where neither is set (or the program is not the installed one).
std::filesystem::path settingsFolderFor(const std::filesystem::path &programDir,
    const std::filesystem::path &installedBinDir, std::optional<std::string> xdgConfigHome,
    std::optional<std::string> home);

} // namespace sensortool
