#include "client/modbusclient.h"

#include "protocol/sensormap.h"

#include <algorithm>

namespace sensortool {

namespace {

// No reply marks the end of a broadcast: the stations are given this long
// to act on it before the next request.
constexpr std::int64_t kTurnaroundMicros = 100000;

int millisecondsFor(std::int64_t micros)
{
    return int(std::max<std::int64_t>(1, (micros + 999) / 1000));
}

} // namespace

std::int64_t LineTiming::wireMicros(std::size_t characters) const
{
    if (framed)
        return 0;
    return std::int64_t(characters) * bitsPerCharacter * 1000000 / std::max(1, baud);
}

std::int64_t LineTiming::silenceMicros() const
{
    if (framed)
        return 0;
    return baud > 19200 ? 1750 : wireMicros(7) / 2;
}

ModbusClient::ModbusClient(CommPort &port, Clock clock, Wait wait)
    : m_port(port)
    , m_clock(std::move(clock))
    , m_wait(std::move(wait))
{
    m_port.setOnComm([this] { onEvent(); });
    // Another program may have left a reply in flight: the first request
    // waits for the line to be silent, as every later one does.
    m_silentSince = m_clock();
}

ModbusClient::~ModbusClient()
{
    m_port.setOnComm({});
}

void ModbusClient::onEvent()
{
    if (m_port.commEvent() == comEventDeviceLost || !m_port.portOpen()) {
        m_lost = true;
        return;
    }
    if (m_port.commEvent() == comEventRequestLost) {
        m_requestLost = m_phase == Phase::Sent;
        return;
    }
    if (m_port.commEvent() != comEvReceive)
        return;
    const auto bytes = m_port.input();
    if (!bytes || bytes->empty())
        return;
    m_silentSince = m_clock();
    const bool reply = m_phase == Phase::Sent && m_silentSince >= m_earliest;
    if (reply)
        m_lastByteAt = m_silentSince;
    Bytes &into = reply ? m_received : m_early;
    into.insert(into.end(), bytes->begin(), bytes->end());
}

void ModbusClient::discard(const RequestFrame &request, const Bytes &bytes)
{
    if (bytes.empty())
        return;
    if (m_trace)
        m_trace(request, &bytes, nullptr);
    if (m_heard)
        m_heard(bytes);
}

std::int64_t ModbusClient::silenceNeeded(std::int64_t quiet) const
{
    return m_line.silenceMicros() + m_gap + quiet;
}

bool ModbusClient::waitForSilence(std::int64_t quiet)
{
    for (;;) {
        if (lost() || stopped())
            return false;
        if (m_port.inBufferCount() > 0) {
            if (const auto bytes = m_port.input(); bytes && !bytes->empty()) {
                m_silentSince = m_clock();
                m_early.insert(m_early.end(), bytes->begin(), bytes->end());
            }
        }
        discard(m_request, m_early);
        m_early.clear();
        const std::int64_t since = m_clock() - m_silentSince;
        if (since >= quiet)
            return true;
        m_wait(millisecondsFor(quiet - since));
    }
}

bool ModbusClient::write(const RequestFrame &request)
{
    // Whatever is left of an earlier exchange is no part of this one.
    m_port.setInBufferCount(0);
    m_port.setRThreshold(1);
    m_received.clear();
    m_early.clear();
    m_lastByteAt = -1;
    m_request = request;
    if (m_trace)
        m_trace(request, nullptr, nullptr);
    const std::int64_t now = m_clock();
    // Nothing that arrives before the request can have left the wire is its reply.
    m_sentAt = now;
    m_earliest = now + (m_line.paced ? m_line.wireMicros(request.size()) : 0);
    m_phase = Phase::Sent;
    m_requestLost = false;
    if (m_port.output(Bytes(request.begin(), request.end())))
        return true;
    m_phase = Phase::Quiet;
    return false;
}

Outcome ModbusClient::gather(const RequestFrame &request, Transaction &result)
{
    const std::size_t normal = expectedLength(request).value_or(5);
    const std::int64_t silence = m_line.silenceMicros();
    // The reply may start `timeout` after the request has left, and then
    // needs its own time on the wire.
    const std::int64_t deadline = m_clock() + m_line.wireMicros(request.size())
        + std::int64_t(m_timeout) * 1000 + m_line.wireMicros(normal);
    Outcome outcome = Outcome::Timeout;
    // A whole, sound frame from another station (a slow one's late reply) is
    // not this reply, and no reason to stop listening for it.
    Bytes stray;
    Reply strayReply;
    bool echoTaken = false;
    bool echoFailed = false;
    for (;;) {
        if (lost()) {
            outcome = Outcome::PortLost;
            break;
        }
        if (stopped()) {
            outcome = Outcome::Interrupted;
            break;
        }
        if (m_requestLost) {
            outcome = Outcome::Failed;
            break;
        }
        if (m_echo && !echoTaken && m_received.size() >= request.size()) {
            if (!std::equal(request.begin(), request.end(), m_received.begin())) {
                result.reply = Reply {};
                result.reply.status = ReplyStatus::EchoDiffers;
                outcome = Outcome::Failed;
                echoFailed = true;
                break;
            }
            m_received.erase(
                m_received.begin(), m_received.begin() + std::ptrdiff_t(request.size()));
            echoTaken = true;
        }
        // With the echo still to come, nothing received is the reply yet.
        const bool awaitingEcho = m_echo && !echoTaken;
        if (!awaitingEcho)
            result.reply = readReply(request, m_received);
        const std::int64_t now = m_clock();
        if (!awaitingEcho && result.reply.status != ReplyStatus::Incomplete) {
            // A frame ends where the line falls silent; a line that never
            // does gives a frame too long, at the deadline.
            const std::int64_t since = now - m_silentSince;
            const bool ended = since >= silence;
            if (ended && result.reply.status == ReplyStatus::WrongStation
                && m_received.size() == result.reply.length && now < deadline) {
                discard(request, m_received);
                stray.swap(m_received);
                strayReply = result.reply;
                m_received.clear();
                m_lastByteAt = -1;
                continue;
            }
            if (ended || now >= deadline + silence) {
                outcome = Outcome::Failed;
                break;
            }
            m_wait(millisecondsFor(silence - since));
            continue;
        }
        if (now >= deadline)
            break;
        m_wait(millisecondsFor(deadline - now));
    }
    m_phase = Phase::Quiet;
    discard(request, m_early);
    m_early.clear();
    if (outcome == Outcome::Timeout && m_received.empty() && !stray.empty()) {
        // Only another station's frame came: that is what the try failed on.
        m_received.swap(stray);
        result.reply = strayReply;
        outcome = Outcome::Failed;
    }
    result.received = m_received;
    // Told from the reply's end, less its time on the wire: an adapter or a
    // pseudo-terminal that hands over a frame at once gives no first byte's time.
    result.replyStartMicros = m_received.empty() || m_lastByteAt < 0
        ? -1
        : std::max<std::int64_t>(0,
            m_lastByteAt - m_line.wireMicros(m_received.size()) - m_sentAt
                - m_line.wireMicros(request.size()));
    // Without --echo, the request coming back first is said to be an echo (a
    // write's reply is its echo too, but then a second frame follows).
    const bool writeRequest = request[1] == kWriteRegister;
    const bool ended = outcome == Outcome::Failed || outcome == Outcome::Timeout;
    if (!m_echo && !echoFailed && ended && m_received.size() >= request.size()
        && std::equal(request.begin(), request.end(), m_received.begin())
        && (!writeRequest || m_received.size() > request.size())) {
        result.reply = Reply {};
        result.reply.status = ReplyStatus::RequestEchoed;
        outcome = Outcome::Failed;
        echoFailed = true;
    }
    // A sound frame with more after it is no reply either; a frame already
    // unsound keeps the reason it failed for.
    const bool sound
        = result.reply.status == ReplyStatus::Ok || result.reply.status == ReplyStatus::Exception;
    if (outcome == Outcome::Failed && sound && m_received.size() > result.reply.length) {
        result.reply.status = ReplyStatus::Overlong;
        result.reply.extra = m_received.size() - result.reply.length;
    }
    if (m_trace && !m_received.empty() && outcome != Outcome::PortLost)
        m_trace(request, &result.received, &result.reply);
    if (outcome != Outcome::Failed || echoFailed)
        return outcome;
    switch (result.reply.status) {
    case ReplyStatus::Ok:
        return Outcome::Ok;
    case ReplyStatus::Exception:
        return Outcome::Exception;
    default:
        return Outcome::Failed;
    }
}

Transaction ModbusClient::transact(const RequestFrame &request)
{
    Transaction result;
    const std::size_t normal = expectedLength(request).value_or(5);
    std::int64_t previousSend = -1;
    bool resent = false;
    // A late reply to the same request is an answer to this one as well.
    if (m_owedQuiet > 0 && request != m_owedBy)
        m_quiet = std::max(m_quiet, m_owedQuiet);
    m_owedQuiet = 0;
    for (int attempt = 0; attempt <= m_retries; ++attempt) {
        result.tries = attempt + 1;
        if (!waitForSilence(silenceNeeded(m_quiet))) {
            result.outcome = lost() ? Outcome::PortLost : Outcome::Interrupted;
            return result;
        }
        const std::int64_t sentAt = m_clock();
        if (!write(request)) {
            result.outcome = Outcome::PortLost;
            return result;
        }
        result.outcome = gather(request, result);
        // The port was reopened with the request in flight: it is sent again,
        // once, in the same try (a line's recovery is no try of the sensor's).
        if (m_requestLost && !resent) {
            resent = true;
            --attempt;
            continue;
        }
        switch (result.outcome) {
        case Outcome::Ok:
        case Outcome::Exception:
            // After an unanswered try the reply taken may have been that
            // try's; this try's own would then come as much later.
            m_quiet = 0;
            m_owedQuiet = previousSend >= 0 ? sentAt - previousSend : 0;
            m_owedBy = request;
            return result;
        case Outcome::PortLost:
        case Outcome::Interrupted:
            return result;
        default:
            // The reply may yet come: the line is let fall silent for at
            // least its time on the wire before anything is sent again.
            m_quiet = m_line.wireMicros(normal);
            m_silentSince = std::max(m_silentSince, m_clock());
            previousSend = sentAt;
            break;
        }
    }
    return result;
}

bool ModbusClient::send(const RequestFrame &request)
{
    if (!waitForSilence(silenceNeeded(std::max(m_quiet, m_owedQuiet))) || !write(request))
        return false;
    m_phase = Phase::Quiet;
    m_silentSince = m_clock() + m_line.wireMicros(request.size());
    m_quiet = kTurnaroundMicros;
    m_owedQuiet = 0;
    return true;
}

bool ModbusClient::settle(int quietMs)
{
    const bool settled = waitForSilence(
        silenceNeeded(std::max({m_quiet, m_owedQuiet, std::int64_t(quietMs) * 1000})));
    m_owedQuiet = 0;
    return settled;
}

std::string statusWord(const Transaction &t)
{
    switch (t.outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Exception:
        return "exception " + HexByte(t.reply.exceptionCode);
    case Outcome::Timeout:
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
    const std::string tries = std::to_string(t.tries) + (t.tries == 1 ? " try" : " tries");
    switch (t.outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Exception:
        return describeReply(t.reply);
    case Outcome::Timeout:
        return t.received.empty()
            ? "no reply after " + tries
            : "a short reply after " + tries + " (" + ReplyText(t.received).substr(1) + ")";
    case Outcome::Failed:
        return "no valid reply after " + tries + ": " + describeReply(t.reply);
    case Outcome::PortLost:
        return "the port was lost";
    case Outcome::Interrupted:
        return "interrupted before the exchange ended";
    }
    return {};
}

} // namespace sensortool
