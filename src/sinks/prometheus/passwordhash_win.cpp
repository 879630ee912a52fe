/*
 * Answers false to both questions, whatever password or hash is given.
 */
#include "sinks/prometheus/passwordhash.h"

namespace sensortool {

bool bcryptAvailable()
{
    return false;
}

bool bcryptMatches(const std::string &, const std::string &)
{
    return false;
}

} // namespace sensortool
