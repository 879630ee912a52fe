// How both polling programs are measured: one second of polling to settle,
// then `seconds` measured, then one line of figures and the event loop ends.
// The CPU is this process's; where BENCH_XSERVER_PID names the X server the
// window draws on, its CPU over the same span is printed beside it.
#pragma once

#include "procstat.h"

#include <QCoreApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace sensortool {

class PollMeter
{
public:
    // `ticks` and `replies` count the queries sent and the replies shown so far.
    PollMeter(double seconds, std::function<long()> ticks, std::function<long()> replies)
        : m_ticks(std::move(ticks))
        , m_replies(std::move(replies))
    {
        if (const char *pid = std::getenv("BENCH_XSERVER_PID"))
            m_server = std::atol(pid);
        QTimer::singleShot(1000, [this] { begin(); });
        QTimer::singleShot(1000 + static_cast<int>(seconds * 1000), [this] { end(); });
    }

private:
    struct Mark
    {
        long ticks, replies;
        double cpu, server;
        long long ns;
    };
    Mark mark() const
    {
        return {
            m_ticks(), m_replies(), cpuSeconds(), m_server ? cpuSecondsOf(m_server) : 0, nowNs()};
    }
    void begin() { m_begin = mark(); }
    void end()
    {
        const Mark e = mark();
        const double wall = (e.ns - m_begin.ns) / 1e9;
        const long ticks = e.ticks - m_begin.ticks;
        const double cpu = e.cpu - m_begin.cpu;
        std::printf("ticks=%ld replies=%ld cpu_percent=%.2f cpu_us_per_tick=%.0f "
                    "xserver_cpu_percent=%.2f rss_kb=%ld\n",
            ticks, e.replies - m_begin.replies, 100.0 * cpu / wall, ticks ? 1e6 * cpu / ticks : 0.0,
            100.0 * (e.server - m_begin.server) / wall, residentKb());
        QCoreApplication::exit(0);
    }

    std::function<long()> m_ticks;
    std::function<long()> m_replies;
    long m_server = 0;
    Mark m_begin {};
};

} // namespace sensortool
