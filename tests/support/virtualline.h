// The client's line on a virtual clock, for its rules: what the far end sends
// is scheduled in microseconds after each write (or at a time of its own),
// and a wait moves the clock to the next arrival or to the wait's end. Bytes
// whose time has come are handed over whenever the client takes them, inside
// a wait or not, each stamped with the time it arrived.
#pragma once

#include "exchange/modbusclient.h"

#include <deque>
#include <map>
#include <utility>

namespace sensortool {

struct VirtualLine : Line
{
    using Pieces = std::vector<std::pair<std::int64_t, Bytes>>; // µs after the write, bytes

    LineTiming lineTiming; // 9600 baud, not paced, unless set
    std::int64_t now = 0; // µs
    std::multimap<std::int64_t, Bytes> arrivals;
    // What the far end sends for each frame written.
    std::function<Pieces(const Bytes &written)> farEnd;
    // Runs at every wait, after the clock moved (a device pulled out, a stop asked).
    std::function<void()> onWait;
    std::vector<Bytes> written;
    bool open = true;
    // What its UART counted of characters received badly; none: it counts none.
    std::optional<LineErrors> errors;

    const LineTiming &timing() const override { return lineTiming; }
    bool isOpen() const override { return open; }
    bool send(const Bytes &frame) override
    {
        if (!open)
            return false;
        written.push_back(frame);
        if (farEnd) {
            for (auto &[after, bytes] : farEnd(frame))
                arrivals.emplace(now + after, bytes);
        }
        return true;
    }
    std::vector<Arrival> take() override
    {
        std::vector<Arrival> taken;
        while (open && !arrivals.empty() && arrivals.begin()->first <= now) {
            taken.push_back({arrivals.begin()->second, arrivals.begin()->first, false, {}});
            arrivals.erase(arrivals.begin());
        }
        return taken;
    }
    std::string errorString() const override { return open ? "" : "the device went away"; }
    std::optional<LineErrors> errorCounts() const override { return errors; }

    void setPortOpen(bool isOpen) { open = isOpen; }
    // The device goes away: the line closes and raises one event.
    void loseDevice()
    {
        open = false;
        m_pending.push_back(Event::Lost);
    }
    // The line was opened again under the request in flight.
    void raiseRequestLost() { m_pending.push_back(Event::RequestLost); }
    int deliverPending()
    {
        int delivered = 0;
        while (!m_pending.empty()) {
            const Event event = m_pending.front();
            m_pending.pop_front();
            notify(event);
            ++delivered;
        }
        return delivered;
    }
    void wait(std::int64_t micros)
    {
        // An event already raised ends the wait at once.
        if (deliverPending() > 0)
            return;
        const std::int64_t until = now + micros;
        bool arrived = false;
        if (!arrivals.empty() && arrivals.begin()->first <= until) {
            now = std::max(now, arrivals.begin()->first);
            arrived = true;
        } else {
            now = until;
        }
        if (onWait)
            onWait();
        if (arrived && open)
            notify(Event::Arrived);
        deliverPending();
    }
    ModbusClient::Clock clock()
    {
        return [this] { return now; };
    }
    ModbusClient::Wait waiter()
    {
        return [this](std::int64_t micros) { wait(micros); };
    }

private:
    std::deque<Event> m_pending;
};

} // namespace sensortool
