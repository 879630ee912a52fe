#include "linestate.h"

#include <windows.h>

namespace sensortool {

// A removed adapter fails every call on its handle (ERROR_BAD_COMMAND,
// ERROR_DEVICE_REMOVED, ERROR_GEN_FAILURE, depending on the driver), whatever
// error the failed read or write reported; a port whose state can still be
// read is still there. GetCommState only reads, so it disturbs nothing that
// QSerialPort keeps.
bool lineIsGone(const QSerialPort &serial)
{
    const HANDLE port = serial.handle();
    if (port == nullptr || port == INVALID_HANDLE_VALUE)
        return true;
    DCB dcb {};
    dcb.DCBlength = sizeof(dcb);
    return ::GetCommState(port, &dcb) == 0;
}

} // namespace sensortool
