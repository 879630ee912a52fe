#include "netqt/socketline.h"

#include <QEventLoop>
#include <QTimer>

namespace sensortool {

SocketLine::SocketLine(NetworkLine address, LineTiming timing, QObject *parent)
    : QObject(parent)
    , m_address(std::move(address))
    , m_timing(timing)
{
    connect(&m_socket, &QTcpSocket::readyRead, this, [this] {
        if (!m_connected)
            return;
        readArrived();
        notify(Event::Arrived);
    });
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] { onLost(); });
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this] { onLost(); });
}

SocketLine::~SocketLine()
{
    m_socket.disconnect(this);
    m_socket.abort();
}

bool SocketLine::fail(const std::string &message)
{
    m_errorString = message;
    return false;
}

bool SocketLine::open()
{
    if (m_connected)
        return true;
    m_framer.reset();
    m_arrived.clear();
    m_interrupted = false;
    m_awaiting = false;
    if (m_socket.state() != QAbstractSocket::UnconnectedState)
        m_socket.abort(); // what is left of a connection the peer closed
    // Connected, failed, out of time or stopped, whichever is first;
    // waitForConnected is not used, as it is unreliable on Windows.
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&m_socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    connect(&m_socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    // A stop (Ctrl-C) is looked at while the connect is under way.
    QTimer watch;
    connect(&watch, &QTimer::timeout, &loop, [this, &loop] {
        if (m_stop && m_stop()) {
            m_interrupted = true;
            loop.quit();
        }
    });
    m_socket.connectToHost(QString::fromStdString(m_address.host), m_address.port);
    limit.start(m_connectTimeout);
    watch.start(20);
    if (m_socket.state() != QAbstractSocket::ConnectedState
        && m_socket.state() != QAbstractSocket::UnconnectedState && !(m_stop && m_stop()))
        loop.exec();
    if (m_stop && m_stop())
        m_interrupted = true;
    if (m_interrupted || m_socket.state() != QAbstractSocket::ConnectedState) {
        const bool timedOut = m_socket.error() == QAbstractSocket::UnknownSocketError
            || m_socket.error() == QAbstractSocket::SocketTimeoutError;
        const std::string reason = m_interrupted ? "interrupted while connecting"
            : timedOut ? "no connection within " + std::to_string(m_connectTimeout) + " ms"
                       : m_socket.errorString().toStdString();
        m_socket.abort();
        return fail(reason);
    }
    // A request is a few bytes: send it now, not after the next one.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_connected = true;
    return true;
}

bool SocketLine::send(const Bytes &frame)
{
    if (!m_connected && m_closedIdle) {
        m_closedIdle = false;
        if (!open()) {
            m_errorString = "the connection to " + m_address.text()
                + " was closed while idle and could not be opened again: " + m_errorString;
            return false;
        }
    }
    if (!m_connected)
        return fail("not connected");
    const Bytes bytes = m_timing.framed ? m_framer.wrap(frame) : frame;
    m_lastSent = bytes;
    if (m_socket.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()))
        != qint64(bytes.size()))
        return fail(m_socket.errorString().toStdString());
    m_socket.flush();
    m_awaiting = true;
    return true;
}

std::vector<Arrival> SocketLine::take()
{
    if (m_connected)
        readArrived();
    std::vector<Arrival> arrived;
    arrived.swap(m_arrived);
    return arrived;
}

void SocketLine::readArrived()
{
    const QByteArray data = m_socket.readAll();
    if (data.isEmpty())
        return;
    const Bytes bytes(data.begin(), data.end());
    const std::int64_t at = stamp();
    m_awaiting = false;
    if (!m_timing.framed) {
        m_arrived.push_back({bytes, at, false, {}});
        return;
    }
    for (MbapFrame &f : m_framer.take(bytes))
        m_arrived.push_back({std::move(f.rtu), at, f.stale, std::move(f.adu), f.transaction});
}

void SocketLine::onLost()
{
    if (!m_connected)
        return;
    m_connected = false;
    if (m_socket.error() == QAbstractSocket::RemoteHostClosedError && !m_awaiting
        && m_socket.bytesAvailable() == 0) {
        // Closed in an orderly way with nothing owed: opened again when next needed.
        m_closedIdle = true;
        QTimer::singleShot(0, this, [this] {
            if (m_closedIdle)
                m_socket.abort();
        });
        return;
    }
    m_errorString = m_socket.error() == QAbstractSocket::RemoteHostClosedError
        ? "the connection was closed by " + m_address.text()
        : m_socket.errorString().toStdString();
    // The socket is closed from the event loop, not from inside its own signal.
    QTimer::singleShot(0, this, [this] {
        m_socket.abort();
        notify(Event::Lost);
    });
}

} // namespace sensortool
