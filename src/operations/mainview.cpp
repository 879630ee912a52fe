#include "mainview.h"

namespace sensortool {

std::optional<Ctl> txtValue(std::int64_t k)
{
    switch (k) {
    case 0:
        return Ctl::txtValue0;
    case 1:
        return Ctl::txtValue1;
    case 2:
        return Ctl::txtValue2;
    case 3:
        return Ctl::txtValue3;
    default:
        return std::nullopt;
    }
}

std::optional<Ctl> txtsetValue(std::int64_t row)
{
    switch (row) {
    case 0:
        return Ctl::txtsetValue0;
    case 1:
        return Ctl::txtsetValue1;
    case 2:
        return Ctl::txtsetValue2;
    default:
        return std::nullopt;
    }
}

std::optional<Ctl> txtSetID(std::int64_t index)
{
    switch (index) {
    case 0:
        return Ctl::txtSetID0;
    case 1:
        return Ctl::txtSetID1;
    default:
        return std::nullopt;
    }
}

} // namespace sensortool
