/*
 * Sets TZ to the system's zone file unless TZ already exists.
 */
#include "timezone.h"

#include <cstdlib>

namespace sensortool {

void nameTheTimeZone()
{
    if (!std::getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 0);
}

} // namespace sensortool
