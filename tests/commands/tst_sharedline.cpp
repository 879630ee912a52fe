// The gateway's sharing of one line, over the simulated half-duplex bus on
// its virtual clock, its Modbus TCP clients played by a server of the test's:
// each client gets only its own replies under its own transaction ids, no
// request meets a reply on the wire, connections are served in turn, an
// absent unit is answered at once once known, a request that waited past its
// deadline is never sent, and what is no request of the sensor's is refused.
#include "commands/commands.h"
#include "commands/gateway/gateway.h"
#include "simulatedfield.h"

#include <QtTest>

#include <set>

using namespace sensortool;

namespace {

struct Quiet : Console
{
    std::vector<std::string> errLines;
    bool out(const std::string &) override { return true; }
    void err(const std::string &line) override { errLines.push_back(line); }
    int said(const std::string &part) const
    {
        return int(std::count_if(errLines.begin(), errLines.end(),
            [&](const std::string &l) { return l.find(part) != std::string::npos; }));
    }
};

// Clients as the server's events; what the gateway sends back, by connection.
struct Clients : GatewayServer
{
    explicit Clients(VirtualTimeLine &line)
        : line(line)
    { }
    VirtualTimeLine &line;
    std::vector<Event> events;
    std::map<int, std::vector<Bytes>> replies; // ADUs, in the order sent
    std::map<int, std::vector<std::int64_t>> repliedAt;
    std::set<int> closed;

    void open(int id)
    {
        events.push_back({Event::Kind::Opened, id, "client" + std::to_string(id), {}, line.now});
    }
    void write(int id, const Bytes &bytes)
    {
        events.push_back({Event::Kind::Data, id, {}, bytes, line.now});
    }
    // A read of `count` registers from 0 of `unit` under `transaction`.
    void read(int id, std::uint16_t transaction, std::uint8_t unit, int count = 3)
    {
        write(id, mbapAdu(transaction, unit, {3, 0, 0, 0, std::uint8_t(count)}));
    }

    std::vector<Event> take() override
    {
        std::vector<Event> taken;
        taken.swap(events);
        return taken;
    }
    void send(int connection, const Bytes &bytes) override
    {
        replies[connection].push_back(bytes);
        repliedAt[connection].push_back(line.now);
    }
    void close(int connection) override { closed.insert(connection); }
    std::int64_t now() const override { return line.now; }
};

struct Rig
{
    explicit Rig(const std::vector<std::uint8_t> &sensors, GatewayOptions options = {})
        : field(sensors)
        , client(field, field.clock(), field.waiter())
        , clients(field)
        , gateway(options, console)
    {
        client.setTimeout(100);
        client.setRetries(1);
        gateway.setClient(&client);
        gateway.setOnAnswer([this](const GatewayAnswer &a) { answers.push_back(a); });
    }
    // Served until nothing waits (or the clock reaches `untilMs`).
    void serve(std::int64_t untilMs = 60000)
    {
        for (;;) {
            gateway.take(clients);
            if (gateway.serveNext(clients))
                continue;
            if (!gateway.pending() && clients.events.empty())
                return;
            if (field.now >= untilMs * 1000)
                return;
            field.wait(1000);
        }
    }
    SimulatedField field;
    ModbusClient client;
    Quiet console;
    Clients clients;
    Gateway gateway;
    std::vector<GatewayAnswer> answers;
};

std::uint16_t transactionOf(const Bytes &adu)
{
    return std::uint16_t(adu[0] << 8 | adu[1]);
}

} // namespace

class tst_SharedLine : public QObject
{
    Q_OBJECT
private slots:
    void eachClientGetsOnlyItsOwnReplies();
    void connectionsAreServedInTurn();
    void anAbsentUnitIsAnsweredAtOnceOnceKnown();
    void aRequestPastItsDeadlineIsNeverSent();
    void whatIsNoRequestOfTheSensorsIsRefused_data();
    void whatIsNoRequestOfTheSensorsIsRefused();
    void connectionsAreBounded();
    void whileTheLineIsGoneEachRequestIs0B();
};

