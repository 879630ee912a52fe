// Kept apart: the kernel's termios2 header cannot share a file with <termios.h>.
#include "pty.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace sensortool {

long PtyPair::speedOf(const std::string &device)
{
    const int fd = ::open(device.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct termios2 tio
    {
    };
    const int result = ::ioctl(fd, TCGETS2, &tio);
    ::close(fd);
    return result == 0 ? static_cast<long>(tio.c_ospeed) : -1;
}

} // namespace sensortool
