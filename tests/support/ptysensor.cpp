#include "ptysensor.h"

#include <cerrno>
#include <unistd.h>

namespace sensortool {

PtySensor::PtySensor()
    : m_pty(std::make_unique<PtyPair>())
{
    // The master's descriptor is not exposed; a read with no wait drains it.
    m_notifier = std::make_unique<QSocketNotifier>(m_pty->masterFd(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { readable(); });
}

void PtySensor::vanish()
{
    m_notifier.reset();
    m_pty->closeMaster();
}

void PtySensor::readable()
{
    const Bytes incoming = m_pty->read(1, 0);
    if (incoming.empty())
        return;
    for (const auto &exchange : model.take(incoming)) {
        const Bytes request(exchange.request.begin(), exchange.request.end());
        ++requests;
        if (onRequest)
            onRequest(request);
        if (!m_notifier)
            return; // vanished while handling the request
        const std::optional<Bytes> reply = respond ? respond(request) : exchange.reply;
        if (reply) {
            ++replies;
            m_pty->write(*reply);
        }
    }
}

} // namespace sensortool
