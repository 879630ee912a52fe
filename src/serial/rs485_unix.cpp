/*
 * Carries an Rs485Mode to and from the kernel's serial_rs485 by ioctl on a descriptor that is
 * already open. rs485Of wraps the descriptor; set and get then translate flags and delays between
 * the two structures, the delays staying in milliseconds.
 */
#include "rs485.h"

#include <cerrno>
#include <cstring>
#include <linux/serial.h>
#include <sys/ioctl.h>

namespace sensortool {

namespace {

class DescriptorRs485 : public Rs485Io
{
public:
    explicit DescriptorRs485(int fd)
        : m_fd(fd)
    { }
    int set(const Rs485Mode &mode) override
    {
        // Every field set: what is not asked for is off, the padding zero.
        serial_rs485 rs485;
        std::memset(&rs485, 0, sizeof rs485);
        rs485.flags = (mode.enabled ? SER_RS485_ENABLED : 0)
            | (mode.rtsOnSend ? SER_RS485_RTS_ON_SEND : 0)
            | (mode.rtsAfterSend ? SER_RS485_RTS_AFTER_SEND : 0)
            | (mode.rxDuringTx ? SER_RS485_RX_DURING_TX : 0);
        rs485.delay_rts_before_send = mode.delayBeforeMs;
        rs485.delay_rts_after_send = mode.delayAfterMs;
        // errno is read only after a failed call, since a successful one does not reset it.
        return ::ioctl(m_fd, TIOCSRS485, &rs485) == 0 ? 0 : errno;
    }
    int get(Rs485Mode &mode) override
    {
        serial_rs485 rs485;
        std::memset(&rs485, 0, sizeof rs485);
        // On failure `mode` is left as the caller passed it.
        if (::ioctl(m_fd, TIOCGRS485, &rs485) != 0)
            return errno;
        mode.enabled = rs485.flags & SER_RS485_ENABLED;
        mode.rtsOnSend = rs485.flags & SER_RS485_RTS_ON_SEND;
        mode.rtsAfterSend = rs485.flags & SER_RS485_RTS_AFTER_SEND;
        mode.rxDuringTx = rs485.flags & SER_RS485_RX_DURING_TX;
        mode.delayBeforeMs = rs485.delay_rts_before_send;
        mode.delayAfterMs = rs485.delay_rts_after_send;
        return 0;
    }

private:
    // Borrowed: nothing here closes it, so the port must stay open for as long as this object is
    // used.
    int m_fd;
};

} // namespace

std::unique_ptr<Rs485Io> rs485Of(long long descriptor)
{
    if (descriptor < 0)
        return nullptr;
    return std::make_unique<DescriptorRs485>(int(descriptor));
}

} // namespace sensortool
