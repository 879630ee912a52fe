/*
 * Describes Modbus TCP, where the gateway runs the serial line itself, so one text serves to
 * refuse both serial options and automatic baud.
 */
#include "line/transports.h"

namespace sensortool::rows {

extern const Transport tcp;
const Transport tcp = [] {
    Transport t;
    t.name = "tcp";
    t.scheme = "tcp://";
    t.kind = "Modbus TCP";
    t.form = "tcp://HOST[:PORT]";
    t.help = "Modbus TCP to a gateway, port 502 unless given; the station is the unit id";
    t.rank = 1;
    t.defaultPort = 502;
    // Transport::timing() reads this to mark the line as framed.
    t.answersByTransaction = true;
    t.takesSerialOptions = false;
    t.setsItsOwnRate = false;
    t.serialRefusal = "is the serial line's, which a Modbus TCP gateway (tcp://) runs itself; "
                      "rtuovertcp:// takes it for the timing of the device server's line";
    // Copies the text, so it must come after serialRefusal is set.
    t.autoBaudRefusal = t.serialRefusal;
    return t;
}();

} // namespace sensortool::rows
