// The wire of a half-duplex RS-485 bus as the host sees it, in µs of a clock
// the caller keeps. Everything sent occupies the wire from its first
// character's start to its last one's end. Two replies on the wire at once
// destroy each other: the host hears noise over their union. A request sent
// while a reply is on the wire, or inside the 3.5-character silence after
// one (while the sensor is not yet listening again), garbles both: no sensor
// takes it, and the reply arrives as noise.
#pragma once

#include "protocol/requestframe.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace sensortool {

class HalfDuplexWire
{
public:
    explicit HalfDuplexWire(int baud, int bitsPerCharacter = 10);

    // µs a character takes on the wire; µs of `characters`.
    std::int64_t characterMicros() const;
    std::int64_t micros(double characters) const;

    // The host's request of `length` characters starts on the wire at
    // `start`. True when the sensors can take it (when its last character
    // ends); false when it met a reply or the silence after one.
    bool request(std::size_t length, std::int64_t start);
    // A sensor puts its reply on the wire starting at `start`; its number,
    // for garbled().
    long reply(const Bytes &frame, std::int64_t start);
    // Whether that reply has been destroyed, by another reply or a request.
    bool garbled(long reply) const { return m_garbled.count(reply) > 0; }

    struct Heard
    {
        Bytes bytes; // a reply as sent, or noise (0xFF 0x00 ...) over a collision
        std::int64_t at = 0; // when its last character ends
        bool noise = false;
    };
    // What the host has heard by `now`, first to last; each only once.
    std::vector<Heard> heard(std::int64_t now);
    // When the next thing will have been heard; none while nothing is on its way.
    std::optional<std::int64_t> nextDue() const;
    // The replies destroyed by collisions so far.
    long collisions() const { return m_collisions; }

private:
    struct Transmission
    {
        std::int64_t start = 0;
        std::int64_t end = 0;
        Bytes bytes;
        bool noise = false;
        std::vector<long> replies; // the replies it is made of
    };
    void garble(Transmission &t);
    int m_baud;
    int m_bits;
    std::vector<Transmission> m_onWire; // replies not yet heard, by start
    std::int64_t m_lastReplyEnd = -1; // the last reply heard (its silence follows)
    long m_collisions = 0;
    long m_replies = 0;
    std::set<long> m_garbled;
};

} // namespace sensortool
