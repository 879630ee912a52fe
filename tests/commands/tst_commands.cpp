// sensorctl's commands as units, over the fake port with simulated sensors
// behind it: what each prints, logs and returns for the readings, line faults
// and bus states that matter.
#include "commands/commands.h"
#include "sim/sensorbus.h"
#include "sinks/csv/csvlog.h"
#include "virtualline.h"

#include <QtTest>

#include <map>
#include <set>

using namespace sensortool;

Q_DECLARE_METATYPE(std::function<void(sensortool::Bytes &)>)

namespace {

struct RecordingConsole : Console
{
    std::vector<std::string> outLines;
    std::vector<std::string> errLines;
    int outFailsFrom = -1; // the first result line that cannot be written (a full disk)
    bool out(const std::string &line) override
    {
        if (outFailsFrom >= 0 && int(outLines.size()) >= outFailsFrom)
            return false;
        outLines.push_back(line);
        return true;
    }
    void err(const std::string &line) override { errLines.push_back(line); }
    bool terminal = false; // standard error watched: progress is shown
    std::vector<std::string> progressLines;
    bool interactive() const override { return terminal; }
    void progress(const std::string &text) override
    {
        if (!text.empty())
            progressLines.push_back(text);
    }
    bool saidOnErr(const std::string &part) const
    {
        for (const std::string &line : errLines) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
};

// Sensors at the stations given, on a fake line with a virtual clock; each
// answers at once unless given a latency.
struct Bus
{
    explicit Bus(const std::vector<std::uint8_t> &stations)
        : sensors(stations)
    {
        line.farEnd = [this](const Bytes &bytes) -> VirtualLine::Pieces {
            ++requests;
            if (loseAfter >= 0 && requests > loseAfter) {
                port.loseDevice();
                return {};
            }
            RequestFrame frame {};
            std::copy_n(bytes.begin(), 8, frame.begin());
            if (ignoreWrites && frame[1] == 6)
                return {{0, bytes}}; // echoed, never stored
            auto reply = sensors.handle(frame);
            if (!reply || (dropWriteEchoes && frame[1] == 6))
                return {};
            if (mangle)
                mangle(*reply);
            const auto late = latency.find(frame[0]);
            return {{late == latency.end() ? 0 : late->second * 1000, *reply}};
        };
        client.setTimeout(300);
        client.setRetries(1);
    }
    SensorModel &sensor(std::uint8_t station) { return *sensors.at(station); }
    long long ms() const { return line.now / 1000; }

