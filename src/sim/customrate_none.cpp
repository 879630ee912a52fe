/*
 * Answers 0 whatever the descriptor, so callers see no custom rate.
 */
#include "customrate.h"

namespace sensortool {

int customRateOf(int)
{
    return 0;
}

} // namespace sensortool
