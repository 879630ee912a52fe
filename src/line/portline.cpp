/*
 * Collects what the port buffers as stamped pieces, both when the port signals reception and when
 * take() is called. Both ways go through readBuffered(), which keeps the pieces in order.
 */
#include "line/portline.h"

namespace sensortool {

PortLine::PortLine(CommPort &port, LineTiming timing)
    : m_port(port)
    , m_timing(timing)
{
    // An event for every byte buffered, so each is stamped as it comes.
    m_port.setRThreshold(1);
    m_port.setOnComm([this] { onComm(); });
}

PortLine::~PortLine()
{
    // The callback holds this, and the port may outlive the line.
    m_port.setOnComm({});
}

void PortLine::readBuffered()
{
    if (!m_port.portOpen() || m_port.inBufferCount() <= 0)
        return;
    const auto bytes = m_port.input();
    if (bytes && !bytes->empty())
        m_arrived.push_back({*bytes, stamp(), false, {}});
}

void PortLine::onComm()
{
    const std::int16_t event = m_port.commEvent();
    // Checked first, so a closed port counts as lost whatever the event code.
    if (event == comEventDeviceLost || !m_port.portOpen()) {
        notify(Event::Lost);
        return;
    }
    if (event == comEventRequestLost) {
        notify(Event::RequestLost);
        return;
    }
    if (event != comEvReceive)
        return;
    readBuffered();
    notify(Event::Arrived);
}

bool PortLine::send(const Bytes &frame)
{
    return m_port.output(frame);
}

std::vector<Arrival> PortLine::take()
{
    readBuffered();
    std::vector<Arrival> arrived;
    // The swap empties m_arrived, so a piece is handed out once.
    arrived.swap(m_arrived);
    return arrived;
}

} // namespace sensortool
