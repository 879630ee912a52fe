/*
 * Checks the building of 8-byte request frames and the texts made from frames and register values.
 * The CRC slot works in two stages: it computes the check bytes directly, then seals the same six
 * bytes and expects the same pair at the end of the frame. The text slots cover hex output and the
 * scaled measurement shown for a register, whose format depends on the slot number.
 */
#include "hexbytes.h"
#include "protocol/registers.h"
#include "protocol/requestframe.h"

#include <QtTest>

using namespace sensortool;

// Needed before Bytes can be a table column, since QtTest stores cells in QVariant.
Q_DECLARE_METATYPE(sensortool::Bytes)

class tst_RequestFrame : public QObject
{
    Q_OBJECT
private slots:
    void crc_data();
    void crc();
    void hexByteOfEveryValue();
    void replyText_data();
    void replyText();
    void measurementText_data();
    void measurementText();
};

void tst_RequestFrame::crc_data()
{
    QTest::addColumn<Bytes>("frame");
    QTest::addColumn<int>("hiByte");
    QTest::addColumn<int>("loByte");
    // Check values as pymodbus computes them for the same bytes.
    QTest::newRow("02 03 00 00 00 03") << hex("020300000003") << 0x05 << 0xF8;
    QTest::newRow("01 03 00 00 00 01") << hex("010300000001") << 0x84 << 0x0A;
    QTest::newRow("01 03 00 00 00 03") << hex("010300000003") << 0x05 << 0xCB;
    QTest::newRow("FA 25 02 00 00 01") << hex("FA2502000001") << 0x99 << 0xFE;
    QTest::newRow("01 03 00 04 00 01") << hex("010300040001") << 0xC5 << 0xCB;
    QTest::newRow("01 06 0A 05 FC 18") << hex("01060A05FC18") << 0xDB << 0x19;
    QTest::newRow("01 06 0B 00 00 05") << hex("01060B000005") << 0x4B << 0xED;
    // Zero bytes still give a nonzero check, because the Modbus CRC starts from FFFF and not from
    // 0.
    QTest::newRow("00 00 00 00 00 00") << hex("000000000000") << 0x00 << 0x1B;
    QTest::newRow("FF FF FF FF FF FF") << hex("FFFFFFFFFFFF") << 0x01 << 0x94;
}

void tst_RequestFrame::crc()
{
    QFETCH(Bytes, frame);
    QFETCH(int, hiByte);
    QFETCH(int, loByte);

    RequestFrame request {};
    std::copy(frame.begin(), frame.end(), request.begin());
    request[6] = 0x55; // bytes past j are not covered
    request[7] = 0xAA;
    // -1 is no byte value, so a high byte that was left unwritten shows up in the comparison.
    std::int32_t hi = -1;
    std::uint8_t lo = 0;
    Crc16(request, 5, hi, lo);
    QCOMPARE(hi, hiByte);
    QCOMPARE(int(lo), loByte);

    const RequestFrame sealed
        = sealedFrame(frame[0], frame[1], frame[2], frame[3], frame[4], frame[5]);
    QCOMPARE(int(sealed[6]), hiByte); // byte 6 is HiByte, the CRC's low-order byte
    QCOMPARE(int(sealed[7]), loByte);
    const std::string text = requestText(sealed);
    // Eight bytes at two digits and a blank each make 24, so the text ends in a blank. fromHex
    // skips the blanks when the text is turned back into bytes below.
    QCOMPARE(text.size(), std::size_t(24));
    QCOMPARE(text.back(), ' ');
    QCOMPARE(QByteArray::fromHex(QByteArray::fromStdString(text)),
        QByteArray(reinterpret_cast<const char *>(sealed.data()), 8));
}

void tst_RequestFrame::hexByteOfEveryValue()
{
    for (int b = 0; b <= 255; ++b) {
        // Qt formats the expected text independently, padded to two digits, so 15 must come out as
        // 0F and not F.
        const QString expected = QStringLiteral("%1").arg(b, 2, 16, QLatin1Char('0')).toUpper();
        QCOMPARE(QString::fromStdString(HexByte(std::uint8_t(b))), expected);
        QCOMPARE(FormatHex(std::uint8_t(b)), HexByte(std::uint8_t(b)));
    }
    QCOMPARE(HexByte(15), std::string("0F"));
    QCOMPARE(HexByte(160), std::string("A0"));
}

void tst_RequestFrame::replyText_data()
{
    QTest::addColumn<Bytes>("bytes");
    QTest::addColumn<QString>("text");
    // A blank goes before each byte here, whereas requestText puts it after; no bytes give an
    // empty text.
    QTest::newRow("no bytes") << Bytes {} << "";
    QTest::newRow("0A") << hex("0A") << " 0A";
    QTest::newRow("02 03 02 03 E8 FC FA") << hex("02030203E8FCFA") << " 02 03 02 03 E8 FC FA";
}

void tst_RequestFrame::replyText()
{
    QFETCH(Bytes, bytes);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(ReplyText(bytes)), text);
}

void tst_RequestFrame::measurementText_data()
{
    QTest::addColumn<int>("slot");
    QTest::addColumn<int>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("slot 0, 10132") << 0 << 10132 << "101.32";
    QTest::newRow("slot 0, 5000") << 0 << 5000 << "50.00";
    QTest::newRow("slot 0, 7") << 0 << 7 << "0.07";
    // Slot 0 is unsigned and keeps two decimals: 65535 / 100 is 655.35.
    QTest::newRow("slot 0, 65535") << 0 << 65535 << "655.35";
    QTest::newRow("slot 0, 0") << 0 << 0 << "0.00";
    QTest::newRow("slot 1, 2530") << 1 << 2530 << "25.3";
    QTest::newRow("slot 1, 2500") << 1 << 2500 << "25";
    QTest::newRow("slot 1, 7") << 1 << 7 << "0.07";
    QTest::newRow("slot 1, 0") << 1 << 0 << "0";
    QTest::newRow("slot 1, 20000") << 1 << 20000 << "200";
    // In slot 1, 20000 is the last value read as positive. From 20001 on 65536 is subtracted:
    // 20001 - 65536 = -45535, shown as -455.35.
    QTest::newRow("slot 1, 20001") << 1 << 20001 << "-455.35";
    // 0xFE0C is 65036, or -500 once 65536 is taken off. The negative text keeps both decimals,
    // while the positive 1990 below loses its trailing zero.
    QTest::newRow("slot 2, FE 0C") << 2 << 0xFE0C << "-5.00";
    QTest::newRow("slot 3, 65534") << 3 << 65534 << "-0.02";
    QTest::newRow("slot 3, 65535") << 3 << 65535 << "0";
    QTest::newRow("slot 2, 1999") << 2 << 1999 << "19.99";
    QTest::newRow("slot 2, 1990") << 2 << 1990 << "19.9";
}

void tst_RequestFrame::measurementText()
{
    QFETCH(int, slot);
    QFETCH(int, value);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(sensortool::measurementText(slot, std::uint16_t(value))), text);
}

QTEST_GUILESS_MAIN(tst_RequestFrame)
#include "tst_requestframe.moc"
