// The port control over a TCP connection, for sensorctl's network lines: RTU
// frames as they are (a serial device server in transparent mode), or Modbus
// TCP to a gateway, each request under a transaction id of its own and only
// the reply to the last one handed on. A refused, unreachable or reset
// connection is the port failing, as a pulled adapter is on a serial line.
#pragma once

#include "protocol/mbap.h"
#include "serial/commport.h"
#include "serial/portchoice.h"

#include <QObject>
#include <QTcpSocket>

namespace sensortool {

class SocketCommPort : public QObject, public CommPort
{
    Q_OBJECT
public:
    explicit SocketCommPort(NetworkLine line, QObject *parent = nullptr);
    ~SocketCommPort() override;

    // How long a connect may take before it counts as failed.
    void setConnectTimeout(int milliseconds) { m_connectTimeout = milliseconds; }
    const NetworkLine &line() const { return m_line; }
    // Replies dropped for answering an earlier transaction (Modbus TCP).
    long staleReplies() const { return m_framer.staleReplies(); }
    // Told of each such reply, its ADU as it came.
    void setOnStale(std::function<void(const Bytes &adu)> onStale)
    {
        m_onStale = std::move(onStale);
    }

    // A network line has no port number and no serial settings: these only
    // keep what they are given.
    bool setCommPort(std::int16_t number) override;
    std::int16_t commPort() const override { return m_commPort; }
    bool setSettings(const std::string &settings) override;
    std::string settings() const override { return m_settings; }
    // Opening connects, within the connect timeout; the event loop runs meanwhile.
    bool setPortOpen(bool open) override;
    bool portOpen() const override;
    bool setInputMode(int mode) override;
    bool setInputLen(int length) override;
    bool setInBufferCount(int count) override;
    int inBufferCount() const override;
    bool setOutBufferCount(int count) override;
    bool setSThreshold(int count) override;
    bool setRThreshold(std::int16_t count) override;
    std::int16_t rThreshold() const override { return m_rThreshold; }
    bool output(const std::vector<std::uint8_t> &bytes) override;
    std::optional<std::vector<std::uint8_t>> input() override;
    std::int16_t commEvent() const override { return m_commEvent; }
    std::string errorString() const override { return m_errorString; }

private:
    void readArrived();
    void onReadyRead();
    void onLost();
    void deliver(std::int16_t code);
    bool fail(const std::string &message);

    NetworkLine m_line;
    QTcpSocket m_socket;
    MbapFramer m_framer;
    std::function<void(const Bytes &)> m_onStale;
    std::vector<std::uint8_t> m_buffer;
    std::string m_settings = "9600,N,8,1";
    std::string m_errorString;
    std::int16_t m_commPort = 1;
    std::int16_t m_rThreshold = 0;
    std::int16_t m_commEvent = 0;
    int m_connectTimeout = 3000;
    bool m_connected = false;
};

} // namespace sensortool
