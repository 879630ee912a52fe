// sensorctl's client against field equipment as it behaves, each fixture
// showing one way it does: a half-duplex bus whose replies meet on the wire,
// stations slower than the timeout, an adapter that echoes each character as
// it leaves, a Modbus TCP gateway whose units answer after their serial round
// trip and which answers 0A/0B for absent ones.
#include "commands/commands.h"
#include "gatewayfield.h"
#include "hexbytes.h"
#include "simulatedfield.h"
#include "virtualline.h"

#include <QtTest>

using namespace sensortool;

Q_DECLARE_METATYPE(sensortool::GatewayField::Absent)

namespace {

using Stations = QList<QPair<int, int>>; // station, latency in ms

struct Lines : Console
{
    std::vector<std::string> outLines;
    std::vector<std::string> errLines;
    bool terminal = false;
    bool out(const std::string &line) override
    {
        outLines.push_back(line);
        return true;
    }
    void err(const std::string &line) override { errLines.push_back(line); }
    bool interactive() const override { return terminal; }
    int said(const std::string &part) const
    {
        return int(std::count_if(errLines.begin(), errLines.end(),
            [&part](const std::string &l) { return l.find(part) != std::string::npos; }));
    }
    std::string all() const
    {
        std::string text;
        for (const std::string &l : errLines)
            text += l + "\n";
        return text;
    }
};

// A client as sensorctl makes one: late replies said on the console.
template<typename Field>
std::unique_ptr<ModbusClient> clientOver(Field &field, Lines &console, int timeout, int retries)
{
    auto client = std::make_unique<ModbusClient>(field, field.clock(), field.waiter());
    client->setTimeout(timeout);
    client->setRetries(retries);
    client->setOnLateReply([&console, timeout](std::uint8_t station, std::int64_t micros) {
        console.err("sensorctl: " + lateReplyText(station, micros, timeout));
    });
    return client;
}

// poll's world on a fixture's virtual clock.
TickIo virtualTickIo(VirtualTimeLine &field)
{
    TickIo io;
    io.timestamp = [&field] { return std::to_string(field.now / 1000); };
    io.elapsedMs = [&field] { return field.now / 1000; };
    io.pause = [&field](int ms) { field.wait(std::int64_t(ms) * 1000); };
    io.stopRequested = [] { return false; };
    return io;
}

// poll's rows over the fixture, until the options' count or duration.
std::vector<std::string> pollRows(
    VirtualTimeLine &field, ModbusClient &client, Lines &console, const PollOptions &options)
{
    std::vector<std::string> rows;
    TickIo io = virtualTickIo(field);
    LogOutput log;
    log.target = "log.csv";
    log.write = [&rows](const std::string &row, std::string &) {
        rows.push_back(row);
        return true;
    };
    pollCommand(client, console, options, io, log);
    return rows;
}

PollOptions pollOf(std::vector<std::uint8_t> stations, int interval)
{
    PollOptions options;
    options.stations = std::move(stations);
    options.interval = interval;
    return options;
}

// The rows of one station that end with the status.
int rowsOf(const std::vector<std::string> &rows, int station, const std::string &status)
{
    const std::string of = "," + std::to_string(station) + ",";
    return int(std::count_if(rows.begin(), rows.end(), [&](const std::string &row) {
        return row.find(of) != std::string::npos && row.size() >= status.size()
            && row.compare(row.size() - status.size(), status.size(), status) == 0;
    }));
}

std::vector<std::string> stationLines(const std::vector<int> &stations)
{
    std::vector<std::string> lines;
    for (const int s : stations)
        lines.push_back("station " + std::to_string(s));
    return lines;
}

} // namespace

