// How the time to show a reply is stamped, for the window and its floor
// alike: the moment the humidity box has painted its value in black (the
// decoded reply on the screen), printed as "shown=NS" on the monotonic clock
// sensorsim stamps its replies with. The next query is made only then, so no
// reply's paint can be passed over: a reply whose values are never painted
// stalls the run, and a stalled run ends with status 1.
#pragma once

#include "procstat.h"

#include <QCoreApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <functional>

namespace sensortool {

class LatencyStamp : public QObject
{
public:
    LatencyStamp(QWidget *box, long count, std::function<void()> query)
        : m_box(box)
        , m_count(count)
        , m_query(std::move(query))
    {
        box->installEventFilter(this);
        QObject::connect(&m_stall, &QTimer::timeout, [] { QCoreApplication::exit(1); });
        m_stall.setSingleShot(true);
        ask();
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const bool black = m_box->palette().color(QPalette::Text) == QColor(0, 0, 0);
        // The boxes turn red as the query goes; only a paint in black after
        // that shows its reply.
        if (event->type() == QEvent::PaletteChange && m_state == State::Asked && !black)
            m_state = State::Red;
        if (event->type() != QEvent::Paint || m_state != State::Red || !black)
            return false;
        // Painted first, then stamped.
        static_cast<QObject *>(watched)->event(event);
        std::printf("shown=%lld\n", nowNs());
        m_state = State::Idle;
        if (++m_shown == m_count)
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        else
            QTimer::singleShot(0, this, [this] { ask(); });
        return true;
    }

private:
    enum class State { Idle, Asked, Red };
    void ask()
    {
        m_state = State::Asked;
        m_stall.start(5000);
        m_query();
    }

    QWidget *m_box;
    long m_count;
    std::function<void()> m_query;
    QTimer m_stall;
    State m_state = State::Idle;
    long m_shown = 0;
};

} // namespace sensortool
