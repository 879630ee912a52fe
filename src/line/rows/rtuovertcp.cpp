#include "line/transports.h"

namespace sensortool::rows {

extern const Transport rtuovertcp;
const Transport rtuovertcp = [] {
    Transport t;
    t.name = "rtuovertcp";
    t.scheme = "rtuovertcp://";
    t.kind = "RTU over TCP";
    t.form = "rtuovertcp://HOST:PORT";
    t.help = "RTU frames through a serial device server";
    t.rank = 2;
    // The options time the device server's line; they cannot set it.
    t.setsItsOwnRate = false;
    t.autoBaudRefusal = "cannot be had over rtuovertcp://: the device server's serial line runs "
                        "at the rate set in the device server; give that rate with --baud";
    return t;
}();

} // namespace sensortool::rows
