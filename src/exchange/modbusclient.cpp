#include "exchange/modbusclient.h"

#include "protocol/sensormap.h"

#include <algorithm>

namespace sensortool {

namespace {

// No reply marks the end of a broadcast: the stations are given this long
// to act on it before the next request.
constexpr std::int64_t kTurnaroundMicros = 100000;

} // namespace

ModbusClient::ModbusClient(Line &line, Clock clock, Wait wait)
    : m_line(line)
    , m_clock(std::move(clock))
    , m_wait(std::move(wait))
{
    m_line.setClock(m_clock);
    m_line.setOnEvent([this](Line::Event event) { onEvent(event); });
    // Another program may have left a reply in flight: the first request
    // waits for the line to be silent, as every later one does.
    m_silentSince = m_clock();
}

ModbusClient::~ModbusClient()
{
    m_line.setOnEvent({});
}

void ModbusClient::onEvent(Line::Event event)
{
    switch (event) {
    case Line::Event::Lost:
        m_lost = true;
        break;
    case Line::Event::RequestLost:
        m_requestLost = m_phase == Phase::Sent;
        break;
    case Line::Event::Arrived:
        absorb();
        break;
    }
}

void ModbusClient::absorb()
{
    const bool framed = m_line.timing().framed;
    for (Arrival &a : m_line.take()) {
        if (a.bytes.empty())
            continue;
        // A framed line's frame under an earlier transaction, or under the
        // last one once its try has ended: the ledger knows whose it is.
        if (a.stale || (framed && m_phase != Phase::Sent && !a.wire.empty())) {
            takeOffFramed(a);
            continue;
        }
        m_silentSince = std::max(m_silentSince, a.at);
        // What arrives while the request is still on the wire is no reply;
        // it may be the adapter's echo of it, which is looked at once the
        // request has left.
        if (m_phase == Phase::Sent && a.at >= m_sentAt && a.at < m_earliest) {
            m_during.insert(m_during.end(), a.bytes.begin(), a.bytes.end());
            m_duringAt = a.at;
            continue;
        }
        if (m_phase == Phase::Sent && a.at >= m_earliest) {
            m_lastByteAt = a.at;
            m_received.insert(m_received.end(), a.bytes.begin(), a.bytes.end());
            m_receivedWire.insert(m_receivedWire.end(), a.wire.begin(), a.wire.end());
        } else {
            m_early.insert(m_early.end(), a.bytes.begin(), a.bytes.end());
            m_earlyAt = a.at;
        }
    }
}

std::int64_t ModbusClient::replyMicros(const RequestFrame &request) const
{
    const Expectation e = expect(request, 0);
    return e.replyWire + e.silence;
}

std::int64_t ModbusClient::replyStart(std::size_t length) const
{
    return m_lastByteAt - m_line.timing().wireMicros(length);
}

bool ModbusClient::sound(const Reply &reply)
{
    return reply.status == ReplyStatus::Ok || reply.status == ReplyStatus::Exception;
}

void ModbusClient::sayLate(std::uint8_t station, std::int64_t late)
{
    if (late <= std::int64_t(timeoutFor(station)) * 1000)
        return;
    ++m_lateReplies;
    if (m_saidLate.insert(station).second && m_onLate)
        m_onLate(station, late);
}

void ModbusClient::takeOff(
    const Bytes &bytes, const Bytes *wire, std::int64_t at, bool stale, std::int64_t late)
{
    if (bytes.empty())
        return;
    const LineTiming &line = m_line.timing();
    std::int64_t lateMicros = late;
    // A sound frame among them may be a reply a station still owes (not one
    // known already; a framed line's are known by their transaction).
    if (!stale && late < 0 && !line.framed) {
        for (const SoundFrame &f : soundFramesIn(bytes)) {
            const std::int64_t start = at - line.wireMicros(bytes.size() - f.offset);
            if (const auto owed = m_ledger.heard(f.station, start)) {
                lateMicros = *owed;
                sayLate(f.station, *owed);
            }
        }
    }
    if (m_trace) {
        TraceEntry entry = traceEntry(TraceEntry::Kind::TakenOff);
        entry.bytes = &bytes;
        entry.wire = wire;
        entry.lateMicros = lateMicros;
        entry.stale = stale;
        m_trace(entry);
    }
    if (m_heard)
        m_heard(bytes, at, lateMicros);
}

void ModbusClient::takeOffFramed(const Arrival &a)
{
    const Bytes *wire = a.wire.empty() ? nullptr : &a.wire;
    const bool gaveUp
        = a.bytes.size() == 5 && (a.bytes[1] & 0x80) && (a.bytes[2] == 0x0A || a.bytes[2] == 0x0B);
    const auto was
        = a.wire.empty() ? std::nullopt : m_ledger.settledUnder(a.transaction, a.at, gaveUp);
    if (!was) {
        takeOff(a.bytes, wire, a.at, true);
        return;
    }
    if (m_inExchange && was->exchange == m_exchange && was->request == m_request) {
        // The same question asked before in this exchange: its answer is this one's.
        m_earlierAnswer = EarlierAnswer {a.bytes, a.wire, a.at, was->sentAt};
        return;
    }
    const std::int64_t late = a.at - was->sentAt;
    const Reply reply = readReply(was->request, a.bytes, true);
    // A sound reply is the unit's, late; the gateway's 0A/0B is nobody's.
    if (!gaveUp && (reply.status == ReplyStatus::Ok || reply.status == ReplyStatus::Exception))
        sayLate(was->request[0], late);
    takeOff(a.bytes, wire, a.at, true, late);
}

void ModbusClient::takeOffEarly()
{
    if (m_early.empty())
        return;
    const Bytes early = std::move(m_early);
    m_early.clear();
    takeOff(early, nullptr, m_earlyAt);
}

TraceEntry ModbusClient::traceEntry(TraceEntry::Kind kind) const
{
    TraceEntry entry;
    entry.kind = kind;
    entry.framed = m_line.timing().framed;
    entry.request = &m_request;
    return entry;
}

std::int64_t ModbusClient::silenceNeeded(std::int64_t quiet) const
{
    return m_line.timing().silenceMicros() + m_gap + quiet;
}

bool ModbusClient::waitForSilence(std::int64_t quiet, std::int64_t until)
{
    for (;;) {
        if (lost() || stopped())
            return false;
        absorb();
        takeOffEarly();
        // An earlier try's answer came meanwhile: nothing more is sent for it.
        if (m_earlierAnswer)
            return true;
        const std::int64_t now = m_clock();
        // Through a gateway nothing is sent while a request is still queued there.
        const std::int64_t owed = m_line.timing().framed ? m_ledger.outstandingUntil(now) : 0;
        const std::int64_t due = std::max({m_silentSince + quiet, until, owed});
        if (now >= due)
            return true;
        m_wait(due - now);
    }
}

void ModbusClient::beginTry(const RequestFrame &request)
{
    // Whatever is left of an earlier exchange is no part of this one, and is
    // taken off the line seen, never flushed blind.
    absorb();
    takeOffEarly();
    m_received.clear();
    m_receivedWire.clear();
    m_during.clear();
    m_lastByteAt = -1;
    m_request = request;
    const LineTiming &line = m_line.timing();
    const std::int64_t now = m_clock();
    m_sentAt = now;
    m_earliest = now + (line.paced ? line.wireMicros(request.size()) : 0);
    m_phase = Phase::Sent;
    m_requestLost = false;
}

bool ModbusClient::write(const RequestFrame &request, std::int64_t timeout)
{
    beginTry(request);
    const LineTiming &line = m_line.timing();
    if (!line.framed)
        m_ledger.asked(request[0], m_sentAt + line.wireMicros(request.size()), timeout, m_exchange);
    const Bytes frame(request.begin(), request.end());
    const bool sent = m_line.send(frame);
    const Bytes wire = m_line.lastSentWire();
    if (sent && line.framed && wire.size() >= 2) {
        m_transaction = std::uint16_t(wire[0] << 8 | wire[1]);
        m_ledger.sentUnder(m_transaction, request, m_sentAt, timeout, m_exchange);
    }
    if (m_trace) {
        TraceEntry entry = traceEntry(TraceEntry::Kind::Sent);
        entry.bytes = &frame;
        entry.wire = wire.empty() ? nullptr : &wire;
        m_trace(entry);
    }
    if (sent)
        return true;
    m_phase = Phase::Quiet;
    m_ledger.ended(request[0]);
    return false;
}

void ModbusClient::resolveDuring(const RequestFrame &request)
{
    if (m_during.empty() || (m_clock() < m_earliest && m_during.size() < request.size()))
        return;
    // The request's own bytes (or, with --echo, whatever came) are the
    // start of what this try received; anything else was on the line before.
    const bool echo = m_during.size() <= request.size()
        && std::equal(m_during.begin(), m_during.end(), request.begin());
    if (m_echo || echo) {
        m_received.insert(m_received.begin(), m_during.begin(), m_during.end());
        m_lastByteAt = std::max(m_lastByteAt, m_duringAt);
    } else {
        m_early.insert(m_early.end(), m_during.begin(), m_during.end());
        m_earlyAt = std::max(m_earlyAt, m_duringAt);
    }
    m_during.clear();
}

ModbusClient::Expectation ModbusClient::expect(
    const RequestFrame &request, std::int64_t timeout) const
{
    const LineTiming &line = m_line.timing();
    Expectation e;
    e.request = request;
    e.length = expectedLength(request).value_or(5);
    e.requestWire = line.wireMicros(request.size());
    e.replyWire = line.wireMicros(e.length);
    e.silence = line.silenceMicros();
    e.timeout = timeout;
    return e;
}

void ModbusClient::adoptEarlierAnswer(TryState &st)
{
    if (!m_earlierAnswer || !m_received.empty())
        return;
    // An earlier try of this exchange was answered after all.
    m_received = m_earlierAnswer->bytes;
    m_receivedWire = m_earlierAnswer->wire;
    m_lastByteAt = m_earlierAnswer->at;
    m_sentAt = m_earlierAnswer->sentAt;
    m_silentSince = std::max(m_silentSince, m_lastByteAt);
    m_earlierAnswer.reset();
    st.adopted = true;
}

bool ModbusClient::takeEcho(const Expectation &e, Transaction &result, TryState &st)
{
    const RequestFrame &request = e.request;
    if (!m_echo || st.echoTaken || m_received.size() < request.size())
        return true;
    if (!std::equal(request.begin(), request.end(), m_received.begin())) {
        result.reply = Reply {};
        result.reply.status = ReplyStatus::EchoDiffers;
        st.echoFailed = true;
        return false;
    }
    m_received.erase(m_received.begin(), m_received.begin() + std::ptrdiff_t(request.size()));
    st.echoTaken = true;
    return true;
}

bool ModbusClient::frameEnded(
    const Expectation &e, Transaction &result, TryState &st, std::int64_t now)
{
    // A frame ends where the line falls silent; a line that never does gives
    // a frame too long, at the deadline.
    const std::int64_t since = now - m_silentSince;
    const bool ended = since >= e.silence;
    const bool whole = m_received.size() == result.reply.length;
    const bool inTime = ended && whole && now < e.deadline;
    // Another station's frame, or this station's reply to an earlier
    // exchange that it still owed: not this reply, and no reason to stop
    // listening for it.
    std::optional<std::int64_t> earlier;
    if (inTime && sound(result.reply))
        earlier = m_ledger.owedByEarlier(e.request[0], replyStart(m_received.size()));
    if (earlier || (inTime && result.reply.status == ReplyStatus::WrongStation)) {
        if (earlier)
            sayLate(e.request[0], *earlier);
        const Bytes taken = std::move(m_received);
        const Bytes wire = std::move(m_receivedWire);
        m_received.clear();
        m_receivedWire.clear();
        takeOff(taken, wire.empty() ? nullptr : &wire, m_lastByteAt, false, earlier.value_or(-1));
        if (!earlier) {
            st.stray = taken;
            st.strayReply = result.reply;
        }
        m_lastByteAt = -1;
        return false;
    }
    if (ended || now >= e.deadline + e.silence)
        return true;
    m_wait(e.silence - since);
    return false;
}

Outcome ModbusClient::listen(const Expectation &e, Transaction &result, TryState &st)
{
    for (;;) {
        absorb();
        resolveDuring(e.request);
        adoptEarlierAnswer(st);
        if (lost())
            return Outcome::PortLost;
        if (stopped())
            return Outcome::Interrupted;
        if (m_requestLost || !takeEcho(e, result, st))
            return Outcome::Failed;
        // With the echo still to come, nothing received is the reply yet.
        const bool awaitingEcho = m_echo && !st.echoTaken;
        if (!awaitingEcho)
            result.reply = readReply(e.request, m_received, m_line.timing().framed);
        const std::int64_t now = m_clock();
        if (!awaitingEcho && result.reply.status != ReplyStatus::Incomplete) {
            if (frameEnded(e, result, st, now))
                return Outcome::Failed; // classified once the try is over
            continue;
        }
        if (now >= e.deadline)
            return Outcome::Timeout;
        m_wait(e.deadline - now);
    }
}

Outcome ModbusClient::classify(
    const Expectation &e, Transaction &result, Outcome outcome, TryState &st)
{
    const RequestFrame &request = e.request;
    if (outcome == Outcome::Timeout && m_received.empty() && !st.stray.empty()) {
        // Only another station's frame came: that is what the try failed on.
        m_received.swap(st.stray);
        result.reply = st.strayReply;
        outcome = Outcome::Failed;
    }
    result.received = m_received;
    // Told from the reply's end, less its time on the wire: an adapter or a
    // pseudo-terminal that hands over a frame at once gives no first byte's time.
    const bool timed = !m_received.empty() && m_lastByteAt >= 0;
    result.replyStartMicros = timed
        ? std::max<std::int64_t>(0, replyStart(m_received.size()) - m_sentAt - e.requestWire)
        : -1;
    result.replyEndMicros = timed ? m_lastByteAt - m_sentAt : -1;
    // Without --echo, the request coming back first is said to be an echo (a
    // write's reply is its echo too, but then a second frame follows).
    const bool writeRequest = request[1] == kWriteRegister;
    const bool ended = outcome == Outcome::Failed || outcome == Outcome::Timeout;
    if (!m_echo && !st.echoFailed && ended && m_received.size() >= request.size()
        && std::equal(request.begin(), request.end(), m_received.begin())
        && (!writeRequest || m_received.size() > request.size())) {
        result.reply = Reply {};
        result.reply.status = ReplyStatus::RequestEchoed;
        st.echoFailed = true;
        return Outcome::Failed;
    }
    // A sound frame with more after it is no reply either; a frame already
    // unsound keeps the reason it failed for.
    if (outcome == Outcome::Failed && sound(result.reply)
        && m_received.size() > result.reply.length) {
        const Bytes rest(
            m_received.begin() + std::ptrdiff_t(result.reply.length), m_received.end());
        const Reply second = readReply(request, rest, m_line.timing().framed);
        if (m_resending && second.status == result.reply.status && rest.size() == second.length) {
            // Sent again after the line was reopened under it, the request
            // went out twice after all: the first sending's reply came too.
            m_received.resize(result.reply.length);
            result.received = m_received;
            takeOff(rest, nullptr, m_lastByteAt);
        } else {
            result.reply.status = ReplyStatus::Overlong;
            result.reply.extra = m_received.size() - result.reply.length;
        }
    }
    return outcome;
}

Outcome ModbusClient::settleTry(
    const Expectation &e, Transaction &result, Outcome outcome, const TryState &st)
{
    const bool framed = m_line.timing().framed;
    const bool answered = outcome == Outcome::Failed && !st.echoFailed;
    if (answered && framed && result.reply.status == ReplyStatus::Exception
        && (result.reply.exceptionCode == 0x0A || result.reply.exceptionCode == 0x0B)) {
        // The gateway's word that the unit is not there or did not answer:
        // no reply from the unit, as a silence is on a serial line.
        result.gatewayException = result.reply.exceptionCode;
        result.received.clear();
        if (!st.adopted)
            m_ledger.settledUnder(m_transaction, m_lastByteAt, true);
        return Outcome::Timeout;
    }
    if (framed) {
        // What came under the try's transaction answered it; with nothing,
        // the request stays queued at the gateway, outstanding. An earlier
        // try's answer came past that try's timeout.
        if (!st.adopted && (outcome != Outcome::Timeout || !m_received.empty()))
            m_ledger.settledUnder(m_transaction, m_lastByteAt);
        else if (st.adopted && answered && sound(result.reply))
            sayLate(e.request[0], m_lastByteAt - m_sentAt);
    } else if (outcome == Outcome::Timeout) {
        m_ledger.unanswered(e.request[0]);
    } else if (answered && sound(result.reply)) {
        m_ledger.answered(e.request[0], replyStart(m_received.size()));
    } else {
        m_ledger.ended(e.request[0]);
    }
    if (!answered)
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

Outcome ModbusClient::gather(Expectation &e, Transaction &result)
{
    // The reply may start `timeout` after the request has left, and then
    // needs its own time on the wire.
    e.deadline = m_clock() + e.requestWire + e.timeout + e.replyWire;
    TryState st;
    Outcome outcome = listen(e, result, st);
    // The try is over: what came meanwhile outside its reply is taken off.
    m_phase = Phase::Quiet;
    resolveDuring(e.request);
    m_early.insert(m_early.end(), m_during.begin(), m_during.end());
    m_during.clear();
    takeOffEarly();
    outcome = classify(e, result, outcome, st);
    if (m_trace && !m_received.empty() && outcome != Outcome::PortLost) {
        TraceEntry entry = traceEntry(TraceEntry::Kind::Received);
        entry.bytes = &result.received;
        entry.wire = m_receivedWire.empty() ? nullptr : &m_receivedWire;
        entry.reply = &result.reply;
        m_trace(entry);
    }
    return settleTry(e, result, outcome, st);
}

Transaction ModbusClient::transact(const RequestFrame &request)
{
    return transact(request, timeoutFor(request[0]));
}

bool ModbusClient::tryOnce(Expectation &e, Transaction &result, int attempt, std::int64_t &sentAt)
{
    const RequestFrame &request = e.request;
    // A station known to answer late is let answer what it still owes.
    if (!waitForSilence(
            silenceNeeded(m_quiet), m_ledger.quietUntil(request[0], replyMicros(request)))) {
        result.outcome = lost() ? Outcome::PortLost : Outcome::Interrupted;
        return false;
    }
    sentAt = m_clock();
    if (m_earlierAnswer) {
        beginTry(request); // answered meanwhile: not sent again
        result.tries = attempt;
    } else if (!write(request, e.timeout)) {
        result.outcome = Outcome::PortLost;
        return false;
    }
    result.outcome = gather(e, result);
    return true;
}

bool ModbusClient::afterTry(
    const Expectation &e, const Transaction &result, std::int64_t sentAt, std::int64_t &previous)
{
    switch (result.outcome) {
    case Outcome::Ok:
    case Outcome::Exception:
        // After an unanswered try the reply taken may have been that try's;
        // this try's own would then come as much later.
        m_quiet = 0;
        m_owedQuiet = previous >= 0 ? sentAt - previous : 0;
        m_owedBy = e.request;
        m_listenUntil = 0;
        return false;
    case Outcome::PortLost:
    case Outcome::Interrupted:
        return false;
    default:
        // The reply may yet come: the line is let fall silent for at least
        // its time on the wire before anything is sent again.
        m_quiet = e.replyWire;
        m_silentSince = std::max(m_silentSince, m_clock());
        previous = sentAt;
        return true;
    }
}

Transaction ModbusClient::transact(const RequestFrame &request, int timeoutMs)
{
    Transaction result;
    result.framed = m_line.timing().framed;
    const int own = timeoutFor(request[0]);
    Expectation e = expect(request, std::int64_t(std::min(timeoutMs, own)) * 1000);
    m_resending = false;
    ++m_exchange;
    // While it runs, an answer to an earlier try of it is this exchange's.
    struct InExchange
    {
        ModbusClient &c;
        ~InExchange()
        {
            c.m_inExchange = false;
            c.m_earlierAnswer.reset();
        }
    } inExchange {*this};
    m_inExchange = true;
    m_request = request;
    // A late reply to the same request is an answer to this one as well.
    if (m_owedQuiet > 0 && request != m_owedBy)
        m_quiet = std::max(m_quiet, m_owedQuiet);
    m_owedQuiet = 0;
    std::int64_t previousSend = -1;
    for (int attempt = 0; attempt <= m_retries; ++attempt) {
        result.tries = attempt + 1;
        result.gatewayException = 0;
        std::int64_t sentAt = 0;
        if (!tryOnce(e, result, attempt, sentAt))
            return result;
        // The gateway has tried the unit itself: no try of ours follows.
        if (result.gatewayException)
            return result;
        // The port was reopened with the request in flight: it is sent again,
        // once, in the same try (a line's recovery is no try of the sensor's).
        if (m_requestLost && !m_resending) {
            m_resending = true;
            --attempt;
            continue;
        }
        if (!afterTry(e, result, sentAt, previousSend))
            return result;
    }
    // Through a gateway the last request is still queued there: its answer,
    // or the gateway's 0A/0B, is this exchange's, and nothing could be sent
    // before it anyway.
    if (result.outcome == Outcome::Timeout && result.framed && waitForSilence(0)
        && m_earlierAnswer) {
        const int tries = result.tries;
        beginTry(request);
        result.outcome = gather(e, result);
        result.tries = tries;
    }
    // The last try went unanswered: its reply may come up to a whole timeout
    // later still, and is listened for before the run ends.
    if (result.outcome == Outcome::Timeout && !result.framed)
        m_listenUntil = std::max(m_listenUntil, m_clock() + std::int64_t(own) * 1000);
    return result;
}

std::int64_t ModbusClient::tryMicros(std::uint8_t station)
{
    const LineTiming &line = m_line.timing();
    const RequestFrame query = measurementQuery(station);
    const std::int64_t now = m_clock();
    std::int64_t answer = std::int64_t(timeoutFor(station)) * 1000;
    if (line.framed)
        answer = std::max(answer, m_ledger.gatewayWait().value_or(0));
    const std::int64_t owed = line.framed ? m_ledger.outstandingUntil(now)
                                          : m_ledger.quietUntil(station, replyMicros(query));
    return std::max<std::int64_t>(0, owed - now) + silenceNeeded(m_quiet)
        + line.wireMicros(query.size()) + answer + replyMicros(query);
}

bool ModbusClient::send(const RequestFrame &request)
{
    ++m_exchange;
    if (!waitForSilence(silenceNeeded(std::max(m_quiet, m_owedQuiet)))
        || !write(request, std::int64_t(m_timeout) * 1000))
        return false;
    m_phase = Phase::Quiet;
    m_ledger.ended(request[0]);
    m_silentSince = m_clock() + m_line.timing().wireMicros(request.size());
    m_quiet = kTurnaroundMicros;
    m_owedQuiet = 0;
    return true;
}

bool ModbusClient::settle(int quietMs)
{
    const std::int64_t until
        = std::max(m_listenUntil, m_ledger.quietUntil(replyMicros(measurementQuery(1))));
    const bool settled = waitForSilence(
        silenceNeeded(std::max({m_quiet, m_owedQuiet, std::int64_t(quietMs) * 1000})), until);
    m_owedQuiet = 0;
    m_listenUntil = 0;
    return settled;
}

} // namespace sensortool
