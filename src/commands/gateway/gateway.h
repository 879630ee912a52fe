// sensorctl gateway: a Modbus TCP server in front of one line, sharing it
// among several programs. Every request that reaches the line goes through
// the client every command uses, so the line's rules (the silence, the
// ledger of what the bus still owes, echo, parity, late replies) hold for
// all of them. Connections are served in turn, each one's requests in the
// order sent; a request that waited past its deadline is answered 0B and
// never sent; a unit that did not answer rests, answered 0B at once, and is
// tried again in spare time. Plain C++: the server's sockets and the time
// are the caller's.
#pragma once

#include "commands/commands.h"
#include "protocol/mbap.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sensortool {

struct GatewayOptions
{
    std::vector<std::uint8_t> stations; // the units passed on; empty: every one
    int maxClients = 16;
    int queueTimeoutMs = 3000; // a request that waited longer is answered 0B, never sent
    int idleTimeoutSeconds = 60; // a connection that sent nothing for this long is closed
    std::size_t queueLimit = 16; // a connection's requests waiting; more get exception 06
    bool verbose = false; // each client's counts on standard error when it goes
};

// The Modbus TCP server as the gateway sees it: connections by number.
class GatewayServer
{
public:
    struct Event
    {
        enum class Kind { Opened, Data, Closed };
        Kind kind = Kind::Data;
        int connection = 0;
        std::string peer; // "127.0.0.1:50312", with Opened
        Bytes bytes; // with Data
        std::int64_t at = 0; // when it came, on now()'s clock
    };
    virtual ~GatewayServer() = default;
    // What happened since the last take, in order.
    virtual std::vector<Event> take() = 0;
    virtual void send(int connection, const Bytes &bytes) = 0;
    virtual void close(int connection) = 0;
    // The steady clock the events are stamped with, µs.
    virtual std::int64_t now() const = 0;
};

// What the gateway answered, for its counters.
struct GatewayAnswer
{
    std::string client; // the peer
    // ok, exception, gateway-0B (no valid reply), rested (0B while the unit
    // rests), expired (0B past the deadline), busy (06), refused (01, 03, 0A)
    std::string status;
    double queueSeconds = 0; // from its arrival to its turn
};

class Gateway
{
public:
    Gateway(const GatewayOptions &options, Console &console);

    // The line's client; null while the line is gone (every request 0B).
    void setClient(ModbusClient *client)
    {
        m_client = client;
        m_lineLost = false;
    }
    // Told of every answer given.
    void setOnAnswer(std::function<void(const GatewayAnswer &)> onAnswer)
    {
        m_onAnswer = std::move(onAnswer);
    }

    // The server's events: connections opened and closed, requests queued
    // (or answered at once: refused, busy).
    void take(GatewayServer &server);
    // The next request in turn answered, over the line unless it waited too
    // long or its unit rests. With `until` (µs, on the server's clock), only
    // a request expected to end by then goes on the line (serve's next tick):
    // one to a unit heard before when twice its last exchange's time fits,
    // one to a unit never heard when 50 ms do. Whether one was answered.
    bool serveNext(GatewayServer &server, std::int64_t until = -1);
    // Spare time: a resting unit whose rest is over tried once; whether one was.
    bool tryResting(GatewayServer &server, std::int64_t until = -1);
    // Connections that sent nothing for --idle-timeout closed.
    void closeIdle(GatewayServer &server);
    // A request is waiting.
    bool pending() const;
    // The line was lost in the last exchange, or a stop was asked.
    bool lineLost() const { return m_lineLost; }
    bool interrupted() const { return m_interrupted; }
    // The answers so far, by status word.
    const std::map<std::string, long> &totals() const { return m_totals; }
    // µs the line spent on the gateway's requests.
    std::int64_t busyMicros() const { return m_busy; }

private:
    struct Request
    {
        MbapRequest mbap;
        std::int64_t arrived = 0;
    };
    struct Connection
    {
        std::string peer;
        MbapRequestSplitter splitter;
        std::deque<Request> queue;
        std::int64_t lastHeard = 0;
        std::map<std::string, long> counts;
    };
    struct Unit
    {
        int failures = 0; // exchanges in a row with no valid reply
        std::int64_t restsUntil = 0;
        std::int64_t lastTry = 0; // µs its last answered exchange took
    };
    void opened(GatewayServer &server, const GatewayServer::Event &e);
    void closed(int connection, const std::string &why);
    void data(GatewayServer &server, const GatewayServer::Event &e);
    // The unit a request goes to (0 when it goes to none), or the exception
    // code it is refused with.
    std::uint8_t unitOf(const MbapRequest &r, std::uint8_t &refusal) const;
    // `turn`: when it was taken from its queue (-1: now).
    void answer(GatewayServer &server, int connection, const Request &r, const Bytes &pdu,
        const std::string &status, std::int64_t turn = -1);
    void exception(GatewayServer &server, int connection, const Request &r, std::uint8_t code,
        const std::string &status, std::int64_t turn = -1);
    // The connection whose turn it is and that has a request waiting; 0: none.
    int nextInTurn() const;
    void rest(std::uint8_t unit, bool answered, std::int64_t now);
    // One exchange on the line, its time and its end of the line counted.
    Transaction exchange(GatewayServer &server, const RequestFrame &request);
    // How long a try to the unit is expected to take, for serve's gaps.
    std::int64_t expectedTry(std::uint8_t unit) const;

    GatewayOptions m_options;
    Console &m_console;
    ModbusClient *m_client = nullptr;
    std::function<void(const GatewayAnswer &)> m_onAnswer;
    std::map<int, Connection> m_connections;
    std::map<std::uint8_t, Unit> m_units;
    int m_lastServed = 0;
    bool m_lineLost = false;
    bool m_interrupted = false;
    std::map<std::string, long> m_totals;
    std::int64_t m_busy = 0;
};

// --listen's ADDRESS:PORT (an IPv6 address in brackets), or a PORT alone on
// 127.0.0.1, into `address`; the refusal, or empty.
std::string gatewayListen(const std::string &option, const std::string &text, std::string &address);

// serve's gateway between its ticks: requests served for `ms`, each only
// where its whole try ends before then, the time waited with `pause`
// (which wakes when a client sends). `client` is the line's, null while it
// is gone.
void shareBetweenTicks(Gateway &gateway, GatewayServer &server, ModbusClient *client, int ms,
    const std::function<void(int)> &pause, const std::function<bool()> &stop);

// The gateway until a stop: the server's events taken, requests served in
// turn, resting units tried in spare time, idle connections closed. A lost
// line is opened again (io.reopen), its requests answered 0B meanwhile.
// Status 0 at a stop, 3 when the line was lost for good (no reopen).
int gatewayCommand(ModbusClient *client, Console &console, const GatewayOptions &options,
    TickIo &io, GatewayServer &server);

} // namespace sensortool
