#include "linestate.h"

#include <poll.h>

namespace sensortool {

// Qt reports a vanished device as a resource error (or as not found or not
// permitted once its node is gone); a failed read or write is checked on the
// descriptor, which reports a hang-up.
bool lineIsGone(const QSerialPort &port, QSerialPort::SerialPortError error)
{
    if (error == QSerialPort::ResourceError || error == QSerialPort::DeviceNotFoundError
        || error == QSerialPort::PermissionError)
        return true;
    const int handle = port.handle();
    if (handle < 0)
        return true;
    pollfd p {handle, POLLIN, 0};
    if (::poll(&p, 1, 0) < 0)
        return true;
    return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool reopenAfterError()
{
    return false;
}

// tcflush: nothing is outstanding to abort on Linux.
bool discardInput(QSerialPort &port)
{
    return port.clear(QSerialPort::Input);
}

} // namespace sensortool
