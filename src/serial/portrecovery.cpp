/*
 * Keeps the state behind the reopen-or-lost decision; the caller carries out each returned step
 * and reports back.
 */
#include "serial/portrecovery.h"

namespace sensortool {

void PortRecovery::reset()
{
    m_reopenPending = false;
    m_errors.clear();
    m_inFlight = false;
}

PortRecovery::Step PortRecovery::error(std::int64_t nowMs, const std::string &text)
{
    m_errorText = text;
    m_errors.push_back(nowMs);
    // Errors at 0, 60, 120, 180 and 240 ms make a burst; with the last at 250, the first has
    // expired.
    while (!m_errors.empty() && m_errors.front() <= nowMs - kBurstMs)
        m_errors.pop_front();
    // Tested before the pending check, so errors during a queued reopen still count.
    if (int(m_errors.size()) >= kBurst)
        return Step::Lost;
    if (!m_reopens || m_reopenPending)
        return Step::Ignore;
    m_reopenPending = true;
    return Step::Reopen;
}

void PortRecovery::wrote()
{
    m_inFlight = true;
}

void PortRecovery::received()
{
    m_inFlight = false;
}

bool PortRecovery::closing(bool replyBegun)
{
    const bool lost = m_inFlight && !replyBegun;
    m_inFlight = false;
    return lost;
}

PortRecovery::Step PortRecovery::reopened(bool opened, const std::string &failure)
{
    m_reopenPending = false;
    if (!opened) {
        m_errorText = failure;
        return Step::Lost;
    }
    ++m_reopenCount;
    return Step::Ignore;
}

} // namespace sensortool
