/*
 * Checks the simulated sensor at three levels: one model fed raw request bytes, the faults that
 * alter a reply, and a bus carrying several models. Requests are literal hex or built by frame(),
 * and replies are mostly flattened into one byte string, so silence compares as an empty one.
 * Row-driven tests take a request or a fault from a table; the others send a sequence to one model
 * or bus, where later steps rely on the registers and stations that earlier ones left.
 */
#include "hexbytes.h"
#include "protocol/sensormap.h"
#include "sim/faults.h"
#include "sim/sensorbus.h"
#include "sim/sensormodel.h"

#include <QtTest>

using namespace sensortool;

// QTest's columns and QFETCH carry values through Qt's meta-type system, so Bytes has to be known
// there.
Q_DECLARE_METATYPE(sensortool::Bytes)

namespace {

// Address and value go out high byte first, so 0x0A04 becomes 0A 04. For a read, value is the
// number of registers.
Bytes frame(std::uint8_t b0, std::uint8_t b1, unsigned address, unsigned value)
{
    const RequestFrame f
        = sealedFrame(b0, b1, address >> 8, address & 0xFF, value >> 8, value & 0xFF);
    return Bytes(f.begin(), f.end());
}

// Hides where one reply ends and the next begins; tests that care how many came back compare
// size() instead.
Bytes joined(const std::vector<Bytes> &replies)
{
    Bytes all;
    for (const Bytes &r : replies)
        all.insert(all.end(), r.begin(), r.end());
    return all;
}

} // namespace

// The slots share no members: each model or bus is local to its test, so their order does not
// matter.
class tst_SensorModel : public QObject
{
    Q_OBJECT
private slots:
    void answers_data();
    void answers();
    void writesChangeWhatLaterReadsSee();
    void addressChangeAnswersAtTheNewStation();
    void framesInPiecesAndAfterStrayBytes();
    void broadcastWritesAreCarriedOutSilently();
    void busAnswersEachStation();
    void faults_data();
    void faults();
    void faultArguments();
};

void tst_SensorModel::answers_data()
{
    QTest::addColumn<Bytes>("request");
    QTest::addColumn<Bytes>("reply");
    // The reply holds 6 data bytes, the starting values of registers 0 to 2: 0x2794 = 10132,
    // 0x09E2 = 2530, 0x1388 = 5000.
    QTest::newRow("01 03 00 00 00 03 05 CB")
        << hex("01 03 00 00 00 03 05 CB") << hex("01 03 06 27 94 09 E2 13 88 B8 83");
    QTest::newRow("01 03 00 04 00 01 C5 CB")
        << hex("01 03 00 04 00 01 C5 CB") << hex("01 03 02 03 E8 B8 FA");
    QTest::newRow("01 04 reads the same registers")
        << frame(1, 4, 0, 1) << SensorModel::withCrc(hex("01 04 02 27 94"));
    QTest::newRow("01 06 0A 04 03 E8 CB 6D echoed")
        << hex("01 06 0A 04 03 E8 CB 6D") << hex("01 06 0A 04 03 E8 CB 6D");
    QTest::newRow("FA 25 02 00 00 01 99 FE")
        << hex("FA 25 02 00 00 01 99 FE") << SensorModel::withCrc(hex("FA 25 02 01 00"));
    // The last CRC byte is CC where the first row has CB.
    QTest::newRow("bad CRC: silence") << hex("01 03 00 00 00 03 05 CC") << Bytes {};
    QTest::newRow("other station: silence") << frame(2, 3, 0, 3) << Bytes {};
    // Asks for registers 30, 31 and 32; one register past the end refuses the whole read with code
    // 2.
    QTest::newRow("read past register 31")
        << frame(1, 3, 30, 3) << SensorModel::exceptionReply(1, 3, 2);
    QTest::newRow("read of 0 registers")
        << frame(1, 3, 0, 0) << SensorModel::exceptionReply(1, 3, 3);
    // This read also runs past register 31, yet gets code 3 rather than 2: the count is judged
    // before the range. Modbus allows at most 125 registers in a read.
    QTest::newRow("read of 126 registers")
        << frame(1, 3, 0, 126) << SensorModel::exceptionReply(1, 3, 3);
    QTest::newRow("write to register 0")
        << frame(1, 6, 0, 5) << SensorModel::exceptionReply(1, 6, 2);
    // 0 is the broadcast address, so no sensor may take it as its own.
    QTest::newRow("address 0 refused")
        << frame(1, 6, 0x0B00, 0) << SensorModel::exceptionReply(1, 6, 3);
    QTest::newRow("function 16") << frame(1, 16, 0, 1) << SensorModel::exceptionReply(1, 16, 1);
}

