// sensorctl's commands as units, over the fake port with simulated sensors
// behind it: what each prints, logs and returns for the readings, line faults
// and bus states that matter.
#include "client/commands.h"
#include "client/csvlog.h"
#include "fakecommport.h"
#include "sensorbus.h"

#include <QtTest>

#include <set>

using namespace sensortool;
using namespace sensortool::ctl;

// Lets QVariant hold this function type, which is how a data table passes a row's mangling
// function to pollNamesEachLineFault. The macro has to stand outside every namespace.
Q_DECLARE_METATYPE(std::function<void(sensortool::Bytes &)>)

namespace {

struct RecordingSink : Sink
{
    std::vector<std::string> outLines;
    std::vector<std::string> errLines;
    void out(const std::string &line) override { outLines.push_back(line); }
    void err(const std::string &line) override { errLines.push_back(line); }
    // Looks for the part inside one line at a time, so text that runs over two lines is not found.
    bool saidOnErr(const std::string &part) const
    {
        for (const std::string &line : errLines) {
            if (line.find(part) != std::string::npos)
                return true;
        }
        return false;
    }
};

// Sensors at the stations given, on a fake line that answers at once.
struct Bus
{
    // The responder and the wait function both capture this, so a Bus has to stay where it was
    // built: a copy would still act on the first one.
    explicit Bus(const std::vector<std::uint8_t> &stations)
        : sensors(stations)
    {
        port.setPortOpen(true);
        // The order of the steps matters: the request is counted first, then the port may be lost,
        // then a write may be ignored, and only after that does a sensor see the frame. A request
        // is counted again for each retry.
        port.responder = [this](const Bytes &bytes) -> std::optional<Bytes> {
            ++requests;
            // With loseAfter at 2, requests 1 and 2 are answered and the third loses the port. The
            // starting -1 turns this off, while 0 would lose the port on the first request.
            if (loseAfter >= 0 && requests > loseAfter) {
                port.loseDevice();
                return std::nullopt;
            }
            RequestFrame frame {};
            std::copy_n(bytes.begin(), 8, frame.begin());
            // Function 6 writes one register, and its normal reply is the request repeated.
            // Returning the bytes before the sensors are asked makes the write look accepted while
            // the register keeps its old value.
            if (ignoreWrites && frame[1] == 6)
                return bytes; // echoed, never stored
            auto reply = sensors.handle(frame);
            // Checked after handle(), so the sensor has already stored the value and only the echo
            // is lost. This is the reverse of ignoreWrites.
            if (reply && dropWriteEchoes && frame[1] == 6)
                return std::nullopt;
            if (reply && mangle)
                mangle(*reply);
            return reply;
        };
        // One retry means two tries, so a silent station costs 2 x 300 = 600 ms of waiting and is
        // reported as "no reply after 2 tries".
        client.setTimeout(300);
        client.setRetries(1);
    }
    SensorModel &sensor(std::uint8_t station) { return *sensors.at(station); }

