#include "modbusclient.h"

namespace sensortool {

ModbusClient::ModbusClient(CommPort &port, Wait wait)
    : m_port(port)
    , m_wait(std::move(wait))
{
    m_port.setOnComm([this] { onEvent(); });
}

ModbusClient::~ModbusClient()
{
    m_port.setOnComm({});
}

void ModbusClient::onEvent()
{
    if (m_port.commEvent() == comEventDeviceLost || !m_port.portOpen()) {
        m_lost = true;
        return;
    }
    if (m_port.commEvent() != comEvReceive)
        return;
    if (auto bytes = m_port.input())
        m_received.insert(m_received.end(), bytes->begin(), bytes->end());
}

Transaction ModbusClient::transact(const RequestFrame &request)
{
    Transaction result;
    for (int attempt = 0; attempt <= m_retries; ++attempt) {
        result.tries = attempt + 1;
        if (m_lost || !m_port.portOpen()) {
            result.outcome = Outcome::PortLost;
            return result;
        }
        // Whatever is left of an earlier exchange is no part of this one.
        m_port.setInBufferCount(0);
        m_port.setRThreshold(1);
        m_received.clear();
        if (m_trace)
            m_trace(request, nullptr, nullptr);
        if (!m_port.output(Bytes(request.begin(), request.end()))) {
            result.outcome = Outcome::PortLost;
            return result;
        }
        int left = m_timeout;
        result.reply = modbus::readReply(request, m_received);
        while (result.reply.status == modbus::ReplyStatus::Incomplete && left > 0 && !m_lost) {
            left -= std::max(1, m_wait(left));
            result.reply = modbus::readReply(request, m_received);
        }
        result.received = m_received;
        if (m_trace && !m_received.empty())
            m_trace(request, &result.received, &result.reply);
        if (m_lost) {
            result.outcome = Outcome::PortLost;
            return result;
        }
        switch (result.reply.status) {
        case modbus::ReplyStatus::Ok:
            result.outcome = Outcome::Ok;
            return result;
        case modbus::ReplyStatus::Exception:
            result.outcome = Outcome::Exception;
            return result;
        case modbus::ReplyStatus::Incomplete:
            result.outcome = Outcome::Timeout;
            break;
        default:
            result.outcome = Outcome::Failed;
            break;
        }
    }
    return result;
}

} // namespace sensortool
