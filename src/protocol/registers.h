// How register values in hundredths become the texts of the value boxes.
#pragma once

#include <cstdint>
#include <string>

namespace sensortool {

// value / 100 as "#0.00": at least one digit before the point, exactly two after.
std::string hundredthsFixed(std::int64_t value);

// value / 100 in its shortest form: no trailing zeros, no point for a whole number.
std::string hundredthsShortest(std::int64_t value);

// The text a measurement register gets in slot k: slot 0 always "#0.00";
// elsewhere 65535 is "0" (an error value), up to 20000 the shortest form, and
// 20001..65534 the negative value v - 65536 as "#0.00".
std::string measurementText(std::int64_t slot, std::uint16_t value);

// The registers whose value counts as an error outside slot 0.
bool isErrorValue(std::int64_t slot, std::uint16_t value);

} // namespace sensortool