    VirtualLine line;
    VirtualLine &port = line;
    SensorBus sensors;
    RecordingConsole console;
    int requests = 0;
    int loseAfter = -1;
    bool ignoreWrites = false;
    bool dropWriteEchoes = false;
    std::map<int, std::int64_t> latency; // ms, by station
    std::function<void(Bytes &)> mangle; // what the line does to every reply
    ModbusClient client {line, line.clock(), line.waiter()};
};

// poll's world: rows into a list, on the bus's clock, which runs while the
// exchanges wait as well as between ticks.
struct PollWorld
{
    explicit PollWorld(Bus &bus)
        : bus(bus)
    { }
    Bus &bus;
    std::vector<std::string> lines;
    int failFromLine = -1; // the first line (0 the header) whose write fails
    int failTimes = -1; // how many writes fail from then on; -1: every one
    long long stopAtMs = -1; // a stop is asked from then on
    // The log's lines into `lines`, failing as asked.
    LogOutput log = [this] {
        LogOutput log;
        log.target = "log.csv";
        log.write = [this](const std::string &line, std::string &error) {
            if (failFromLine >= 0 && int(lines.size()) >= failFromLine && failTimes != 0) {
                if (failTimes > 0)
                    --failTimes;
                error = "No space left on device";
                return false;
            }
            lines.push_back(line);
            return true;
        };
        return log;
    }();
    TickIo io()
    {
        TickIo io;
        io.timestamp = [this] { return "t" + std::to_string(bus.ms()); };
        io.elapsedMs = [this] { return bus.ms(); };
        io.pause = [this](int ms) { bus.line.wait(std::int64_t(ms) * 1000); };
        io.stopRequested = [this] { return stopAtMs >= 0 && bus.ms() >= stopAtMs; };
        bus.client.setStopRequested(io.stopRequested);
        return io;
    }
    // The rows' stations and statuses, without their times.
    std::vector<std::string> rows() const
    {
        std::vector<std::string> out;
        for (std::size_t i = 1; i < lines.size(); ++i)
            out.push_back(lines[i].substr(lines[i].find(',') + 1));
        return out;
    }
};

} // namespace

class tst_Commands : public QObject
{
    Q_OBJECT
private slots:
    void theLinesOwnErrorCountsAreSaid();
    void readDecodesAsTheWindowDoes_data();
    void readDecodesAsTheWindowDoes();
    void readJsonGivesNullForAFlaggedValue();
    void readOfSeveralStationsReportsEachFailure();
    void resultsThatCannotBeWrittenFail();
    void pollThatNeverReadsAValueFails();
    void pollKeepsFlaggedValuesOutOfTheLogAndTheSummary();
    void pollEndsOnAWriteErrorWithItsRowsWhole();
    void pollGoesOnThroughAFileThatFails();
    void pollLogsTheTickThatLostThePort();
    void pollWritesJsonLines();
    void pollNamesEachLineFault_data();
    void pollNamesEachLineFault();
    void pollKeepsItsSchedule_data();
    void pollKeepsItsSchedule();
    void pollInterruptedLogsNoUnfinishedExchange();
    void aSlowStationsLateReplyIsNoOtherStationsReply();
    void scanPrintsEachStationOnceAsked();
    void scanThatFindsNoneFails();
    void scanSaysWhereAReplyCouldNotBeRead();
    void scanOfTheWholeBusFindsTheSlowStations();
    void pollGoesOnThroughALostLine_data();
    void pollGoesOnThroughALostLine();
    void serveRecordsEachExchange();
    void scanShowsItsProgressOnATerminal();
    void calSetVerifyFindsAValueNotStored();
    void calSetSaysANegativeValueInTheOperatorsTerms();
    void calSetNeverWritesTheErrorValue();
    void calSetVerifySaysTheWriteTookWhenTheCheckFails();
    void addressSetRefusesAnAddressInUse();
    void addressSetAsksTheNewAddressWhateverTheEcho();
    void addressSetIsDoneOnlyWhenTheOldAddressIsGone();
    void rawBroadcastAwaitsNoReply();
};

// Columns: a register of station 1 and its value, the line printed, the status.
void tst_Commands::readDecodesAsTheWindowDoes_data()
{
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("status");
    const QString normal = "pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH";
    QTest::newRow("as stored") << 0 << 10132 << normal << 0;
    QTest::newRow("temperature 64986: -5.50") << 1 << 64986
                                              << "pressure 101.32 kPa  temperature -5.50 °C  "
                                                 "humidity 50.00 %RH"
                                              << 0;
    QTest::newRow("temperature 20001: negative as the window reads it, below absolute zero")
        << 1 << 20001
        << "pressure 101.32 kPa  temperature impossible (-455.35 °C)  humidity 50.00 %RH" << 7;
    QTest::newRow("temperature 32768: below absolute zero")
        << 1 << 32768
        << "pressure 101.32 kPa  temperature impossible (-327.68 °C)  humidity 50.00 %RH" << 7;
    QTest::newRow("temperature 65535: the error value")
        << 1 << 65535 << "pressure 101.32 kPa  temperature sensor error  humidity 50.00 %RH" << 7;
    QTest::newRow("humidity 10001: above 100 %RH")
        << 2 << 10001
        << "pressure 101.32 kPa  temperature 25.30 °C  humidity impossible (100.01 %RH)" << 7;
    QTest::newRow("humidity 65535: the error value")
        << 2 << 65535 << "pressure 101.32 kPa  temperature 25.30 °C  humidity sensor error" << 7;
    QTest::newRow("pressure 65535: the error value")
        << 0 << 65535 << "pressure sensor error  temperature 25.30 °C  humidity 50.00 %RH" << 7;
}

void tst_Commands::readDecodesAsTheWindowDoes()
{
    QFETCH(int, reg);
    QFETCH(int, value);
    QFETCH(QString, line);
    QFETCH(int, status);
    Bus bus({1});
    bus.sensor(1).setRegister(reg, std::uint16_t(value));
    QCOMPARE(readCommand(bus.client, bus.console, {}), status);
    QCOMPARE(bus.console.outLines, std::vector<std::string> {line.toStdString()});
}

void tst_Commands::readJsonGivesNullForAFlaggedValue()
{
    Bus bus({1});
    bus.sensor(1).setRegister(1, 65535);
    QCOMPARE(readCommand(bus.client, bus.console, {{1}, true}), int(kReadingFlagged));
    QCOMPARE(bus.console.outLines,
        std::vector<std::string> {"{\"humidity_pct\":50.00,\"pressure_kPa\":101.32,\"station\":1,"
                                  "\"status\":\"sensor-error\",\"temperature_C\":null}"});
}

void tst_Commands::readOfSeveralStationsReportsEachFailure()
{
    Bus bus({1, 2});
    QCOMPARE(readCommand(bus.client, bus.console, {{1, 3, 2}, false}), int(kNoReply));
    QCOMPARE(bus.console.outLines.size(), std::size_t(2));
    QVERIFY(bus.console.outLines[1].rfind("station 2  pressure 101.32 kPa", 0) == 0);
    QCOMPARE(bus.console.errLines,
        std::vector<std::string> {"station 3: no reply after 2 tries at 9600 baud"});
    // Two tries of station 3: each the timeout past the request's and the
    // reply's time on the wire (20 ms at 9600 baud), then the line let fall silent.
    QVERIFY2(bus.ms() >= 2 * 300 + 2 * 19 && bus.ms() < 2 * 300 + 100,
        qPrintable(QString::number(bus.ms())));
    // Station 3 flagged, station 4 absent: the worse failure decides, in
    // either order, as poll ranks them.
    for (const std::vector<std::uint8_t> &order : {std::vector<std::uint8_t> {3, 4}, {4, 3}}) {
        Bus flagged({3});
        flagged.sensor(3).setRegister(2, 65535);
        QCOMPARE(readCommand(flagged.client, flagged.console, {order, false}), int(kNoReply));
    }
}

// Standard output on a full disk or a closed pipe: the command stops at the
// first line it cannot write and fails, whatever it asked of the sensor.
void tst_Commands::resultsThatCannotBeWrittenFail()
{
    Bus read({1, 2});
    read.console.outFailsFrom = 0;
    QCOMPARE(readCommand(read.client, read.console, {{1, 2}, false}), int(kFileFailed));
    QCOMPARE(read.requests, 1);

    Bus scan({1, 2, 5});
    scan.client.setRetries(0);
    scan.console.outFailsFrom = 1;
    QCOMPARE(scanCommand(scan.client, scan.console, {1, 6, false}), int(kFileFailed));
    QCOMPARE(scan.console.outLines, std::vector<std::string> {"station 1"});
    QCOMPARE(scan.requests, 2);

    Bus cal({1});
    cal.console.outFailsFrom = 1;
    QCOMPARE(calGetCommand(cal.client, cal.console, {}), int(kFileFailed));
}

void tst_Commands::pollThatNeverReadsAValueFails()
{
    Bus bus({1});
    PollWorld world(bus);
    TickIo io = world.io();
    PollOptions options;
    options.stations = {3};
    options.interval = 1000;
    options.count = 3;
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kNoReply));
    // Silent two ticks in a row, the station rests through the third.
    QCOMPARE(
        world.rows(), (std::vector<std::string> {"3,,,,timeout", "3,,,,timeout", "3,,,,backoff"}));
    QCOMPARE(bus.console.errLines.front(), std::string("ticks 3, ok 0, backoff 1, timeout 2"));
}