// Three programs pipelining reads of their own units: each reply comes back
// on its own connection, under its request's transaction id and unit, with
// that unit's reply, in the order asked; no request met a reply on the wire.
void tst_SharedLine::eachClientGetsOnlyItsOwnReplies()
{
    Rig rig({1, 2, 5});
    rig.field.latencyMs = {{1, 3}, {2, 40}, {5, 12}};
    rig.field.countAnswers = true;
    const std::map<int, std::uint8_t> unitOf {{1, 1}, {2, 2}, {3, 5}};
    for (const auto &[id, unit] : unitOf) {
        rig.clients.open(id);
        for (std::uint16_t t = 1; t <= 10; ++t)
            rig.clients.read(id, std::uint16_t(id * 1000 + t), unit, 2);
    }
    rig.serve();
    for (const auto &[id, unit] : unitOf) {
        const std::vector<Bytes> &got = rig.clients.replies[id];
        QCOMPARE(int(got.size()), 10);
        for (int i = 0; i < 10; ++i) {
            QCOMPARE(transactionOf(got[i]), std::uint16_t(id * 1000 + i + 1));
            QCOMPARE(int(got[i][6]), int(unit));
            QCOMPARE(int(got[i][7]), 3); // a read's reply, no exception
            // Register 0 counts the unit's answers: the i-th reply is its i-th.
            QCOMPARE(int(got[i][9] << 8 | got[i][10]), i);
        }
    }
    QCOMPARE(rig.field.wire.collisions(), 0L);
    QCOMPARE(rig.gateway.totals().at("ok"), 30L);
}

// Thirty requests from each of three connections at once: the line takes
// them in turn, one of each, not one connection's thirty first.
void tst_SharedLine::connectionsAreServedInTurn()
{
    Rig rig({1});
    for (int id = 1; id <= 3; ++id) {
        rig.clients.open(id);
        for (std::uint16_t t = 1; t <= 30; ++t)
            rig.clients.read(id, t, 1);
    }
    GatewayOptions roomy;
    roomy.queueLimit = 30;
    roomy.queueTimeoutMs = 60000;
    Gateway gateway(roomy, rig.console);
    gateway.setClient(&rig.client);
    std::vector<std::string> order;
    gateway.setOnAnswer([&](const GatewayAnswer &a) { order.push_back(a.client); });
    gateway.take(rig.clients);
    while (gateway.serveNext(rig.clients)) { }
    QCOMPARE(int(order.size()), 90);
    for (std::size_t i = 0; i < order.size(); ++i)
        QCOMPARE(order[i], "client" + std::to_string(i % 3 + 1));
}

// A unit nobody answers at: its first 0B comes after the timeout and the
// retry; while it rests, the next is answered at once, never put on the
// line, and the unit beside it keeps its turn. Once its rest is over it is
// tried in spare time.
void tst_SharedLine::anAbsentUnitIsAnsweredAtOnceOnceKnown()
{
    Rig rig({1});
    rig.clients.open(1);
    rig.clients.read(1, 1, 4);
    rig.serve();
    QCOMPARE(rig.answers.back().status, std::string("gateway-0B"));
    QVERIFY(rig.clients.repliedAt[1].back() >= 200000); // two tries of 100 ms
    const std::size_t written = rig.field.written.size();
    const std::int64_t asked = rig.field.now;
    rig.clients.read(1, 2, 4);
    rig.clients.read(1, 3, 1);
    rig.serve();
    QCOMPARE(rig.answers[1].status, std::string("rested"));
    QCOMPARE(rig.clients.repliedAt[1][1], asked);
    QCOMPARE(rig.answers[2].status, std::string("ok"));
    QCOMPARE(rig.field.written.size(), written + 1); // only unit 1's read
    const Bytes rested = rig.clients.replies[1][1];
    QCOMPARE(rested, mbapAdu(2, 4, {0x83, 0x0B}));

    rig.field.wait(1100000);
    QVERIFY(rig.gateway.tryResting(rig.clients));
    QCOMPARE(int(rig.field.written.back()[0]), 4);
}

// With a deadline of 50 ms, requests queued behind a slow unit's exchanges
// are answered 0B unsent once they have waited longer.
void tst_SharedLine::aRequestPastItsDeadlineIsNeverSent()
{
    GatewayOptions options;
    options.queueTimeoutMs = 50;
    Rig rig({1, 2}, options);
    rig.field.latencyMs[2] = 60;
    rig.clients.open(1);
    rig.clients.open(2);
    for (std::uint16_t t = 1; t <= 3; ++t) {
        rig.clients.read(1, t, 2);
        rig.clients.read(2, t, 1);
    }
    rig.serve();
    int expired = 0;
    for (const GatewayAnswer &a : rig.answers) {
        expired += a.status == "expired";
        if (a.status != "expired")
            QVERIFY(a.queueSeconds <= 0.05);
    }
    QVERIFY(expired > 0);
    // Only the requests answered over the line were sent.
    QCOMPARE(int(rig.field.written.size()), int(rig.answers.size()) - expired);
}

