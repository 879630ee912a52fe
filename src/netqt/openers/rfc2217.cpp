// rfc2217://: a serial device server driven by RFC 2217, Telnet's COM port
// control. Once connected the client asks for the option, sets the remote
// port's rate, data bits, parity and stop bits, and waits until the server
// has confirmed each; the data then crosses as Telnet binary, an FF byte
// doubled. What the server says of its line (its line and modem states) is
// taken off the stream, never handed on as data.
#include "netqt/socketline.h"

#include <set>

namespace sensortool {

namespace {

enum : std::uint8_t {
    kSe = 240,
    kSb = 250,
    kWill = 251,
    kWont = 252,
    kDo = 253,
    kDont = 254,
    kIac = 255,
};
enum : std::uint8_t { kBinary = 0, kSuppressGoAhead = 3, kComPort = 44 };
// The COM port option's commands, client to server; the server's answers
// are each plus 100.
enum : std::uint8_t { kSetBaud = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4 };
constexpr std::uint8_t kServerOffset = 100;

class TelnetComPortCodec : public StreamCodec
{
public:
    TelnetComPortCodec(std::int32_t baud, const Framing &framing)
        : m_baud(baud)
        , m_framing(framing)
    { }

    void reset() override { *this = TelnetComPortCodec(m_baud, m_framing); }

    Bytes greeting() override
    {
        return {kIac, kWill, kComPort, kIac, kWill, kBinary, kIac, kDo, kBinary, kIac, kWill,
            kSuppressGoAhead, kIac, kDo, kSuppressGoAhead};
    }
    bool ready() const override { return m_confirmed == kAllSettings; }
    std::string failure() const override { return m_failure; }
    std::string notReady() const override
    {
        return !m_agreed ? "the device server did not take up RFC 2217's COM port option"
                         : "the device server did not confirm the port's settings";
    }

    Bytes wrap(const Bytes &frame) override
    {
        Bytes out;
        for (const std::uint8_t b : frame) {
            out.push_back(b);
            if (b == kIac)
                out.push_back(kIac);
        }
        return out;
    }

    void take(
        const Bytes &bytes, std::int64_t at, std::vector<Arrival> &out, Bytes &answer) override
    {
        Bytes data;
        for (const std::uint8_t b : bytes)
            step(b, data, answer);
        if (!data.empty())
            out.push_back({std::move(data), at, false, {}});
    }

private:
    static constexpr unsigned kAllSettings = 0xF; // one bit a setting, confirmed

    enum class State { Data, Iac, Option, Sub, SubIac };

    void step(std::uint8_t b, Bytes &data, Bytes &answer)
    {
        switch (m_state) {
        case State::Data:
            if (b == kIac)
                m_state = State::Iac;
            else
                data.push_back(b);
            return;
        case State::Iac:
            if (b == kIac) {
                data.push_back(b);
                m_state = State::Data;
            } else if (b == kSb) {
                m_sub.clear();
                m_state = State::Sub;
            } else if (b >= kWill && b <= kDont) {
                m_verb = b;
                m_state = State::Option;
            } else {
                m_state = State::Data; // NOP, GA and the like
            }
            return;
        case State::Option:
            negotiated(m_verb, b, answer);
            m_state = State::Data;
            return;
        case State::Sub:
            if (b == kIac)
                m_state = State::SubIac;
            else
                m_sub.push_back(b);
            return;
        case State::SubIac:
            if (b == kSe) {
                subnegotiation(m_sub);
                m_state = State::Data;
            } else {
                m_sub.push_back(b); // IAC IAC: an FF in the value
                m_state = State::Sub;
            }
            return;
        }
    }

    // The options wanted: ours the COM port, binary and no go-ahead; the
    // server's binary and no go-ahead. Any other is declined, once.
    void negotiated(std::uint8_t verb, std::uint8_t option, Bytes &answer)
    {
        const bool wanted = option == kBinary || option == kSuppressGoAhead
            || (option == kComPort && (verb == kDo || verb == kDont));
        if (verb == kDo && option == kComPort && !m_agreed) {
            m_agreed = true;
            settings(answer);
            return;
        }
        if (verb == kDont && option == kComPort) {
            m_failure = "the device server refused RFC 2217's COM port option (is it set to "
                        "telnet with rfc2217?)";
            return;
        }
        if (wanted || verb == kWont || verb == kDont)
            return;
        // Declined, as each option is asked once: no loop of answers.
        if (m_declined.insert(std::uint16_t(verb << 8 | option)).second)
            answer.insert(answer.end(), {kIac, verb == kDo ? kWont : kDont, option});
    }

    void settings(Bytes &answer)
    {
        const auto baud = std::uint32_t(m_baud);
        command(answer, kSetBaud,
            {std::uint8_t(baud >> 24), std::uint8_t(baud >> 16), std::uint8_t(baud >> 8),
                std::uint8_t(baud)});
        command(answer, kSetDataSize, {8});
        command(answer, kSetParity, {parityCode()});
        command(answer, kSetStopSize, {std::uint8_t(m_framing.stopBits == 2 ? 2 : 1)});
    }

    std::uint8_t parityCode() const
    {
        switch (m_framing.parity) {
        case Framing::Parity::Odd:
            return 2;
        case Framing::Parity::Even:
            return 3;
        case Framing::Parity::None:
            break;
        }
        return 1;
    }

    static void command(Bytes &answer, std::uint8_t code, const Bytes &value)
    {
        answer.insert(answer.end(), {kIac, kSb, kComPort, code});
        for (const std::uint8_t b : value) {
            answer.push_back(b);
            if (b == kIac)
                answer.push_back(kIac);
        }
        answer.insert(answer.end(), {kIac, kSe});
    }

    // The server's confirmations: each must give back what was set.
    void subnegotiation(const Bytes &sub)
    {
        if (sub.size() < 2 || sub[0] != kComPort || sub[1] <= kServerOffset)
            return;
        const int code = sub[1] - kServerOffset;
        const Bytes value(sub.begin() + 2, sub.end());
        std::uint32_t got = 0;
        for (const std::uint8_t b : value)
            got = got << 8 | b;
        std::uint32_t wanted = 0;
        switch (code) {
        case kSetBaud:
            wanted = std::uint32_t(m_baud);
            break;
        case kSetDataSize:
            wanted = 8;
            break;
        case kSetParity:
            wanted = parityCode();
            break;
        case kSetStopSize:
            wanted = m_framing.stopBits == 2 ? 2 : 1;
            break;
        default:
            return; // the line's and the modem's states
        }
        if (got != wanted) {
            static const char *const kNames[] = {"", "rate", "data bits", "parity", "stop bits"};
            m_failure = std::string("the device server set its port's ") + kNames[code] + " to "
                + std::to_string(got) + ", not " + std::to_string(wanted);
            return;
        }
        m_confirmed |= 1u << (code - 1);
    }

    std::int32_t m_baud;
    Framing m_framing;
    State m_state = State::Data;
    std::uint8_t m_verb = 0;
    Bytes m_sub;
    bool m_agreed = false;
    unsigned m_confirmed = 0;
    std::set<std::uint16_t> m_declined;
    std::string m_failure;
};

} // namespace

namespace openers {

std::unique_ptr<Line> rfc2217(const LineRequest &request, bool &interrupted, std::string &error)
{
    return openSocketLine(request,
        std::make_unique<TelnetComPortCodec>(request.timing.baud, request.framing), interrupted,
        error);
}

} // namespace openers

} // namespace sensortool
