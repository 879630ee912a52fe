// A network line over a TCP connection, its bytes coded as its transport
// says (StreamCodec): RTU frames as they are, Modbus TCP under transaction
// ids, Telnet with the COM port option. A refused, unreachable or reset
// connection is the line failing, as a pulled adapter is on a serial line;
// but a connection the peer closed while nothing was awaited from it (a
// gateway closing idle connections) is opened again for the next request.
#pragma once

#include "line/line.h"
#include "line/transports.h"

#include <QObject>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace sensortool {

// How a transport's bytes cross the connection.
class StreamCodec
{
public:
    virtual ~StreamCodec() = default;
    // A new connection: nothing of the last one is kept.
    virtual void reset() { }
    // Said once connected (a negotiation); the line is ready once ready()
    // is, or has failed once failure() says why.
    virtual Bytes greeting() { return {}; }
    virtual bool ready() const { return true; }
    virtual std::string failure() const { return {}; }
    // Why it is not ready yet, said when the connect's time is over.
    virtual std::string notReady() const { return {}; }
    // A request frame as it crosses the wire.
    virtual Bytes wrap(const Bytes &frame) = 0;
    // The wire's form is worth showing beside the frame (a Modbus TCP ADU).
    virtual bool showsWire() const { return false; }
    // What came, into arrivals stamped `at`; what must be answered to the
    // peer (a negotiation) into `answer`.
    virtual void take(const Bytes &bytes, std::int64_t at, std::vector<Arrival> &out, Bytes &answer)
        = 0;
};

class SocketLine : public QObject, public Line
{
    Q_OBJECT
public:
    SocketLine(
        const LineRequest &request, std::unique_ptr<StreamCodec> codec, QObject *parent = nullptr);
    ~SocketLine() override;

    // Connects, and the codec's negotiation, within the connect timeout; the
    // event loop runs meanwhile. false, with errorString(), when it could
    // not (or a stop was asked: interrupted()).
    bool open();
    bool interrupted() const { return m_interrupted; }

    const LineTiming &timing() const override { return m_request.timing; }
    bool isOpen() const override { return m_connected || m_closedIdle; }
    bool send(const Bytes &frame) override;
    std::vector<Arrival> take() override;
    std::string errorString() const override { return m_errorString; }
    Bytes lastSentWire() const override { return m_codec->showsWire() ? m_lastSent : Bytes {}; }

private:
    bool connectSocket();
    bool negotiate();
    void readArrived();
    void onLost();
    bool fail(const std::string &message);

    LineRequest m_request;
    std::unique_ptr<StreamCodec> m_codec;
    QTcpSocket m_socket;
    std::vector<Arrival> m_arrived;
    Bytes m_lastSent;
    std::string m_errorString;
    bool m_connected = false;
    bool m_interrupted = false;
    bool m_awaiting = false; // a request was sent, and nothing has come since
    bool m_closedIdle = false; // closed by the peer while nothing was awaited
};

// The line open, or null with the reason in `error` (`interrupted` when a
// stop was asked meanwhile).
std::unique_ptr<Line> openSocketLine(const LineRequest &request, std::unique_ptr<StreamCodec> codec,
    bool &interrupted, std::string &error);

// The network line `request.address` names, opened by its transport's
// opener (openers/NAME.cpp, beside the transport's rows/NAME.cpp).
std::unique_ptr<Line> openNetworkLine(
    const LineRequest &request, bool &interrupted, std::string &error);

} // namespace sensortool
