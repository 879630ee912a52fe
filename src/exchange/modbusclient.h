// Request -> reply over the client's line, by the rules of an RTU line: the line
// silent before every request, a reply that ends where the line falls silent
// and has exactly its length, a line let fall silent after a failed try before
// the next request. RTU frames carry no transaction number, so these rules are
// what keeps a late reply from being taken for the answer to another request.
// Time and waiting are the caller's (an event loop and the steady clock in the
// program, a virtual clock in the tests), so this stays plain C++.
#pragma once

#include "exchange/ledger.h"
#include "line/line.h"
#include "protocol/replyreader.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace sensortool {

enum class Outcome {
    Ok,
    Exception, // the sensor answered with an exception
    // Nothing whole arrived in time on the last try; through a gateway, also
    // the gateway's word that the unit did not answer (exceptions 0A, 0B).
    Timeout,
    Failed, // something whole arrived but failed the checks, on the last try
    PortLost, // the port was closed or went away
    Interrupted, // a stop was asked for (Ctrl-C) before the exchange ended
};

struct Transaction
{
    Outcome outcome = Outcome::Timeout;
    Reply reply; // the last try's
    Bytes received; // the last try's bytes
    int tries = 0;
    // µs from the request's end on the wire to the start of the last try's
    // reply (its end less its time on the wire); -1 when nothing came.
    std::int64_t replyStartMicros = -1;
    // µs from the last try's request being handed to the line to the last
    // byte of its reply; -1 when nothing came. The time the answered try took.
    std::int64_t replyEndMicros = -1;
    // A gateway's exception 0A or 0B on the last try (the unit is not
    // reachable, or did not answer it); 0 otherwise. The outcome is Timeout.
    std::uint8_t gatewayException = 0;
    bool framed = false; // over Modbus TCP: said without CRCs, of units
};

// What the trace is told: each request sent, each try's bytes with their
// reading, and what was taken off the line as no reply.
struct TraceEntry
{
    enum class Kind { Sent, Received, TakenOff };
    Kind kind = Kind::Sent;
    const RequestFrame *request = nullptr; // the request under way, or the last one
    const Bytes *bytes = nullptr; // the frame in its RTU form
    // The bytes as they crossed the wire, where that differs (Modbus TCP's
    // ADU); null otherwise.
    const Bytes *wire = nullptr;
    const Reply *reply = nullptr; // Received only
    // TakenOff: a reply to an earlier request (a stale transaction id, or a
    // station that answered after its timeout), µs after that request; -1: not known.
    std::int64_t lateMicros = -1;
    bool stale = false; // a framed line's reply to an earlier transaction
    bool framed = false; // the line is Modbus TCP
};

class ModbusClient
{
public:
    // The steady clock, in microseconds.
    using Clock = std::function<std::int64_t()>;
    // Waits until the line has raised an event, `micros` have passed, or a
    // stop was asked for, whichever is first. The silences are kept to the
    // microsecond: a wait that ends late stretches every exchange.
    using Wait = std::function<void(std::int64_t micros)>;
    using Trace = std::function<void(const TraceEntry &)>;
    // A station answered later than --timeout: µs after its request.
    using LateReply = std::function<void(std::uint8_t station, std::int64_t micros)>;

    ModbusClient(Line &line, Clock clock, Wait wait);
    ~ModbusClient();
    ModbusClient(const ModbusClient &) = delete;
    ModbusClient &operator=(const ModbusClient &) = delete;

    // Milliseconds a reply may take to start once the request has left.
    void setTimeout(int milliseconds) { m_timeout = milliseconds; }
    int timeout() const { return m_timeout; }
    // A station's own timeout, in place of the line's (a slow unit among prompt ones).
    void setStationTimeout(std::uint8_t station, int milliseconds)
    {
        m_stationTimeouts[station] = milliseconds;
    }
    int timeoutFor(std::uint8_t station) const
    {
        const auto own = m_stationTimeouts.find(station);
        return own == m_stationTimeouts.end() ? m_timeout : own->second;
    }
    // The longest one try to the station may take if asked now, µs: the wait
    // for what the line still owes, the request, the timeout and the reply
    // (through a gateway, at least its known lateness).
    std::int64_t tryMicros(std::uint8_t station);
    // What the bus still owes, as the client keeps it.
    const Ledger &ledger() const { return m_ledger; }
    void setRetries(int retries) { m_retries = retries; }
    int retries() const { return m_retries; }
    // Milliseconds of silence before every request beyond the line's own
    // interval, for devices that need a longer turnaround.
    void setGap(int milliseconds) { m_gap = std::int64_t(milliseconds) * 1000; }
    // The adapter hands back every byte it sends: what arrives while the
    // request is on the wire is compared with it as its echo and taken off.
    void setEcho(bool echo) { m_echo = echo; }
    void setTrace(Trace trace) { m_trace = std::move(trace); }
    // Told of the bytes taken off the line as no reply to the request under
    // way (a late reply to an earlier one, another station's frame, a
    // gateway's reply to an earlier transaction), in their RTU form, with
    // when the last of them arrived and, where the ledger knows whose reply
    // they are, how many µs after its request (-1 otherwise).
    using Heard = std::function<void(const Bytes &bytes, std::int64_t at, std::int64_t late)>;
    void setOnDiscarded(Heard heard) { m_heard = std::move(heard); }
    // Told once a station of the run first answers later than the timeout.
    void setOnLateReply(LateReply late) { m_onLate = std::move(late); }
    // Replies heard later than the timeout, in the run so far.
    long lateReplies() const { return m_lateReplies; }
    // The client's clock, µs.
    std::int64_t now() const { return m_clock(); }
    // When the last request was handed to the line, on that clock.
    std::int64_t lastSentAt() const { return m_sentAt; }
    const LineTiming &timing() const { return m_line.timing(); }
    // What the line can do, for the commands to ask: each reply comes under
    // its request's transaction id (Modbus TCP), with no silence, no CRC and
    // no rate of its own.
    bool answersByTransaction() const { return m_line.timing().framed; }
    // The line's counts of characters received badly, where it keeps them.
    std::optional<LineErrors> lineErrors() const { return m_line.errorCounts(); }
    // Asked while waiting; true ends the exchange as Interrupted.
    void setStopRequested(std::function<bool()> stop) { m_stop = std::move(stop); }

