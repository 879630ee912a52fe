/*
 * Models bus timing by holding replies as time spans until their end has passed. reply() adds a
 * span and merges it with those it overlaps, request() garbles the spans it meets, and heard()
 * hands out and removes the finished ones. The caller supplies the times, and nextDue() tells it
 * when heard() will next have something.
 */
#include "sim/halfduplexwire.h"

#include <algorithm>

namespace sensortool {

namespace {

Bytes noiseOf(std::size_t characters)
{
    // At least one byte, so a collision shorter than a character is still heard.
    Bytes noise(std::max<std::size_t>(1, characters));
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = i % 2 ? 0x00 : 0xFF;
    return noise;
}

} // namespace

HalfDuplexWire::HalfDuplexWire(int baud, int bitsPerCharacter)
    : m_baud(std::max(1, baud))
    , m_bits(bitsPerCharacter)
{ }

std::int64_t HalfDuplexWire::characterMicros() const
{
    return std::int64_t(m_bits) * 1000000 / m_baud;
}

std::int64_t HalfDuplexWire::micros(double characters) const
{
    return std::int64_t(characters * m_bits * 1e6 / m_baud);
}

void HalfDuplexWire::garble(Transmission &t)
{
    // A span that is already noise had its replies counted when they collided.
    if (!t.noise)
        ++m_collisions;
    t.noise = true;
    m_garbled.insert(t.replies.begin(), t.replies.end());
}

bool HalfDuplexWire::request(std::size_t length, std::int64_t start)
{
    const std::int64_t end = start + micros(double(length));
    const std::int64_t silence = micros(3.5);
    // Replies that heard() has removed leave only their last end to test; -1 means none yet. At
    // 9600 baud and 10 bits the silence is 3645 µs, so after an end at 10000 a request before
    // 13645 is refused.
    bool taken = !(m_lastReplyEnd >= 0 && start < m_lastReplyEnd + silence);
    for (Transmission &t : m_onWire) {
        if (start < t.end + silence && t.start < end) {
            garble(t);
            taken = false;
        }
    }
    return taken;
}

long HalfDuplexWire::reply(const Bytes &frame, std::int64_t start)
{
    const long number = ++m_replies;
    Transmission incoming {start, start + micros(double(frame.size())), frame, false, {number}};
    // Every transmission it overlaps merges with it into one stretch of noise.
    for (auto it = m_onWire.begin(); it != m_onWire.end();) {
        // Spans on the wire never overlap each other, so a grown incoming cannot reach one already
        // passed over, and one pass is enough.
        if (incoming.start < it->end && it->start < incoming.end) {
            // Must come before incoming.noise is set: two clean replies add 2, a third joining
            // them adds 1.
            m_collisions += (it->noise ? 0 : 1) + (incoming.noise ? 0 : 1);
            incoming.start = std::min(incoming.start, it->start);
            incoming.end = std::max(incoming.end, it->end);
            incoming.noise = true;
            incoming.replies.insert(incoming.replies.end(), it->replies.begin(), it->replies.end());
            it = m_onWire.erase(it);
        } else {
            ++it;
        }
    }
    if (incoming.noise)
        m_garbled.insert(incoming.replies.begin(), incoming.replies.end());
    m_onWire.push_back(std::move(incoming));
    return number;
}

std::vector<HalfDuplexWire::Heard> HalfDuplexWire::heard(std::int64_t now)
{
    std::vector<Heard> heard;
    std::sort(m_onWire.begin(), m_onWire.end(),
        [](const Transmission &a, const Transmission &b) { return a.end < b.end; });
    while (!m_onWire.empty() && m_onWire.front().end <= now) {
        Transmission &t = m_onWire.front();
        if (t.noise)
            t.bytes = noiseOf(std::size_t((t.end - t.start) / characterMicros()));
        heard.push_back({std::move(t.bytes), t.end, t.noise});
        m_lastReplyEnd = std::max(m_lastReplyEnd, t.end);
        m_onWire.erase(m_onWire.begin());
    }
    return heard;
}

std::optional<std::int64_t> HalfDuplexWire::nextDue() const
{
    // reply() appends in call order, so the earliest end can be anywhere.
    std::optional<std::int64_t> due;
    for (const Transmission &t : m_onWire)
        due = due ? std::min(*due, t.end) : t.end;
    return due;
}

} // namespace sensortool