class tst_Field : public QObject
{
    Q_OBJECT
private slots:
    void scanThroughAGatewayFindsUnitsSlowerThanItsFirstLook_data();
    void scanThroughAGatewayFindsUnitsSlowerThanItsFirstLook();
    void aUnitTheGatewayCannotReachIsNoReply();
    void scanThroughAGatewaySlowerToGiveUpThanTheTimeoutFindsOnlyItsUnits_data();
    void scanThroughAGatewaySlowerToGiveUpThanTheTimeoutFindsOnlyItsUnits();
    void aRequestGivenUpOnIsNotLeftInTheGatewaysQueue();
    void theLiveStationKeepsItsTicksBesideAUnitTheGatewayGivesUp();
    void aUnitAnsweringBehindTheGatewaysQueueIsFound();
    void repliesThatMetOnTheWireAreAskedAgain_data();
    void repliesThatMetOnTheWireAreAskedAgain();
    void aReplyArrivingAsARequestGoesOutIsHeard();
    void aLateReplyIsNeverTheNextRunsValue();
    void pollOfAStationSlowerThanItsTimeoutLogsNoStaleValue();
    void aStationKnownToBeLateIsLetAnswerBeforeItIsAskedAgain();
    void aSlowStationBesideAPromptOne_data();
    void aSlowStationBesideAPromptOne();
    void aStationsOwnTimeoutCoversItsLatency();
    void scanSaysAStationSlowerThanItsTimeout();
    void anEchoingAdapterOnAWiredLine_data();
    void anEchoingAdapterOnAWiredLine();
};

// Units 40 ms behind the gateway, past the first look's 15 ms: their replies
// come under earlier transaction ids, which earns them the second look.
// Absent units: 0B at once, 0A, or nothing; none of them a station.
void tst_Field::scanThroughAGatewayFindsUnitsSlowerThanItsFirstLook_data()
{
    QTest::addColumn<GatewayField::Absent>("absent");
    QTest::newRow("absent units answered 0B") << GatewayField::Absent::Exception0B;
    QTest::newRow("absent units answered 0A") << GatewayField::Absent::Exception0A;
    QTest::newRow("absent units not answered") << GatewayField::Absent::Silent;
}

void tst_Field::scanThroughAGatewayFindsUnitsSlowerThanItsFirstLook()
{
    QFETCH(GatewayField::Absent, absent);
    GatewayField gateway({3, 12, 200});
    gateway.absent = absent;
    gateway.roundTripMs = {{3, 40}, {12, 40}, {200, 40}};
    Lines console;
    auto client = clientOver(gateway, console, 100, 0);
    ScanOptions options;
    QCOMPARE(scanCommand(*client, console, options), int(kDone));
    QCOMPARE(console.outLines, stationLines({3, 12, 200}));
    QVERIFY2(console.errLines.empty(), console.all().c_str());
}

// Every unit 1-247 behind a gateway whose serial line takes one request at
// a time, 40 ms each: the first look's 15 ms has three requests queued before
// the second look of unit 1 is answered, 100 ms after it was sent. A reply
// under a transaction this scan sent to a unit is that unit's, however late.
void tst_Field::aUnitAnsweringBehindTheGatewaysQueueIsFound()
{
    std::vector<std::uint8_t> units;
    std::map<int, int> trips;
    for (int unit = 1; unit <= 247; ++unit) {
        units.push_back(std::uint8_t(unit));
        trips[unit] = 40;
    }
    GatewayField gateway(units);
    gateway.queued = true;
    gateway.roundTripMs = trips;
    Lines console;
    auto client = clientOver(gateway, console, 100, 0);
    QCOMPARE(scanCommand(*client, console, ScanOptions {}), int(kDone));
    std::vector<std::string> printed = console.outLines;
    std::sort(printed.begin(), printed.end());
    std::vector<std::string> expected = stationLines({units.begin(), units.end()});
    std::sort(expected.begin(), expected.end());
    QCOMPARE(printed.size(), expected.size());
    QCOMPARE(printed, expected);
}

void tst_Field::aUnitTheGatewayCannotReachIsNoReply()
{
    GatewayField gateway({1});
    Lines console;
    auto client = clientOver(gateway, console, 300, 1);
    ReadOptions options;
    options.stations = {9};
    QCOMPARE(readCommand(*client, console, options), int(kNoReply));
    QVERIFY(console.outLines.empty());
    QVERIFY2(console.said("the gateway answered exception 0B"), console.all().c_str());
    // The gateway has tried the unit itself: no retry of ours follows.
    QCOMPARE(int(gateway.written.size()), 1);
}

