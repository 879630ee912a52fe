#include "serial/comresolve.h"

namespace sensortool {

std::filesystem::path comLinkPath(std::int16_t, const std::filesystem::path &)
{
    return {};
}

// CreateFile finds COM1 to COM9 by their bare names but COM10 and above only in
// the device namespace, so every port is named there.
std::string resolveComPort(std::int16_t number, const std::filesystem::path &)
{
    return "\\\\.\\COM" + std::to_string(number);
}

} // namespace sensortool
