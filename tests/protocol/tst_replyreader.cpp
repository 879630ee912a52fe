// Strict reply reading from a table of frames, each row named by what arrived.
// The sound replies are the ones sensorsim and pymodbus send; the others are
// those with one thing wrong.
#include "hexbytes.h"
#include "protocol/replyreader.h"

#include <QtTest>

using namespace sensortool;
using namespace sensortool;

// QtTest keeps table cells in QVariant, so these types must be declared at global scope before
// addColumn and QFETCH use them.
Q_DECLARE_METATYPE(sensortool::Bytes)
Q_DECLARE_METATYPE(sensortool::RequestFrame)
Q_DECLARE_METATYPE(sensortool::ReplyStatus)

namespace {

// The bytes followed by their CRC, low-order byte first.
Bytes withCrc(const char *text)
{
    // Qualified so that the call names the helper in sensortool and not this function of the same
    // name.
    return sensortool::withCrc(hex(text));
}

// Six bytes go in and sealedFrame adds the two CRC bytes. This one asks station 1, function 3, for
// 3 registers from 0; its reply takes 3 + 2 * 3 + 2 = 11 bytes.
const RequestFrame kReadThree = sealedFrame(1, 3, 0, 0, 0, 3);
// 0x04D2 is 1234, written to register 0x0A04. A sound reply is the same 8 bytes sent back.
const RequestFrame kWrite1234 = sealedFrame(1, 6, 0x0A, 0x04, 0x04, 0xD2);
const RequestFrame kAddressQuery = sealedFrame(0xFA, 0x25, 0x02, 0x00, 0x00, 0x01);

} // namespace

class tst_ReplyReader : public QObject
{
    Q_OBJECT
private slots:
    void readReply_data();
    void readReply();
    void expectedLengths();
    void descriptions();
    void framedReplies_data();
    void framedReplies();
};

// Columns: the request, what arrived, the status, the length the reply takes,
// the registers or address read, and the reply's description.
void tst_ReplyReader::readReply_data()
{
    QTest::addColumn<RequestFrame>("request");
    QTest::addColumn<Bytes>("received");
    QTest::addColumn<ReplyStatus>("status");
    QTest::addColumn<int>("length");
    QTest::addColumn<QList<int>>("values");
    QTest::addColumn<QString>("described");
    // Taking the values as a parameter lets a row pass a bare braced list, which the << operator
    // could not accept.
    const auto row = [](const char *name, const RequestFrame &request, const Bytes &received,
                         ReplyStatus status, int length, QList<int> values, const char *described) {
        QTest::newRow(name) << request << received << status << length << values
                            << QString(described);
    };
    using S = ReplyStatus;
    // Registers come high byte first: 0x2794 is 10132, 0x09E2 is 2530 and 0x1388 is 5000.
    row("01 03 06 27 94 09 E2 13 88 B8 83", kReadThree, hex("01 03 06 27 94 09 E2 13 88 B8 83"),
        S::Ok, 11, {10132, 2530, 5000}, "CRC ok");
    row("bytes after a whole reply are not part of it", kReadThree,
        hex("01 03 06 27 94 09 E2 13 88 B8 83 FF 01"), S::Ok, 11, {10132, 2530, 5000}, "CRC ok");
    row("10 of 11", kReadThree, hex("01 03 06 27 94 09 E2 13 88 B8"), S::Incomplete, 11, {},
        "short (11 bytes make a reply)");
    row("nothing", kReadThree, Bytes {}, S::Incomplete, 11, {}, "short (11 bytes make a reply)");
    row("01 03 06 27 94 09 E2 13 88 B8 84", kReadThree, hex("01 03 06 27 94 09 E2 13 88 B8 84"),
        S::CrcBad, 11, {}, "CRC bad (expected B8 83)");
    // The reader doesn't hunt for the start of a frame. It takes the first 11 bytes as they stand,
    // so 88 B8 land where the CRC belongs. The station byte 00 is wrong too, yet the status is
    // CrcBad: the CRC is judged first.
    row("a stray byte before the reply", kReadThree, hex("00 01 03 06 27 94 09 E2 13 88 B8 83"),
        S::CrcBad, 11, {}, "CRC bad (expected 39 02)");
    row("a sound reply from station 2", kReadThree, withCrc("02 03 06 27 94 09 E2 13 88"),
        S::WrongStation, 11, {}, "CRC ok, but from station 2");
    row("a sound reply to function 4", kReadThree, withCrc("01 04 06 27 94 09 E2 13 88"),
        S::WrongFunction, 11, {}, "CRC ok, but function 04");
    // The length stays 11 because it follows from the request, not from the byte count in the
    // reply; a wrong count is therefore reported as such and not as a short frame.
    row("byte count 4 for 3 registers", kReadThree, withCrc("01 03 04 27 94 09 E2 13 88"),
        S::BadByteCount, 11, {}, "CRC ok, but byte count 4, expected 6");
    // 0x83 is function 3 with the high bit set. That bit alone shortens the expected reply to 5
    // bytes: station, function, code and two for the CRC.
    row("01 83 02 C0 F1", kReadThree, hex("01 83 02 C0 F1"), S::Exception, 5, {},
        "exception 02 illegal data address");
    row("01 83 02 C0", kReadThree, hex("01 83 02 C0"), S::Incomplete, 5, {},
        "short (5 bytes make a reply)");
    // The station is compared before the exception is accepted, so another station's refusal is
    // not taken for this one's.
    row("an exception from station 2", kReadThree, withCrc("02 83 02"), S::WrongStation, 5, {},
        "CRC ok, but from station 2");
    row("the write echoed", kWrite1234, Bytes(kWrite1234.begin(), kWrite1234.end()), S::Ok, 8, {},
        "CRC ok");
    // 0x04D3 is 1235. The frame is sound in itself, so just the comparison with the request can
    // tell that another value was echoed.
    row("the write echoed with another value", kWrite1234, withCrc("01 06 0A 04 04 D3"), S::BadEcho,
        8, {}, "CRC ok, but the echo differs from the request");
    row("01 86 03: illegal data value", kWrite1234, withCrc("01 86 03"), S::Exception, 5, {},
        "exception 03 illegal data value");
    // The station's address is the fourth byte, 05; five bytes and the CRC make 7.
    row("FA 25 02 05 00: station 5", kAddressQuery, withCrc("FA 25 02 05 00"), S::Ok, 7, {5},
        "CRC ok");
}