void tst_Commands::pollKeepsFlaggedValuesOutOfTheLogAndTheSummary()
{
    Bus bus({1, 2});
    bus.sensor(2).setRegister(1, 65535);
    PollWorld world(bus);
    TickIo io = world.io();
    PollOptions options;
    options.stations = {1, 2};
    options.interval = 1000;
    options.count = 2;
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kReadingFlagged));
    QCOMPARE(world.lines.front(), std::string(kCsvHeader));
    QCOMPARE(world.rows(),
        (std::vector<std::string> {"1,101.32,25.30,50.00,ok", "2,101.32,,50.00,sensor-error",
            "1,101.32,25.30,50.00,ok", "2,101.32,,50.00,sensor-error"}));
    QVERIFY(world.lines[3].rfind("t1", 0) == 0); // the second tick, a second later
    QVERIFY(bus.console.saidOnErr("ticks 2, ok 2, sensor-error 2"));
    QVERIFY(
        bus.console.saidOnErr("station 1 temperature °C min / mean / max: 25.30 / 25.30 / 25.30"));
    QVERIFY(bus.console.saidOnErr("station 2 temperature °C min / mean / max: none"));
    QVERIFY(bus.console.saidOnErr("station 2 pressure kPa min / mean / max: 101.32"));
}

void tst_Commands::pollEndsOnAWriteErrorWithItsRowsWhole()
{
    Bus bus({1});
    PollWorld world(bus);
    world.failFromLine = 3;
    TickIo io = world.io();
    PollOptions options;
    options.interval = 0;
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kFileFailed));
    QCOMPARE(world.rows(),
        (std::vector<std::string> {"1,101.32,25.30,50.00,ok", "1,101.32,25.30,50.00,ok"}));
    QVERIFY(bus.console.saidOnErr("poll: cannot write log.csv: No space left on device"));
    QCOMPARE(bus.requests, 3); // nothing more once the file failed

    Bus header({1});
    PollWorld full(header);
    full.failFromLine = 0;
    TickIo fullIo = full.io();
    QCOMPARE(
        pollCommand(header.client, header.console, options, fullIo, full.log), int(kFileFailed));
    QCOMPARE(header.requests, 0);
}

// A log file that fails for three rows (a full disk, freed again): the run
// goes on, the rows lost are counted and said, and writing resumes.
void tst_Commands::pollGoesOnThroughAFileThatFails()
{
    Bus bus({1});
    PollWorld world(bus);
    world.failFromLine = 3;
    world.failTimes = 3;
    TickIo io = world.io();
    world.log.resumesWrites = true;
    PollOptions options;
    options.interval = 100;
    options.count = 8;
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kFileFailed));
    QCOMPARE(world.rows().size(), std::size_t(5));
    QCOMPARE(bus.requests, 8);
    QVERIFY(bus.console.saidOnErr("poll: cannot write log.csv: No space left on device; the rows "
                                  "are counted as lost until it can be written again"));
    QVERIFY(bus.console.saidOnErr("poll: writing log.csv again, after 3 rows lost"));
    QVERIFY(bus.console.saidOnErr("ticks 8, ok 8; rows written 5, lost 3"));
}

