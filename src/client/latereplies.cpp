#include "client/latereplies.h"

#include "protocol/sensormap.h"

#include <algorithm>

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

void LateReplies::asked(
    std::uint8_t station, std::int64_t sentEnd, std::int64_t timeout, long exchange)
{
    Station &s = m_stations[station];
    s.last = {sentEnd, timeout, exchange};
    s.asking = true;
    // An exchange's owed tries are forgotten together, once even its last one
    // is past what can be told (or the horizon).
    while (!s.owed.empty()) {
        const long oldest = s.owed.front().exchange;
        const auto last = std::find_if(s.owed.rbegin(), s.owed.rend(),
            [oldest](const Try &t) { return t.exchange == oldest; });
        const bool gone = sentEnd - s.owed.front().sentEnd > kHorizon
            || (s.lateness < 0 && sentEnd > last->sentEnd + 2 * last->timeout);
        if (!gone)
            break;
        while (!s.owed.empty() && s.owed.front().exchange == oldest)
            s.owed.pop_front();
    }
}

void LateReplies::unanswered(std::uint8_t station)
{
    Station &s = m_stations[station];
    if (!s.asking)
        return;
    s.asking = false;
    s.owed.push_back(s.last);
    if (s.owed.size() > kMostOwed)
        s.owed.pop_front();
}

void LateReplies::ended(std::uint8_t station)
{
    m_stations[station].asking = false;
}

std::deque<LateReplies::Try>::iterator LateReplies::owedBy(Station &s, std::int64_t start)
{
    const auto past = [start](const Try &t) { return start > t.sentEnd + t.timeout; };
    const auto first = std::find_if(s.owed.begin(), s.owed.end(), past);
    if (first == s.owed.end() || s.lateness >= 0)
        return first;
    // A station never heard late: a frame more than a second timeout after
    // every try it could answer is later than can be told.
    const bool told = std::any_of(first, s.owed.end(),
        [&past, start](const Try &t) { return past(t) && start <= t.sentEnd + 2 * t.timeout; });
    return told ? first : s.owed.end();
}

std::deque<LateReplies::Try>::iterator LateReplies::claimedBy(Station &s, std::int64_t start)
{
    if (s.lateness < 0)
        return s.owed.end();
    return std::find_if(s.owed.begin(), s.owed.end(), [&s, start](const Try &t) {
        return !t.maybe && t.exchange != s.last.exchange && start > t.sentEnd + t.timeout
            && start >= t.sentEnd + s.lateness * 3 / 4;
    });
}

std::optional<std::int64_t> LateReplies::settle(
    Station &s, std::deque<Try>::iterator owed, std::int64_t start)
{
    if (owed == s.owed.end())
        return std::nullopt;
    const std::int64_t late = start - owed->sentEnd;
    s.owed.erase(s.owed.begin(), owed + 1);
    s.lateness = std::max(s.lateness, late);
    return late;
}

std::optional<std::int64_t> LateReplies::owedByEarlier(std::uint8_t station, std::int64_t start)
{
    Station &s = m_stations[station];
    return settle(s, claimedBy(s, start), start);
}

void LateReplies::answered(std::uint8_t station, std::int64_t start)
{
    Station &s = m_stations[station];
    const bool asking = s.asking;
    s.asking = false;
    const auto owed = owedBy(s, start);
    if (owed == s.owed.end())
        return;
    // Past an earlier try's timeout, it may have been that try's reply (the
    // same question): this try's own may then still come.
    s.owed.erase(s.owed.begin(), owed + 1);
    if (asking) {
        s.owed.push_back(s.last);
        s.owed.back().maybe = true;
    }
}

std::optional<std::int64_t> LateReplies::heard(std::uint8_t station, std::int64_t start)
{
    const auto found = m_stations.find(station);
    if (found == m_stations.end())
        return std::nullopt;
    return settle(found->second, owedBy(found->second, start), start);
}

std::int64_t LateReplies::quietUntil(std::uint8_t station, std::int64_t replyMicros) const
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

std::int64_t LateReplies::quietUntil(std::int64_t replyMicros) const
{
    std::int64_t until = 0;
    for (const auto &entry : m_stations)
        until = std::max(until, quietUntil(entry.first, replyMicros));
    return until;
}

std::optional<std::int64_t> LateReplies::lateness(std::uint8_t station) const
{
    const auto found = m_stations.find(station);
    if (found == m_stations.end() || found->second.lateness < 0)
        return std::nullopt;
    return found->second.lateness;
}

} // namespace sensortool