// The bus behind the gateway: stations 1, 2, 3 and 10 answering 5, 40, 120
// and 5 ms after their turn on its serial line, which takes one request at a
// time; an absent unit is given up after the gateway's own wait and tries
// (mbusd's defaults, 4 x 500 ms, and a tuned 150 ms), long past the scan's
// timeout. Its late 0B is nobody's, and the scan waits for every request
// still queued before it ends.
void tst_Field::scanThroughAGatewaySlowerToGiveUpThanTheTimeoutFindsOnlyItsUnits_data()
{
    QTest::addColumn<int>("giveUpMs");
    QTest::newRow("given up after 2000 ms") << 2000;
    QTest::newRow("given up after 150 ms") << 150;
}

GatewayField queueingGateway(int giveUpMs)
{
    GatewayField gateway({1, 2, 3, 10});
    gateway.queued = true;
    gateway.giveUpMs = giveUpMs;
    gateway.roundTripMs = {{1, 5}, {2, 40}, {3, 120}, {10, 5}};
    return gateway;
}

void tst_Field::scanThroughAGatewaySlowerToGiveUpThanTheTimeoutFindsOnlyItsUnits()
{
    QFETCH(int, giveUpMs);
    GatewayField gateway = queueingGateway(giveUpMs);
    Lines console;
    auto client = clientOver(gateway, console, 100, 0);
    ScanOptions options;
    options.to = 12;
    QCOMPARE(scanCommand(*client, console, options), int(kDone));
    std::vector<std::string> printed = console.outLines;
    std::sort(printed.begin(), printed.end());
    std::vector<std::string> expected = stationLines({1, 10, 2, 3});
    QCOMPARE(printed, expected);
    QVERIFY(client->settle());
    QCOMPARE(gateway.nextDue(), std::nullopt); // nothing left in the gateway's queue
}

// read --station 4 (absent) and then read --station 1, two programs one after
// the other through a gateway that gives a unit up after 2 s: the first waits
// for the gateway's 0B rather than leave its request (and a retry) queued in
// front of the second's.
void tst_Field::aRequestGivenUpOnIsNotLeftInTheGatewaysQueue()
{
    GatewayField gateway = queueingGateway(2000);
    Lines first;
    {
        auto client = clientOver(gateway, first, 300, 1);
        ReadOptions options;
        options.stations = {4};
        QCOMPARE(readCommand(*client, first, options), int(kNoReply));
        QVERIFY(client->settle());
    }
    QVERIFY2(
        first.said("no reply after 1 try: the gateway answered exception 0B"), first.all().c_str());
    QCOMPARE(int(gateway.written.size()), 1);
    Lines second;
    auto client = clientOver(gateway, second, 300, 1);
    QCOMPARE(readCommand(*client, second, ReadOptions {}), int(kDone));
    QCOMPARE(second.outLines.size(), std::size_t(1));
}

// poll --station 1,4 --interval 1000 through that gateway for 30 ticks: unit 4
// costs 2 s a try until it rests, and is then asked only where a tick has the
// gateway's wait to spare; unit 1 keeps its ticks, and unit 4's rows say the
// gateway gave it up.
void tst_Field::theLiveStationKeepsItsTicksBesideAUnitTheGatewayGivesUp()
{
    GatewayField gateway = queueingGateway(2000);
    Lines console;
    auto client = clientOver(gateway, console, 300, 1);
    PollOptions options = pollOf({1, 4}, 1000);
    options.duration = 30;
    const std::vector<std::string> rows = pollRows(gateway, *client, console, options);
    const int ok = rowsOf(rows, 1, ",ok");
    QVERIFY2(ok >= 27, qPrintable(QString::number(ok) + " of 30 ticks"));
    QVERIFY(rowsOf(rows, 4, ",gateway-0B") >= 2);
    QCOMPARE(rowsOf(rows, 4, ",timeout"), 0);
}

