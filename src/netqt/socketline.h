// A network line over a TCP connection: RTU frames as they are (a serial
// device server in transparent mode, rtuovertcp://), or Modbus TCP to a
// gateway (tcp://), each request under a transaction id of its own; a reply
// to an earlier one is handed on marked stale, a sign of life. A refused,
// unreachable or reset connection is the line failing, as a pulled adapter
// is on a serial line; but a connection the peer closed while nothing was
// awaited from it (a gateway closing idle connections) is opened again for
// the next request.
#pragma once

#include "line/line.h"
#include "protocol/mbap.h"
#include "serial/portchoice.h"

#include <QObject>
#include <QTcpSocket>

#include <functional>

namespace sensortool {

class SocketLine : public QObject, public Line
{
    Q_OBJECT
public:
    SocketLine(NetworkLine address, LineTiming timing, QObject *parent = nullptr);
    ~SocketLine() override;

    // How long a connect may take before it counts as failed.
    void setConnectTimeout(int milliseconds) { m_connectTimeout = milliseconds; }
    // Asked while connecting; true gives the connect up at once.
    void setStopRequested(std::function<bool()> stop) { m_stop = std::move(stop); }
    // Connects, within the connect timeout; the event loop runs meanwhile.
    // false, with errorString(), when it could not (or a stop was asked:
    // interrupted()).
    bool open();
    bool interrupted() const { return m_interrupted; }
    const NetworkLine &address() const { return m_address; }

    const LineTiming &timing() const override { return m_timing; }
    bool isOpen() const override { return m_connected || m_closedIdle; }
    bool send(const Bytes &frame) override;
    std::vector<Arrival> take() override;
    std::string errorString() const override { return m_errorString; }
    Bytes lastSentWire() const override { return m_timing.framed ? m_lastSent : Bytes {}; }

private:
    void readArrived();
    void onLost();
    bool fail(const std::string &message);

    NetworkLine m_address;
    LineTiming m_timing;
    QTcpSocket m_socket;
    MbapFramer m_framer;
    std::function<bool()> m_stop;
    std::vector<Arrival> m_arrived;
    Bytes m_lastSent;
    std::string m_errorString;
    int m_connectTimeout = 3000;
    bool m_connected = false;
    bool m_interrupted = false;
    bool m_awaiting = false; // a request was sent, and nothing has come since
    bool m_closedIdle = false; // closed by the peer while nothing was awaited
};

} // namespace sensortool