void tst_ReplyReader::readReply()
{
    QFETCH(RequestFrame, request);
    QFETCH(Bytes, received);
    QFETCH(ReplyStatus, status);
    QFETCH(int, length);
    QFETCH(QList<int>, values);
    QFETCH(QString, described);
    // The slot has the function's name, so the call must be qualified.
    const Reply reply = sensortool::readReply(request, received);
    QCOMPARE(reply.status, status);
    QCOMPARE(int(reply.length), length);
    QList<int> read;
    for (std::uint16_t value : reply.registers)
        read << value;
    // The address is compared for successful address queries alone, as a further element of the
    // same list, so one column serves both kinds of reply.
    if (request[1] == 0x25 && status == ReplyStatus::Ok)
        read << reply.address;
    QCOMPARE(read, values);
    QCOMPARE(QString::fromStdString(describeReply(reply)), described);
}

void tst_ReplyReader::expectedLengths()
{
    QCOMPARE(expectedLength(kReadThree), std::optional<std::size_t>(11));
    // 24 registers take 3 + 48 + 2 = 53 bytes.
    QCOMPARE(expectedLength(sealedFrame(1, 4, 0, 0, 0, 24)), std::optional<std::size_t>(53));
    QCOMPARE(expectedLength(kWrite1234), std::optional<std::size_t>(8));
    QCOMPARE(expectedLength(kAddressQuery), std::optional<std::size_t>(7));
    QCOMPARE(expectedLength(sealedFrame(1, 16, 0, 0, 0, 1)), std::optional<std::size_t>());
    // A function without a known reply length never reads as a whole reply.
    QCOMPARE(sensortool::readReply(sealedFrame(1, 16, 0, 0, 0, 1), hex("01 10 00 00 00 01 01 C9"))
                 .status,
        ReplyStatus::Incomplete);
}

void tst_ReplyReader::descriptions()
{
    QCOMPARE(describeRequest(kReadThree), std::string("read 3 registers from 0 at station 1"));
    QCOMPARE(describeRequest(sealedFrame(2, 4, 0, 4, 0, 3)),
        std::string("read 3 input registers from 4 at station 2"));
    QCOMPARE(
        describeRequest(kWrite1234), std::string("write 1234 to register 0x0A04 at station 1"));
    QCOMPARE(describeRequest(kAddressQuery), std::string("address query"));
    // 0x07 is in the table to show that a code without a name of its own gets the general text
    // instead of an empty one.
    const std::pair<int, const char *> names[]
        = {{0x01, "illegal function"}, {0x02, "illegal data address"}, {0x03, "illegal data value"},
            {0x04, "server device failure"}, {0x05, "acknowledge"}, {0x06, "server busy"},
            {0x08, "memory parity error"}, {0x0A, "gateway path unavailable"},
            {0x0B, "gateway target failed to respond"}, {0x07, "unknown exception"}};
    for (const auto &[code, name] : names)
        QCOMPARE(exceptionName(static_cast<std::uint8_t>(code)), std::string(name));
}

// A Modbus TCP gateway's replies, whole frames in their RTU form: read as
// long as they are, and described without a CRC, of units.
void tst_ReplyReader::framedReplies_data()
{
    QTest::addColumn<Bytes>("received");
    QTest::addColumn<ReplyStatus>("status");
    QTest::addColumn<QString>("described");
    QTest::newRow("01 03 02 27 94") << withCrc("01 03 02 27 94") << ReplyStatus::Ok << "ok";
    // The request asks for one register, whose reply would be 7 bytes. As the frame is read at its
    // full 11, the CRC at its end still matches and the byte count is what gets reported.
    QTest::newRow("01 03 06 ...: three registers for one")
        << withCrc("01 03 06 27 94 09 E2 13 88") << ReplyStatus::BadByteCount
        << "byte count 6, expected 2";
    QTest::newRow("09 03 02 27 94: another unit")
        << withCrc("09 03 02 27 94") << ReplyStatus::WrongStation << "from unit 9";
    // Code 04 carries a longer explanation in framed mode; the serial description is the bare
    // name.
    QTest::newRow("01 83 04: the unit's, or a damaged reply the gateway saw")
        << withCrc("01 83 04") << ReplyStatus::Exception
        << "exception 04 server device failure (from the unit, or the gateway's word that the "
           "unit's reply was damaged)";
}

void tst_ReplyReader::framedReplies()
{
    QFETCH(Bytes, received);
    QFETCH(ReplyStatus, status);
    QFETCH(QString, described);
    // The final true marks the reply as one whole frame, and describeReply needs the same flag to
    // leave the CRC out and speak of units.
    const Reply reply = sensortool::readReply(sealedFrame(1, 3, 0, 0, 0, 1), received, true);
    QCOMPARE(reply.status, status);
    QCOMPARE(QString::fromStdString(describeReply(reply, true)), described);
}

QTEST_GUILESS_MAIN(tst_ReplyReader)
#include "tst_replyreader.moc"
