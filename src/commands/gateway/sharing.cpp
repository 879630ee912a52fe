// How the gateway shares the line: requests queued by connection, served in
// turn, each through the one client.
#include "commands/gateway/gateway.h"

#include "commands/options.h"

#include "line/transports.h"
#include "protocol/sensormap.h"

#include <algorithm>

namespace sensortool {

namespace {

// Shares one line among many TCP clients. take() turns server events into connections and
// per-connection queues, answering at once what is refused or over the limit; serveNext() picks a
// queue in rotation and answers its front request, from the line or with an exception. Failures
// put a unit to rest, and tryResting() probes it when no request waits. Two loops drive this:
// gatewayCommand until a stop, shareBetweenTicks inside a time limit. Both take events before each
// step, and line exchanges go through exchange(), which records time spent and how the last one
// ended.
constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kIllegalValue = 0x03;
constexpr std::uint8_t kBusy = 0x06;
constexpr std::uint8_t kPathUnavailable = 0x0A;
constexpr std::uint8_t kNoResponse = 0x0B;
// A unit that did not answer rests 1 s, then twice as long each time, 30 s at most.
constexpr std::int64_t kFirstRestMicros = 1000000;
constexpr std::int64_t kLongestRestMicros = 30000000;
// Between serve's ticks, a unit never heard goes on the line in a gap this long.
constexpr std::int64_t kUnknownTryMicros = 50000;

// The functions the sensor speaks: its registers read (3, 4), one written
// (6), and the address query (0x25), each a PDU of five bytes.
bool spoken(std::uint8_t function)
{
    return function == 3 || function == 4 || function == kWriteRegister
        || function == kAddressQueryFunction;
}

// Words come in the map's sorted order, for example "busy 2, ok 14".
std::string counted(const std::map<std::string, long> &counts)
{
    std::string text;
    for (const auto &[word, n] : counts)
        text += (text.empty() ? "" : ", ") + word + " " + std::to_string(n);
    return text.empty() ? "no requests" : text;
}

} // namespace

Gateway::Gateway(const GatewayOptions &options, Console &console)
    : m_options(options)
    , m_console(console)
{ }

void Gateway::take(GatewayServer &server)
{
    for (const GatewayServer::Event &e : server.take()) {
        switch (e.kind) {
        case GatewayServer::Event::Kind::Opened:
            opened(server, e);
            break;
        case GatewayServer::Event::Kind::Closed:
            closed(e.connection, "closed the connection");
            break;
        case GatewayServer::Event::Kind::Data:
            data(server, e);
            break;
        }
    }
}

void Gateway::opened(GatewayServer &server, const GatewayServer::Event &e)
{
    // A refused connection never enters m_connections, so later events under its number find
    // nothing in data() and closed() and are dropped.
    if (int(m_connections.size()) >= m_options.maxClients) {
        m_console.err("gateway: " + e.peer + " refused: " + std::to_string(m_options.maxClients)
            + " clients already (--max-clients)");
        server.close(e.connection);
        return;
    }
    Connection &c = m_connections[e.connection];
    c.peer = e.peer;
    c.lastHeard = e.at;
}

void Gateway::closed(int connection, const std::string &why)
{
    const auto c = m_connections.find(connection);
    if (c == m_connections.end())
        return;
    if (m_options.verbose)
        m_console.err("gateway: " + c->second.peer + " " + why + ": " + counted(c->second.counts));
    m_connections.erase(c);
}

// Requests split off before the stream went bad are still handled, then the connection goes. Each
// is stamped with the event's time, not the time of this call, so the deadline in serveNext()
// counts from arrival.
void Gateway::data(GatewayServer &server, const GatewayServer::Event &e)
{
    const auto found = m_connections.find(e.connection);
    if (found == m_connections.end())
        return;
    Connection &c = found->second;
    c.lastHeard = e.at;
    std::vector<MbapRequest> requests;
    const bool sound = c.splitter.take(e.bytes, requests);
    for (MbapRequest &r : requests) {
        Request request {std::move(r), e.at};
        std::uint8_t refusal = 0;
        unitOf(request.mbap, refusal);
        // Refusals and busy answers go out immediately, so they can overtake earlier requests
        // still queued; the transaction id tells the client which is which.
        if (refusal)
            exception(server, e.connection, request, refusal, "refused");
        else if (c.queue.size() >= m_options.queueLimit)
            exception(server, e.connection, request, kBusy, "busy");
        else
            c.queue.push_back(std::move(request));
    }
    if (!sound) {
        // Said once, whatever it goes on sending: the connection goes.
        m_console.err("gateway: " + c.peer + " sent what is no Modbus TCP: closed");
        // closed() erases the entry c refers to, along with its queue, so it has to come last.
        server.close(e.connection);
        closed(e.connection, "was closed");
    }
}

// Checks function, then length, then unit, and the first failure sets the code. It runs on arrival
// and again in serveNext(), as the queue keeps the request but not the unit found.
std::uint8_t Gateway::unitOf(const MbapRequest &r, std::uint8_t &refusal) const
{
    refusal = 0;
    if (r.pdu.empty() || !spoken(r.pdu[0])) {
        refusal = kIllegalFunction;
        return 0;
    }
    // serveNext() reads p[0] to p[4] without a check of its own and relies on this.
    if (r.pdu.size() != 5) {
        refusal = kIllegalValue;
        return 0;
    }
    const std::vector<std::uint8_t> &given = m_options.stations;
    std::uint8_t unit = r.unit;
    // Unit 0 and 255 stand for the one station given, where there is one.
    if ((unit == 0 || unit == 255) && given.size() == 1)
        unit = given.front();
    // An address query to its own station number passes even when that number is outside the range
    // or not listed.
    const bool query = unit == kAddressQueryStation && r.pdu[0] == kAddressQueryFunction;
    const bool listed = given.empty() || std::count(given.begin(), given.end(), unit);
    if (!query && (unit < kFirstStation || unit > kLastStation || !listed)) {
        refusal = kPathUnavailable;
        return 0;
    }
    return unit;
}

void Gateway::answer(GatewayServer &server, int connection, const Request &r, const Bytes &pdu,
    const std::string &status, std::int64_t turn)
{
    const auto c = m_connections.find(connection);
    if (c == m_connections.end())
        return; // it went meanwhile
    server.send(connection, mbapAdu(r.mbap.transaction, r.mbap.unit, pdu));
    // An answer also restarts the idle clock, so a client that waited long for its reply is not
    // closed right after it.
    c->second.lastHeard = std::max(c->second.lastHeard, server.now());
    ++c->second.counts[status];
    ++m_totals[status];
    // With arrival at 1000000 and turn at 1250000 the wait is 0.25 s; passing the turn keeps the
    // time on the line out of it.
    if (m_onAnswer)
        m_onAnswer(
            {c->second.peer, status, double((turn < 0 ? server.now() : turn) - r.arrived) / 1e6});
}

void Gateway::exception(GatewayServer &server, int connection, const Request &r, std::uint8_t code,
    const std::string &status, std::int64_t turn)
{
    const std::uint8_t function = r.mbap.pdu.empty() ? 0 : r.mbap.pdu[0];
    // An exception PDU is the function with its top bit set, then the code: function 3 unanswered
    // gives 83 0B.
    answer(server, connection, r, Bytes {std::uint8_t(function | 0x80), code}, status, turn);
}

// With connections 2, 5 and 9 all waiting and 5 served last, 9 is next, then 2. The last one
// served may be gone already, since upper_bound needs only its number. 0 means none, so no
// connection may be numbered 0.
int Gateway::nextInTurn() const
{
    // Round robin: the first connection after the last one served that has
    // a request waiting, from the start again past the end.
    const auto waiting = [](const auto &c) { return !c.second.queue.empty(); };
    auto after
        = std::find_if(m_connections.upper_bound(m_lastServed), m_connections.end(), waiting);
    if (after == m_connections.end())
        after = std::find_if(m_connections.begin(), m_connections.end(), waiting);
    return after == m_connections.end() ? 0 : after->first;
}

bool Gateway::pending() const
{
    return nextInTurn() != 0;
}

// Needs a client: serveNext() calls it only after ruling out a lost line. A unit whose last
// answered exchange took 15 ms is expected to need 32 ms.
std::int64_t Gateway::expectedTry(std::uint8_t unit) const
{
    // A unit heard before takes about what it took, twice over for safety;
    // one never heard gets the benefit of the doubt once the gap is long
    // enough for a prompt reply (it rests if it turns out absent).
    const auto u = m_units.find(unit);
    if (u != m_units.end() && u->second.lastTry > 0)
        return 2 * u->second.lastTry + 2000;
    return std::min<std::int64_t>(m_client->tryMicros(unit), kUnknownTryMicros);
}

void Gateway::rest(std::uint8_t unit, bool answered, std::int64_t now)
{
    Unit &u = m_units[unit];
    // One valid reply wipes the whole record, so the next failure starts again at 1 s.
    if (answered) {
        u.failures = 0;
        u.restsUntil = 0;
        return;
    }
    ++u.failures;
    // Failures in a row give 1, 2, 4, 8 and 16 s; the sixth would give 32 and is cut to 30. The
    // shift stops at 5, so a long run of failures cannot overflow it.
    const std::int64_t rest
        = std::min(kLongestRestMicros, kFirstRestMicros << std::min(u.failures - 1, 5));
    u.restsUntil = now + rest;
}

// The order of tests matters: an expired request is answered first, then a lost line or a resting
// unit, and only then is the time limit looked at. The first three cost no line time, so they are
// answered even when the gap is too short.
bool Gateway::serveNext(GatewayServer &server, std::int64_t until)
{
    const int connection = nextInTurn();
    if (!connection)
        return false;
    Connection &c = m_connections.at(connection);
    // A copy, because the queue's own element is destroyed by pop_front() before the answer is
    // built.
    const Request r = c.queue.front();
    std::uint8_t refusal = 0;
    const std::uint8_t unit = unitOf(r.mbap, refusal);
    const std::int64_t now = server.now();
    const bool query = r.mbap.pdu[0] == kAddressQueryFunction;
    const auto resting = m_units.find(unit);
    if (now - r.arrived > std::int64_t(m_options.queueTimeoutMs) * 1000) {
        c.queue.pop_front();
        m_lastServed = connection;
        exception(server, connection, r, kNoResponse, "expired");
        return true;
    }
    const bool lineGone = !m_client || m_client->lost();
    const bool rests = !query && resting != m_units.end() && resting->second.restsUntil > now;
    if (lineGone || rests) {
        c.queue.pop_front();
        m_lastServed = connection;
        exception(server, connection, r, kNoResponse, lineGone ? "gateway-0B" : "rested");
        return true;
    }
    // Returns before the pop, so the request keeps its place and m_lastServed stays put; the same
    // request is first again in the next gap.
    if (until >= 0 && now + expectedTry(unit) > until)
        return false;
    const Bytes &p = r.mbap.pdu;
    const RequestFrame frame = sealedFrame(unit, p[0], p[1], p[2], p[3], p[4]);
    c.queue.pop_front();
    m_lastServed = connection;
    const Transaction t = exchange(server, frame);
    const bool inTime = answered(t);
    // Only answered exchanges are timed, so a timeout does not inflate the estimate expectedTry()
    // makes.
    if (inTime && !query)
        m_units[unit].lastTry = server.now() - now;
    // Address queries neither wait for a rest nor cause one.
    if (!query)
        rest(unit, inTime, server.now());
    if (!inTime) {
        exception(server, connection, r, kNoResponse, "gateway-0B", now);
        return true;
    }
    // The reply's PDU, under the request's own transaction id and unit.
    const Bytes pdu(t.received.begin() + 1, t.received.end() - 2);
    // An exception sent by the unit itself is a valid reply: it is passed on as it came and only
    // counted under another word.
    answer(server, connection, r, pdu, t.outcome == Outcome::Ok ? "ok" : "exception", now);
    return true;
}

Transaction Gateway::exchange(GatewayServer &server, const RequestFrame &request)
{
    const std::int64_t start = server.now();
    const Transaction t = m_client->transact(request);
    m_busy += server.now() - start;
    // Both flags describe this exchange alone and are overwritten by the next, so the loops look
    // at them before serving again.
    m_lineLost = t.outcome == Outcome::PortLost;
    m_interrupted = t.outcome == Outcome::Interrupted;
    return t;
}

bool Gateway::tryResting(GatewayServer &server, std::int64_t until)
{
    // Waiting requests come first: a probe of an absent unit could hold the line for a full
    // timeout.
    if (!m_client || m_client->lost() || pending())
        return false;
    const std::int64_t now = server.now();
    for (auto &[unit, u] : m_units) {
        // Units with no failure on record are not resting and need no probe.
        if (u.failures == 0 || u.restsUntil > now)
            continue;
        // The full try time is used here, not expectedTry(), since a unit that failed before may
        // well use up the whole wait.
        if (until >= 0 && now + m_client->tryMicros(unit) > until)
            return false;
        const ScopedWaits once(*m_client, m_client->timeout(), 0);
        // rest() finds an entry that already exists, so the map being looped over does not grow.
        // One probe per call lets the caller take new events in between.
        rest(unit, answered(exchange(server, readRegisters(unit, kMeasurementRegister, 1))),
            server.now());
        return true;
    }
    return false;
}

void Gateway::closeIdle(GatewayServer &server)
{
    const std::int64_t now = server.now();
    // Collected first and closed afterwards, because closed() erases from the map this loop walks.
    // A connection with requests still queued is spared however long it has been quiet.
    std::vector<int> idle;
    for (const auto &[id, c] : m_connections) {
        if (c.queue.empty()
            && now - c.lastHeard > std::int64_t(m_options.idleTimeoutSeconds) * 1000000)
            idle.push_back(id);
    }
    for (const int id : idle) {
        server.close(id);
        closed(id, "was idle for " + std::to_string(m_options.idleTimeoutSeconds) + " s, closed");
    }
}

std::string gatewayListen(const std::string &option, const std::string &text, std::string &address)
{
    const bool portOnly = !text.empty()
        && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    address = portOnly ? "127.0.0.1:" + text : text;
    std::string error;
    if (text == "none"
        || !hostAndPort(address, 0, "127.0.0.1:5020, [::1]:5020, 0.0.0.0:5020", error))
        return "--" + option + " takes ADDRESS:PORT or PORT; not " + opt::inQuotes(text)
            + (error.empty() ? std::string() : ": " + error);
    return {};
}

void shareBetweenTicks(Gateway &gateway, GatewayServer &server, ModbusClient *client, int ms,
    const std::function<void(int)> &pause, const std::function<bool()> &stop)
{
    const std::int64_t until = server.now() + std::int64_t(ms) * 1000;
    gateway.setClient(client);
    for (;;) {
        gateway.take(server);
        if (stop() || gateway.interrupted())
            return;
        // Starting over after each answer takes in new events and checks for a stop before the
        // next exchange.
        if (gateway.serveNext(server, until) || gateway.tryResting(server, until))
            continue;
        gateway.closeIdle(server);
        const std::int64_t left = until - server.now();
        if (left <= 0)
            return;
        // Whole milliseconds, from 1 to 20: 7400 µs left pauses 7, 400 µs pauses 1, and 90 ms
        // pauses 20, so stop() is asked regularly.
        pause(int(std::clamp<std::int64_t>(left / 1000, 1, 20)));
    }
}

int gatewayCommand(ModbusClient *client, Console &console, const GatewayOptions &options,
    TickIo &io, GatewayServer &server)
{
    Gateway gateway(options, console);
    gateway.setClient(client);
    long long lostAtMs = -1;
    while (!io.stopRequested()) {
        gateway.take(server);
        if (gateway.interrupted())
            break;
        if (client && (gateway.lineLost() || client->lost())) {
            if (!io.reopen) {
                console.err("gateway: the line was lost");
                return kPortFailed;
            }
            console.err("gateway: the line was lost; it is opened again, its requests answered "
                        "0B meanwhile");
            client = nullptr;
            // Besides making requests answer 0B, this clears the lost flag; with client null as
            // well, the loss is reported once.
            gateway.setClient(nullptr);
            lostAtMs = io.elapsedMs();
        }
        if (!client && lostAtMs >= 0 && io.elapsedMs() - lostAtMs >= 100) {
            // Restarting the clock before the try spaces failed attempts at least 100 ms apart,
            // while requests go on being answered.
            lostAtMs = io.elapsedMs();
            if ((client = io.reopen())) {
                console.err("gateway: the line is back");
                gateway.setClient(client);
            }
        }
        // Without a time limit the default of -1 applies, so neither call holds back for a gap.
        if (gateway.serveNext(server) || gateway.tryResting(server))
            continue;
        gateway.closeIdle(server);
        io.pause(20);
    }
    // client is null when the stop comes while the line is gone.
    if (client)
        client->settle();
    console.err("gateway: " + counted(gateway.totals()));
    return kDone;
}

} // namespace sensortool
