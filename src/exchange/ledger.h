// What the bus still owes: for every request put on the line, who may answer
// it and until when. One ledger per line, the only one; the exchange, scan and
// the schedule ask it and keep no lists of their own. Times are µs of the
// client's clock, passed in, so this is plain arithmetic.
//
// On an RTU line frames carry no transaction id: a reply that comes after its
// request's timeout reads exactly like the answer to the next request to that
// station. The ledger keeps, per station, the tries that went unanswered, each
// owed only within a bounded window: from its timeout to a second timeout
// after it for a station never heard late, to its known lateness and a quarter
// more (a timeout at least) for one that has been. A sound frame is matched to
// the owed try whose window holds it, the one it is nearest to the station's
// lateness (replies come in the order asked for, so older tries are settled
// with it); tries past their window expire. The lateness is an estimate that
// rises at once to what is heard and comes back down (a quarter of the way
// to each later reply, half way with each reply in time, forgotten once
// under the timeout), never past the horizon. A station known to be late is
// given the silence it needs before it is asked again, and a run that ends on
// an unanswered try listens for a whole timeout more.
//
// On Modbus TCP every request has a transaction id, and a request given up on
// is still queued in the gateway: it stays outstanding until its reply, its
// 0A/0B or its horizon, and nothing is sent while one is outstanding. The
// horizon follows what the gateway has shown: before it has said 0A/0B, a few
// seconds (a gateway's own wait and retries); once it has, twice the time it
// takes to give a unit up (estimated as a station's lateness is); once a
// request passed its horizon unanswered, the gateway is taken to drop what it
// cannot answer, and a request is outstanding for a second timeout only.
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

class Ledger
{
public:
    // --- RTU, by station and time ---

    // A try of exchange `exchange` to `station` left the wire at `sentEnd`;
    // its reply may start up to `timeout` µs later. Owed tries past their
    // window are forgotten here.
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
    // question), and this try's own reply is then owed. A reply in the try's
    // own time brings a known lateness down.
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
    // µs the station is estimated to answer after its request; none when not late.
    std::optional<std::int64_t> lateness(std::uint8_t station) const;
    // The stations with a try (one of their last few) that left the wire
    // from `from` to `to`: those whose reply may have started at `to`.
    std::vector<std::uint8_t> askedBetween(std::int64_t from, std::int64_t to) const;

    // --- Modbus TCP, by transaction id ---

    struct Outstanding
    {
        RequestFrame request {};
        std::int64_t sentAt = 0;
        std::int64_t timeout = 0;
        long exchange = 0;
        std::int64_t horizon = 0; // when it is no longer waited for
    };
    // A request went out under `transaction` at `sentAt`.
    void sentUnder(std::uint16_t transaction, const RequestFrame &request, std::int64_t sentAt,
        std::int64_t timeout, long exchange);
    // A frame came under `transaction` at `at`: the request it answers, taken
    // off the ledger, when it is one of ours (expired ones included).
    // `gaveUp`: it is the gateway's 0A/0B, whose time is how long the gateway
    // takes to give a unit up.
    std::optional<Outstanding> settledUnder(
        std::uint16_t transaction, std::int64_t at, bool gaveUp = false);
    // The latest horizon of the requests still outstanding at `now`; 0 when
    // none is (those past their horizon expire here).
    std::int64_t outstandingUntil(std::int64_t now);
    // µs the gateway takes to give a unit up (its 0A/0B after a request);
    // none while it has not.
    std::optional<std::int64_t> gatewayWait() const
    {
        return m_gatewayWait < 0 ? std::nullopt : std::optional<std::int64_t>(m_gatewayWait);
    }

    // Owed tries and outstanding requests older than this are forgotten.
    static constexpr std::int64_t kHorizon = 60'000'000;
    // How long a request is outstanding at a gateway not yet heard late.
    static constexpr std::int64_t kGatewayHorizon = 5'000'000;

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
        std::deque<std::int64_t> recent; // when the last few tries left the wire
        std::int64_t lateness = -1;
    };
    // The latest start a reply to `t` can have and still be told as its.
    static std::int64_t windowEnd(const Station &s, const Try &t);
    // The owed try a frame starting at `start` answers: one whose window
    // holds it, the nearest to the station's lateness where that is known.
    static std::deque<Try>::iterator owedBy(Station &s, std::int64_t start);
    // The same, for a frame in another exchange's time: only when due by the
    // station's known lateness (a quarter of it early at most).
    static std::deque<Try>::iterator claimedBy(Station &s, std::int64_t start);
    // The owed try answered by a frame starting at `start`: it and the older
    // ones are settled, the station's lateness estimated anew; how late, or none.
    static std::optional<std::int64_t> settle(
        Station &s, std::deque<Try>::iterator owed, std::int64_t start);
    // A new lateness heard: the estimate rises to it at once, and comes down
    // a quarter of the way towards it; never past the horizon.
    static std::int64_t estimate(std::int64_t was, std::int64_t heard);
    static constexpr std::size_t kMostOwed = 32;
    static constexpr std::size_t kRecentTries = 8;
    static constexpr std::size_t kMostOutstanding = 256;
    std::map<std::uint8_t, Station> m_stations;

    std::int64_t horizonFor(std::int64_t sentAt, std::int64_t timeout) const;
    std::map<std::uint16_t, Outstanding> m_outstanding; // still owed
    std::deque<std::pair<std::uint16_t, Outstanding>> m_expired; // given up on, newest last
    std::int64_t m_gatewayWait = -1;
    bool m_gatewayDrops = false; // a request passed its horizon unanswered
};

} // namespace sensortool
