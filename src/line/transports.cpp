#include "line/transports.h"

namespace sensortool {

LineTiming Transport::timing(std::int32_t baud, const Framing &framing, bool paced) const
{
    LineTiming t;
    switch (kind) {
    case Kind::Serial:
        t.baud = baud > 0 ? baud : kDefaultRate;
        t.bitsPerCharacter = framing.bitsPerCharacter();
        t.paced = paced;
        break;
    case Kind::ModbusTcp:
        // Each frame comes whole under its header: no silence to keep.
        t.framed = true;
        break;
    case Kind::RtuOverTcp:
        // Timed as the device server's line; the stream carries the bytes in
        // bursts, not at their rate.
        t.baud = baud > 0 ? baud : kDefaultRate;
        t.bitsPerCharacter = framing.bitsPerCharacter();
        break;
    }
    return t;
}

const std::vector<Transport> &transports()
{
    static const std::vector<Transport> kTransports {
        {Transport::Kind::Serial, "", "a serial port: COMn, or a device path", true, true, ""},
        {Transport::Kind::ModbusTcp, "tcp://", "Modbus TCP to a gateway", false, false,
            "is the serial line's, which a Modbus TCP gateway (tcp://) runs itself; "
            "rtuovertcp:// takes it for the timing of the device server's line"},
        {Transport::Kind::RtuOverTcp, "rtuovertcp://", "RTU frames through a serial device server",
            true, false,
            "cannot be had over rtuovertcp://: the device server's serial line runs at the "
            "rate set in the device server; give that rate with --baud"},
    };
    return kTransports;
}

const Transport &transportOf(const std::optional<NetworkLine> &network)
{
    const auto &all = transports();
    if (!network)
        return all[0];
    return network->kind == NetworkLine::Kind::ModbusTcp ? all[1] : all[2];
}

} // namespace sensortool
