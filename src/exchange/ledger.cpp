#include "exchange/ledger.h"

#include "protocol/sensormap.h"

#include <algorithm>
#include <cstdlib>

namespace sensortool {

namespace {

// The length of the frame at `b` if its function is one the sensor answers
// with, from what its first bytes say; 0 when they say nothing.
std::size_t frameLength(const std::uint8_t *b, std::size_t left)
{
    if (left < 5)
        return 0;
    if (b[1] & 0x80)
        return 5;
    switch (b[1]) {
    case 3:
    case 4:
        return 5 + std::size_t(b[2]);
    case kWriteRegister:
        return 8;
    case kAddressQueryFunction:
        return 7;
    default:
        return 0;
    }
}

} // namespace

std::vector<SoundFrame> soundFramesIn(const Bytes &bytes)
{
    std::vector<SoundFrame> frames;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::uint8_t *b = bytes.data() + at;
        const std::size_t left = bytes.size() - at;
        const std::size_t length = frameLength(b, left);
        if (length >= 5 && length <= left && b[0] != 0) {
            const std::uint16_t crc = modbusCrc(b, length - 2);
            if (b[length - 2] == (crc & 0xFF) && b[length - 1] == crc >> 8) {
                frames.push_back({b[0], at, length});
                at += length;
                continue;
            }
        }
        ++at;
    }
    return frames;
}

std::int64_t Ledger::estimate(std::int64_t was, std::int64_t heard)
{
    heard = std::min(heard, kHorizon);
    if (was < 0 || heard >= was)
        return heard;
    return was - (was - heard) / 4;
}

std::int64_t Ledger::windowEnd(const Station &s, const Try &t)
{
    if (s.lateness < 0)
        return t.sentEnd + 2 * t.timeout;
    return t.sentEnd + s.lateness + std::max(s.lateness / 4, t.timeout);
}

void Ledger::asked(std::uint8_t station, std::int64_t sentEnd, std::int64_t timeout, long exchange)
{
    Station &s = m_stations[station];
    s.last = {sentEnd, timeout, exchange};
    s.asking = true;
    s.recent.push_back(sentEnd);
    if (s.recent.size() > kRecentTries)
        s.recent.pop_front();
    // A try whose reply could no longer be told as its is owed no more. For
    // a station never heard late an exchange's tries go together, once even
    // its last one is past a second timeout: the first reply may be any
    // try's of it.
    while (s.lateness < 0 && !s.owed.empty()) {
        const long oldest = s.owed.front().exchange;
        const auto last = std::find_if(s.owed.rbegin(), s.owed.rend(),
            [oldest](const Try &t) { return t.exchange == oldest; });
        if (sentEnd <= windowEnd(s, *last) && sentEnd - s.owed.front().sentEnd <= kHorizon)
            break;
        while (!s.owed.empty() && s.owed.front().exchange == oldest)
            s.owed.pop_front();
    }
    if (s.lateness >= 0)
        s.owed.erase(std::remove_if(s.owed.begin(), s.owed.end(),
                         [&s, sentEnd](const Try &t) {
                             return sentEnd > windowEnd(s, t) || sentEnd - t.sentEnd > kHorizon;
                         }),
            s.owed.end());
}

void Ledger::unanswered(std::uint8_t station)
{
    Station &s = m_stations[station];
    if (!s.asking)
        return;
    s.asking = false;
    s.owed.push_back(s.last);
    if (s.owed.size() > kMostOwed)
        s.owed.pop_front();
}

void Ledger::ended(std::uint8_t station)
{
    m_stations[station].asking = false;
}

