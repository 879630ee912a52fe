#include "comresolve.h"

namespace sensortool {

std::filesystem::path comLinkPath(std::int16_t, const std::filesystem::path &)
{
    return {};
}

std::string resolveComPort(std::int16_t number, const std::filesystem::path &)
{
    return "COM" + std::to_string(number);
}

} // namespace sensortool
