#include "rs485.h"

namespace sensortool {

// Windows has no RS-485 mode of its own: a USB adapter switches direction by itself.
std::unique_ptr<Rs485Io> rs485Of(long long)
{
    return nullptr;
}

} // namespace sensortool
