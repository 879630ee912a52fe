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

Ctl txtsetValue(int row)
{
    return row == 0 ? Ctl::txtsetValue0 : row == 1 ? Ctl::txtsetValue1 : Ctl::txtsetValue2;
}

Ctl txtSetID(int index)
{
    return index == 0 ? Ctl::txtSetID0 : Ctl::txtSetID1;
}

} // namespace sensortool
