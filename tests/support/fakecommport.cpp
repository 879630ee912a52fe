/*
 * Setters run their own range checks and then accept(), which turns away names in refused and logs
 * the rest, so a test can both fail a property and read back the order of calls. Incoming bytes
 * collect in m_buffer and event codes in m_pending. No event is announced until deliverPending()
 * runs, even for a reply that responder makes inside output().
 */
#include "fakecommport.h"

#include "protocol/requestframe.h"

namespace sensortool {

bool FakeCommPort::accept(const std::string &name, const std::string &value)
{
    if (refused.count(name)) {
        m_error = name + " refused";
        return false;
    }
    log.push_back(name + "=" + value);
    return true;
}

bool FakeCommPort::setCommPort(std::int16_t number)
{
    // accept() stands last so that a value failing the other checks leaves no log entry.
    if (m_open || number < 1 || !accept("CommPort", std::to_string(number)))
        return false;
    m_commPort = number;
    return true;
}

bool FakeCommPort::setSettings(const std::string &settings)
{
    if (!baudRateOfSettings(settings) || !accept("Settings", settings))
        return false;
    m_settings = settings;
    return true;
}

bool FakeCommPort::setPortOpen(bool open)
{
    if (open == m_open || !accept("PortOpen", open ? "true" : "false"))
        return false;
    // Runs before the openSucceeds check, so a failed open has also emptied the buffer and stands
    // in the log as PortOpen=true.
    m_buffer.clear();
    if (open && !openSucceeds)
        return false;
    m_open = open;
    openCount += open ? 1 : 0;
    return true;
}

bool FakeCommPort::setInputMode(int mode)
{
    return (mode == 0 || mode == 1) && accept("InputMode", std::to_string(mode));
}

bool FakeCommPort::setInputLen(int length)
{
    return length >= 0 && accept("InputLen", std::to_string(length));
}

bool FakeCommPort::setInBufferCount(int count)
{
    if (count != 0 || !accept("InBufferCount", "0"))
        return false;
    m_buffer.clear();
    return true;
}

bool FakeCommPort::setOutBufferCount(int count)
{
    return count == 0 && accept("OutBufferCount", "0");
}

bool FakeCommPort::setSThreshold(int count)
{
    return count >= 0 && accept("SThreshold", std::to_string(count));
}

bool FakeCommPort::setRThreshold(std::int16_t count)
{
    if (count < 0 || !accept("RThreshold", std::to_string(count)))
        return false;
    m_rThreshold = count;
    return true;
}

bool FakeCommPort::output(const std::vector<std::uint8_t> &bytes)
{
    if (!m_open || refused.count("Output"))
        return false;
    written.push_back(bytes);
    if (responder) {
        if (auto reply = responder(bytes))
            receive(*reply);
    }
    return true;
}

std::optional<std::vector<std::uint8_t>> FakeCommPort::input()
{
    if (!m_open || refused.count("Input"))
        return std::nullopt;
    std::vector<std::uint8_t> taken;
    taken.swap(m_buffer);
    return taken;
}

void FakeCommPort::receive(const std::vector<std::uint8_t> &bytes)
{
    if (!m_open)
        return;
    m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
    // One receive event covers all bytes until it is delivered: with a threshold of 8, pieces of
    // 5, 3 and 2 bytes queue a single event, at the second piece.
    if (m_rThreshold > 0 && m_buffer.size() >= static_cast<std::size_t>(m_rThreshold)
        && !m_receiveQueued) {
        m_receiveQueued = true;
        m_pending.push_back(comEvReceive);
    }
}

void FakeCommPort::raiseEvent(std::int16_t code)
{
    m_pending.push_back(code);
}

void FakeCommPort::loseDevice()
{
    if (!m_open)
        return;
    m_open = false;
    m_buffer.clear();
    m_pending.push_back(comEventDeviceLost);
}

int FakeCommPort::deliverPending()
{
    int delivered = 0;
    while (!m_pending.empty()) {
        const std::int16_t code = m_pending.front();
        m_pending.pop_front();
        if (code == comEvReceive) {
            // Cleared before notify(), so bytes that arrive during the handling can queue a new
            // event.
            m_receiveQueued = false;
            // The bytes may have been read or cleared since the event was queued; it is then
            // dropped and not counted.
            if (m_rThreshold == 0 || m_buffer.size() < static_cast<std::size_t>(m_rThreshold))
                continue;
        }
        m_commEvent = code;
        ++delivered;
        notify();
    }
    return delivered;
}

} // namespace sensortool
