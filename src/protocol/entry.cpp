/*
 * Turns text typed into the window into numbers of the kind each box needs. The text readers all
 * rest on readNumber, which checks the whole text against a decimal grammar and then converts it
 * with from_chars, independent of the locale. The others floor, round or range-check its result. A
 * text or value that does not fit gives nullopt rather than an exception or a default, so the
 * caller chooses between a message and a fallback.
 */
#include "protocol/entry.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

namespace sensortool {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Checks the grammar and, when it holds, tells whether the value's decimal
// magnitude is positive (a from_chars range error then means overflow).
bool matchesGrammar(std::string_view s, bool &largeMagnitude)
{
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        ++i;
    long long leadingDigits = 0; // significant digits before the point
    bool seenNonZero = false;
    long long zerosAfterPoint = 0;
    std::size_t digits = 0;
    while (i < s.size() && isDigit(s[i])) {
        // Zeros in front are not counted, so 0012 has two leading digits.
        if (s[i] != '0' || seenNonZero) {
            seenNonZero = true;
            ++leadingDigits;
        }
        ++i;
        ++digits;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && isDigit(s[i])) {
            if (!seenNonZero && s[i] == '0')
                ++zerosAfterPoint;
            else
                seenNonZero = true;
            ++i;
            ++digits;
        }
    }
    // One digit on either side of the point is enough: "5." and ".5" pass, while an empty text,
    // "+" and "." do not.
    if (digits == 0)
        return false;
    long long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negative = s[i++] == '-';
        std::size_t expDigits = 0;
        while (i < s.size() && isDigit(s[i])) {
            // The exponent stops growing once it reaches a thousand million, so a long run of
            // digits cannot overflow it; the rest are still read as part of the grammar.
            if (exponent < 1000000000LL)
                exponent = exponent * 10 + (s[i] - '0');
            ++i;
            ++expDigits;
        }
        if (expDigits == 0)
            return false;
        if (negative)
            exponent = -exponent;
    }
    if (i != s.size())
        return false;
    // Estimates the position of the first significant digit: 12e3 gives 2 + 3 = 5, 0.001 gives 0 -
    // 2 = -2, 1e-400 gives 1 - 400 = -399.
    const long long magnitude
        = leadingDigits > 0 ? leadingDigits + exponent : exponent - zerosAfterPoint;
    largeMagnitude = magnitude > 0;
    return true;
}

} // namespace

std::optional<double> readNumber(std::string_view text)
{
    std::string_view s = trimmed(text);
    bool large = false;
    if (!matchesGrammar(s, large))
        return std::nullopt;
    bool negative = false;
    // from_chars takes no leading plus, so the sign is removed here and applied at the end. The
    // grammar demands a digit, so s is not empty.
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    double value = 0.0;
    const auto result = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports too large and too small with the same error; the magnitude tells them
    // apart. 1e999 is refused, 1e-999 becomes 0.
    if (result.ec == std::errc::result_out_of_range) {
        if (large)
            return std::nullopt;
        value = 0.0;
    } else if (result.ec != std::errc() || result.ptr != s.data() + s.size()) {
        return std::nullopt;
    }
    if (!std::isfinite(value))
        return std::nullopt;
    return negative ? -value : value;
}

bool isNumeric(std::string_view text)
{
    return readNumber(text).has_value();
}

std::optional<double> wholeNumber(std::string_view text)
{
    const auto value = readNumber(text);
    if (!value)
        return std::nullopt;
    return std::floor(*value);
}

std::optional<std::uint8_t> byteValue(std::optional<double> whole)
{
    // Fractions are refused, not cut off, so the caller decides how to make the value whole.
    if (!whole || *whole < 0.0 || *whole > 255.0 || std::floor(*whole) != *whole)
        return std::nullopt;
    return static_cast<std::uint8_t>(*whole);
}

// Differs from convertedToByte near the edges: 255.9 floors to 255 here, but rounds to 256 there
// and is refused.
std::optional<std::uint8_t> flooredByte(std::string_view text)
{
    return byteValue(wholeNumber(text));
}

double roundHalfEven(double value)
{
    const double lower = std::floor(value);
    const double fraction = value - lower;
    if (fraction < 0.5)
        return lower;
    if (fraction > 0.5)
        return lower + 1.0;
    // A tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4. For -2.5 lower is -3, which
    // is odd, so the result is -2.
    return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
}

std::optional<std::uint8_t> convertedToByte(std::string_view text)
{
    const auto value = readNumber(text);
    if (!value)
        return std::nullopt;
    return byteValue(roundHalfEven(*value));
}

std::optional<float> readSingle(std::string_view text)
{
    const auto value = readNumber(text);
    // Checked before the cast, because converting a double beyond float's range is undefined.
    if (!value || std::fabs(*value) > static_cast<double>(std::numeric_limits<float>::max()))
        return std::nullopt;
    return static_cast<float>(*value);
}

std::optional<std::int16_t> toInt16(std::optional<double> value)
{
    if (!value)
        return std::nullopt;
    // The range is tested after rounding: 32767.4 becomes 32767 and passes, 32767.5 becomes 32768
    // and is refused.
    const double rounded = roundHalfEven(*value);
    if (rounded < std::numeric_limits<std::int16_t>::min()
        || rounded > std::numeric_limits<std::int16_t>::max())
        return std::nullopt;
    return static_cast<std::int16_t>(rounded);
}

} // namespace sensortool