void tst_Commands::pollLogsTheTickThatLostThePort()
{
    Bus bus({1});
    bus.loseAfter = 2;
    PollWorld world(bus);
    TickIo io = world.io();
    PollOptions options;
    options.interval = 50;
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kPortFailed));
    QCOMPARE(world.rows().size(), std::size_t(3));
    QCOMPARE(world.rows().back(), std::string("1,,,,lost"));
    QVERIFY(world.lines.back().rfind("t100,", 0) == 0);
    QVERIFY(bus.console.saidOnErr("ticks 3, ok 2, lost 1"));
}

void tst_Commands::pollWritesJsonLines()
{
    Bus bus({1});
    bus.sensor(1).setRegister(2, 10001);
    PollWorld world(bus);
    TickIo io = world.io();
    PollOptions options;
    options.count = 1;
    options.json = true;
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kReadingFlagged));
    QCOMPARE(world.lines.size(), std::size_t(1));
    QVERIFY2(world.lines[0].rfind("{\"humidity_pct\":null,\"pressure_kPa\":101.32,\"station\":1,"
                                  "\"status\":\"impossible\",\"temperature_C\":25.30,"
                                  "\"time\":\"t",
                 0)
            == 0,
        world.lines[0].c_str());
}

// Columns: what the line does to every reply, and the status poll logs.
void tst_Commands::pollNamesEachLineFault_data()
{
    using Mangle = std::function<void(Bytes &)>;
    QTest::addColumn<Mangle>("mangle");
    QTest::addColumn<QString>("status");
    const auto resealed = [](Mangle change) {
        return Mangle([change](Bytes &reply) {
            reply.resize(reply.size() - 2);
            change(reply);
            reply = withCrc(reply);
        });
    };
    QTest::newRow("a bad CRC") << Mangle([](Bytes &r) { r.back() ^= 0xFF; }) << "crc";
    QTest::newRow("from station 2") << resealed([](Bytes &r) { r[0] = 2; }) << "station";
    QTest::newRow("function 4") << resealed([](Bytes &r) { r[1] = 4; }) << "function";
    QTest::newRow("a byte count of 4 in a reply of 11")
        << resealed([](Bytes &r) { r[2] = 4; }) << "bytecount";
    QTest::newRow("cut short") << Mangle([](Bytes &r) { r.resize(7); }) << "short";
    QTest::newRow("exception 04") << Mangle([](Bytes &r) {
        r = withCrc({r[0], 0x83, 0x04});
    }) << "exception 04";
}

void tst_Commands::pollNamesEachLineFault()
{
    QFETCH(std::function<void(Bytes &)>, mangle);
    QFETCH(QString, status);
    Bus bus({1});
    bus.mangle = mangle;
    PollWorld world(bus);
    TickIo io = world.io();
    PollOptions options;
    options.count = 1;
    const int result = pollCommand(bus.client, bus.console, options, io, world.log);
    QCOMPARE(world.rows(), std::vector<std::string> {"1,,,," + status.toStdString()});
    QCOMPARE(result, status.startsWith("exception") ? int(kException) : int(kNoReply));
}

// Columns: the interval, --count, --duration, the reply dropped every Nth
// time (0: none), then the ticks run, the ticks skipped, and when the run
// ends at the latest (ms). Timeout 300 ms, one retry: a dropped reply costs
// its tick about 340 ms, so at 100 ms the two ticks after it are skipped.
void tst_Commands::pollKeepsItsSchedule_data()
{
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("count");
    QTest::addColumn<double>("duration");
    QTest::addColumn<int>("dropEvery");
    QTest::addColumn<int>("ticks");
    QTest::addColumn<int>("skipped");
    QTest::addColumn<int>("endsBy");
    QTest::newRow("30 s at 200 ms: 150 ticks") << 200 << -1 << 30.0 << 0 << 150 << 0 << 30000;
    QTest::newRow("a dropped reply delays its own tick only: still 150")
        << 200 << -1 << 30.0 << 25 << 150 << 0 << 30000;
    QTest::newRow("a tick that cannot start in its slot is skipped")
        << 100 << -1 << 10.0 << 10 << 82 << 18 << 10000 + 400; // the last tick's exchanges end
    QTest::newRow("--count 1 of a day-long interval ends at once")
        << 86400000 << 1 << -1.0 << 0 << 1 << 0 << 100;
    QTest::newRow("--count 3 at 10 s ends right after the third tick")
        << 10000 << 3 << -1.0 << 0 << 3 << 0 << 20100;
    QTest::newRow("--duration 1 at 400 ms: ticks at 0, 400 and 800")
        << 400 << -1 << 1.0 << 0 << 3 << 0 << 1000;
    QTest::newRow("--duration 1 back to back (interval 0): 3.65 ms silences, the clock ends it")
        << 0 << -1 << 1.0 << 0 << 274 << 0 << 1010;
}

