// A recording window that hands over when the dispatcher raises the green lamp,
// its last step for a reply, for loops that send the next query the moment a
// reply is shown. The hand-over is a plain call: a query posted from it waits
// at the operations' gate and runs as soon as the dispatcher returns.
#pragma once

#include "fakeview.h"

#include <functional>

namespace sensortool {

class ChainView : public FakeView
{
public:
    std::function<void()> onEvent;
    void raise(Lamp lamp) override
    {
        FakeView::raise(lamp);
        if (lamp == Lamp::imgConnected && onEvent)
            onEvent();
    }
};

} // namespace sensortool
