/*
 * Describes the transport for a local port, the row that sets no scheme.
 */
#include "line/transports.h"

namespace sensortool::rows {

extern const Transport serial;
const Transport serial = [] {
    Transport t;
    t.name = "serial";
    t.form = "COMn";
    t.help = "a device path (default: the one comm.set names)";
    // serialTransport() takes the front of the sorted list, so this rank must stay lowest.
    t.rank = 0;
    return t;
}();

} // namespace sensortool::rows