void tst_SensorModel::answers()
{
    QFETCH(Bytes, request);
    QFETCH(Bytes, reply);
    // A new model for each row, so a row that writes cannot change what a later row reads.
    SensorModel model;
    QCOMPARE(joined(model.feed(request)), reply);
}

void tst_SensorModel::writesChangeWhatLaterReadsSee()
{
    SensorModel model;
    model.feed(hex("01 06 0A 04 03 E8 CB 6D"));
    QCOMPARE(model.registerValue(4), std::uint16_t(1000));
    // Writes use other addresses than reads: 0x0A04 lands in register 4 and 0x0A06 in register 6.
    model.feed(frame(1, 6, 0x0A06, 0xFFFF));
    // Register 5 was not written and still holds its starting 1000, hence 03 E8 twice before FF
    // FF.
    QCOMPARE(joined(model.feed(frame(1, 3, 4, 3))),
        SensorModel::withCrc(hex("01 03 06 03 E8 03 E8 FF FF")));
}

void tst_SensorModel::addressChangeAnswersAtTheNewStation()
{
    SensorModel model;
    // The echo still carries station 1; the new address counts from the next request on.
    QCOMPARE(joined(model.feed(hex("01 06 0B 00 00 05 4B ED"))), hex("01 06 0B 00 00 05 4B ED"));
    QCOMPARE(model.station(), std::uint8_t(5));
    QVERIFY(model.feed(frame(1, 3, 0, 1)).empty());
    QCOMPARE(joined(model.feed(frame(5, 3, 0, 1))), SensorModel::withCrc(hex("05 03 02 27 94")));
    // The address query names no station, so it finds the sensor wherever it now is: the reply
    // carries 05.
    QCOMPARE(joined(model.feed(hex("FA 25 02 00 00 01 99 FE"))),
        SensorModel::withCrc(hex("FA 25 02 05 00")));
}

void tst_SensorModel::framesInPiecesAndAfterStrayBytes()
{
    SensorModel model;
    // Three of a request's eight bytes: they are kept without an answer until the other five
    // arrive.
    QVERIFY(model.feed(hex("01 03 00")).empty());
    QCOMPARE(model.feed(hex("00 00 03 05 CB")).size(), std::size_t(1));
    // One stray byte, then a frame; then two frames in one read.
    QCOMPARE(model.feed(hex("FF 01 03 00 00 00 03 05 CB")).size(), std::size_t(1));
    QCOMPARE(
        model.feed(hex("01 03 00 04 00 01 C5 CB 01 03 00 05 00 01 94 0B")).size(), std::size_t(2));
    // Noise that never forms a frame leaves at most 7 bytes waiting.
    QVERIFY(model.feed(Bytes(300, 0x5A)).empty());
    // The leftover noise must give way to a real frame behind it, or the sensor would stay deaf.
    QCOMPARE(model.feed(hex("01 03 00 00 00 03 05 CB")).size(), std::size_t(1));
}

void tst_SensorModel::broadcastWritesAreCarriedOutSilently()
{
    SensorModel model;
    QVERIFY(model.feed(frame(0, 6, 0x0A05, 1234)).empty());
    QCOMPARE(model.registerValue(5), std::uint16_t(1234));
    QVERIFY(model.feed(frame(0, 3, 0, 3)).empty());
}

void tst_SensorModel::faults_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("replyNumber");
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::newRow("drop") << "drop" << 1 << QList<QByteArray> {};
    QTest::newRow("drop:2 spares reply 1")
        << "drop:2" << 1 << QList<QByteArray> {QByteArray::fromHex("01030203E8B8FA")};
    QTest::newRow("drop:2 drops reply 2") << "drop:2" << 2 << QList<QByteArray> {};
    QTest::newRow("split") << "split" << 1
                           << QList<QByteArray> {
                                  QByteArray::fromHex("010302"), QByteArray::fromHex("03E8B8FA")};
    // The last CRC byte is inverted: FA becomes 05.
    QTest::newRow("corrupt") << "corrupt" << 1
                             << QList<QByteArray> {QByteArray::fromHex("01030203E8B805")};
    QTest::newRow("junk") << "junk" << 1
                          << QList<QByteArray> {QByteArray::fromHex("00FF01030203E8B8FA")};
    QTest::newRow("stray") << "stray" << 1
                           << QList<QByteArray> {QByteArray::fromHex("0001030203E8B8FA")};
    const Bytes exception = SensorModel::exceptionReply(1, 3, 4);
    // Reply 3 is hit too, as a fault without a number applies beyond the first reply. The normal
    // reply is replaced by exception code 4 for the same station and function.
    QTest::newRow("exception") << "exception" << 3
                               << QList<QByteArray> {
                                      QByteArray(reinterpret_cast<const char *>(exception.data()),
                                          int(exception.size()))};
}

