// What the client speaks through: request frames out, what arrives with the
// time it was read, the line's timing, and its failures. Each transport (a
// serial port, tcp://, rtuovertcp://) is one implementation; transports.h
// names them by scheme. Nothing below the client drops a frame out of its
// sight: a reply the transport knows to be stale is handed on, marked.
#pragma once

#include "protocol/requestframe.h"
#include "serial/commport.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sensortool {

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

// A piece of what arrived.
struct Arrival
{
    // On a stream (a serial line, RTU over TCP) the bytes as they came; on a
    // framed line one whole frame in its RTU form (station, PDU, a CRC).
    Bytes bytes;
    std::int64_t at = 0; // µs on the client's clock, when it was read
    // A framed line's frame that answers an earlier request (its transaction
    // id is not the last one sent): a sign of life, never a reply.
    bool stale = false;
    // The frame as it crossed the wire, where that differs from `bytes` (a
    // Modbus TCP ADU); empty otherwise.
    Bytes wire;
    // A framed line's transaction id the frame came under; 0 otherwise.
    std::uint16_t transaction = 0;
};

class Line
{
public:
    enum class Event {
        Arrived, // take() has something
        Lost, // the line went away (an adapter pulled, a connection reset): closed
        // The line was closed and opened again after a read failed, with a
        // request in flight: it may never have gone out.
        RequestLost,
    };
    using Clock = std::function<std::int64_t()>;

    virtual ~Line() = default;

    virtual const LineTiming &timing() const = 0;
    virtual bool isOpen() const = 0;
    // Sends one RTU request frame (its CRC included) as the transport carries
    // it; false, with errorString(), when the line is closed or the write failed.
    virtual bool send(const Bytes &frame) = 0;
    // Everything read since the last take, in order, each piece stamped.
    virtual std::vector<Arrival> take() = 0;
    virtual std::string errorString() const = 0;
    // The last frame sent as it crossed the wire, where that differs from
    // the RTU frame (a Modbus TCP ADU); empty otherwise.
    virtual Bytes lastSentWire() const { return {}; }
    // What the UART beneath counted of characters received badly since the
    // line was opened; none where nothing counts them (a pseudo-terminal, a
    // network line).
    virtual std::optional<LineErrors> errorCounts() const { return std::nullopt; }

    // The clock arrivals are stamped with: the client's.
    void setClock(Clock clock) { m_clock = std::move(clock); }
    // Told of every event, always from the event loop, never from inside a
    // call made on this line.
    void setOnEvent(std::function<void(Event)> onEvent) { m_onEvent = std::move(onEvent); }

protected:
    std::int64_t stamp() const { return m_clock ? m_clock() : 0; }
    void notify(Event event)
    {
        if (m_onEvent)
            m_onEvent(event);
    }

private:
    Clock m_clock;
    std::function<void(Event)> m_onEvent;
};

} // namespace sensortool