    FakeCommPort port;
    SensorBus sensors;
    RecordingSink sink;
    int requests = 0;
    int waited = 0;
    int loseAfter = -1;
    bool ignoreWrites = false;
    bool dropWriteEchoes = false;
    std::function<void(Bytes &)> mangle; // what the line does to every reply
    // The client is built from port, so it must stay declared after it. Its wait function sleeps
    // for no real time: it reports 1 ms when bytes were delivered and the full wait otherwise, and
    // waited adds these up.
    ModbusClient client {port, [this](int ms) {
                             const int step = port.deliverPending() > 0 ? 1 : ms;
                             waited += step;
                             return step;
                         }};
};

// poll's world: rows into a list, a clock that runs only while it waits.
struct PollWorld
{
    std::vector<std::string> lines;
    long long now = 0;
    int failFromLine = -1; // the first line (0 the header) whose write fails
    // The callbacks point into this PollWorld, which must outlive the PollIo it hands out.
    PollIo io()
    {
        PollIo io;
        io.target = "log.csv";
        io.write = [this](const std::string &line, std::string &error) {
            // The next line's index is lines.size(), so 3 lets the header and two rows through and
            // refuses the third row. A refused line is not added, so later writes fail as well.
            if (failFromLine >= 0 && int(lines.size()) >= failFromLine) {
                error = "No space left on device";
                return false;
            }
            lines.push_back(line);
            return true;
        };
        io.timestamp = [this] { return "t" + std::to_string(now); };
        io.elapsedMs = [this] { return now; };
        // Only a pause moves this clock. Time the client spends waiting for replies goes to
        // Bus::waited, so ticks fall on exact multiples of the interval even when a station is
        // silent.
        io.pause = [this](int ms) { now += ms; };
        // A stop is never requested, so a test's poll has to end by its count, a failed write or a
        // lost port.
        io.stopRequested = [] { return false; };
        return io;
    }
};

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the test it is named after. Each test builds its own Bus, so no register or fault setting
// carries over to the next.
class tst_Commands : public QObject
{
    Q_OBJECT
private slots:
    void readDecodesAsTheWindowDoes_data();
    void readDecodesAsTheWindowDoes();
    void readJsonGivesNullForAFlaggedValue();
    void readOfSeveralStationsReportsEachFailure();
    void pollThatNeverReadsAValueFails();
    void pollKeepsFlaggedValuesOutOfTheLogAndTheSummary();
    void pollEndsOnAWriteErrorWithItsRowsWhole();
    void pollLogsTheTickThatLostThePort();
    void pollWritesJsonLines();
    void pollNamesEachLineFault_data();
    void pollNamesEachLineFault();
    void scanPrintsEachStationOnceAsked();
    void scanThatFindsNoneFails();
    void calSetVerifyFindsAValueNotStored();
    void calSetSaysANegativeValueInTheOperatorsTerms();
    void addressSetRefusesAnAddressInUse();
    void addressSetAsksTheNewAddressWhateverTheEcho();
    void rawBroadcastAwaitsNoReply();
};

// Columns: a register of station 1 and its value, the line printed, the status.
void tst_Commands::readDecodesAsTheWindowDoes_data()
{
    QTest::addColumn<int>("reg");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("status");
    // The model's starting registers are 10132, 2530 and 5000, in hundredths. Each row below
    // changes one of them and leaves the other two as they are.
    const QString normal = "pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH";
    QTest::newRow("as stored") << 0 << 10132 << normal << 0;
    // 64986 is read as a signed 16-bit number: 64986 - 65536 = -550, which is -5.50 °C.
    QTest::newRow("temperature 64986: -5.50") << 1 << 64986
                                              << "pressure 101.32 kPa  temperature -5.50 °C  "
                                                 "humidity 50.00 %RH"
                                              << 0;
    // 20001 - 65536 = -45535, or -455.35 °C. The value is taken as negative although it would fit
    // a positive signed 16-bit number, so a plain cast would not give this line.
    QTest::newRow("temperature 20001: negative as the window reads it, below absolute zero")
        << 1 << 20001
        << "pressure 101.32 kPa  temperature impossible (-455.35 °C)  humidity 50.00 %RH" << 7;
    QTest::newRow("temperature 32768: below absolute zero")
        << 1 << 32768
        << "pressure 101.32 kPa  temperature impossible (-327.68 °C)  humidity 50.00 %RH" << 7;
    // As a signed number 65535 would be a believable -0.01 °C, so the error value has to be
    // recognised before the sign is applied.
    QTest::newRow("temperature 65535: the error value")
        << 1 << 65535 << "pressure 101.32 kPa  temperature sensor error  humidity 50.00 %RH" << 7;
    // One hundredth over the limit, which pins the boundary: 10000 would be exactly 100 %RH.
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
    // Default options read station 1 and print no station prefix. Reading several stations does
    // add one, as readOfSeveralStationsReportsEachFailure expects.
    QCOMPARE(readCommand(bus.client, bus.sink, {}), status);
    QCOMPARE(bus.sink.outLines, std::vector<std::string> {line.toStdString()});
}

void tst_Commands::readJsonGivesNullForAFlaggedValue()
{
    Bus bus({1});
    bus.sensor(1).setRegister(1, 65535);
    // Only the flagged value becomes null; pressure and humidity of the same reply keep their
    // numbers. The comparison is of the whole text, so key order counts too.
    QCOMPARE(readCommand(bus.client, bus.sink, {{1}, true}), int(kReadingFlagged));
    QCOMPARE(bus.sink.outLines,
        std::vector<std::string> {"{\"humidity_pct\":50.00,\"pressure_kPa\":101.32,\"station\":1,"
                                  "\"status\":\"sensor-error\",\"temperature_C\":null}"});
}

void tst_Commands::readOfSeveralStationsReportsEachFailure()
{
    Bus bus({1, 2});
    // The absent station 3 is asked between two that answer, which shows that a failure does not
    // stop the run, yet still decides the returned status.
    QCOMPARE(readCommand(bus.client, bus.sink, {{1, 3, 2}, false}), int(kNoReply));
    QCOMPARE(bus.sink.outLines.size(), std::size_t(2));
    // rfind with position 0 can match only at the start, so this is a "begins with" test.
    QVERIFY(bus.sink.outLines[1].rfind("station 2  pressure 101.32 kPa", 0) == 0);
    QCOMPARE(bus.sink.errLines, std::vector<std::string> {"station 3: no reply after 2 tries"});
    QCOMPARE(bus.waited, 1 + 600 + 1); // an answer, the default timeout twice, an answer
}

void tst_Commands::pollThatNeverReadsAValueFails()
{
    Bus bus({1});
    PollWorld world;
    PollIo io = world.io();
    PollOptions options;
    options.stations = {3};
    options.interval = 100;
    options.count = 3;
    QCOMPARE(pollCommand(bus.client, bus.sink, options, io), int(kNoReply));
    // The header and one row for each of the three ticks: a tick without a reply still gets its
    // row, with the three values left empty.
    QCOMPARE(world.lines.size(), std::size_t(4));
    QCOMPARE(world.lines[1], std::string("t0,3,,,,timeout"));
    // The third tick comes after two pauses of 100 ms. The 600 ms of silence in each tick do not
    // show in the time.
    QCOMPARE(world.lines[3], std::string("t200,3,,,,timeout"));
    QCOMPARE(bus.sink.errLines.front(), std::string("ticks 3, ok 0, timeout 3"));
}

void tst_Commands::pollKeepsFlaggedValuesOutOfTheLogAndTheSummary()
{
    Bus bus({1, 2});
    bus.sensor(2).setRegister(1, 65535);
    PollWorld world;
    PollIo io = world.io();
    PollOptions options;
    options.stations = {1, 2};
    options.interval = 1000;
    options.count = 2;
    QCOMPARE(pollCommand(bus.client, bus.sink, options, io), int(kReadingFlagged));
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    QCOMPARE(world.lines,
        (std::vector<std::string> {kCsvHeader, "t0,1,101.32,25.30,50.00,ok",
            "t0,2,101.32,,50.00,sensor-error", "t1000,1,101.32,25.30,50.00,ok",
            "t1000,2,101.32,,50.00,sensor-error"}));
    // Ticks count rounds, while the statuses count readings: 2 ticks of 2 stations give 4
    // readings, 2 ok and 2 flagged.
    QVERIFY(bus.sink.saidOnErr("ticks 2, ok 2, sensor-error 2"));
    QVERIFY(bus.sink.saidOnErr("station 1 temperature °C min / mean / max: 25.30 / 25.30 / 25.30"));
    // Station 2 never gave a usable temperature, so there is nothing to average, while the
    // pressure from the same replies still counts.
    QVERIFY(bus.sink.saidOnErr("station 2 temperature °C min / mean / max: none"));
    QVERIFY(bus.sink.saidOnErr("station 2 pressure kPa min / mean / max: 101.32"));
}

void tst_Commands::pollEndsOnAWriteErrorWithItsRowsWhole()
{
    Bus bus({1});
    PollWorld world;
    world.failFromLine = 3;
    PollIo io = world.io();
    PollOptions options;
    // With no interval the clock stands still, so the second row is stamped t0 as well. No count
    // is set: the failed write is what ends the run.
    options.interval = 0;
    QCOMPARE(pollCommand(bus.client, bus.sink, options, io), int(kFileFailed));
    QCOMPARE(world.lines.size(), std::size_t(3));
    QCOMPARE(world.lines[2], std::string("t0,1,101.32,25.30,50.00,ok"));
    QVERIFY(bus.sink.saidOnErr("poll: cannot write log.csv: No space left on device"));
    QCOMPARE(bus.requests, 3); // nothing more once the file failed

    Bus header({1});
    PollWorld full;
    full.failFromLine = 0;
    PollIo fullIo = full.io();
    QCOMPARE(pollCommand(header.client, header.sink, options, fullIo), int(kFileFailed));
    // The header is written before any station is asked, so a file that cannot be written costs no
    // traffic.
    QCOMPARE(header.requests, 0);
}

void tst_Commands::pollLogsTheTickThatLostThePort()
{
    Bus bus({1});
    bus.loseAfter = 2;
    PollWorld world;
    PollIo io = world.io();
    PollOptions options;
    options.interval = 50;
    QCOMPARE(pollCommand(bus.client, bus.sink, options, io), int(kPortFailed));
    // The header, two good rows at t0 and t50, and a row for the tick at t100 in which the port
    // went away.
    QCOMPARE(world.lines.size(), std::size_t(4));
    QCOMPARE(world.lines.back(), std::string("t100,1,,,,lost"));
    QVERIFY(bus.sink.saidOnErr("ticks 3, ok 2, lost 1"));
}

void tst_Commands::pollWritesJsonLines()
{
    Bus bus({1});
    bus.sensor(1).setRegister(2, 10001);
    PollWorld world;
    PollIo io = world.io();
    PollOptions options;
    options.count = 1;
    options.json = true;
    QCOMPARE(pollCommand(bus.client, bus.sink, options, io), int(kReadingFlagged));
    // JSON output has no header line, so a single tick gives exactly one line.
    QCOMPARE(world.lines,
        std::vector<std::string> {"{\"humidity_pct\":null,\"pressure_kPa\":101.32,\"station\":1,"
                                  "\"status\":\"impossible\",\"temperature_C\":25.30,"
                                  "\"time\":\"t0\"}"});
}

// Columns: what the line does to every reply, and the status poll logs.
void tst_Commands::pollNamesEachLineFault_data()
{
    using Mangle = std::function<void(Bytes &)>;
    QTest::addColumn<Mangle>("mangle");
    QTest::addColumn<QString>("status");
    // Takes off the two CRC bytes, changes the rest and seals it again. Without a fresh CRC these
    // rows would be reported as "crc" and never reach the check they are meant for.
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
    // Three registers make 3 + 6 + 2 = 11 bytes with a byte count of 6, so a count of 4
    // contradicts the length.
    QTest::newRow("a byte count of 4 in a reply of 11")
        << resealed([](Bytes &r) { r[2] = 4; }) << "bytecount";
    QTest::newRow("cut short") << Mangle([](Bytes &r) { r.resize(7); }) << "short";
    // An exception reply carries the request's function with its top bit set, 3 | 0x80 = 0x83,
    // followed by the exception code.
    QTest::newRow("exception 04") << Mangle([](Bytes &r) {
        r = withCrc({r[0], 0x83, 0x04});
    }) << "exception 04";
}

void tst_Commands::pollNamesEachLineFault()
{
    QFETCH(std::function<void(Bytes &)>, mangle);
    QFETCH(QString, status);
    Bus bus({1});
    // The fault hits every reply, so the client's retry cannot rescue the reading.
    bus.mangle = mangle;
    PollWorld world;
    PollIo io = world.io();
    PollOptions options;
    options.count = 1;
    const int result = pollCommand(bus.client, bus.sink, options, io);
    QCOMPARE(world.lines.size(), std::size_t(2));
    QCOMPARE(QString::fromStdString(world.lines[1]), "t0,1,,,," + status);
    // A damaged reply returns the same status as silence; only an exception, which is a valid
    // answer, has its own.
    QCOMPARE(result, status.startsWith("exception") ? int(kException) : int(kNoReply));
}

void tst_Commands::scanPrintsEachStationOnceAsked()
{
    Bus bus({1, 2, 5});
    // Without retries each address is asked once, so scanning 1 to 6 makes exactly the 6 requests
    // checked below.
    bus.client.setRetries(0);
    QCOMPARE(scanCommand(bus.client, bus.sink, {1, 6, false}), int(kDone));
    QCOMPARE(bus.sink.outLines, (std::vector<std::string> {"station 1", "station 2", "station 5"}));
    QCOMPARE(bus.requests, 6);
}

void tst_Commands::scanThatFindsNoneFails()
{
    Bus bus({9});
    bus.client.setRetries(0);
    QCOMPARE(scanCommand(bus.client, bus.sink, {1, 3, false}), int(kNoReply));
    QVERIFY(bus.sink.outLines.empty());
    QCOMPARE(bus.sink.errLines, std::vector<std::string> {"scan: no station answered from 1 to 3"});
}

void tst_Commands::calSetVerifyFindsAValueNotStored()
{
    Bus bus({1});
    // The write is echoed as if it had worked, so only reading the register back can show that row
    // 2 still holds 1000.
    bus.ignoreWrites = true;
    CalSetOptions options;
    options.row = 2;
    options.value = 1234;
    options.verify = true;
    QCOMPARE(calSetCommand(bus.client, bus.sink, options), int(kVerifyFailed));
    QCOMPARE(bus.sink.errLines,
        std::vector<std::string> {"cal set --verify: row 2 (humidity) reads 1000, not 1234"});
    // Without verify the echo is all the command has to go by, so the same lost write counts as
    // done.
    options.verify = false;
    QCOMPARE(calSetCommand(bus.client, bus.sink, options), int(kDone));
}

void tst_Commands::calSetSaysANegativeValueInTheOperatorsTerms()
{
    Bus bus({1});
    CalSetOptions options;
    options.row = 1;
    options.value = -5;
    options.verify = true;
    QCOMPARE(calSetCommand(bus.client, bus.sink, options), int(kDone));
    // The register is unsigned, so -5 is stored as 65536 - 5 = 65531, and reading that back must
    // count as a match.
    QCOMPARE(bus.sink.outLines,
        std::vector<std::string> {"row 1 (temperature) set to -5 (stored as 65531), read back"});
}

void tst_Commands::addressSetRefusesAnAddressInUse()
{
    Bus bus({1, 2, 5});
    AddressSetOptions options;
    options.station = 1;
    options.target = 5;
    QCOMPARE(addressSetCommand(bus.client, bus.sink, options), int(kBadArguments));
    QVERIFY(bus.sink.saidOnErr("station 5 already answers"));
    // This has to run before the forced change below, whose write is recorded in the same list.
    for (const Bytes &frame : bus.port.written)
        QCOMPARE(int(frame[1]), 3); // asked, never written
    QVERIFY(bus.sensors.at(1));

    options.force = true;
    QCOMPARE(addressSetCommand(bus.client, bus.sink, options), int(kDone));
    QVERIFY(!bus.sensors.at(1));
}

void tst_Commands::addressSetAsksTheNewAddressWhateverTheEcho()
{
    Bus bus({1});
    // The sensor moves to 7 but its echo never arrives, so success can be learned only by asking
    // the new address.
    bus.dropWriteEchoes = true;
    AddressSetOptions options;
    options.station = 1;
    options.target = 7;
    QCOMPARE(addressSetCommand(bus.client, bus.sink, options), int(kDone));
    QCOMPARE(bus.sink.outLines, std::vector<std::string> {"station 1 is now station 7"});

    // Nothing answers at the new address: the change did not take.
    Bus stuck({1});
    stuck.ignoreWrites = true;
    QCOMPARE(addressSetCommand(stuck.client, stuck.sink, options), int(kNoReply));
    QVERIFY(stuck.sink.saidOnErr("station 7 does not answer: no reply after 2 tries"));
}

void tst_Commands::rawBroadcastAwaitsNoReply()
{
    Bus bus({1, 2});
    RawOptions options;
    // Station 0 is the Modbus broadcast address. The frame writes 0x07D0, which is 2000, to
    // register 0x0A04.
    options.frame = sealedFrame(0, 6, 0x0A, 0x04, 0x07, 0xD0);
    QCOMPARE(rawCommand(bus.client, bus.sink, options), int(kDone));
    QCOMPARE(
        bus.sink.outLines.back(), std::string("RX (none: a broadcast is answered by no station)"));
    QCOMPARE(bus.port.written.size(), std::size_t(1));
    // Nothing is waited for and nothing is sent twice, since silence is the expected result; the
    // register below shows that the write still reached a sensor.
    QCOMPARE(bus.waited, 0);
    QCOMPARE(int(bus.sensor(2).registerValue(SensorModel::CalibrationBase)), 2000);
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_Commands)
#include "tst_commands.moc"
