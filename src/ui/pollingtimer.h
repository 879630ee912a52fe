// Timer2, the polling timer: ticks every interval while enabled; an interval
// of 0 never ticks, enabled or not (a QTimer at 0 would fire continuously).
#pragma once

#include <QTimer>

#include <functional>

namespace sensortool {

class PollingTimer
{
public:
    explicit PollingTimer(std::function<void()> onTick)
    {
        QObject::connect(&m_timer, &QTimer::timeout, std::move(onTick));
    }
    // Either change restarts the count of a running timer.
    void setInterval(int milliseconds)
    {
        m_interval = milliseconds;
        update();
    }
    void setEnabled(bool enabled)
    {
        m_enabled = enabled;
        update();
    }
    bool isTicking() const { return m_timer.isActive(); }

private:
    void update()
    {
        if (m_enabled && m_interval > 0)
            m_timer.start(m_interval);
        else
            m_timer.stop();
    }

    QTimer m_timer;
    int m_interval = 0;
    bool m_enabled = false;
};

} // namespace sensortool
