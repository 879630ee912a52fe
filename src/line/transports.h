// The transports a line can be. Each is a row of its own in rows/ (NAME.cpp
// defines `rows::NAME`), registered by being there: its scheme and how an
// address of it is read, how its line is timed, which of the serial line's
// options it takes, and what its line can do, which commands ask rather
// than knowing transports. A network row's opener is netqt/openers/NAME.cpp.
#pragma once

#include "line/line.h"
#include "serial/commport.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sensortool {

struct Transport;

// Where a line is: a serial port (COMn or a device path, empty for
// comm.set's) or a network address.
struct LineAddress
{
    const Transport *transport = nullptr; // set once read (the serial port for none)
    std::string device; // a serial port's name as given
    std::string host; // a name, an IPv4 address, or an IPv6 one without its brackets
    std::uint16_t port = 0;
    // As given again in messages: "tcp://HOST:PORT", or the device.
    std::string text() const;
    bool overNetwork() const;
    // Its transport (the serial port while none is set).
    const Transport &row() const;
};

struct Transport
{
    std::string name; // the row's file name: "tcp"
    std::string scheme; // "tcp://"; "" for the serial port
    std::string kind; // "Modbus TCP", for the list of schemes
    // The address's form and what it is, for --port's help.
    std::string form; // "tcp://HOST[:PORT]"
    std::string help; // "(Modbus TCP to a gateway, port 502 unless given; ...)"
    int rank = 0; // where it is listed, the serial port first
    // The network port when the address gives none; 0: it must give one.
    std::uint16_t defaultPort = 0;
    // What its line can do.
    // The line carries whole frames, each under a transaction id (Modbus
    // TCP): no silence, no CRC, a reply matched by its id.
    bool answersByTransaction = false;
    // --baud, --parity, --stop-bits and --echo reach the line: a serial
    // port's own, a device server the client sets; a gateway runs its
    // line itself.
    bool takesSerialOptions = true;
    // The line can be opened at each rate in turn (scan --baud auto).
    bool setsItsOwnRate = true;
    // Why the transport does not take the serial options, and --baud auto.
    std::string serialRefusal;
    std::string autoBaudRefusal;

    // The line's timing at `baud` (0: the default rate) and `framing`;
    // `paced` where the device carries bytes at their rate on a wire.
    LineTiming timing(std::int32_t baud, const Framing &framing, bool paced) const;
};

// Every transport, the serial port first.
const std::vector<const Transport *> &transports();
const Transport &serialTransport();
// Whether `port` begins with a scheme ("name://"), known or not: no device
// path does.
bool hasScheme(const std::string &port);
// The schemes lines take, for messages: "tcp:// (Modbus TCP), ...".
std::string knownSchemes();
// The address `port` names: a serial port's name, or SCHEME HOST[:PORT] with
// an IPv6 address in brackets; none with the reason in `error`.
std::optional<LineAddress> lineAddressOf(const std::string &port, std::string &error);
// HOST[:PORT] (an IPv6 address in brackets), `defaultPort` when it gives
// none (0: it must); none with the reason in `error`. `form` names what
// was expected, for the messages.
std::optional<LineAddress> hostAndPort(const std::string &text, std::uint16_t defaultPort,
    const std::string &form, std::string &error);

// What a network line is opened with.
struct LineRequest
{
    LineAddress address;
    LineTiming timing;
    Framing framing;
    int connectMs = 3000; // how long a connect may take before it counts as failed
    std::function<bool()> stop; // asked while connecting; true gives it up at once
};

} // namespace sensortool