void tst_Commands::pollKeepsItsSchedule()
{
    QFETCH(int, interval);
    QFETCH(int, count);
    QFETCH(double, duration);
    QFETCH(int, dropEvery);
    QFETCH(int, ticks);
    QFETCH(int, skipped);
    QFETCH(int, endsBy);
    Bus bus({1});
    int replies = 0;
    bus.mangle = [&](Bytes &reply) {
        if (dropEvery > 0 && ++replies % dropEvery == 0)
            reply.clear();
    };
    PollWorld world(bus);
    TickIo io = world.io();
    PollOptions options;
    options.interval = interval;
    options.count = count;
    options.duration = duration;
    pollCommand(bus.client, bus.console, options, io, world.log);
    QCOMPARE(int(world.rows().size()), ticks);
    const std::string summary = "ticks " + std::to_string(ticks)
        + (skipped ? " (skipped " + std::to_string(skipped) + ")" : std::string());
    QVERIFY2(bus.console.saidOnErr(summary), bus.console.errLines.front().c_str());
    QCOMPARE(bus.console.saidOnErr("skipped: the exchanges"), skipped > 0);
    QVERIFY2(bus.ms() <= endsBy, qPrintable(QString::number(bus.ms())));
}

// Ctrl-C while an exchange waits for its reply: no row for it, and a poll
// with a --count is reported as interrupted.
void tst_Commands::pollInterruptedLogsNoUnfinishedExchange()
{
    Bus bus({1});
    bus.latency[1] = 200;
    PollWorld world(bus);
    world.stopAtMs = 1100; // during the second tick's exchange
    TickIo io = world.io();
    PollOptions options;
    options.interval = 1000;
    options.count = 5;
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kInterrupted));
    QCOMPARE(world.rows(), std::vector<std::string> {"1,101.32,25.30,50.00,ok"});
    QVERIFY(bus.console.saidOnErr("ticks 2, ok 1; interrupted before its end"));

    // With no end of its own, Ctrl-C is how a poll ends: its rows' status.
    Bus open({1});
    PollWorld endless(open);
    endless.stopAtMs = 2500;
    TickIo endlessIo = endless.io();
    options.count = -1;
    QCOMPARE(pollCommand(open.client, open.console, options, endlessIo, endless.log), int(kDone));
    QCOMPARE(endless.rows().size(), std::size_t(3));
}

// Station 1 answers 200 ms late, past a timeout of 150 ms, and station 2
// takes 100 ms: station 1's late reply comes while station 2 is asked, and is
// neither taken for station 2's reply nor a reason to stop waiting for it
// (station 2's registers differ). The same in a scan, with no retries.
void tst_Commands::aSlowStationsLateReplyIsNoOtherStationsReply()
{
    Bus bus({1, 2});
    bus.latency = {{1, 200}, {2, 100}};
    bus.sensor(1).setRegister(0, 11111);
    bus.client.setTimeout(150);
    bus.client.setRetries(0);
    PollWorld world(bus);
    TickIo io = world.io();
    PollOptions options;
    options.stations = {1, 2};
    options.interval = 1000;
    options.count = 4;
    options.backoff = false; // station 1 is asked every tick
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kNoReply));
    QCOMPARE(world.rows().size(), std::size_t(8));
    for (std::size_t i = 0; i < world.rows().size(); ++i)
        QCOMPARE(world.rows()[i], std::string(i % 2 ? "2,101.32,25.30,50.00,ok" : "1,,,,timeout"));

    Bus scanned({1, 2, 5});
    scanned.latency = {{1, 150}, {2, 60}};
    scanned.client.setRetries(0);
    scanned.client.setTimeout(100);
    QCOMPARE(scanCommand(scanned.client, scanned.console, {1, 6, false}), int(kDone));
    QCOMPARE(scanned.console.outLines, (std::vector<std::string> {"station 2", "station 5"}));
}

void tst_Commands::scanPrintsEachStationOnceAsked()
{
    Bus bus({1, 2, 5});
    bus.client.setRetries(0);
    QCOMPARE(scanCommand(bus.client, bus.console, {1, 6, false}), int(kDone));
    QCOMPARE(
        bus.console.outLines, (std::vector<std::string> {"station 1", "station 2", "station 5"}));
    QCOMPARE(bus.requests, 6);
}

void tst_Commands::scanThatFindsNoneFails()
{
    Bus bus({9});
    bus.client.setRetries(0);
    QCOMPARE(scanCommand(bus.client, bus.console, {1, 3, false}), int(kNoReply));
    QVERIFY(bus.console.outLines.empty());
    QCOMPARE(bus.console.errLines,
        std::vector<std::string> {"scan: no station answered from 1 to 3 at 9600 baud"});
}

// Station 2's replies arrive damaged (a bad CRC, as at a wrong rate): it is
// no station found, and the scan says something answered there.
void tst_Commands::scanSaysWhereAReplyCouldNotBeRead()
{
    Bus bus({1, 2});
    bus.client.setRetries(0);
    bus.mangle = [](Bytes &reply) {
        if (reply[0] == 2)
            reply.back() ^= 0xFF;
    };
    QCOMPARE(scanCommand(bus.client, bus.console, {1, 3, false}), int(kDone));
    QCOMPARE(bus.console.outLines, std::vector<std::string> {"station 1"});
    QCOMPARE(bus.console.errLines.size(), std::size_t(1));
    QVERIFY2(bus.console.errLines[0].rfind("scan: something answered at 2, but nothing could be "
                                           "read: no valid reply after 1 try: CRC bad",
                 0)
            == 0,
        bus.console.errLines[0].c_str());

    Bus only({2});
    only.client.setRetries(0);
    only.mangle = bus.mangle;
    QCOMPARE(scanCommand(only.client, only.console, {1, 3, false}), int(kNoReply));
    QCOMPARE(only.console.errLines.back(),
        std::string(
            "scan: no station answered from 1 to 3 at 9600 baud; 1 gave replies that could not be "
            "read"));
}

