/*
 * Formats hundredths as decimal text with integer arithmetic alone, so no floating-point rounding
 * enters. measurementText decodes the register through measurementHundredths first and then picks
 * one of the two formatters by slot and sign.
 */
#include "protocol/registers.h"

#include "protocol/sensormap.h"

namespace sensortool {

namespace {

std::string twoDigits(std::int64_t n)
{
    return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

} // namespace

std::string hundredthsFixed(std::int64_t value)
{
    const bool negative = value < 0;
    // Negating as unsigned is defined even for the smallest int64. The sign is kept apart because
    // -50 / 100 is 0, which would lose the minus of "-0.50".
    const std::uint64_t magnitude
        = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return (negative ? "-" : "") + std::to_string(magnitude / 100) + "."
        + twoDigits(static_cast<std::int64_t>(magnitude % 100));
}

std::string hundredthsShortest(std::int64_t value)
{
    const bool negative = value < 0;
    const std::uint64_t magnitude
        = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    std::string text = (negative ? "-" : "") + std::to_string(magnitude / 100);
    const auto fraction = static_cast<std::int64_t>(magnitude % 100);
    if (fraction != 0) {
        std::string digits = twoDigits(fraction);
        // 2150 gives "21.5" and 2105 gives "21.05"; a fraction of 00 never gets here.
        if (digits.back() == '0')
            digits.pop_back();
        text += "." + digits;
    }
    return text;
}

std::string measurementText(std::int64_t slot, std::uint16_t value)
{
    const auto hundredths = measurementHundredths(slot, value);
    if (!hundredths)
        return "0";
    if (slot == 0 || *hundredths < 0)
        return hundredthsFixed(*hundredths);
    return hundredthsShortest(*hundredths);
}

bool isErrorValue(std::int64_t slot, std::uint16_t value)
{
    return !measurementHundredths(slot, value);
}

} // namespace sensortool
