// The transports a line can be, each saying what it is: its scheme, how its
// line is timed, and which of the serial line's options it takes. This is the
// one place a transport is registered; the program opens each (serial ports
// in serialqt, the network lines in netqt), and every rule of the line sees
// only the timing given here.
#pragma once

#include "line/line.h"
#include "serial/commport.h"
#include "serial/portchoice.h"

#include <optional>
#include <string>
#include <vector>

namespace sensortool {

struct Transport
{
    enum class Kind { Serial, ModbusTcp, RtuOverTcp };
    Kind kind = Kind::Serial;
    std::string scheme; // "" for a serial port (COMn or a device path)
    std::string summary;
    // --baud, --parity, --stop-bits and --echo: a serial port's own, the
    // timing of a device server's line; a gateway runs its line itself.
    bool takesSerialOptions = true;
    // scan --baud auto, which opens the line at each rate in turn.
    bool takesAutoBaud = true;
    // Why a transport does not take an option it refuses.
    std::string refusal;

    // The line's timing at `baud` (0: the default rate) and `framing`;
    // `paced` where the device carries bytes at their rate on a wire.
    LineTiming timing(std::int32_t baud, const Framing &framing, bool paced) const;
};

// Every transport, the serial port first.
const std::vector<Transport> &transports();
// The transport of a line: the network line's, or the serial port's.
const Transport &transportOf(const std::optional<NetworkLine> &network);

} // namespace sensortool