// A bus at 19200 baud whose stations take 5 to 80 ms to answer, and one that
// takes 140 ms, past the timeout of 100 ms. The first look at each address is
// short; the slow stations' replies come while later addresses are asked, and
// those stations are asked again with the whole timeout. The one past the
// timeout is no station found, as with one long look at each address.
void tst_Commands::scanOfTheWholeBusFindsTheSlowStations()
{
    Bus bus({3, 60, 150, 200, 247});
    bus.latency = {{3, 5}, {60, 20}, {150, 50}, {200, 140}, {247, 80}};
    bus.line.lineTiming = {19200, 10, true};
    bus.client.setRetries(0);
    bus.client.setTimeout(100);
    QCOMPARE(scanCommand(bus.client, bus.console, {1, 247, false}), int(kDone));
    QCOMPARE(bus.console.outLines,
        (std::vector<std::string> {"station 3", "station 60", "station 150", "station 247"}));
    QCOMPARE(bus.console.errLines, std::vector<std::string> {});
    qInfo("1-247 at 19200 baud: %d requests, %lld ms on the virtual clock", bus.requests, bus.ms());
}

void tst_Commands::scanShowsItsProgressOnATerminal()
{
    Bus bus({2, 5});
    bus.client.setRetries(0);
    bus.console.terminal = true;
    QCOMPARE(scanCommand(bus.client, bus.console, {1, 6, false}), int(kDone));
    QCOMPARE(bus.console.outLines, (std::vector<std::string> {"station 2", "station 5"}));
    QCOMPARE(bus.console.progressLines.size(), std::size_t(6));
    QVERIFY2(bus.console.progressLines[3].rfind("scan: 4 (4 of 6), 1 found, about ", 0) == 0,
        bus.console.progressLines[3].c_str());
    QCOMPARE(bus.console.errLines.size(), std::size_t(1));
    QVERIFY2(
        bus.console.errLines[0].rfind("scan: 2 stations, 0 addresses with damaged replies, ", 0)
            == 0,
        bus.console.errLines[0].c_str());
}

// Columns: how many tries to open the line again fail before one succeeds
// (-1: none does), then the rows of six ticks, 1 s apart, at stations 1 and 2;
// the line is lost at the fourth request (station 2, second tick).
void tst_Commands::pollGoesOnThroughALostLine_data()
{
    QTest::addColumn<int>("failedOpens");
    QTest::addColumn<QStringList>("rows");
    QTest::addColumn<QString>("said");
    const QString ok1 = "1,101.32,25.30,50.00,ok";
    const QString ok2 = "2,101.32,25.30,50.00,ok";
    const QString lost1 = "1,,,,lost";
    const QString lost2 = "2,,,,lost";
    QTest::newRow("back at the third try: rows ok again")
        << 2 << QStringList {ok1, ok2, ok1, lost2, lost1, lost2, lost1, lost2, ok1, ok2, ok1, ok2}
        << "poll: the line is back at t4000, after 3 ticks lost";
    QTest::newRow("back at once, the next tick")
        << 0 << QStringList {ok1, ok2, ok1, lost2, ok1, ok2, ok1, ok2, ok1, ok2, ok1, ok2}
        << "poll: the line is back at t2000, after 1 tick lost";
    QTest::newRow("gone for longer than the run")
        << -1
        << QStringList {ok1, ok2, ok1, lost2, lost1, lost2, lost1, lost2, lost1, lost2, lost1,
               lost2}
        << "poll: the line was still lost at the end, after 5 ticks lost";
}

void tst_Commands::pollGoesOnThroughALostLine()
{
    QFETCH(int, failedOpens);
    QFETCH(QStringList, rows);
    QFETCH(QString, said);
    Bus bus({1, 2});
    bus.loseAfter = 3;
    PollWorld world(bus);
    TickIo io = world.io();
    std::unique_ptr<ModbusClient> again;
    int opens = 0;
    io.reopen = [&]() -> ModbusClient * {
        if (failedOpens < 0 || opens++ < failedOpens)
            return nullptr;
        bus.loseAfter = -1;
        bus.port.setPortOpen(true);
        again = std::make_unique<ModbusClient>(bus.line, bus.line.clock(), bus.line.waiter());
        return again.get();
    };
    PollOptions options;
    options.stations = {1, 2};
    options.interval = 1000;
    options.count = 6;
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kPortFailed));
    QStringList logged;
    for (const std::string &row : world.rows())
        logged << QString::fromStdString(row);
    QCOMPARE(logged, rows);
    QVERIFY2(bus.console.saidOnErr("poll: the line was lost at t1004 (tick 2); it is opened again "
                                   "each tick"),
        bus.console.errLines.front().c_str());
    QVERIFY2(bus.console.saidOnErr(said.toStdString()), bus.console.errLines[1].c_str());
    QVERIFY(bus.console.saidOnErr("ticks 6, ok "));
}

