// Whether a serial line whose port reported an error is really gone.
#pragma once

#include <QSerialPort>

namespace sensortool {

// True when the device behind the open port's handle has hung up or vanished. A read or
// write error without that (a read that found the driver's buffer already
// flushed, say) is no reason to close the port.
bool lineIsGone(const QSerialPort &port);

} // namespace sensortool
