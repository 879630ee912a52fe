/*
 * Runs the port control's calls over a QTcpSocket. Opening connects while a local event loop runs,
 * output() writes a frame, and arriving bytes gather in m_buffer until input() takes them. On a
 * Modbus TCP line the framer wraps what is sent and unwraps what comes; otherwise bytes pass
 * unchanged. m_connected, not the socket's own state, decides whether a signal is acted on: it is
 * set once a connect has succeeded and cleared before a wanted close, so neither a failed connect
 * nor setPortOpen(false) is announced as a lost device.
 */
#include "netqt/socketcommport.h"

#include <QEventLoop>
#include <QTimer>

namespace sensortool {

SocketCommPort::SocketCommPort(NetworkLine line, QObject *parent)
    : QObject(parent)
    , m_line(std::move(line))
{
    connect(&m_socket, &QTcpSocket::readyRead, this, [this] { onReadyRead(); });
    connect(&m_socket, &QTcpSocket::disconnected, this, [this] { onLost(); });
    connect(&m_socket, &QTcpSocket::errorOccurred, this, [this] { onLost(); });
}

SocketCommPort::~SocketCommPort()
{
    // Cut off first: abort() can emit disconnected, which would run onLost() on an object being
    // destroyed.
    m_socket.disconnect(this);
    m_socket.abort();
}

bool SocketCommPort::fail(const std::string &message)
{
    m_errorString = message;
    return false;
}

bool SocketCommPort::setCommPort(std::int16_t number)
{
    if (number < 1)
        return fail("invalid port number");
    m_commPort = number;
    return true;
}

bool SocketCommPort::setSettings(const std::string &settings)
{
    if (!baudRateOfSettings(settings))
        return fail("invalid settings");
    m_settings = settings;
    return true;
}

bool SocketCommPort::portOpen() const
{
    return m_connected;
}

bool SocketCommPort::setPortOpen(bool open)
{
    if (!open) {
        // Cleared before abort(), whose disconnected signal would otherwise make onLost() report a
        // loss.
        m_connected = false;
        m_socket.abort();
        m_buffer.clear();
        return true;
    }
    if (m_connected)
        return true;
    // Half an ADU left from an earlier connection would put the new stream out of step.
    m_framer.reset();
    m_buffer.clear();
    // Connected, failed or out of time, whichever is first; waitForConnected
    // is not used, as it is unreliable on Windows.
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&m_socket, &QTcpSocket::connected, &loop, &QEventLoop::quit);
    connect(&m_socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    m_socket.connectToHost(QString::fromStdString(m_line.host), m_line.port);
    limit.start(m_connectTimeout);
    // The attempt may already have ended inside connectToHost(). Its signal would then have come
    // before the loop ran, and exec() would sit out the whole limit.
    if (m_socket.state() != QAbstractSocket::ConnectedState
        && m_socket.state() != QAbstractSocket::UnconnectedState)
        loop.exec();
    if (m_socket.state() != QAbstractSocket::ConnectedState) {
        // When the limit runs out the socket itself has reported nothing, so an unknown error is
        // taken as a timeout too.
        const bool timedOut = m_socket.error() == QAbstractSocket::UnknownSocketError
            || m_socket.error() == QAbstractSocket::SocketTimeoutError;
        const std::string reason = timedOut
            ? "no connection within " + std::to_string(m_connectTimeout) + " ms"
            : m_socket.errorString().toStdString();
        m_socket.abort();
        return fail(reason);
    }
    // A request is a few bytes: send it now, not after the next one.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_connected = true;
    return true;
}

bool SocketCommPort::setInputMode(int mode)
{
    return mode == 1 || fail("only binary input is supported");
}

bool SocketCommPort::setInputLen(int length)
{
    return length == 0 || fail("only input of every buffered byte is supported");
}

bool SocketCommPort::setInBufferCount(int count)
{
    if (count != 0)
        return fail("the input buffer can only be emptied");
    // What the connection already holds goes too; an ADU part-read stays
    // with the framer, so the stream stays in step.
    readArrived();
    m_buffer.clear();
    return true;
}

// Counts what has been moved out of the socket, on Modbus TCP after unwrapping. It does not read
// the socket, so bytes still waiting there are not included.
int SocketCommPort::inBufferCount() const
{
    return int(m_buffer.size());
}

bool SocketCommPort::setOutBufferCount(int count)
{
    return count == 0 || fail("the output buffer can only be emptied");
}

bool SocketCommPort::setSThreshold(int count)
{
    return count == 0 || fail("send events are not supported");
}

bool SocketCommPort::setRThreshold(std::int16_t count)
{
    if (count < 0)
        return fail("invalid threshold");
    // 0 turns receive events off; input() still returns what has come.
    m_rThreshold = count;
    return true;
}

bool SocketCommPort::output(const std::vector<std::uint8_t> &bytes)
{
    if (!m_connected)
        return fail("port not open");
    // On Modbus TCP each call becomes one ADU, so a caller must pass a whole frame at a time.
    const Bytes frame = m_line.kind == NetworkLine::Kind::ModbusTcp ? m_framer.wrap(bytes) : bytes;
    if (m_socket.write(reinterpret_cast<const char *>(frame.data()), qint64(frame.size()))
        != qint64(frame.size()))
        return fail(m_socket.errorString().toStdString());
    m_socket.flush();
    return true;
}

// No value means the port is not open; an empty vector means that nothing has come.
std::optional<std::vector<std::uint8_t>> SocketCommPort::input()
{
    if (!m_connected)
        return std::nullopt;
    readArrived();
    std::vector<std::uint8_t> bytes;
    bytes.swap(m_buffer);
    return bytes;
}

void SocketCommPort::readArrived()
{
    const QByteArray data = m_socket.readAll();
    if (data.isEmpty())
        return;
    const Bytes bytes(data.begin(), data.end());
    if (m_line.kind == NetworkLine::Kind::ModbusTcp) {
        std::vector<Bytes> stale;
        m_framer.feed(bytes, m_buffer, &stale);
        if (m_onStale) {
            for (const Bytes &adu : stale)
                m_onStale(adu);
        }
    } else
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
}

void SocketCommPort::onReadyRead()
{
    if (!m_connected)
        return;
    readArrived();
    // Tested at each readyRead against all that is held: with a threshold of 8, 5 bytes raise
    // nothing and 3 more raise one event. Bytes left untaken count again at the next arrival.
    if (m_rThreshold > 0 && m_buffer.size() >= std::size_t(m_rThreshold))
        deliver(comEvReceive);
}

void SocketCommPort::onLost()
{
    // A close by the peer can emit both errorOccurred and disconnected. The first to get here
    // clears m_connected, so the loss is reported once.
    if (!m_connected)
        return;
    m_connected = false;
    m_errorString = m_socket.error() == QAbstractSocket::RemoteHostClosedError
        ? "the connection was closed by " + m_line.text()
        : m_socket.errorString().toStdString();
    m_buffer.clear();
    // The socket is closed from the event loop, not from inside its own signal.
    QTimer::singleShot(0, this, [this] {
        m_socket.abort();
        deliver(comEventDeviceLost);
    });
}

void SocketCommPort::deliver(std::int16_t code)
{
    // Set before notify(), so that a handler reading commEvent() finds the event it was called
    // for.
    m_commEvent = code;
    notify();
}

} // namespace sensortool