// Columns: the stations with their latencies (ms), at 19200 baud, the
// addresses scanned, and the collisions the wire must have seen (a scan that
// met none would show nothing).
void tst_Field::repliesThatMetOnTheWireAreAskedAgain_data()
{
    QTest::addColumn<Stations>("stations");
    QTest::addColumn<int>("to");
    QTest::addColumn<bool>("collided");
    using S = Stations;
    QTest::newRow("station 5 at 31 ms meets station 6 at 3 ms")
        << S {{5, 31}, {6, 3}} << 10 << true;
    // A second look destroyed on the wire: by noise heard only after its
    // try (15/21 ms), or by a damaged frame within it (14/24 ms). Asked a
    // third time, once the others are, the station is found.
    QTest::newRow("station 2 at 15 ms, station 3 at 21 ms: a third look")
        << S {{2, 15}, {3, 21}} << 14 << true;
    QTest::newRow("station 2 at 14 ms, station 3 at 24 ms: a third look")
        << S {{2, 14}, {3, 24}} << 14 << true;
    S whole;
    for (int station = 5; station <= 240; station += 5)
        whole.append({station, 5 + (station * 7) % 76});
    QTest::newRow("1-247, stations 5-80 ms slow") << whole << 247 << true;
}

void tst_Field::repliesThatMetOnTheWireAreAskedAgain()
{
    QFETCH(Stations, stations);
    QFETCH(int, to);
    QFETCH(bool, collided);
    std::vector<std::uint8_t> addresses;
    std::vector<int> expected;
    for (const auto &[station, ms] : stations) {
        addresses.push_back(std::uint8_t(station));
        expected.push_back(station);
    }
    SimulatedField field(addresses);
    for (const auto &[station, ms] : stations)
        field.latencyMs[station] = ms;
    Lines console;
    auto client = clientOver(field, console, 100, 0);
    ScanOptions options;
    options.to = to;
    QCOMPARE(scanCommand(*client, console, options), int(kDone));
    QCOMPARE(console.outLines, stationLines(expected));
    QCOMPARE(field.wire.collisions() > 0, collided);
}

// A frame that lands after the line's last silence check, as the request
// goes out, is taken off the line seen: the scan's ears are told of it.
void tst_Field::aReplyArrivingAsARequestGoesOutIsHeard()
{
    struct Late : VirtualLine
    {
        int quietTakes = 0;
        std::vector<Arrival> take() override
        {
            auto taken = VirtualLine::take();
            // The line has been silent long enough (9600 baud: 3.6 ms); the
            // take after the one that saw so is the one the request goes
            // out after.
            if (now >= 3645 && ++quietTakes == 2)
                taken.push_back({withCrc({5, 3, 2, 0x27, 0x94}), now, false, {}});
            return taken;
        }
    } line;
    std::vector<Bytes> heard;
    ModbusClient client(line, line.clock(), line.waiter());
    client.setRetries(0);
    client.setOnDiscarded(
        [&](const Bytes &bytes, std::int64_t, std::int64_t) { heard.push_back(bytes); });
    client.transact(readRegisters(6, 0, 1));
    QCOMPARE(int(line.written.size()), 1);
    QCOMPARE(heard, std::vector<Bytes> {withCrc({5, 3, 2, 0x27, 0x94})});
}

// A station answering 80 ms after each request, --timeout 50, no retries:
// the read times out, and its run listens a whole timeout more, so the reply
// is heard, said, and not handed to the next run; the calibration read that
// follows never shows the measurement registers.
void tst_Field::aLateReplyIsNeverTheNextRunsValue()
{
    VirtualLine line;
    SensorBus sensors({1});
    line.farEnd = [&](const Bytes &bytes) -> VirtualLine::Pieces {
        RequestFrame frame {};
        std::copy_n(bytes.begin(), 8, frame.begin());
        if (auto reply = sensors.handle(frame))
            return {{8333 + 80000 + 11458, *reply}}; // the request, 80 ms, the reply
        return {};
    };
    Lines first;
    {
        auto client = clientOver(line, first, 50, 0);
        QCOMPARE(readCommand(*client, first, {}), int(kNoReply));
        QVERIFY(client->settle());
    }
    QCOMPARE(first.said("sensorctl: station 1 answered 80 ms after its request, past --timeout "
                        "50: raise --timeout"),
        1);
    Lines second;
    auto client = clientOver(line, second, 50, 0);
    CalGetOptions cal;
    const int status = calGetCommand(*client, second, cal);
    for (const std::string &l : second.outLines)
        QVERIFY2(l.find("101.32") == std::string::npos && l.find("10132") == std::string::npos,
            l.c_str());
    QCOMPARE(status, int(kNoReply));
}