namespace {

// Of the tries that `fits`, the oldest, or the one whose reply is due
// nearest to `start` when the station's lateness is known.
template<typename Tries, typename Fits>
typename Tries::iterator nearest(Tries &owed, std::int64_t lateness, std::int64_t start, Fits fits)
{
    auto best = owed.end();
    for (auto t = owed.begin(); t != owed.end(); ++t) {
        if (!fits(*t))
            continue;
        if (lateness < 0)
            return t;
        const auto off = [&](const auto &i) { return std::abs(start - (i->sentEnd + lateness)); };
        if (best == owed.end() || off(t) < off(best))
            best = t;
    }
    return best;
}

} // namespace

std::deque<Ledger::Try>::iterator Ledger::owedBy(Station &s, std::int64_t start)
{
    const auto past = [start](const Try &t) { return start > t.sentEnd + t.timeout; };
    if (s.lateness >= 0)
        return nearest(s.owed, s.lateness, start,
            [&s, &past, start](const Try &t) { return past(t) && start <= windowEnd(s, t); });
    // A station never heard late: the oldest try it is past, the replies
    // coming in the order asked for; but a frame more than a second timeout
    // after every try it could answer is later than can be told.
    const auto first = std::find_if(s.owed.begin(), s.owed.end(), past);
    const bool told = std::any_of(first, s.owed.end(),
        [&s, &past, start](const Try &t) { return past(t) && start <= windowEnd(s, t); });
    return told ? first : s.owed.end();
}

std::deque<Ledger::Try>::iterator Ledger::claimedBy(Station &s, std::int64_t start)
{
    // Never heard late: a frame in the window of an earlier exchange's owed
    // try cannot be told from a prompt answer to this one, and is taken for
    // the earlier (at worst this try goes unanswered, and the station's
    // lateness, estimated from it, comes down at its next reply in time).
    if (s.lateness < 0)
        return std::find_if(s.owed.begin(), s.owed.end(), [&s, start](const Try &t) {
            return !t.maybe && t.exchange != s.last.exchange && start > t.sentEnd + t.timeout
                && start <= windowEnd(s, t);
        });
    return nearest(s.owed, s.lateness, start, [&s, start](const Try &t) {
        return !t.maybe && t.exchange != s.last.exchange && start > t.sentEnd + t.timeout
            && start >= t.sentEnd + s.lateness * 3 / 4 && start <= windowEnd(s, t);
    });
}

std::optional<std::int64_t> Ledger::settle(
    Station &s, std::deque<Try>::iterator owed, std::int64_t start)
{
    if (owed == s.owed.end())
        return std::nullopt;
    const std::int64_t late = start - owed->sentEnd;
    s.owed.erase(s.owed.begin(), owed + 1);
    s.lateness = estimate(s.lateness, late);
    return late;
}

std::optional<std::int64_t> Ledger::owedByEarlier(std::uint8_t station, std::int64_t start)
{
    Station &s = m_stations[station];
    return settle(s, claimedBy(s, start), start);
}

void Ledger::answered(std::uint8_t station, std::int64_t start)
{
    Station &s = m_stations[station];
    const bool asking = s.asking;
    s.asking = false;
    const auto owed = owedBy(s, start);
    if (owed == s.owed.end()) {
        // In the try's own time: a station that was late answers promptly again.
        const std::int64_t took = start - s.last.sentEnd;
        if (asking && s.lateness >= 0 && took <= s.last.timeout) {
            s.lateness = (s.lateness + std::max<std::int64_t>(took, 0)) / 2;
            if (s.lateness <= s.last.timeout)
                s.lateness = -1;
        }
        return;
    }
    // Past an earlier try's timeout, it may have been that try's reply (the
    // same question): this try's own may then still come.
    s.owed.erase(s.owed.begin(), owed + 1);
    if (asking) {
        s.owed.push_back(s.last);
        s.owed.back().maybe = true;
    }
}

std::optional<std::int64_t> Ledger::heard(std::uint8_t station, std::int64_t start)
{
    const auto found = m_stations.find(station);
    if (found == m_stations.end())
        return std::nullopt;
    return settle(found->second, owedBy(found->second, start), start);
}

