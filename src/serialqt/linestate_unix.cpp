#include "linestate.h"

#include <poll.h>

namespace sensortool {

bool lineIsGone(const QSerialPort &port)
{
    const int handle = port.handle();
    if (handle < 0)
        return true;
    pollfd p {handle, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return true;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

} // namespace sensortool