// Station 1 answers 700 ms after each request; --timeout 300 with one retry
// and a tick a second. Each reply comes after its exchange has timed out:
// every row is a timeout, none a reply to an earlier request logged as
// fresh, and the lateness is said once.
void tst_Field::pollOfAStationSlowerThanItsTimeoutLogsNoStaleValue()
{
    SimulatedField field({1});
    field.latencyMs[1] = 700;
    Lines console;
    auto client = clientOver(field, console, 300, 1);
    PollOptions options = pollOf({1}, 1000);
    options.count = 6;
    const std::vector<std::string> rows = pollRows(field, *client, console, options);
    QVERIFY(!rows.empty());
    for (const std::string &row : rows)
        QVERIFY2(row.find(",ok") == std::string::npos, row.c_str());
    QCOMPARE(console.said("sensorctl: station 1 answered 70"), 1);
    QVERIFY2(console.said("past --timeout 300: raise --timeout"), console.all().c_str());
}

// Station 1 answers 400 ms after each request, --timeout 300: once its late
// reply has been heard, each request to it waits until the reply it still
// owes has come, so that reply is neither sent over nor taken for the next.
void tst_Field::aStationKnownToBeLateIsLetAnswerBeforeItIsAskedAgain()
{
    SimulatedField field({1});
    field.latencyMs[1] = 400;
    Lines console;
    auto client = clientOver(field, console, 300, 0);
    const RequestFrame query = measurementQuery(1);
    QCOMPARE(client->transact(query).outcome, Outcome::Timeout);
    QVERIFY(client->settle());
    QCOMPARE(console.said("station 1 answered 402 ms after its request"), 1);
    QCOMPARE(client->transact(query).outcome, Outcome::Timeout);
    QCOMPARE(client->transact(query).outcome, Outcome::Timeout);
    QCOMPARE(int(field.written.size()), 3);
    const std::int64_t owedUntil
        = field.writtenAt[1] + field.wire.micros(8 + 3.5) + 400000 + field.wire.micros(11);
    QVERIFY2(field.writtenAt[2] >= owedUntil,
        qPrintable(QString::number(field.writtenAt[2] - owedUntil)));
}

// Station 5 answers 150 ms after the 3.5-character silence, past the scan's
// --timeout of 100: it is no station found, but the scan says so once and
// counts the late reply to its second look (the one to the first look,
// heard long after that look's short wait, is what earned the second).
void tst_Field::scanSaysAStationSlowerThanItsTimeout()
{
    SimulatedField field({2, 5});
    field.latencyMs[5] = 150;
    Lines console;
    console.terminal = true;
    auto client = clientOver(field, console, 100, 0);
    ScanOptions options;
    options.to = 8;
    QCOMPARE(scanCommand(*client, console, options), int(kDone));
    QCOMPARE(console.outLines, stationLines({2}));
    QCOMPARE(console.said("station 5 answered 152 ms after its request, past --timeout 100"), 1);
    QVERIFY2(console.said("scan: 1 station, 0 addresses with damaged replies, 1 late reply heard"),
        console.all().c_str());
}

// On a wired line the adapter hands back each character as it leaves, while
// the request is still on the wire: with --echo that is the echo; without,
// it is said to be one.
void tst_Field::anEchoingAdapterOnAWiredLine_data()
{
    QTest::addColumn<bool>("echo");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("said");
    QTest::newRow("--echo") << true << int(kDone) << "";
    QTest::newRow("no --echo") << false << int(kNoReply) << "--echo takes the echo off";
}

void tst_Field::anEchoingAdapterOnAWiredLine()
{
    QFETCH(bool, echo);
    QFETCH(int, status);
    QFETCH(QString, said);
    SimulatedField field({1}, 9600);
    field.echo = true;
    Lines console;
    auto client = clientOver(field, console, 300, 1);
    client->setEcho(echo);
    QCOMPARE(readCommand(*client, console, {}), status);
    if (status == kDone)
        QCOMPARE(console.outLines.size(), std::size_t(1));
    else
        QVERIFY2(console.said(said.toStdString()), console.all().c_str());
}

