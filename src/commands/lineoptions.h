// The line a command talks over, its options on the command line, and
// what does not go together on it.
#pragma once

#include "commands/command.h"
#include "line/transports.h"
#include "serial/commport.h"
#include "serial/portchoice.h"

#include "serial/rs485.h"
#include <cstdint>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sensortool {

// The line a command talks over; checked before any port is opened.
struct LineOptions
{
    std::string port; // COMn, a device path or a network address; empty: comm.set's
    LineAddress address; // what `port` names
    std::int32_t baud = 0; // 0: comm.set's, else 9600
    bool autoBaud = false; // scan --baud auto: each rate the sensor supports in turn
    int timeout = 300; // ms a reply may take to start
    std::map<std::uint8_t, int> stationTimeouts; // a station's own, in place of `timeout`
    int retries = 1;
    bool verbose = false; // every frame to standard error
    Framing framing; // 8N1 unless asked
    int gap = 0; // ms of silence before a request beyond the line's own
    bool echo = false; // the adapter echoes what it sends
    std::optional<Rs485Settings> rs485; // the kernel's RS-485 mode, Linux's serial ports
};

// What does not go together on the line (a serial option with tcp://), or
// empty; `given` names the options given.
std::string checkLine(const LineOptions &line, const GivenOptions &given);

// The options of every command that talks over a line; scan's --baud also
// takes "auto" with `autoBaud`.
std::vector<Option> lineOptions(LineOptions &line, bool autoBaud = false);

// The rates the sensor supports, in the order scan --baud auto tries them.
extern const std::vector<std::int32_t> kAutoBaudRates;

} // namespace sensortool
