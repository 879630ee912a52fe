// Whether a serial line whose port reported an error is really gone.
#pragma once

#include <QSerialPort>

namespace sensortool {

// True when the device behind the open port has hung up or vanished, so the
// port must close. An error that left the line up (a read that found the
// driver's buffer already flushed, an operation our own purge aborted) is no
// reason to close it. How that is told apart is the platform's.
bool lineIsGone(const QSerialPort &port, QSerialPort::SerialPortError error);

} // namespace sensortool