// On the half-duplex bus at 19200, station 1 answers 700 ms after each
// request and station 2 at once; poll --station 1,2 --timeout 300 --retries 1
// --interval 350 --duration 30. Register 1 of each reply holds the number of
// the request it answers. Station 1's rows never hold a reply to a request of
// an earlier tick (its replies are taken off and said), station 2 keeps at
// least 90 % of its ticks with no gap over a few intervals, and the run ends
// at its duration. Requests garbled on the wire (no sensor heard them) must
// not be taken as owed for ever, nor the lateness estimate climb on them.
void tst_Field::aSlowStationBesideAPromptOne_data()
{
    QTest::addColumn<QList<int>>("garbled");
    QTest::newRow("every request heard") << QList<int> {};
    QTest::newRow("two requests garbled") << QList<int> {5, 9};
}

void tst_Field::aSlowStationBesideAPromptOne()
{
    QFETCH(QList<int>, garbled);
    SimulatedField field({1, 2});
    field.latencyMs[1] = 700;
    field.countAnswers = true;
    field.garbled = {garbled.begin(), garbled.end()};
    Lines console;
    auto client = clientOver(field, console, 300, 1);
    PollOptions options = pollOf({1, 2}, 350);
    options.duration = 30;
    const std::vector<std::string> rows = pollRows(field, *client, console, options);
    QVERIFY2(field.now <= 30'000'000 + 350'000, qPrintable(QString::number(field.now)));
    long long lastOk = 0;
    long long widestGap = 0;
    for (const std::string &row : rows) {
        const QStringList f = QString::fromStdString(row).split(',');
        if (f.size() < 6 || f[5] != "ok")
            continue;
        const long long at = f[0].toLongLong();
        if (f[1] == "2") {
            widestGap = std::max(widestGap, at - lastOk);
            lastOk = at;
            continue;
        }
        // The request it answers was written in this row's own tick.
        const int request = qRound(f[3].toDouble() * 100);
        QVERIFY2(request >= 1 && request <= int(field.writtenAt.size()), row.c_str());
        const long long sentMs = field.writtenAt[std::size_t(request - 1)] / 1000;
        QVERIFY2(at - sentMs < 350 + 700, row.c_str());
    }
    const int prompt = rowsOf(rows, 2, ",ok");
    const int ticks = 30000 / 350;
    qInfo("station 2: %d of %d ticks, widest gap %lld ms", prompt, ticks, widestGap);
    QVERIFY2(prompt * 10 >= ticks * 9, qPrintable(QString::number(prompt)));
    QVERIFY2(widestGap <= 4 * 350, qPrintable(QString::number(widestGap)));
    const auto lateness = client->ledger().lateness(1);
    QVERIFY(lateness);
    QVERIFY2(*lateness < 1'000'000, qPrintable(QString::number(*lateness)));
}

// The same slow station given a timeout of its own (--timeout 300,1:1000)
// and a tick a second: each of its rows is the reply to its own tick's
// request, and the prompt station keeps its 300 ms.
void tst_Field::aStationsOwnTimeoutCoversItsLatency()
{
    SimulatedField field({1, 2});
    field.latencyMs[1] = 700;
    field.countAnswers = true;
    Lines console;
    auto client = clientOver(field, console, 300, 1);
    client->setStationTimeout(1, 1000);
    QCOMPARE(client->timeoutFor(2), 300);
    PollOptions options = pollOf({1, 2}, 1000);
    options.count = 20;
    const std::vector<std::string> rows = pollRows(field, *client, console, options);
    QCOMPARE(rowsOf(rows, 1, ",ok"), 20);
    QCOMPARE(rowsOf(rows, 2, ",ok"), 20);
    int request = 0;
    for (const std::string &row : rows) {
        const QStringList f = QString::fromStdString(row).split(',');
        if (f.size() < 6 || f[1] != "1")
            continue;
        // Station 1's replies answer every other request written, in turn.
        QCOMPARE(qRound(f[3].toDouble() * 100), request * 2 + 1);
        ++request;
    }
    QCOMPARE(console.said("answered"), 0); // never late for its own timeout
}

QTEST_GUILESS_MAIN(tst_Field)
#include "tst_field.moc"
