// Where comm.set and the dosdevices/ port links live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace sensortool {

// For a program in programDir: on Windows, and for a build tree or a folder
// of the operator's own, the program's folder itself. An installed build,
// under any prefix (/usr/bin for the package, which an operator cannot write,
// /opt/st/bin, a relocated one), keeps them in the user's configuration
// folder, created when missing; the window, sensorctl and sensorsim share it.
std::filesystem::path settingsFolder(const std::filesystem::path &programDir);

// Whether programDir is an install's bin folder: the install's share beside
// it holds the window's desktop entry (share/applications/sensortool.desktop).
bool isInstalledProgramFolder(const std::filesystem::path &programDir);

// The rule, for a given environment: an installed program's settings are in
// $XDG_CONFIG_HOME/sensortool, else $HOME/.config/sensortool; the program's
// folder where neither is set, or where the program is not installed.
std::filesystem::path settingsFolderFor(const std::filesystem::path &programDir,
    std::optional<std::string> xdgConfigHome, std::optional<std::string> home);

} // namespace sensortool
