// Whether a serial line whose port reported an error is really gone.
#pragma once

#include "serial/commport.h"
#include "serial/rs485.h"

#include <QSerialPort>

#include <memory>
#include <optional>

#include <string>

namespace sensortool {

// True when the device behind the open port has hung up or vanished, so the
// port must close. An error that left the line up (a read that found the
// driver's buffer already flushed, an operation our own purge aborted) is no
// reason to close it. How that is told apart is the platform's.
bool lineIsGone(const QSerialPort &port, QSerialPort::SerialPortError error);

// Whether the port must be reopened after an error that left the line up to
// go on receiving. Qt's Windows backend leaves a read that completed with an
// error marked as started and never starts another, so the port would be deaf
// from then on (seen under Wine: a read failing with "Broken pipe" after an
// input discard with a reply arriving). Linux's backend reads on.
bool reopenAfterError();

// Throws away every received byte, the driver's and the port's own buffer,
// without disturbing a read the port has outstanding.
bool discardInput(QSerialPort &port);

// Holds the device itself for this program alone, whatever name opened it (a
// COMn link, the path it points to, a /dev/serial/by-id/ name), root
// included. False when another program holds it.
bool lockDevice(QSerialPort &port);

// Why the named device would not open, in the operator's terms: in use by
// another program, no permission (and how to get it), or not there.
std::string openFailureText(const QSerialPort &port, const std::string &device);

// Whether the device carries bytes at its rate on a wire, so that nothing can
// arrive before a request has left it: a UART does, a pseudo-terminal does
// not; false where that cannot be told.
bool isPacedLine(const std::string &device);

// The port's RS-485 ioctls (Linux's TIOCSRS485 and TIOCGRS485); null where
// the system has none (Windows).
std::unique_ptr<Rs485Io> rs485Io(QSerialPort &port);

// Whether the device can carry a parity bit at all: a pseudo-terminal cannot.
bool carriesParity(const std::string &device);

// With parity on, a character that arrives with a parity error is dropped by
// the driver rather than handed on as a byte (Linux: INPCK and IGNPAR on the
// line Qt set up), so a damaged reply fails as one; false when the line
// refused.
bool checkParityOnInput(QSerialPort &port);

// The UART's counts of characters received badly (Linux: TIOCGICOUNT, which
// 8250-family UARTs and the USB serial drivers keep); none for a device that
// keeps none (a pseudo-terminal) and on Windows, where Qt's own backend takes
// ClearCommError's flags for itself.
std::optional<LineErrors> readErrorCounts(const QSerialPort &port);

// A name of the device that stays when it is plugged in again (Linux: its
// /dev/serial/by-id/ link); empty where there is none.
std::string stableNameOf(const std::string &device);

} // namespace sensortool
