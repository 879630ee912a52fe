// Strict conversions of the operator's entries. None of them takes a leading
// part of a text: the whole text is a number, or the conversion fails.
//
// A number is: optional blanks (space or tab), an optional sign, decimal digits
// with an optional fraction (".5" and "5." count, "." alone does not), an
// optional exponent (e or E, optional sign, digits), optional blanks. The
// decimal point is '.' whatever the locale. Hexadecimal, thousands separators,
// inf and nan are not numbers, and neither is a value that overflows a double
// (one that underflows reads as 0).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace sensortool {

// The numeric check: the text is a number.
bool isNumeric(std::string_view text);

// The text read as a number.
std::optional<double> readNumber(std::string_view text);

// The text read as a number, rounded down toward minus infinity (35.9 -> 35, -0.5 -> -1).
std::optional<double> wholeNumber(std::string_view text);

// A whole number that lies in 0..255.
std::optional<std::uint8_t> byteValue(std::optional<double> whole);

// byteValue(wholeNumber(text)).
std::optional<std::uint8_t> flooredByte(std::string_view text);

// Rounds to the nearest whole number, halves to the even neighbour (2.5 -> 2, 3.5 -> 4).
double roundHalfEven(double value);

// The text read as a number, rounded half to even, that must lie in 0..255.
std::optional<std::uint8_t> convertedToByte(std::string_view text);

// The text read as a number held in single precision; fails when it does not fit.
std::optional<float> readSingle(std::string_view text);

// A number that fits a 16-bit signed whole number after rounding half to even.
std::optional<std::int16_t> toInt16(std::optional<double> value);

} // namespace sensortool
