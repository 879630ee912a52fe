#include "line/transports.h"

namespace sensortool::rows {

// A serial device server driven by RFC 2217 (Telnet COM port control): the
// client sets the remote port's rate and framing, so every serial option
// reaches it, scan --baud auto too.
extern const Transport rfc2217;
const Transport rfc2217 = [] {
    Transport t;
    t.name = "rfc2217";
    t.scheme = "rfc2217://";
    t.kind = "RFC 2217";
    t.form = "rfc2217://HOST:PORT";
    t.help = "a serial device server whose port sensorctl sets, by RFC 2217";
    t.rank = 3;
    return t;
}();

} // namespace sensortool::rows
