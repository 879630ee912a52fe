#include "precisesleep.h"

#include <thread>
#include <windows.h>

namespace sensortool {

namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

// Windows 10 1803 and later: a timer that keeps its time to well under a
// millisecond; none where the system has none.
HANDLE highResolutionTimer()
{
    thread_local HANDLE timer = CreateWaitableTimerExW(
        nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    return timer;
}

} // namespace

void sleepUntil(std::chrono::steady_clock::time_point deadline)
{
    using namespace std::chrono;
    const auto left = [&] { return deadline - steady_clock::now(); };
    if (left() <= steady_clock::duration::zero())
        return;
    // The timer may still wake a tick late (Wine's keep whole milliseconds):
    // it is given what is left beyond its margin, and the rest is spent
    // yielding. Sleep, where there is no such timer, keeps whole system ticks.
    HANDLE timer = highResolutionTimer();
    const auto margin = timer ? milliseconds(1) : milliseconds(2);
    if (timer && left() > margin) {
        LARGE_INTEGER due {};
        due.QuadPart = -std::int64_t(duration_cast<nanoseconds>(left() - margin).count() / 100);
        if (due.QuadPart < 0 && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE))
            WaitForSingleObject(timer, INFINITE);
    }
    while (!timer && left() > margin + milliseconds(1))
        Sleep(DWORD(duration_cast<milliseconds>(left() - margin).count()));
    while (left() > steady_clock::duration::zero())
        std::this_thread::yield();
}

} // namespace sensortool
