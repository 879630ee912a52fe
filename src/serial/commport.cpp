/*
 * Turns a baud rate into the port's settings text and back, and works out line timing and framing
 * text. Writer and parser share one suffix constant, so they cannot drift apart.
 */
#include "serial/commport.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace sensortool {

namespace {
constexpr std::string_view kLineFormat = ",N,8,1";
} // namespace

std::string settingsText(std::int32_t rate)
{
    return std::to_string(rate) + std::string(kLineFormat);
}

std::optional<std::int32_t> baudRateOfSettings(const std::string &settings)
{
    const std::string_view suffix = kLineFormat;
    // A bare suffix with no rate is refused here too, and the size subtraction cannot wrap.
    if (settings.size() <= suffix.size()
        || settings.compare(settings.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    const char *begin = settings.data();
    const char *end = begin + settings.size() - suffix.size();
    std::int32_t rate = 0;
    const auto result = std::from_chars(begin, end, rate);
    if (result.ec != std::errc() || result.ptr != end || rate <= 0)
        return std::nullopt;
    return rate;
}

std::int64_t rtuSilenceMicros(std::int32_t baud, int bitsPerCharacter)
{
    if (baud > 19200)
        return 1750;
    // 3.5 characters as 7 / 2 in integers: 9600 baud at 10 bits gives 3645 µs.
    return std::int64_t(7) * bitsPerCharacter * 1000000 / std::max<std::int32_t>(1, baud) / 2;
}

std::string Framing::text() const
{
    const char p = parity == Parity::None ? 'N' : parity == Parity::Even ? 'E' : 'O';
    return std::string("8") + p + std::to_string(stopBits);
}

} // namespace sensortool
