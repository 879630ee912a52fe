// The kernel's RS-485 mode of a serial port (Linux): the UART drives RTS as
// the transceiver's direction, for boards without automatic direction
// control. Set through a seam (Rs485Io) so that a test line can record what
// is asked and answer as a driver would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sensortool {

// What --rs485 asks: RTS high while sending (rts-on-send, the default) or
// after it (rts-after-send), the delays around a send, and whether the
// receiver stays on while sending.
struct Rs485Settings
{
    bool rtsOnSend = true;
    std::uint32_t delayBeforeMs = 0;
    std::uint32_t delayAfterMs = 0;
    bool rxDuringTx = false;
};

// --rs485 [rts-on-send|rts-after-send][,delay-before=MS][,delay-after=MS][,rx-during-tx];
// an error, or empty.
std::string parseRs485(const std::string &text, Rs485Settings &settings);

// The mode as the kernel keeps it (struct serial_rs485's fields).
struct Rs485Mode
{
    bool enabled = false;
    bool rtsOnSend = false;
    bool rtsAfterSend = false;
    bool rxDuringTx = false;
    std::uint32_t delayBeforeMs = 0;
    std::uint32_t delayAfterMs = 0;
    bool operator==(const Rs485Mode &o) const
    {
        return enabled == o.enabled && rtsOnSend == o.rtsOnSend && rtsAfterSend == o.rtsAfterSend
            && rxDuringTx == o.rxDuringTx && delayBeforeMs == o.delayBeforeMs
            && delayAfterMs == o.delayAfterMs;
    }
};

// A port's RS-485 ioctls: 0, or the error number the driver gave.
class Rs485Io
{
public:
    virtual ~Rs485Io() = default;
    virtual int set(const Rs485Mode &mode) = 0; // TIOCSRS485
    virtual int get(Rs485Mode &mode) = 0; // TIOCGRS485
};

// Sets the mode and reads it back. Empty, with `ignored` naming what the
// driver left otherwise ("rx-during-tx", "delay-before=5 (it keeps 0)"), or
// why it could not be set: `device` names the port, and a pseudo-terminal
// (`pseudoTerminal`) is said as one.
std::string applyRs485(Rs485Io &io, const Rs485Settings &settings, const std::string &device,
    bool pseudoTerminal, std::vector<std::string> &ignored);

// The ioctls on an open port's descriptor (Linux); null elsewhere.
std::unique_ptr<Rs485Io> rs485Of(long long descriptor);

} // namespace sensortool
