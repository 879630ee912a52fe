// A transaction said in words: poll's status word, a failure for a message,
// a late reply's advice.
#include "exchange/modbusclient.h"

#include "protocol/sensormap.h"

namespace sensortool {

// The outcome settles the word, and Failed alone looks further, into the reply's status. A status
// without a word of its own leaves the inner switch and ends at the final "failed".
std::string statusWord(const Transaction &t)
{
    switch (t.outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Exception:
        return "exception " + HexByte(t.reply.exceptionCode);
    case Outcome::Timeout:
        // A gateway exception outranks whatever bytes came in: 0x0A gives "gateway-0A" and each
        // other nonzero code "gateway-0B". Without one, an empty buffer is a "timeout" and a
        // non-empty one is "short".
        if (t.gatewayException)
            return t.gatewayException == 0x0A ? "gateway-0A" : "gateway-0B";
        return t.received.empty() ? "timeout" : "short";
    case Outcome::PortLost:
        return "lost";
    case Outcome::Interrupted:
        return "interrupted";
    case Outcome::Failed:
        switch (t.reply.status) {
        case ReplyStatus::CrcBad:
            return "crc";
        case ReplyStatus::WrongStation:
            return "station";
        case ReplyStatus::WrongFunction:
            return "function";
        case ReplyStatus::BadByteCount:
            return "bytecount";
        case ReplyStatus::BadEcho:
            return "echo";
        case ReplyStatus::Overlong:
            return "long";
        case ReplyStatus::RequestEchoed:
            return "echoed";
        case ReplyStatus::EchoDiffers:
            return "echo-differs";
        default:
            break;
        }
    }
    return "failed";
}

std::string describeFailure(const Transaction &t)
{
    // Built ahead of the switch because several cases share it: 1 gives "1 try", 3 gives "3
    // tries".
    const std::string tries = std::to_string(t.tries) + (t.tries == 1 ? " try" : " tries");
    switch (t.outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Exception:
        return describeReply(t.reply, t.framed);
    case Outcome::Timeout:
        if (t.gatewayException)
            return "no reply after " + tries + ": the gateway answered exception "
                + HexByte(t.gatewayException) + " " + exceptionName(t.gatewayException);
        // substr(1) drops the first character of what ReplyText() returns and would throw on an
        // empty string, so that text must hold at least one character.
        return t.received.empty()
            ? "no reply after " + tries
            : "a short reply after " + tries + " (" + ReplyText(t.received).substr(1) + ")";
    case Outcome::Failed:
        return "no valid reply after " + tries + ": " + describeReply(t.reply, t.framed);
    case Outcome::PortLost:
        return "the port was lost";
    case Outcome::Interrupted:
        return "interrupted before the exchange ended";
    }
    // Each case above returns, so an outcome added without a case here would yield an empty
    // message.
    return {};
}

std::string lateReplyText(std::uint8_t station, std::int64_t micros, int timeoutMs)
{
    // Adding 500 before the division rounds to the nearest millisecond: 1234567 µs reads as 1235
    // ms, not 1234.
    return "station " + std::to_string(station) + " answered "
        + std::to_string((micros + 500) / 1000) + " ms after its request, past --timeout "
        + std::to_string(timeoutMs) + ": raise --timeout";
}

} // namespace sensortool
