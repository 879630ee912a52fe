// The serial port control the sensor operations rely on: a set of properties
// and one receive notification. Setters return false when the port refuses a
// value; callers that run step by step skip such a step and go on.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sensortool {

// Event codes read from commEvent(). Only comEvReceive means bytes arrived.
enum CommEventCode : std::int16_t {
    comEvReceive = 2,
    comEventBreak = 1001,
    comEventFrame = 1004,
    comEventOverrun = 1006,
    comEventRxOver = 1008,
    comEventRxParity = 1009,
    comEventTxFull = 1010,
    // The device went away while open (a USB adapter pulled out); the port is closed.
    comEventDeviceLost = 1100,
    // The port was closed and opened again after a read failed, with a request
    // in flight and no reply begun: that request may never have gone out.
    comEventRequestLost = 1101,
};

// A UART's counts of characters received badly, of each kind.
struct LineErrors
{
    long long frame = 0; // no stop bit where one was due
    long long parity = 0;
    long long overrun = 0; // characters the UART lost, not read in time
    long long brk = 0; // breaks: the line held low longer than a character
    long long bufferOverrun = 0; // characters the driver's buffer had no room for

    LineErrors operator+(const LineErrors &more) const
    {
        return {frame + more.frame, parity + more.parity, overrun + more.overrun, brk + more.brk,
            bufferOverrun + more.bufferOverrun};
    }
    LineErrors operator-(const LineErrors &since) const
    {
        return {frame - since.frame, parity - since.parity, overrun - since.overrun,
            brk - since.brk, bufferOverrun - since.bufferOverrun};
    }
    // The kinds and their counts, in order ("frame", "parity", "overrun",
    // "break", "buffer-overrun").
    std::vector<std::pair<const char *, long long>> kinds() const
    {
        return {{"frame", frame}, {"parity", parity}, {"overrun", overrun}, {"break", brk},
            {"buffer-overrun", bufferOverrun}};
    }
};

class CommPort
{
public:
    using Notification = std::function<void()>;

    virtual ~CommPort() = default;

    // Port number; can be set only while the port is closed.
    virtual bool setCommPort(std::int16_t number) = 0;
    virtual std::int16_t commPort() const = 0;

    // "<rate>,N,8,1"; takes effect when the port opens, or at once when it is open.
    virtual bool setSettings(const std::string &settings) = 0;
    virtual std::string settings() const = 0;

    // true opens the port with commPort() and settings(), false closes it.
    virtual bool setPortOpen(bool open) = 0;
    virtual bool portOpen() const = 0;

    virtual bool setInputMode(int mode) = 0; // 1: binary
    virtual bool setInputLen(int length) = 0; // 0: input() takes every buffered byte
    // 0 discards every received, unread byte, including what the driver still holds.
    virtual bool setInBufferCount(int count) = 0;
    virtual int inBufferCount() const = 0;
    virtual bool setOutBufferCount(int count) = 0; // 0 discards unsent bytes
    virtual bool setSThreshold(int count) = 0; // 0: no send events
    // Once at least this many bytes are buffered, one receive event; 0 gives none.
    virtual bool setRThreshold(std::int16_t count) = 0;
    virtual std::int16_t rThreshold() const = 0;

    // Sends the bytes in order. Fails when the port is closed.
    virtual bool output(const std::vector<std::uint8_t> &bytes) = 0;
    // Takes every buffered byte.
    virtual std::optional<std::vector<std::uint8_t>> input() = 0;

    // The code of the event being delivered.
    virtual std::int16_t commEvent() const = 0;

    // Called for every event, always from the event loop, never from inside a
    // call made on this port.
    void setOnComm(Notification onComm) { m_onComm = std::move(onComm); }

    virtual std::string errorString() const = 0;
    // What the UART counted of the characters it received badly since the
    // port was opened; none where the device keeps no counts (a
    // pseudo-terminal) or the platform cannot read them.
    virtual std::optional<LineErrors> errorCounts() const { return std::nullopt; }

protected:
    void notify()
    {
        if (m_onComm)
            m_onComm();
    }

private:
    Notification m_onComm;
};

// How a character is framed on the line beyond its 8 data bits. The window
// always runs 8N1, the sensor's own; sensorctl may ask for another.
struct Framing
{
    enum class Parity { None, Even, Odd };
    Parity parity = Parity::None;
    int stopBits = 1; // 1 or 2

    // Start bit, 8 data bits, the parity bit if any, the stop bits.
    int bitsPerCharacter() const { return 9 + (parity == Parity::None ? 0 : 1) + stopBits; }
    // "8N1", "8E2", ...
    std::string text() const;
};

// The silent interval that parts Modbus RTU frames at `baud`: 3.5
// characters, 1750 µs above 19200 baud.
std::int64_t rtuSilenceMicros(std::int32_t baud, int bitsPerCharacter);

// The settings text: the rate in decimal, then ",N,8,1" (no parity, 8 data
// bits, 1 stop bit).
std::string settingsText(std::int32_t rate);

// A settings text parsed; the rate must be a positive decimal number and the
// rest exactly as settingsText() writes it.
std::optional<std::int32_t> baudRateOfSettings(const std::string &settings);

} // namespace sensortool
