/*
 * Decides which port and rate to open, with given values going before stored ones. A choice
 * carries either a port number or a device path, never both.
 */
#include "serial/portchoice.h"

#include <cctype>

namespace sensortool {

std::optional<std::int16_t> comNumberOf(const std::string &name)
{
    // At most three digits follow "COM", so the number stays within 999 and cannot overflow before
    // the range check.
    if (name.size() < 4 || name.size() > 6)
        return std::nullopt;
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::toupper(static_cast<unsigned char>(name[i])) != "COM"[i])
            return std::nullopt;
    }
    int number = 0;
    for (std::size_t i = 3; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i])))
            return std::nullopt;
        number = number * 10 + (name[i] - '0');
    }
    if (number < 1 || number > 255)
        return std::nullopt;
    return static_cast<std::int16_t>(number);
}

std::optional<PortChoice> choosePort(
    const std::string &port, std::int32_t rate, const CommSettings &stored)
{
    PortChoice choice;
    choice.rate = rate > 0 ? rate : rateOrDefault(stored.commRate);
    if (port.empty()) {
        if (stored.commNum <= 0)
            return std::nullopt;
        choice.com = stored.commNum;
    } else if (const auto com = comNumberOf(port)) {
        choice.com = *com;
    } else {
        // Whatever comNumberOf() turns down, COM256 included, is taken as a path.
        choice.device = port;
    }
    return choice;
}

} // namespace sensortool
