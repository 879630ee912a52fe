// Request -> reply over the port seam, by the rules of an RTU line: the line
// silent before every request, a reply that ends where the line falls silent
// and has exactly its length, a line let fall silent after a failed try before
// the next request. RTU frames carry no transaction number, so these rules are
// what keeps a late reply from being taken for the answer to another request.
// Time and waiting are the caller's (an event loop and the steady clock in the
// program, a virtual clock in the tests), so this stays plain C++.
#pragma once

#include "protocol/replyreader.h"
#include "serial/commport.h"

#include <cstdint>
#include <functional>
#include <string>

namespace sensortool {

enum class Outcome {
    Ok,
    Exception, // the sensor answered with an exception
    Timeout, // nothing whole arrived in time on the last try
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
};

// The timing of the line: a character is a start bit, 8 data bits, the parity
// bit if any and the stop bits.
struct LineTiming
{
    std::int32_t baud = 9600;
    int bitsPerCharacter = 10;
    // The bytes take their time on a wire (a UART); a pseudo-terminal or a
    // port that cannot tell carries them at once.
    bool paced = false;
    // The transport delimits each frame itself (Modbus TCP's header): a
    // frame is whole once its length has come, and no silence is kept.
    bool framed = false;

    std::int64_t wireMicros(std::size_t characters) const;
    // The silent interval between frames: 3.5 characters, 1750 µs above 19200
    // baud, as Modbus RTU prescribes.
    std::int64_t silenceMicros() const;
};

class ModbusClient
{
public:
    // The steady clock, in microseconds.
    using Clock = std::function<std::int64_t()>;
    // Waits until the port has raised an event, `milliseconds` have passed, or
    // a stop was asked for, whichever is first.
    using Wait = std::function<void(int milliseconds)>;
    // Told of every frame sent (received null), every try's bytes with their
    // reading, and bytes taken off the line as no reply (reply null).
    using Trace = std::function<void(
        const RequestFrame &request, const Bytes *received, const Reply *reply)>;

    ModbusClient(CommPort &port, Clock clock, Wait wait);
    ~ModbusClient();
    ModbusClient(const ModbusClient &) = delete;
    ModbusClient &operator=(const ModbusClient &) = delete;

    // Milliseconds a reply may take to start once the request has left.
    void setTimeout(int milliseconds) { m_timeout = milliseconds; }
    int timeout() const { return m_timeout; }
    void setRetries(int retries) { m_retries = retries; }
    // Milliseconds of silence before every request beyond the line's own
    // interval, for devices that need a longer turnaround.
    void setGap(int milliseconds) { m_gap = std::int64_t(milliseconds) * 1000; }
    // The adapter hands back every byte it sends: the request's exact echo is
    // taken off before the reply is read.
    void setEcho(bool echo) { m_echo = echo; }
    void setLine(const LineTiming &line) { m_line = line; }
    void setTrace(Trace trace) { m_trace = std::move(trace); }
    // Told of the bytes taken off the line as no reply to the request under
    // way (a late reply to an earlier one, another station's frame).
    void setOnDiscarded(std::function<void(const Bytes &)> heard) { m_heard = std::move(heard); }
    // The client's clock, µs.
    std::int64_t now() const { return m_clock(); }
    const LineTiming &line() const { return m_line; }
    // Asked while waiting; true ends the exchange as Interrupted.
    void setStopRequested(std::function<bool()> stop) { m_stop = std::move(stop); }

    // Sends the request and waits for its reply, trying 1 + retries times.
    Transaction transact(const RequestFrame &request);
    // Sends a request that no station answers (a broadcast to station 0)
    // once; false when the port is lost or closed, or a stop was asked for.
    bool send(const RequestFrame &request);
    // Waits until the line is as silent as the next request would need, so
    // that a reply still in flight is taken off it rather than left to
    // whoever speaks next; false when the port is lost or a stop was asked.
    // `quietMs` more, when given: a reply may yet start that long after the last try.
    bool settle(int quietMs = 0);
    // The port was lost or closed; a stop was asked for.
    bool lost() const { return m_lost || !m_port.portOpen(); }
    bool stopped() const { return m_stop && m_stop(); }

private:
    enum class Phase { Quiet, Sent };
    void onEvent();
    // The silence before a request: the line's interval, the gap, and `quiet`.
    std::int64_t silenceNeeded(std::int64_t quiet) const;
    // Discards what arrives until nothing has for `quiet` µs.
    bool waitForSilence(std::int64_t quiet);
    bool write(const RequestFrame &request);
    // One try: the reply gathered until the line falls silent after it.
    Outcome gather(const RequestFrame &request, Transaction &result);
    void discard(const RequestFrame &request, const Bytes &bytes);

    CommPort &m_port;
    Clock m_clock;
    Wait m_wait;
    Trace m_trace;
    std::function<void(const Bytes &)> m_heard;
    std::function<bool()> m_stop;
    LineTiming m_line;
    Bytes m_received;
    Bytes m_early; // arrived before the request can have left the wire
    RequestFrame m_request {};
    Phase m_phase = Phase::Quiet;
    std::int64_t m_silentSince = 0; // the last arrival, or the end of a failed try
    std::int64_t m_earliest = 0; // when a reply can first arrive
    std::int64_t m_lastByteAt = -1; // the last byte of the reply under way
    std::int64_t m_sentAt = 0; // the request under way was handed to the port
    std::int64_t m_quiet = 0; // the silence the next request needs, beyond the interval
    // A reply still owed to a try whose reply was taken from an earlier one:
    // a request other than that one waits this long more, so it is not given it.
    std::int64_t m_owedQuiet = 0;
    RequestFrame m_owedBy {};
    std::int64_t m_gap = 0;
    bool m_echo = false;
    int m_timeout = 300;
    int m_retries = 1;
    bool m_lost = false;
    bool m_requestLost = false; // the port was reopened with the request in flight
};

// A transaction's status in one word, as poll's CSV writes it: ok,
// exception NN, timeout, short, long, crc, station, function, bytecount,
// echo, lost.
std::string statusWord(const Transaction &t);
// What went wrong, for a message: "no reply after 2 tries", ...
std::string describeFailure(const Transaction &t);

} // namespace sensortool
