// The recording window with the window's own polling timer behind Timer2,
// which posts its ticks to the operations.
#pragma once

#include "fakeview.h"
#include "operations/mainlogic.h"
#include "ui/pollingtimer.h"

namespace sensortool {

class TimedView : public FakeView
{
public:
    MainLogic *logic = nullptr;
    void setTimerInterval(int milliseconds) override
    {
        FakeView::setTimerInterval(milliseconds);
        m_timer.setInterval(milliseconds);
    }
    void setTimerEnabled(bool enabled) override
    {
        FakeView::setTimerEnabled(enabled);
        m_timer.setEnabled(enabled);
    }
    int ticks = 0;

private:
    PollingTimer m_timer {[this] {
        ++ticks;
        if (logic)
            logic->post(Event::Timer2Timer);
    }};
};

} // namespace sensortool