void tst_SensorModel::faults()
{
    QFETCH(QString, fault);
    QFETCH(int, replyNumber);
    QFETCH(QList<QByteArray>, pieces);
    const auto parsed = parseFault(fault.toStdString());
    // Ends the test on a fault that did not parse, before the empty result is dereferenced below.
    QVERIFY(parsed);
    const auto sent = applyFaults({*parsed}, replyNumber, hex("01 03 02 03 E8 B8 FA"));
    // Has to come before the loop: a mismatch returns here, which keeps sent[i] within bounds.
    QCOMPARE(int(sent.size()), int(pieces.size()));
    for (int i = 0; i < pieces.size(); ++i) {
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(sent[i].bytes.data()),
                     int(sent[i].bytes.size())),
            pieces[i]);
        // Only pieces after the first are delayed, by 5 ms, so a split reply arrives in two parts.
        QCOMPARE(sent[i].delayMs, i == 0 ? 0 : 5);
    }
}

void tst_SensorModel::faultArguments()
{
    QVERIFY(!parseFault("lose"));
    QVERIFY(!parseFault("drop:0"));
    QVERIFY(!parseFault("drop:x"));
    QCOMPARE(parseFault("junk:7")->every, 7);
}

// Stations 1, 2 and 5 on one line: each answers for itself and keeps its own
// registers; a broadcast reaches all, silently; the address query is answered
// once; an address change moves one sensor.
void tst_SensorModel::busAnswersEachStation()
{
    SensorBus bus({1, 2, 5});
    // Joins the answers of all exchanges in the order the bus gives them, so a wrong order fails
    // as well as a wrong byte.
    const auto ask = [&](const Bytes &request) {
        Bytes all;
        for (const auto &exchange : bus.take(request))
            for (const auto &answer : exchange.answers)
                all.insert(all.end(), answer.reply.begin(), answer.reply.end());
        return all;
    };
    QCOMPARE(ask(frame(2, 3, 0, 1)), SensorModel::withCrc(hex("02 03 02 27 94")));
    QCOMPARE(ask(frame(3, 3, 0, 1)), Bytes {});
    QCOMPARE(ask(frame(2, 6, 0x0A04, 1234)), frame(2, 6, 0x0A04, 1234));
    QCOMPARE(bus.at(2)->registerValue(SensorModel::CalibrationBase), 1234);
    QCOMPARE(bus.at(1)->registerValue(SensorModel::CalibrationBase), 1000);

    QCOMPARE(ask(frame(0, 6, 0x0A05, 900)), Bytes {});
    for (std::uint8_t station : {1, 2, 5})
        QCOMPARE(bus.at(station)->registerValue(SensorModel::CalibrationBase + 1), 900);

    // Three sensors hear this query, but only station 1's answer comes back.
    QCOMPARE(ask(hex("FA 25 02 00 00 01 99 FE")), SensorModel::withCrc(hex("FA 25 02 01 00")));

    // Two requests in one read: both are answered, in order.
    Bytes two = frame(1, 3, 0, 1);
    const Bytes second = frame(5, 3, 0, 1);
    two.insert(two.end(), second.begin(), second.end());
    Bytes expected = SensorModel::withCrc(hex("01 03 02 27 94"));
    const Bytes fromFive = SensorModel::withCrc(hex("05 03 02 27 94"));
    expected.insert(expected.end(), fromFive.begin(), fromFive.end());
    QCOMPARE(ask(two), expected);

    QCOMPARE(ask(frame(5, 6, 0x0B00, 6)), frame(5, 6, 0x0B00, 6));
    // The sensor has moved, not been copied: nothing is left at its old station.
    QVERIFY(!bus.at(5));
    QCOMPARE(ask(frame(6, 3, 0, 1)), SensorModel::withCrc(hex("06 03 02 27 94")));

    // A second sensor left at 2 answers with the first, its readings its own,
    // and a write reaches both.
    bus.addTwin(2);
    const auto answers = bus.answers(measurementQuery(2));
    QCOMPARE(int(answers.size()), 2);
    QVERIFY(!bus.isTwin(answers[0].sensor) && bus.isTwin(answers[1].sensor));
    // The twin reads 0x26FE = 9982 and 0x0A8C = 2700 where the first sensor starts at 10132 and
    // 2530; the third value, 5000, is the same.
    QCOMPARE(answers[1].reply, SensorModel::withCrc(hex("02 03 06 26 FE 0A 8C 13 88")));
    // One request makes one exchange, holding an answer from each of the two sensors.
    QCOMPARE(int(bus.take(frame(2, 6, 0x0A04, 1111)).front().answers.size()), 2);
}

QTEST_GUILESS_MAIN(tst_SensorModel)
#include "tst_sensormodel.moc"
