/*
 * Computes how long characters and the silence between frames take, both zero where the transport
 * delimits frames itself.
 */
#include "line/line.h"

#include "serial/commport.h"

#include <algorithm>

namespace sensortool {

std::int64_t LineTiming::wireMicros(std::size_t characters) const
{
    if (framed)
        return 0;
    // 8 characters of 10 bits at 9600 baud take 8333 µs.
    return std::int64_t(characters) * bitsPerCharacter * 1000000 / std::max(1, baud);
}

std::int64_t LineTiming::silenceMicros() const
{
    if (framed)
        return 0;
    return rtuSilenceMicros(baud, bitsPerCharacter);
}

} // namespace sensortool
