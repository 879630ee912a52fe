/*
 * Carries frames over a QTcpSocket through a codec, which wraps what is sent and turns the
 * incoming stream into arrivals. open() resets the codec and connects, then negotiate() sends the
 * codec's greeting and reads until it is ready, has failed or time is up. After that the readyRead
 * handler and take() both drain the socket through readArrived() into m_arrived. m_awaiting, set
 * by send() and cleared by an arrival, lets onLost() tell a lost reply from an idle connection the
 * peer closed, which the next send() opens again.
 */
#include "netqt/socketline.h"

#include <QEventLoop>
#include <QTimer>

namespace sensortool {

SocketLine::SocketLine(
    const LineRequest &request, std::unique_ptr<StreamCodec> codec, QObject *parent)
    : QObject(parent)
    , m_request(request)
    , m_codec(std::move(codec))
{
    connect(&m_socket, &QTcpSocket::readyRead, this, [this] {
        if (!m_connected)
            return;
        readArrived();
        // Sent for any bytes read, even ones the codec kept to itself or holds as part of a frame,
        // so a listener may find take() empty.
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
    // The codec must forget the last connection: a part-read frame would spoil the new stream, and
    // settings confirmed earlier would make ready() true before the server had confirmed them
    // again. Arrivals not yet taken are dropped too.
    m_codec->reset();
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
        if (m_request.stop && m_request.stop()) {
            m_interrupted = true;
            loop.quit();
        }
    });
    m_socket.connectToHost(QString::fromStdString(m_request.address.host), m_request.address.port);
    limit.start(m_request.connectMs);
    watch.start(20);
    // Waits only while the attempt is pending. Had it already ended, the signal that quits the
    // loop would be past, and exec() would last until the limit or a stop.
    if (m_socket.state() != QAbstractSocket::ConnectedState
        && m_socket.state() != QAbstractSocket::UnconnectedState
        && !(m_request.stop && m_request.stop()))
        loop.exec();
    // Asked once more, since a stop may come just as the connect succeeds; the new connection is
    // then dropped rather than used.
    if (m_request.stop && m_request.stop())
        m_interrupted = true;
    if (m_interrupted || m_socket.state() != QAbstractSocket::ConnectedState) {
        const bool timedOut = m_socket.error() == QAbstractSocket::UnknownSocketError
            || m_socket.error() == QAbstractSocket::SocketTimeoutError;
        const std::string reason = m_interrupted ? "interrupted while connecting"
            : timedOut ? "no connection within " + std::to_string(m_request.connectMs) + " ms"
                       : m_socket.errorString().toStdString();
        m_socket.abort();
        return fail(reason);
    }
    // A request is a few bytes: send it now, not after the next one.
    m_socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // Set before negotiate(), whose loop runs only while it holds, and which learns of a close by
    // onLost() clearing it.
    m_connected = true;
    return negotiate();
}

bool SocketLine::negotiate()
{
    const Bytes greeting = m_codec->greeting();
    // A codec without a greeting has nothing to settle, so the line is open at once.
    if (greeting.empty())
        return true;
    m_socket.write(reinterpret_cast<const char *>(greeting.data()), qint64(greeting.size()));
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&m_socket, &QTcpSocket::readyRead, &loop, &QEventLoop::quit);
    connect(&m_socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    // A full connectMs of its own, on top of the connect's: at 3000, open() may take about 6000
    // ms.
    limit.start(m_request.connectMs);
    while (m_connected && !m_codec->ready() && m_codec->failure().empty() && limit.isActive()
        && !(m_request.stop && m_request.stop())) {
        // Read before waiting, then checked again: what was read may have completed the settings,
        // and exec() would then wait for bytes that need not come. The codec's answers go out from
        // readArrived() as well.
        readArrived();
        if (!m_codec->ready() && m_codec->failure().empty())
            loop.exec();
    }
    // The codec's own failure comes first, as it names the cause; a close or a missing
    // confirmation is given only without one.
    std::string why = m_codec->failure();
    if (why.empty() && !m_codec->ready())
        why = m_connected
            ? m_codec->notReady()
            : "the connection was closed by " + m_request.address.text() + " as it was set up";
    if (why.empty())
        return true;
    m_connected = false;
    m_socket.abort();
    return fail(why);
}

bool SocketLine::send(const Bytes &frame)
{
    if (!m_connected && m_closedIdle) {
        // Cleared before open(), whose event loop may run the abort that onLost() queued; that
        // abort checks this flag and so leaves the new connection alone.
        m_closedIdle = false;
        if (!open()) {
            m_errorString = "the connection to " + m_request.address.text()
                + " was closed while idle and could not be opened again: " + m_errorString;
            return false;
        }
    }
    if (!m_connected)
        return fail("not connected");
    const Bytes bytes = m_codec->wrap(frame);
    // Kept as it goes on the wire, after wrapping, not as the caller gave it.
    m_lastSent = bytes;
    if (m_socket.write(reinterpret_cast<const char *>(bytes.data()), qint64(bytes.size()))
        != qint64(bytes.size()))
        return fail(m_socket.errorString().toStdString());
    m_socket.flush();
    // From here a close by the peer counts as a loss, until something arrives.
    m_awaiting = true;
    return true;
}

std::vector<Arrival> SocketLine::take()
{
    // Only reading needs the connection: arrivals gathered before a loss can still be taken.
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
    // One time for all that this read yields: when it was read, not when each byte came.
    const std::int64_t at = stamp();
    const std::size_t before = m_arrived.size();
    Bytes answer;
    m_codec->take(bytes, at, m_arrived, answer);
    // Half a frame yields no arrival, so the reply is still owed and a close now is reported.
    if (m_arrived.size() > before)
        m_awaiting = false;
    if (!answer.empty())
        m_socket.write(reinterpret_cast<const char *>(answer.data()), qint64(answer.size()));
}

void SocketLine::onLost()
{
    if (!m_connected)
        return;
    m_connected = false;
    // All three must hold: an orderly close, no reply outstanding and nothing unread. No Lost
    // event is sent then, and the error text stays as it was.
    if (m_socket.error() == QAbstractSocket::RemoteHostClosedError && !m_awaiting
        && m_socket.bytesAvailable() == 0) {
        // Closed in an orderly way with nothing owed: opened again when next needed.
        m_closedIdle = true;
        QTimer::singleShot(0, this, [this] {
            // A send() in between has cleared the flag and opened the line anew, which must not be
            // aborted.
            if (m_closedIdle)
                m_socket.abort();
        });
        return;
    }
    m_errorString = m_socket.error() == QAbstractSocket::RemoteHostClosedError
        ? "the connection was closed by " + m_request.address.text()
        : m_socket.errorString().toStdString();
    // The socket is closed from the event loop, not from inside its own signal.
    QTimer::singleShot(0, this, [this] {
        // Aborted before the event goes out, so a listener that opens the line again starts from a
        // closed socket.
        m_socket.abort();
        notify(Event::Lost);
    });
}

std::unique_ptr<Line> openSocketLine(const LineRequest &request, std::unique_ptr<StreamCodec> codec,
    bool &interrupted, std::string &error)
{
    auto line = std::make_unique<SocketLine>(request, std::move(codec));
    if (!line->open()) {
        interrupted = line->interrupted();
        error = "cannot connect to " + request.address.text() + ": " + line->errorString();
        return nullptr;
    }
    return line;
}

} // namespace sensortool
