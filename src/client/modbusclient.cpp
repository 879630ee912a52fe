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

bool ModbusClient::send(const RequestFrame &request)
{
    if (m_lost || !m_port.portOpen())
        return false;
    m_port.setInBufferCount(0);
    if (m_trace)
        m_trace(request, nullptr, nullptr);
    return m_port.output(Bytes(request.begin(), request.end()));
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

std::string statusWord(const Transaction &t)
{
    switch (t.outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Exception:
        return "exception " + HexByte(t.reply.exceptionCode);
    case Outcome::Timeout:
        return t.received.empty() ? "timeout" : "short";
    case Outcome::PortLost:
        return "lost";
    case Outcome::Failed:
        switch (t.reply.status) {
        case modbus::ReplyStatus::CrcBad:
            return "crc";
        case modbus::ReplyStatus::WrongStation:
            return "station";
        case modbus::ReplyStatus::WrongFunction:
            return "function";
        case modbus::ReplyStatus::BadByteCount:
            return "bytecount";
        case modbus::ReplyStatus::BadEcho:
            return "echo";
        default:
            break;
        }
    }
    return "failed";
}

std::string describeFailure(const Transaction &t)
{
    const std::string tries = std::to_string(t.tries) + (t.tries == 1 ? " try" : " tries");
    switch (t.outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Exception:
        return modbus::describeReply(t.reply);
    case Outcome::Timeout:
        return t.received.empty()
            ? "no reply after " + tries
            : "a short reply after " + tries + " (" + ReplyText(t.received).substr(1) + ")";
    case Outcome::Failed:
        return "no valid reply after " + tries + ": " + modbus::describeReply(t.reply);
    case Outcome::PortLost:
        return "the port was lost";
    }
    return {};
}

} // namespace sensortool
