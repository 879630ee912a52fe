// A rate that no Bnnn constant names (14400) is set on Linux through
// termios2 with BOTHER; its header cannot share a file with <termios.h>.
#include "customrate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace sensortool {

int customRateOf(int fd)
{
    struct termios2 tio
    {
    };
    if (ioctl(fd, TCGETS2, &tio) != 0 || (tio.c_cflag & CBAUD) != BOTHER)
        return 0;
    return int(tio.c_ospeed);
}

} // namespace sensortool
