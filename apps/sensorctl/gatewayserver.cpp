/*
 * Turns Qt's socket signals into a queue of numbered, timestamped events for the gateway to
 * collect. listen binds the port and connects accept, which numbers each new socket and queues its
 * opening, then its data and its closing as the signals arrive. take hands over that queue, while
 * send and close find a socket by its number. The signals need a running Qt event loop in this
 * thread.
 */
#include "gatewayserver.h"

#include "line/transports.h"

#include <QTcpSocket>

#include <chrono>

namespace sensortool {

std::unique_ptr<TcpGatewayServer> TcpGatewayServer::listen(
    const std::string &address, std::string &error)
{
    const auto at = hostAndPort(address, 0, "ADDRESS:PORT", error);
    if (!at)
        return nullptr;
    auto server = std::unique_ptr<TcpGatewayServer>(new TcpGatewayServer);
    // setAddress parses literal addresses and looks up no names, so localhost is mapped by hand,
    // to IPv4 127.0.0.1.
    QHostAddress host;
    if (at->host == "localhost")
        host = QHostAddress::LocalHost;
    else if (!host.setAddress(QString::fromStdString(at->host))) {
        error = at->host + " is no IP address";
        return nullptr;
    }
    if (!server->m_server.listen(host, at->port)) {
        error = server->m_server.serverError() == QAbstractSocket::AddressInUseError
            ? "address already in use (another program listens there)"
            : server->m_server.errorString().toStdString();
        return nullptr;
    }
    // The object stays at this address when the unique_ptr moves to the caller, so the lambda may
    // hold it raw.
    TcpGatewayServer *self = server.get();
    QObject::connect(&server->m_server, &QTcpServer::newConnection, [self] { self->accept(); });
    return server;
}

std::int64_t TcpGatewayServer::now() const
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void TcpGatewayServer::accept()
{
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        const int id = m_next++;
        m_sockets[id] = socket;
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        const QString peer = socket->peerAddress().protocol() == QAbstractSocket::IPv6Protocol
            ? "[" + socket->peerAddress().toString() + "]:" + QString::number(socket->peerPort())
            : socket->peerAddress().toString() + ":" + QString::number(socket->peerPort());
        m_events.push_back({Event::Kind::Opened, id, peer.toStdString(), {}, now()});
        QObject::connect(socket, &QTcpSocket::readyRead, [this, id, socket] {
            const QByteArray data = socket->readAll();
            m_events.push_back({Event::Kind::Data, id, {}, Bytes(data.begin(), data.end()), now()});
        });
        QObject::connect(socket, &QTcpSocket::disconnected, [this, id, socket] {
            if (m_sockets.erase(id))
                m_events.push_back({Event::Kind::Closed, id, {}, {}, now()});
            socket->deleteLater();
        });
    }
}

std::vector<GatewayServer::Event> TcpGatewayServer::take()
{
    std::vector<Event> events;
    // The swap leaves m_events empty, so each event is handed out once, in order of arrival.
    events.swap(m_events);
    return events;
}

void TcpGatewayServer::send(int connection, const Bytes &bytes)
{
    // Numbers are not reused, so a reply to a connection already gone finds no socket and is
    // dropped.
    const auto s = m_sockets.find(connection);
    if (s != m_sockets.end())
        s->second->write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()));
}

void TcpGatewayServer::close(int connection)
{
    const auto s = m_sockets.find(connection);
    if (s == m_sockets.end())
        return;
    QTcpSocket *socket = s->second;
    m_sockets.erase(s);
    // Signals are cut before close(), which may emit disconnected at once: a close asked for here
    // queues no Closed event, and deleteLater must then be called here.
    socket->disconnect();
    socket->close();
    socket->deleteLater();
}

} // namespace sensortool