std::int64_t Ledger::quietUntil(std::uint8_t station, std::int64_t replyMicros) const
{
    const auto found = m_stations.find(station);
    if (found == m_stations.end())
        return 0;
    const Station &s = found->second;
    // A station known to be late: the replies it still owes are let come and go.
    if (s.lateness < 0 || s.owed.empty())
        return 0;
    return s.owed.back().sentEnd + s.lateness + replyMicros;
}

std::int64_t Ledger::quietUntil(std::int64_t replyMicros) const
{
    std::int64_t until = 0;
    for (const auto &entry : m_stations)
        until = std::max(until, quietUntil(entry.first, replyMicros));
    return until;
}

std::optional<std::int64_t> Ledger::lateness(std::uint8_t station) const
{
    const auto found = m_stations.find(station);
    if (found == m_stations.end() || found->second.lateness < 0)
        return std::nullopt;
    return found->second.lateness;
}

std::vector<std::uint8_t> Ledger::askedBetween(std::int64_t from, std::int64_t to) const
{
    std::vector<std::uint8_t> asked;
    for (const auto &[station, s] : m_stations) {
        if (std::any_of(s.recent.begin(), s.recent.end(),
                [from, to](std::int64_t at) { return at >= from && at <= to; }))
            asked.push_back(station);
    }
    return asked;
}

std::int64_t Ledger::horizonFor(std::int64_t sentAt, std::int64_t timeout) const
{
    if (m_gatewayWait >= 0)
        return sentAt + std::min(kHorizon, std::max(2 * m_gatewayWait, 2 * timeout));
    if (m_gatewayDrops)
        return sentAt + 2 * timeout;
    return sentAt + std::max(kGatewayHorizon, 2 * timeout);
}

void Ledger::sentUnder(std::uint16_t transaction, const RequestFrame &request, std::int64_t sentAt,
    std::int64_t timeout, long exchange)
{
    m_outstanding[transaction] = {request, sentAt, timeout, exchange, horizonFor(sentAt, timeout)};
    while (m_outstanding.size() > kMostOutstanding)
        m_outstanding.erase(std::min_element(m_outstanding.begin(), m_outstanding.end(),
            [](const auto &a, const auto &b) { return a.second.sentAt < b.second.sentAt; }));
}

std::optional<Ledger::Outstanding> Ledger::settledUnder(
    std::uint16_t transaction, std::int64_t at, bool gaveUp)
{
    std::optional<Outstanding> found;
    if (const auto o = m_outstanding.find(transaction); o != m_outstanding.end()) {
        found = o->second;
        m_outstanding.erase(o);
    } else {
        const auto e = std::find_if(m_expired.rbegin(), m_expired.rend(),
            [transaction](const auto &x) { return x.first == transaction; });
        if (e == m_expired.rend())
            return std::nullopt;
        found = e->second;
        m_expired.erase(std::next(e).base());
    }
    // Any answer after a request's horizon shows the gateway keeps what it queued.
    if (at >= found->horizon)
        m_gatewayDrops = false;
    if (gaveUp) {
        m_gatewayWait = estimate(m_gatewayWait, at - found->sentAt);
        m_gatewayDrops = false;
    }
    return found;
}

std::int64_t Ledger::outstandingUntil(std::int64_t now)
{
    std::int64_t until = 0;
    for (auto o = m_outstanding.begin(); o != m_outstanding.end();) {
        if (now < o->second.horizon) {
            until = std::max(until, o->second.horizon);
            ++o;
            continue;
        }
        // Given up on: still told as its request's should it come after all.
        if (m_gatewayWait < 0)
            m_gatewayDrops = true;
        m_expired.emplace_back(*o);
        o = m_outstanding.erase(o);
    }
    while (!m_expired.empty()
        && (m_expired.size() > kMostOutstanding
            || now - m_expired.front().second.sentAt > kHorizon))
        m_expired.pop_front();
    return until;
}

} // namespace sensortool