void tst_SharedLine::whatIsNoRequestOfTheSensorsIsRefused_data()
{
    QTest::addColumn<QByteArray>("adu");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("status");
    QTest::newRow("function 16") << QByteArray::fromHex("0001000000090110000000010200AA")
                                 << QByteArray::fromHex("000100000003019001") << "refused";
    QTest::newRow("a short read") << QByteArray::fromHex("00020000000401030000")
                                  << QByteArray::fromHex("000200000003018303") << "refused";
    QTest::newRow("a unit not served") << QByteArray::fromHex("000300000006070300000003")
                                       << QByteArray::fromHex("00030000000307830A") << "refused";
    QTest::newRow("unit 255 is the one station") << QByteArray() << QByteArray() << "ok";
}

void tst_SharedLine::whatIsNoRequestOfTheSensorsIsRefused()
{
    QFETCH(QByteArray, adu);
    QFETCH(QByteArray, reply);
    QFETCH(QString, status);
    GatewayOptions options;
    options.stations = {1};
    Rig rig({1}, options);
    rig.clients.open(1);
    Bytes request(adu.begin(), adu.end());
    if (status == "ok")
        request = mbapAdu(4, 255, {3, 0, 0, 0, 1});
    rig.clients.write(1, request);
    rig.serve();
    QCOMPARE(QString::fromStdString(rig.answers.at(0).status), status);
    const Bytes &got = rig.clients.replies[1].at(0);
    if (!reply.isEmpty())
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(got.data()), int(got.size())).toHex(),
            reply.toHex());
    else
        QCOMPARE(int(got[6]), 255); // answered under the unit it was asked with
}

// Garbage closes its connection, said once; a third connection past
// --max-clients 2 is refused; an idle one is closed after its time; a full
// queue answers 06.
void tst_SharedLine::connectionsAreBounded()
{
    GatewayOptions options;
    options.maxClients = 2;
    options.idleTimeoutSeconds = 1;
    options.queueLimit = 2;
    Rig rig({1}, options);
    rig.clients.open(1);
    rig.clients.open(2);
    rig.clients.open(3);
    rig.clients.write(1, Bytes {'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P'});
    rig.clients.write(1, Bytes {'/', '1', '.', '1'});
    for (std::uint16_t t = 1; t <= 3; ++t)
        rig.clients.read(2, t, 1);
    rig.gateway.take(rig.clients);
    QVERIFY(rig.clients.closed.count(1));
    QVERIFY(rig.clients.closed.count(3));
    QCOMPARE(rig.console.said("sent what is no Modbus TCP"), 1);
    QCOMPARE(rig.console.said("refused: 2 clients already"), 1);
    QCOMPARE(rig.answers.at(0).status, std::string("busy"));
    QCOMPARE(rig.clients.replies[2].at(0), mbapAdu(3, 1, {0x83, 0x06}));
    rig.serve();
    QCOMPARE(int(rig.clients.replies[2].size()), 3);
    rig.field.wait(1500000);
    rig.gateway.closeIdle(rig.clients);
    QVERIFY(rig.clients.closed.count(2));
}

// A lost line (closed under its client, or no client until it is opened
// again): requests are answered 0B at once, counted as no valid reply, not
// as a unit at rest.
void tst_SharedLine::whileTheLineIsGoneEachRequestIs0B()
{
    Rig rig({1});
    rig.field.open = false;
    rig.clients.open(1);
    rig.clients.read(1, 7, 1);
    rig.serve();
    QCOMPARE(rig.answers.at(0).status, std::string("gateway-0B"));
    QCOMPARE(rig.clients.replies[1].at(0), mbapAdu(7, 1, {0x83, 0x0B}));
    QVERIFY(rig.field.written.empty());
    rig.gateway.setClient(nullptr);
    rig.clients.read(1, 8, 1);
    rig.serve();
    QCOMPARE(rig.answers.at(1).status, std::string("gateway-0B"));
}

QTEST_GUILESS_MAIN(tst_SharedLine)
#include "tst_sharedline.moc"
