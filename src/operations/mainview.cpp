/*
 * Maps slot, row and address indexes to the window's controls; an index outside the array gives
 * nullopt, so callers test the result first.
 */
#include "operations/mainview.h"

#include <array>

namespace sensortool {

namespace {

template<std::size_t N> std::optional<Ctl> indexed(const std::array<Ctl, N> &boxes, std::int64_t i)
{
    // Compared as signed before the cast, since a negative index would turn into a huge size_t.
    if (i < 0 || i >= static_cast<std::int64_t>(N))
        return std::nullopt;
    return boxes[static_cast<std::size_t>(i)];
}

} // namespace

std::optional<Ctl> txtValue(std::int64_t k)
{
    return indexed(std::array {Ctl::txtValue0, Ctl::txtValue1, Ctl::txtValue2, Ctl::txtValue3}, k);
}

std::optional<Ctl> txtsetValue(std::int64_t row)
{
    return indexed(std::array {Ctl::txtsetValue0, Ctl::txtsetValue1, Ctl::txtsetValue2}, row);
}

std::optional<Ctl> txtSetID(std::int64_t index)
{
    return indexed(std::array {Ctl::txtSetID0, Ctl::txtSetID1}, index);
}

} // namespace sensortool