    // Sends the request and waits for its reply, trying 1 + retries times.
    Transaction transact(const RequestFrame &request);
    // The same with a shorter wait of its own for a reply (a scan's first
    // look): a reply later than that is heard as late, but said only when it
    // is later than the timeout.
    Transaction transact(const RequestFrame &request, int timeoutMs);
    // Sends a request that no station answers (a broadcast to station 0)
    // once; false when the port is lost or closed, or a stop was asked for.
    bool send(const RequestFrame &request);
    // Waits until the line is as quiet as the next run would need: a reply
    // still in flight taken off it, a station known to be late given its
    // time, and, after an unanswered last try, a whole timeout listened to.
    // false when the port is lost or a stop was asked. `quietMs` more, when
    // given: a reply may yet start that long after the last try.
    bool settle(int quietMs = 0);
    // The port was lost or closed; a stop was asked for.
    bool lost() const { return m_lost || !m_line.isOpen(); }
    bool stopped() const { return m_stop && m_stop(); }

private:
    enum class Phase { Quiet, Sent };
    void onEvent(Line::Event event);
    // Takes what the line holds: the reply under way, or bytes to take off.
    void absorb();
    // The silence before a request: the line's interval, the gap, and `quiet`.
    std::int64_t silenceNeeded(std::int64_t quiet) const;
    // Takes off what arrives until nothing has for `quiet` µs and `until` has come.
    bool waitForSilence(std::int64_t quiet, std::int64_t until = 0);
    bool write(const RequestFrame &request, std::int64_t timeout);

    // What a try expects, made once from its request: the reply's length,
    // the request's and the reply's time on the wire, the silence that ends a
    // frame, the timeout, and (once the request is on its way) the last
    // moment the reply may end.
    struct Expectation
    {
        RequestFrame request {};
        std::size_t length = 5;
        std::int64_t requestWire = 0;
        std::int64_t replyWire = 0;
        std::int64_t silence = 0;
        std::int64_t timeout = 0;
        std::int64_t deadline = 0;
    };
    // What one try has seen so far, besides the bytes.
    struct TryState
    {
        Bytes stray; // a whole, sound frame of another station's, taken off
        Reply strayReply;
        bool echoTaken = false;
        bool echoFailed = false;
        bool adopted = false; // the answer is an earlier try's, under its transaction
    };
    Expectation expect(const RequestFrame &request, std::int64_t timeout) const;
    // One try: the wait for silence, the request (unless an earlier try's
    // answer has come meanwhile) and its reply; false when the exchange ends
    // before a reply could be listened for.
    bool tryOnce(Expectation &e, Transaction &result, int attempt, std::int64_t &sentAt);
    // Whether another try follows the one that ended so.
    bool afterTry(const Expectation &e, const Transaction &result, std::int64_t sentAt,
        std::int64_t &previous);
    // The try's steps: listened to until its frame ends or its time is up
    // (the echo taken off, strays taken off); the frame classified; the
    // ledger told, and the outcome settled.
    Outcome gather(Expectation &e, Transaction &result);
    Outcome listen(const Expectation &e, Transaction &result, TryState &st);
    bool takeEcho(const Expectation &e, Transaction &result, TryState &st);
    // Whether the frame under way has ended; otherwise it has been waited
    // for a while, or taken off as no reply, and the try listens on.
    bool frameEnded(const Expectation &e, Transaction &result, TryState &st, std::int64_t now);
    void adoptEarlierAnswer(TryState &st);
    Outcome classify(const Expectation &e, Transaction &result, Outcome outcome, TryState &st);
    Outcome settleTry(
        const Expectation &e, Transaction &result, Outcome outcome, const TryState &st);
    // When the reply under way started, for its length.
    std::int64_t replyStart(std::size_t length) const;
    static bool sound(const Reply &reply);
    // Bytes that are no reply to the request under way, read by `at`; `late`
    // when they are already known to be a station's reply that late.
    void takeOff(const Bytes &bytes, const Bytes *wire, std::int64_t at, bool stale = false,
        std::int64_t late = -1);
    // A station's reply came `late` µs after its request.
    void sayLate(std::uint8_t station, std::int64_t late);
    // A framed line's frame that is no reply to the try under way: matched
    // to the request it answers by its transaction id, and taken off, or
    // kept as the exchange's answer when it answers an earlier try of it.
    void takeOffFramed(const Arrival &a);
    // The state of a new try: nothing received yet, the request under way.
    void beginTry(const RequestFrame &request);
    // What arrived outside the try under way, taken off the line.
    void takeOffEarly();
    // An entry for the trace about the request under way.
    TraceEntry traceEntry(TraceEntry::Kind kind) const;
    std::int64_t replyMicros(const RequestFrame &request) const;

