// A client's line on a virtual clock, the base of the simulated field's
// fixtures: a wait moves the clock to the next thing due (what is due is the
// fixture's) or to the wait's end.
#pragma once

#include "exchange/modbusclient.h"

#include <optional>

namespace sensortool {

struct VirtualTimeLine : Line
{
    std::int64_t now = 0; // µs

    // When the next bytes arrive; none while nothing is on its way.
    virtual std::optional<std::int64_t> nextDue() const = 0;

    void wait(std::int64_t micros)
    {
        const std::int64_t until = now + micros;
        const std::optional<std::int64_t> next = nextDue();
        if (next && *next <= until) {
            now = std::max(now, *next);
            notify(Event::Arrived);
        } else {
            now = until;
        }
    }
    ModbusClient::Clock clock()
    {
        return [this] { return now; };
    }
    ModbusClient::Wait waiter()
    {
        return [this](std::int64_t micros) { wait(micros); };
    }
};

} // namespace sensortool
