// A scriptable port for the operations' tests: records every property set and
// every write, delivers replies (whole, in pieces, never) and line errors, and
// raises its events only when the test pumps it, as an event loop would.
#pragma once

#include "serial/commport.h"

#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace sensortool {

class FakeCommPort : public CommPort
{
public:
    bool setCommPort(std::int16_t number) override;
    std::int16_t commPort() const override { return m_commPort; }
    bool setSettings(const std::string &settings) override;
    std::string settings() const override { return m_settings; }
    bool setPortOpen(bool open) override;
    bool portOpen() const override { return m_open; }
    bool setInputMode(int mode) override;
    bool setInputLen(int length) override;
    bool setInBufferCount(int count) override;
    int inBufferCount() const override { return static_cast<int>(m_buffer.size()); }
    bool setOutBufferCount(int count) override;
    bool setSThreshold(int count) override;
    bool setRThreshold(std::int16_t count) override;
    std::int16_t rThreshold() const override { return m_rThreshold; }
    bool output(const std::vector<std::uint8_t> &bytes) override;
    std::optional<std::vector<std::uint8_t>> input() override;
    std::int16_t commEvent() const override { return m_commEvent; }
    std::string errorString() const override { return m_error; }

    // The far end sends bytes.
    void receive(const std::vector<std::uint8_t> &bytes);
    // A line event other than receive.
    void raiseEvent(std::int16_t code);
    // The device goes away: the port closes and raises one event.
    void loseDevice();
    // Delivers every queued event, as the event loop would; returns how many ran.
    int deliverPending();

    // Answers each write (for instance with a simulated sensor); nullopt: silence.
    std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t> &)>
        responder;
    // Whether opening succeeds, and the port numbers that exist.
    bool openSucceeds = true;
    // Property names ("CommPort", "Settings", ...) whose setter fails.
    std::set<std::string> refused;

    std::vector<std::string> log; // "Name=value" for every accepted setter call
    std::vector<std::vector<std::uint8_t>> written;
    int openCount = 0;

private:
    bool accept(const std::string &name, const std::string &value);

    std::vector<std::uint8_t> m_buffer;
    std::deque<std::int16_t> m_pending;
    std::string m_settings = "9600,N,8,1";
    std::string m_error;
    std::int16_t m_commPort = 1;
    std::int16_t m_rThreshold = 0;
    std::int16_t m_commEvent = 0;
    bool m_open = false;
    bool m_receiveQueued = false;
};

} // namespace sensortool