// serve's ticks into a recording of what the scrapers are given: station 1
// reads whole, station 2's humidity holds the error value, station 3 is
// silent; the line is lost at the fourth request and back at the next tick.
void tst_Commands::serveRecordsEachExchange()
{
    struct Recorded : Sink
    {
        std::vector<std::string> calls;
        std::vector<double> okSeconds; // station 1's
        void exchanged(const TurnResult &e) override
        {
            const std::uint8_t station = e.station;
            const std::string &status = e.status;
            const Reading *reading = e.reading;
            const double seconds = e.replySeconds;
            if (station == 1 && status == "ok")
                okSeconds.push_back(seconds);
            std::string call = std::to_string(station) + " " + status;
            if (reading)
                call += reading->quantities[2].value() ? " humidity" : " no humidity";
            calls.push_back(call);
        }
    } metrics;
    Bus bus({1, 2});
    bus.sensor(2).setRegister(2, 65535);
    bus.latency = {{1, 5}};
    bus.client.setRetries(0);
    bus.client.setTimeout(100);
    bus.loseAfter = 3;
    PollWorld world(bus);
    TickIo io = world.io();
    world.stopAtMs = 2500;
    std::unique_ptr<ModbusClient> again;
    io.reopen = [&]() -> ModbusClient * {
        bus.loseAfter = -1;
        bus.port.setPortOpen(true);
        again = std::make_unique<ModbusClient>(bus.line, bus.line.clock(), bus.line.waiter());
        again->setTimeout(100);
        again->setRetries(0);
        return again.get();
    };
    ServeOptions options;
    options.stations = {1, 2, 3};
    QCOMPARE(serveCommand(bus.client, bus.console, options, io, metrics), int(kDone));
    QCOMPARE(metrics.calls,
        (std::vector<std::string> {"1 ok humidity", "2 sensor-error no humidity", "3 timeout",
            "1 lost", "2 lost", "3 lost", "1 ok humidity", "2 sensor-error no humidity",
            "3 timeout"}));
    QVERIFY(bus.console.saidOnErr("serve: the line was lost at "));
    QVERIFY(bus.console.saidOnErr("serve: the line is back at "));
    // Station 1 answers 5 ms after its request: the reply's time is that, not
    // the silence kept before the request.
    QCOMPARE(metrics.okSeconds.size(), std::size_t(2));
    for (const double seconds : metrics.okSeconds)
        QVERIFY2(seconds >= 0.005 && seconds < 0.0055, qPrintable(QString::number(seconds)));
}

void tst_Commands::calSetVerifyFindsAValueNotStored()
{
    Bus bus({1});
    bus.ignoreWrites = true;
    CalSetOptions options;
    options.row = 2;
    options.value = 1234;
    options.verify = true;
    QCOMPARE(calSetCommand(bus.client, bus.console, options), int(kVerifyFailed));
    QCOMPARE(bus.console.errLines,
        std::vector<std::string> {"cal set --verify: row 2 (humidity) reads 1000, not 1234"});
    options.verify = false;
    QCOMPARE(calSetCommand(bus.client, bus.console, options), int(kDone));
}

void tst_Commands::calSetSaysANegativeValueInTheOperatorsTerms()
{
    Bus bus({1});
    CalSetOptions options;
    options.row = 1;
    options.value = -5;
    options.verify = true;
    QCOMPARE(calSetCommand(bus.client, bus.console, options), int(kDone));
    QCOMPARE(bus.console.outLines,
        std::vector<std::string> {"row 1 (temperature) set to -5 (stored as 65531), read back"});
}

// -1 is stored as 65535, the error value: refused like 65535 itself, and
// nothing is written.
void tst_Commands::calSetNeverWritesTheErrorValue()
{
    for (const int value : {-1, 65535}) {
        Bus bus({1});
        CalSetOptions options;
        options.value = value;
        QCOMPARE(calSetCommand(bus.client, bus.console, options), int(kBadArguments));
        QVERIFY(bus.port.written.empty());
        QVERIFY(bus.console.saidOnErr("would be stored as 65535"));
    }
    QCOMPARE(calibrationWord(-2), std::optional<std::uint16_t>(65534));
    QCOMPARE(calibrationWord(-32768), std::optional<std::uint16_t>(32768));
    QVERIFY(!calibrationWord(-32769));
}

void tst_Commands::calSetVerifySaysTheWriteTookWhenTheCheckFails()
{
    Bus bus({1});
    int requests = 0;
    bus.mangle = [&](Bytes &reply) {
        if (++requests == 2) // the read-back
            reply = withCrc({reply[0], 0x83, 0x04});
    };
    CalSetOptions options;
    options.value = 1700;
    options.verify = true;
    QCOMPARE(calSetCommand(bus.client, bus.console, options), int(kException));
    QCOMPARE(bus.console.errLines,
        std::vector<std::string> {"cal set --verify: row 0 (pressure) was written (the sensor "
                                  "echoed it), but reading it back failed: exception 04 server "
                                  "device failure"});
}

