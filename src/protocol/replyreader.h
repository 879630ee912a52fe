// The reply half of the wire format: strict reading of the reply to one
// request, and frames described as text. Unlike the window's dispatcher, which
// shows whatever arrives, this checks length, station, function, exception,
// byte count and CRC, so stray or damaged bytes never read as a value.
#pragma once

#include "protocol/requestframe.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sensortool {

enum class ReplyStatus {
    Ok,
    Incomplete, // fewer bytes than a whole reply yet
    CrcBad,
    WrongStation, // a whole, sound frame, but from another station
    WrongFunction,
    BadByteCount, // a register read whose byte count is not twice the registers asked
    BadEcho, // a register write whose echo differs from the request
    Exception, // function | 0x80 and a code
    // A whole reply, but more bytes came before the line fell silent (two
    // frames, or noise after one). The client sets it: it sees the silence.
    Overlong,
    // The request itself came back first: an adapter that echoes what it sends
    // (half-duplex RS-485 without echo suppression). The client sets these.
    RequestEchoed,
    EchoDiffers, // echo expected, but what came back first is not the request
};

struct Reply
{
    ReplyStatus status = ReplyStatus::Incomplete;
    // Bytes from the start of the received ones that the reply takes (or, while
    // incomplete, that a whole one needs); anything after them is not part of it.
    std::size_t length = 0;
    std::vector<std::uint16_t> registers; // a register read's values
    std::uint8_t address = 0; // the address query's answer
    std::uint8_t exceptionCode = 0;
    std::uint16_t expectedCrc = 0; // what the CRC should have been, when it was not
    std::uint8_t station = 0; // as received
    std::uint8_t function = 0; // as received
    std::size_t extra = 0; // Overlong: the bytes past the reply's end
    std::uint8_t byteCount = 0; // BadByteCount: as received
    std::uint8_t expectedByteCount = 0; // and as the request asks
};

// The length of a whole, normal reply to the request: 5 + 2N for reading N
// registers (functions 3 and 4), 8 for a register write (6, an echo), 7 for
// the address query (0x25); none for other functions. An exception is 5.
std::optional<std::size_t> expectedLength(const RequestFrame &request);

// Reads the reply to `request` from the start of `received`. Checked in this
// order, once a whole reply is there: CRC, station, function (an exception is
// function | 0x80 and a code), then byte count or echo. `framed`: `received`
// is one whole frame as a framed line (Modbus TCP) delimited it, whatever
// its length.
Reply readReply(const RequestFrame &request, const Bytes &received, bool framed = false);

// The Modbus name of an exception code ("illegal data address"), or
// "unknown exception".
std::string exceptionName(std::uint8_t code);

// "read 3 registers from 0 at station 1", "write 1234 to register 0x0A04 at
// station 1", "address query".
std::string describeRequest(const RequestFrame &request, bool framed = false);
// "CRC ok", "CRC bad (expected B8 83)", "exception 02 illegal data address",
// ...; on a framed line (Modbus TCP) without CRCs, and of units: "ok",
// "from unit 9", "byte count 6, expected 2".
std::string describeReply(const Reply &reply, bool framed = false);

} // namespace sensortool
