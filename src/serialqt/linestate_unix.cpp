#include "serialqt/linestate.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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

// flock holds the open device's inode, so every name of it is refused while
// one program has it; unlike TIOCEXCL it holds for root too.
bool lockDevice(QSerialPort &port)
{
    const int handle = port.handle();
    return handle >= 0 && ::flock(handle, LOCK_EX | LOCK_NB) == 0;
}

std::string openFailureText(const QSerialPort &port, const std::string &device)
{
    switch (port.error()) {
    case QSerialPort::DeviceNotFoundError:
        return "no such device (is the adapter plugged in?)";
    case QSerialPort::PermissionError:
        // Qt reports a lock file another program holds as a permission
        // error too; the device's own permissions tell the two apart.
        if (::access(device.c_str(), R_OK | W_OK) != 0 && errno == EACCES)
            return "permission denied: this user may not use " + device
                + " (add the user to its group, usually dialout: sudo usermod -aG dialout "
                  "$USER, then log in again)";
        return "in use by another program";
    default:
        return port.errorString().toStdString();
    }
}

bool isPacedLine(const std::string &device)
{
    char resolved[PATH_MAX];
    if (!::realpath(device.c_str(), resolved))
        return false;
    return std::string(resolved).rfind("/dev/pts/", 0) != 0;
}

std::string stableNameOf(const std::string &device)
{
    std::error_code ec;
    const auto real = std::filesystem::canonical(device, ec);
    if (ec)
        return {};
    for (const auto &entry : std::filesystem::directory_iterator("/dev/serial/by-id", ec)) {
        std::error_code linkError;
        if (std::filesystem::canonical(entry.path(), linkError) == real && !linkError)
            return entry.path().string();
    }
    return {};
}

std::unique_ptr<Rs485Io> rs485Io(QSerialPort &port)
{
    return rs485Of(port.handle());
}

bool carriesParity(const std::string &device)
{
    return isPacedLine(device);
}

bool checkParityOnInput(QSerialPort &port)
{
    const int handle = port.handle();
    termios tio {};
    if (handle < 0 || ::tcgetattr(handle, &tio) != 0)
        return false;
    tio.c_iflag |= INPCK | IGNPAR;
    tio.c_iflag &= ~tcflag_t(PARMRK);
    return ::tcsetattr(handle, TCSANOW, &tio) == 0;
}

std::optional<LineErrors> readErrorCounts(const QSerialPort &port)
{
    serial_icounter_struct counts {};
    const int handle = port.handle();
    if (handle < 0 || ::ioctl(handle, TIOCGICOUNT, &counts) != 0)
        return std::nullopt;
    return LineErrors {counts.frame, counts.parity, counts.overrun, counts.brk, counts.buf_overrun};
}

} // namespace sensortool
