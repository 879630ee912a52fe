#include "linestate.h"

namespace sensortool {

// Windows reports a removed device as such; trust the error.
bool lineIsGone(qintptr)
{
    return true;
}

} // namespace sensortool
