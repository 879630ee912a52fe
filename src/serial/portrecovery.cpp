#include "serial/portrecovery.h"

namespace sensortool {

void PortRecovery::reset()
{
    m_reopenPending = false;
    m_errors.clear();
    m_inFlight.clear();
}

PortRecovery::Step PortRecovery::error(std::int64_t nowMs, const std::string &text)
{
    m_errorText = text;
    m_errors.push_back(nowMs);
    while (!m_errors.empty() && m_errors.front() <= nowMs - kBurstMs)
        m_errors.pop_front();
    if (int(m_errors.size()) >= kBurst)
        return Step::Lost;
    if (!m_reopens || m_reopenPending)
        return Step::Ignore;
    m_reopenPending = true;
    return Step::Reopen;
}

void PortRecovery::wrote(const Bytes &request)
{
    m_inFlight = request;
}

void PortRecovery::received()
{
    m_inFlight.clear();
}

Bytes PortRecovery::closing(bool writePending)
{
    return writePending ? m_inFlight : Bytes {};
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
