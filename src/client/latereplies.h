// Which stations may still answer, and how late each has been heard to. RTU
// frames carry no transaction id: a reply that comes after its request's
// timeout reads exactly like the answer to the next request to that station.
// The ledger keeps, per station, the tries that went unanswered; a sound frame
// heard while the station is not being asked is matched to the oldest of them
// it is past the timeout of (replies come in the order they were asked for),
// which gives how late the station answers. A station known to be late is
// then given the silence it needs before it is asked again, and a run that
// ends on an unanswered try listens for a whole timeout more. Times are µs of
// the client's clock, passed in, so this is plain arithmetic.
#pragma once

#include "protocol/requestframe.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

namespace sensortool {

// A whole frame with a sound CRC found in bytes taken off the line.
struct SoundFrame
{
    std::uint8_t station = 0;
    std::size_t offset = 0; // where it starts in the bytes
    std::size_t length = 0;
};
// Every sound frame the sensor could send (a register read's reply, a write's
// echo, the address query's answer, an exception), first to last, none
// overlapping; what lies between them is noise.
std::vector<SoundFrame> soundFramesIn(const Bytes &bytes);

class LateReplies
{
public:
    // A try of exchange `exchange` to `station` left the wire at `sentEnd`;
    // its reply may start up to `timeout` µs later.
    void asked(std::uint8_t station, std::int64_t sentEnd, std::int64_t timeout, long exchange);
    // That try ended with nothing from the station in its time: its reply is owed.
    void unanswered(std::uint8_t station);
    // That try ended on something that was no reply (a damaged frame): none is owed.
    void ended(std::uint8_t station);
    // A sound frame from the station, starting at `start`, came in the time
    // of the try under way to it: when the station is known to be late and
    // this is when an earlier exchange's reply was due, how late it is (µs
    // after that request); it is then no reply to this one. A station never
    // heard late is taken at its word: its missed replies were lost.
    std::optional<std::int64_t> owedByEarlier(std::uint8_t station, std::int64_t start);
    // It was taken as the try's reply. When it came past the timeout of an
    // earlier try of the same exchange, it may have been that try's (the same
    // question), and this try's own reply is then owed.
    void answered(std::uint8_t station, std::int64_t start);
    // A sound frame from the station came while it was not being asked: how
    // late, when it is a reply still owed; none otherwise (another master's
    // traffic, or later than can be told).
    std::optional<std::int64_t> heard(std::uint8_t station, std::int64_t start);

    // When a request to the station may go out without a reply it still owes
    // being taken for its answer: for a station known to be late, its owed
    // replies' time; `replyMicros` is a reply's time on the wire and the
    // silence after it.
    std::int64_t quietUntil(std::uint8_t station, std::int64_t replyMicros) const;
    // The latest of every station's.
    std::int64_t quietUntil(std::int64_t replyMicros) const;
    // µs the station has been heard to answer after its request; none when never late.
    std::optional<std::int64_t> lateness(std::uint8_t station) const;

private:
    struct Try
    {
        std::int64_t sentEnd = 0;
        std::int64_t timeout = 0;
        long exchange = 0;
        // Owed only if the reply taken in a later try was this one's.
        bool maybe = false;
    };
    struct Station
    {
        std::deque<Try> owed; // unanswered tries, oldest first
        bool asking = false; // a try is under way
        Try last; // the last try
        std::int64_t lateness = -1;
    };
    // The oldest owed try a frame starting at `start` can answer: one whose
    // timeout it is past (replies come in the order asked for); for a
    // station never heard late, only when it is within a second timeout of
    // some try it is past (later than that a reply cannot be told from the
    // next request's).
    std::deque<Try>::iterator owedBy(Station &s, std::int64_t start);
    // The same, for a frame in another exchange's time: only when due by the
    // station's known lateness (a quarter of it early at most).
    std::deque<Try>::iterator claimedBy(Station &s, std::int64_t start);
    // The owed try answered by a frame starting at `start`: it and the older
    // ones are settled, the station's lateness raised; how late, or none.
    std::optional<std::int64_t> settle(
        Station &s, std::deque<Try>::iterator owed, std::int64_t start);
    // Owed tries older than this are forgotten: no sensor answers a minute late.
    static constexpr std::int64_t kHorizon = 60'000'000;
    static constexpr std::size_t kMostOwed = 32;
    std::map<std::uint8_t, Station> m_stations;
};

} // namespace sensortool
