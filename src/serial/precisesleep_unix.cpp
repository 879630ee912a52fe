#include "precisesleep.h"

#include <cerrno>
#include <ctime>

namespace sensortool {

void sleepUntil(std::chrono::steady_clock::time_point deadline)
{
    if (deadline <= std::chrono::steady_clock::now())
        return;
    // The steady clock is CLOCK_MONOTONIC: an absolute sleep on it wakes at
    // the deadline (plus the timer slack), however often a signal interrupts.
    const auto ns
        = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec at {};
    at.tv_sec = time_t(ns / 1000000000);
    at.tv_nsec = long(ns % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) { }
}

} // namespace sensortool
