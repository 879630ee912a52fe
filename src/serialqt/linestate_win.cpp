#include "serialqt/linestate.h"

#include <windows.h>

namespace sensortool {

// Qt reports more than a removed device as a resource error: a read that the
// input purge before every request aborts (PURGE_RXABORT) completes with
// ERROR_OPERATION_ABORTED, which Qt maps to ResourceError too, and some USB
// drivers complete reads that way now and then. So every error is checked on
// the handle: a removed adapter fails every call on it (ERROR_BAD_COMMAND,
// ERROR_DEVICE_REMOVED, ERROR_GEN_FAILURE, depending on the driver), and a
// port whose state can still be read is still there. GetCommState only
// reads, so it disturbs nothing that QSerialPort keeps.
bool lineIsGone(const QSerialPort &serial, QSerialPort::SerialPortError)
{
    const HANDLE port = serial.handle();
    if (port == nullptr || port == INVALID_HANDLE_VALUE)
        return true;
    DCB dcb {};
    dcb.DCBlength = sizeof(dcb);
    return ::GetCommState(port, &dcb) == 0;
}

bool reopenAfterError()
{
    return true;
}

// QSerialPort::clear() purges with PURGE_RXABORT, which aborts a read the
// port has outstanding; Qt's Windows backend then never starts another (its
// read stays marked as started), and the port is deaf from then on (seen under
// Wine after a discard with a reply arriving). The driver's buffer is cleared
// without the abort, and what Qt has already read is dropped.
bool discardInput(QSerialPort &port)
{
    const HANDLE handle = port.handle();
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return false;
    const bool cleared = ::PurgeComm(handle, PURGE_RXCLEAR) != 0;
    port.readAll();
    return cleared;
}

// Windows opens a COM port for one program alone.
bool lockDevice(QSerialPort &)
{
    return true;
}

std::string openFailureText(const QSerialPort &port, const std::string &)
{
    switch (port.error()) {
    case QSerialPort::DeviceNotFoundError:
        return "no such port (is the adapter plugged in? Device Manager lists the COM ports)";
    case QSerialPort::PermissionError:
        return "in use by another program";
    default:
        return port.errorString().toStdString();
    }
}

// A virtual port (a pseudo-terminal under Wine, a port emulator) cannot be
// told from a wired one here.
bool isPacedLine(const std::string &)
{
    return false;
}

// COM numbers are the names Windows keeps for a device.
std::string stableNameOf(const std::string &)
{
    return {};
}

bool carriesParity(const std::string &)
{
    return true;
}

// Qt sets fParity on the port's DCB whenever a parity is asked for, and the
// driver reports a character with a parity error as an error event.
bool checkParityOnInput(QSerialPort &)
{
    return true;
}

std::optional<LineErrors> readErrorCounts(const QSerialPort &)
{
    return std::nullopt;
}

std::unique_ptr<Rs485Io> rs485Io(QSerialPort &)
{
    return nullptr;
}

} // namespace sensortool