    Line &m_line;
    Clock m_clock;
    Wait m_wait;
    Trace m_trace;
    Heard m_heard;
    LateReply m_onLate;
    std::function<bool()> m_stop;
    Ledger m_ledger;
    std::map<std::uint8_t, int> m_stationTimeouts;
    // A framed line: the try under way's transaction id, and the answer to
    // an earlier try of the exchange under way that came meanwhile.
    std::uint16_t m_transaction = 0;
    struct EarlierAnswer
    {
        Bytes bytes;
        Bytes wire;
        std::int64_t at = 0;
        std::int64_t sentAt = 0;
    };
    std::optional<EarlierAnswer> m_earlierAnswer;
    bool m_inExchange = false;
    std::set<std::uint8_t> m_saidLate;
    long m_lateReplies = 0;
    long m_exchange = 0;
    Bytes m_received;
    Bytes m_receivedWire; // the reply's bytes as they crossed the wire, where that differs
    Bytes m_early; // arrived outside a try
    Bytes m_during; // arrived while the request was on the wire: its echo, or not
    std::int64_t m_duringAt = 0; // the last of them
    // What came during the request is taken as the start of the try's bytes
    // when it is the request's echo (or with --echo), else off the line.
    void resolveDuring(const RequestFrame &request);
    std::int64_t m_earlyAt = 0; // the last of them
    RequestFrame m_request {};
    Phase m_phase = Phase::Quiet;
    std::int64_t m_silentSince = 0; // the last arrival, or the end of a failed try
    std::int64_t m_earliest = 0; // when a reply can first arrive
    std::int64_t m_lastByteAt = -1; // the last byte of the reply under way
    std::int64_t m_sentAt = 0; // the request under way was handed to the line
    std::int64_t m_quiet = 0; // the silence the next request needs, beyond the interval
    // A reply still owed to a try whose reply was taken from an earlier one:
    // a request other than that one waits this long more, so it is not given it.
    std::int64_t m_owedQuiet = 0;
    RequestFrame m_owedBy {};
    // The run's last try went unanswered: the line is listened to until then
    // before the run ends.
    std::int64_t m_listenUntil = 0;
    std::int64_t m_gap = 0;
    bool m_echo = false;
    int m_timeout = 300;
    int m_retries = 1;
    bool m_lost = false;
    bool m_requestLost = false; // the line was reopened with the request in flight
    bool m_resending = false; // the request under way was sent again for that (once a try)
};

// The client's timeout and retries set for a while (a long look, a single
// try), and put back as they were when it goes.
class ScopedWaits
{
public:
    ScopedWaits(ModbusClient &client, int timeoutMs, int retries)
        : m_client(client)
        , m_timeout(client.timeout())
        , m_retries(client.retries())
    {
        client.setTimeout(timeoutMs);
        client.setRetries(retries);
    }
    ~ScopedWaits()
    {
        m_client.setTimeout(m_timeout);
        m_client.setRetries(m_retries);
    }
    ScopedWaits(const ScopedWaits &) = delete;
    ScopedWaits &operator=(const ScopedWaits &) = delete;

private:
    ModbusClient &m_client;
    const int m_timeout;
    const int m_retries;
};

// The station gave a sound reply in time: its values, or an exception.
inline bool answered(const Transaction &t)
{
    return t.outcome == Outcome::Ok || t.outcome == Outcome::Exception;
}

// A transaction's status in one word, as poll's CSV writes it: ok,
// exception NN, timeout, short, long, crc, station, function, bytecount,
// echo, lost.
std::string statusWord(const Transaction &t);
// What went wrong, for a message: "no reply after 2 tries", ...
std::string describeFailure(const Transaction &t);
// "station 12 answered 2000 ms after its request, past --timeout 300: raise --timeout"
std::string lateReplyText(std::uint8_t station, std::int64_t micros, int timeoutMs);

} // namespace sensortool
