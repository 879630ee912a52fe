// gateway's Modbus TCP server over Qt Network: each connection a number,
// its bytes and its coming and going events stamped with the steady clock,
// for the gateway to take between its exchanges on the line.
#pragma once

#include "commands/gateway/gateway.h"

#include <QTcpServer>

#include <map>
#include <memory>

namespace sensortool {

class TcpGatewayServer : public GatewayServer
{
public:
    // Listening on ADDRESS:PORT, or null with the reason.
    static std::unique_ptr<TcpGatewayServer> listen(const std::string &address, std::string &error);

    std::vector<Event> take() override;
    void send(int connection, const Bytes &bytes) override;
    void close(int connection) override;
    std::int64_t now() const override;

private:
    void accept();
    QTcpServer m_server;
    std::map<int, QTcpSocket *> m_sockets;
    int m_next = 1;
    std::vector<Event> m_events;
};

} // namespace sensortool