void tst_Commands::addressSetRefusesAnAddressInUse()
{
    Bus bus({1, 2, 5});
    AddressSetOptions options;
    options.station = 1;
    options.target = 5;
    QCOMPARE(addressSetCommand(bus.client, bus.console, options), int(kBadArguments));
    QVERIFY(bus.console.saidOnErr("station 5 already answers"));
    QCOMPARE(bus.port.written.size(), std::size_t(1));
    QCOMPARE(int(bus.port.written[0][1]), 3); // asked, never written
    QVERIFY(bus.sensors.at(1));

    options.force = true;
    QCOMPARE(addressSetCommand(bus.client, bus.console, options), int(kDone));
    QVERIFY(!bus.sensors.at(1));
}

void tst_Commands::addressSetAsksTheNewAddressWhateverTheEcho()
{
    Bus bus({1});
    bus.dropWriteEchoes = true;
    AddressSetOptions options;
    options.station = 1;
    options.target = 7;
    QCOMPARE(addressSetCommand(bus.client, bus.console, options), int(kDone));
    QCOMPARE(bus.console.outLines, std::vector<std::string> {"station 1 is now station 7"});
    QVERIFY(bus.sensors.at(7));

    // Station 9 is not there: neither the change nor the check is answered.
    Bus absent({1});
    options.station = 9;
    QCOMPARE(addressSetCommand(absent.client, absent.console, options), int(kNoReply));
    QCOMPARE(absent.console.errLines,
        std::vector<std::string> {"address set: nothing answers at 7 or at 9 (the change: no "
                                  "reply after 2 tries): station 9 is absent, or was moved "
                                  "elsewhere"});
}

// NEW is taken (--force) and OLD ignores the write: NEW answers the check,
// but OLD still answers too, so nothing moved.
void tst_Commands::addressSetIsDoneOnlyWhenTheOldAddressIsGone()
{
    Bus bus({1, 5});
    bus.ignoreWrites = true;
    AddressSetOptions options;
    options.station = 1;
    options.target = 5;
    options.force = true;
    QCOMPARE(addressSetCommand(bus.client, bus.console, options), int(kVerifyFailed));
    QVERIFY(bus.console.outLines.empty());
    QCOMPARE(bus.console.errLines,
        std::vector<std::string> {"address set: station 1 still answers, so it was not moved "
                                  "(the sensor acknowledged the change); what answers at 5 is "
                                  "another station"});
}

void tst_Commands::rawBroadcastAwaitsNoReply()
{
    Bus bus({1, 2});
    RawOptions options;
    options.frame = sealedFrame(0, 6, 0x0A, 0x04, 0x07, 0xD0);
    QCOMPARE(rawCommand(bus.client, bus.console, options), int(kDone));
    QCOMPARE(bus.console.outLines.back(),
        std::string("RX (none: a broadcast is answered by no station)"));
    QCOMPARE(bus.port.written.size(), std::size_t(1));
    QVERIFY(bus.ms() < 10); // the line's silence before it, and nothing awaited
    QCOMPARE(int(bus.sensor(2).registerValue(SensorModel::CalibrationBase)), 2000);
}

// A UART that counts characters received badly: poll's summary gives its
// counts, and serve's outputs are handed them after each tick; a line that
// counts none (a pseudo-terminal) says nothing of them.
void tst_Commands::theLinesOwnErrorCountsAreSaid()
{
    Bus bus({1});
    bus.line.errors = LineErrors {2, 1, 0, 0, 0};
    PollWorld world(bus);
    TickIo io = world.io();
    PollOptions options;
    options.interval = 1000;
    options.count = 2;
    QCOMPARE(pollCommand(bus.client, bus.console, options, io, world.log), int(kDone));
    QVERIFY2(bus.console.saidOnErr("line errors (the UART's counts): frame 2, parity 1, overrun 0, "
                                   "break 0, buffer-overrun 0"),
        bus.console.errLines.front().c_str());

    struct Counts : Sink
    {
        void exchanged(const TurnResult &) override { }
        void lineErrors(const LineErrors &c) override { seen.push_back(c.frame); }
        std::vector<long long> seen;
    } outputs;
    Bus served({1});
    served.line.errors = LineErrors {3, 0, 0, 0, 0};
    PollWorld serveWorld(served);
    TickIo serveIo = serveWorld.io();
    serveWorld.stopAtMs = 2500;
    ServeOptions serve;
    QCOMPARE(serveCommand(served.client, served.console, serve, serveIo, outputs), int(kDone));
    QVERIFY(!outputs.seen.empty());
    QCOMPARE(outputs.seen.back(), 3LL);

    Bus quiet({1});
    PollWorld quietWorld(quiet);
    TickIo quietIo = quietWorld.io();
    QCOMPARE(
        pollCommand(quiet.client, quiet.console, options, quietIo, quietWorld.log), int(kDone));
    QVERIFY(!quiet.console.saidOnErr("line errors"));
}

QTEST_GUILESS_MAIN(tst_Commands)
#include "tst_commands.moc"
