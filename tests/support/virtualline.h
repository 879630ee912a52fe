// The fake port on a virtual clock, for the client's line rules: what the far
// end sends is scheduled in microseconds after each write (or at a time of
// its own), and a wait moves the clock to the next arrival or to the wait's end.
#pragma once

#include "client/modbusclient.h"
#include "fakecommport.h"

#include <map>
#include <utility>

namespace sensortool {

struct VirtualLine
{
    using Pieces = std::vector<std::pair<std::int64_t, Bytes>>; // µs after the write, bytes

    FakeCommPort port;
    std::int64_t now = 0; // µs
    std::multimap<std::int64_t, Bytes> arrivals;
    // What the far end sends for each frame written.
    std::function<Pieces(const Bytes &written)> farEnd;
    // Runs at every wait, after the clock moved (a device pulled out, a stop asked).
    std::function<void()> onWait;

    VirtualLine()
    {
        port.setPortOpen(true);
        port.responder = [this](const Bytes &written) -> std::optional<Bytes> {
            if (farEnd) {
                for (auto &[after, bytes] : farEnd(written))
                    arrivals.emplace(now + after, bytes);
            }
            return std::nullopt;
        };
    }
    void wait(int milliseconds)
    {
        // An event already raised ends the wait at once.
        if (port.deliverPending() > 0)
            return;
        const std::int64_t until = now + std::int64_t(milliseconds) * 1000;
        if (!arrivals.empty() && arrivals.begin()->first <= until) {
            now = std::max(now, arrivals.begin()->first);
            port.receive(arrivals.begin()->second);
            arrivals.erase(arrivals.begin());
        } else {
            now = until;
        }
        if (onWait)
            onWait();
        port.deliverPending();
    }
    ModbusClient::Clock clock()
    {
        return [this] { return now; };
    }
    ModbusClient::Wait waiter()
    {
        return [this](int milliseconds) { wait(milliseconds); };
    }
};

} // namespace sensortool
