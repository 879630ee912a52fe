/*
 * Judges the bytes received after a request and puts requests and replies into words. readReply
 * first settles how long the reply is, then runs its checks in a fixed order and stops at the
 * first that fails, leaving in Reply the details that describeReply needs for its text. It keeps
 * no state, so it can be called again on the same buffer as more bytes come in. The framed flag
 * must be the same for reading and describing, since it changes both the length rule and the
 * wording.
 */
#include "protocol/replyreader.h"

#include "protocol/sensormap.h"

namespace sensortool {

namespace {

constexpr std::uint8_t kReadHolding = 3;
constexpr std::uint8_t kReadInput = 4;
constexpr std::uint8_t kWriteSingle = 6;
constexpr std::uint8_t kAddressQuery = kAddressQueryFunction;
constexpr std::size_t kExceptionLength = 5;

unsigned word(std::uint8_t high, std::uint8_t low)
{
    return static_cast<unsigned>(high) << 8 | low;
}

// The mask lets callers pass a whole 16-bit word to print its low byte: 0x0A04 gives "04".
std::string hex2(unsigned value)
{
    return HexByte(static_cast<std::uint8_t>(value & 0xFF));
}

} // namespace

std::optional<std::size_t> expectedLength(const RequestFrame &request)
{
    switch (request[1]) {
    case kReadHolding:
    case kReadInput:
        // Station, function, byte count and two CRC bytes make the 5; three registers give 11.
        return 5 + 2 * std::size_t(word(request[4], request[5]));
    case kWriteSingle:
        return 8;
    case kAddressQuery:
        return 7;
    default:
        return std::nullopt;
    }
}

Reply readReply(const RequestFrame &request, const Bytes &received, bool framed)
{
    Reply reply;
    const auto normal = expectedLength(request);
    // Recognised before the length is settled, because an exception to a three-register read has 5
    // bytes, and waiting for the normal 11 would leave it incomplete.
    const bool exception = received.size() >= 2 && received[1] == (request[1] | 0x80);
    reply.length = exception ? kExceptionLength : normal.value_or(0);
    // A framed line hands over whole frames: the frame is as long as it is.
    if (framed && received.size() >= 4)
        reply.length = received.size();
    // A length of 0 means an unframed reply to a function without a known length, which stays
    // incomplete unless it turns out to be an exception. Otherwise length tells the caller how
    // many bytes to wait for.
    if (reply.length == 0 || received.size() < reply.length) {
        reply.status = ReplyStatus::Incomplete;
        return reply;
    }
    const std::uint8_t *frame = received.data();
    reply.station = frame[0];
    reply.function = frame[1];
    const std::size_t body = reply.length - 2;
    // The CRC comes first because no other field means anything in a damaged frame. It covers all
    // but the last two bytes, and the low-order byte is compared first, as sent.
    const std::uint16_t crc = modbusCrc(frame, body);
    if (frame[body] != (crc & 0xFF) || frame[body + 1] != crc >> 8) {
        reply.status = ReplyStatus::CrcBad;
        reply.expectedCrc = crc;
        return reply;
    }
    // Tested before the exception, so an exception from another station is not taken as the answer
    // to this request.
    if (frame[0] != request[0]) {
        reply.status = ReplyStatus::WrongStation;
        return reply;
    }
    if (exception) {
        reply.status = ReplyStatus::Exception;
        reply.exceptionCode = frame[2];
        return reply;
    }
    if (frame[1] != request[1]) {
        reply.status = ReplyStatus::WrongFunction;
        return reply;
    }
    switch (request[1]) {
    case kReadHolding:
    case kReadInput:
        // The first test ties the byte count to the frame's size, the second ties that size to the
        // request. On an unframed line the second cannot fail, but a framed reply brings its own
        // length: 9 bytes with count 4 agree with each other, yet do not answer a request for
        // three registers.
        if (frame[2] != reply.length - 5 || reply.length != *normal) {
            reply.status = ReplyStatus::BadByteCount;
            reply.byteCount = frame[2];
            reply.expectedByteCount = std::uint8_t(*normal - 5);
            return reply;
        }
        // Registers start after the byte count, high-order byte first, and body stops short of the
        // CRC: for three registers body is 9 and i takes 3, 5 and 7.
        for (std::size_t i = 3; i + 1 < body; i += 2)
            reply.registers.push_back(static_cast<std::uint16_t>(word(frame[i], frame[i + 1])));
        break;
    case kWriteSingle:
        for (std::size_t i = 2; i < 6; ++i) {
            if (frame[i] != request[i]) {
                reply.status = ReplyStatus::BadEcho;
                return reply;
            }
        }
        break;
    case kAddressQuery:
        if (frame[2] != 2 || reply.length != 7) {
            reply.status = ReplyStatus::BadByteCount;
            reply.byteCount = frame[2];
            reply.expectedByteCount = 2;
            return reply;
        }
        // The station byte had to match the query's own station above, so the sensor's address can
        // only come from the data.
        reply.address = frame[3];
        break;
    // Reached only on a framed line, for a function whose layout is not known here; CRC, station
    // and function have matched, and no data is extracted.
    default:
        break;
    }
    reply.status = ReplyStatus::Ok;
    return reply;
}

std::string exceptionName(std::uint8_t code)
{
    switch (code) {
    case 0x01:
        return "illegal function";
    case 0x02:
        return "illegal data address";
    case 0x03:
        return "illegal data value";
    case 0x04:
        return "server device failure";
    case 0x05:
        return "acknowledge";
    case 0x06:
        return "server busy";
    case 0x08:
        return "memory parity error";
    case 0x0A:
        return "gateway path unavailable";
    case 0x0B:
        return "gateway target failed to respond";
    default:
        return "unknown exception";
    }
}

std::string describeRequest(const RequestFrame &request, bool framed)
{
    const std::string station = (framed ? "unit " : "station ") + std::to_string(request[0]);
    // Bytes 2-5 are read the same way for all functions; the second word is a count for a read and
    // a value for a write.
    const unsigned address = word(request[2], request[3]);
    const unsigned value = word(request[4], request[5]);
    switch (request[1]) {
    case kReadHolding:
    case kReadInput:
        return std::string("read ") + std::to_string(value)
            + (request[1] == kReadInput ? " input register" : " register") + (value == 1 ? "" : "s")
            + " from " + std::to_string(address) + " at " + station;
    case kWriteSingle:
        return "write " + std::to_string(value) + " to register 0x" + hex2(address >> 8)
            + hex2(address) + " at " + station;
    case kAddressQuery:
        return "address query";
    default:
        return "function " + hex2(request[1]) + " at " + station;
    }
}

std::string describeReply(const Reply &reply, bool framed)
{
    // A Modbus TCP frame has no CRC, and names a unit, not a station.
    const std::string sound = framed ? "" : "CRC ok, but ";
    switch (reply.status) {
    case ReplyStatus::Ok:
        return framed ? "ok" : "CRC ok";
    case ReplyStatus::Incomplete:
        return "short (" + std::to_string(reply.length) + " bytes make a reply)";
    case ReplyStatus::CrcBad:
        // MbapFramer gives each whole ADU a correct CRC, so a mismatch on its output points to a
        // stream it passed on unparsed.
        if (framed)
            return "not a Modbus TCP reply";
        // Low-order byte first, in the order on the wire: 0x83B8 reads "B8 83".
        return "CRC bad (expected " + hex2(reply.expectedCrc) + " " + hex2(reply.expectedCrc >> 8)
            + ")";
    case ReplyStatus::WrongStation:
        return sound + "from " + (framed ? "unit " : "station ") + std::to_string(reply.station);
    case ReplyStatus::WrongFunction:
        return sound + "function " + hex2(reply.function);
    case ReplyStatus::BadByteCount:
        return sound + "byte count " + std::to_string(reply.byteCount) + ", expected "
            + std::to_string(reply.expectedByteCount);
    case ReplyStatus::BadEcho:
        return sound + "the echo differs from the request";
    case ReplyStatus::Exception:
        // The sensor never says 04; a gateway says it when the unit's reply
        // reached it damaged.
        return "exception " + hex2(reply.exceptionCode) + " " + exceptionName(reply.exceptionCode)
            + (framed && reply.exceptionCode == 0x04
                    ? " (from the unit, or the gateway's word that the unit's reply was damaged)"
                    : "");
    case ReplyStatus::RequestEchoed:
        return "the request came back first: an adapter that echoes what it sends (--echo takes "
               "the echo off)";
    case ReplyStatus::EchoDiffers:
        return "what came back first differs from the request: not the adapter's echo";
    case ReplyStatus::Overlong:
        return std::to_string(reply.extra) + (reply.extra == 1 ? " byte" : " bytes")
            + " past the end of a whole reply (two frames, or noise after one)";
    }
    // The switch names every status and has no default; this return covers a value outside the
    // enumeration.
    return {};
}

} // namespace sensortool
