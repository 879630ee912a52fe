// The operator entry conversions: any text, and the rules that tie them together.
#include "protocol/entry.h"

#include <cmath>
#include <cstdlib>
#include <string>

using namespace sensortool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    const auto number = readNumber(text);
    // Both functions must accept the same texts, or a field could pass the check and then have no
    // value.
    if (isNumeric(text) != number.has_value())
        std::abort();
    if (number && !std::isfinite(*number))
        std::abort();
    const auto whole = wholeNumber(text);
    // The whole number may not exceed the number itself, which rules out rounding up: 2.7 may give
    // 2 but not 3.
    if (whole.has_value() != number.has_value() || (whole && *whole > *number))
        std::abort();
    if (const auto b = flooredByte(text); b && (!whole || *whole != *b))
        std::abort();
    // Half a unit either way is allowed, so a tie such as 2.5 passes as 2 or as 3.
    if (const auto b = convertedToByte(text); b && std::fabs(*number - *b) > 0.5)
        std::abort();
    if (const auto f = readSingle(text); f && !std::isfinite(*f))
        std::abort();
    if (const auto i = toInt16(number); i && std::fabs(*number - *i) > 0.5)
        std::abort();
    return 0;
}
