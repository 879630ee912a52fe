// Which line a program opens: a port named on its command line, or the one
// comm.set stores, at the rate given or stored, 9600 when neither is.
#pragma once

#include "serial/commsettings.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sensortool {

inline constexpr std::int32_t kDefaultRate = 9600;
// The standard rates a line may be opened at from the command line.
inline constexpr std::array<std::int32_t, 9> kStandardRates {
    1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};

// The stored rate, or 9600 for none (0).
inline std::int32_t rateOrDefault(std::int16_t commRate)
{
    return commRate > 0 ? commRate : kDefaultRate;
}

// "COM4" (any case) as 4; none for anything else or a number outside 1-255.
std::optional<std::int16_t> comNumberOf(const std::string &name);

struct PortChoice
{
    std::int16_t com = 0; // the port number, or 0 where `device` is a path
    std::string device; // a device path given instead of a COM name
    std::int32_t rate = kDefaultRate;
};

// `port` is what was given (COMn or a path; empty: none), `rate` likewise (0:
// none). None when no port was given and comm.set stores none.
std::optional<PortChoice> choosePort(
    const std::string &port, std::int32_t rate, const CommSettings &stored);

} // namespace sensortool
