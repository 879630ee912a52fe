// When a serial port that reported an error is reopened, and when it is taken
// for lost: the rules alone, with the time and the errors handed in, so they
// are tested on every platform in milliseconds. Qt's Windows backend never
// reads again after a read that failed (the port would be deaf), so there the
// port is closed and opened again; elsewhere it reads on.
//
// - One reopen at a time: errors while one is queued ask for no other.
// - A request in flight when the port is reopened (its reply not begun) is
//   reported as lost, so its exchange ends at once as a failure the caller
//   sees (and may send it again); it is never silently dropped, nor sent
//   twice behind the caller's back (whether the close cancelled its write
//   cannot be told).
// - The line is lost when the reopen fails, or when errors come close
//   together (a burst); never for a count of errors spread out in time, as a
//   driver that aborts a read now and then gives while an absent station is
//   polled and nothing is ever read.
// - The error reported for a lost line is the one that made it lost, read
//   before the port's error state is cleared.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace sensortool {

class PortRecovery
{
public:
    enum class Step {
        Ignore, // the line is up and reads on
        Reopen, // close and open the port again, once, from the event loop
        Lost, // close the port and report it lost
    };
    // Errors this many, within this many milliseconds, are a line that is gone.
    static constexpr int kBurst = 5;
    static constexpr std::int64_t kBurstMs = 250;

    explicit PortRecovery(bool reopens)
        : m_reopens(reopens)
    { }

    // The port was opened afresh.
    void reset();
    // An error that left the line up, at `nowMs`, with the port's text for it.
    Step error(std::int64_t nowMs, const std::string &text);
    void wrote();
    // Bytes arrived: the request in flight was received.
    void received();
    // The queued reopen is about to close the port; `replyBegun` whether any
    // byte has arrived since the request went out. True when a request was
    // in flight with no reply begun: it is to be reported as lost.
    bool closing(bool replyBegun);
    // The reopen ended; `opened` whether the device opened again.
    Step reopened(bool opened, const std::string &failure);

    bool reopenPending() const { return m_reopenPending; }
    const std::string &errorText() const { return m_errorText; }
    long reopens() const { return m_reopenCount; }

private:
    bool m_reopens;
    bool m_reopenPending = false;
    std::deque<std::int64_t> m_errors; // times of the recent errors
    bool m_inFlight = false; // a request written, and no byte since
    std::string m_errorText;
    long m_reopenCount = 0;
};

} // namespace sensortool
