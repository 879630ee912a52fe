// Where port number n lives on this system.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace sensortool {

// Linux: the link or device dosdevices/comN in the program's folder when it
// exists, otherwise /dev/ttyS(N-1). Windows: COMn.
std::string resolveComPort(std::int16_t number, const std::filesystem::path &programDir);

// The link that publishes a device as port n (Linux); empty on Windows.
std::filesystem::path comLinkPath(std::int16_t number, const std::filesystem::path &programDir);

} // namespace sensortool
