// The folder that holds the program, where comm.set and dosdevices/ live.
#pragma once

#include <filesystem>

namespace sensortool {

// Built from Qt's UTF-16 path, never from a narrow string: on Windows a narrow
// path is read in the ANSI code page, which cannot name a folder such as
// 传感器工具.
std::filesystem::path programFolder();

} // namespace sensortool
