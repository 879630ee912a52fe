// Modbus TCP's framing as a translation of RTU frames, and the network
// addresses sensorctl takes. The framer's rows are streams as a gateway sends
// them: split anywhere, several ADUs at once, a late reply to an earlier
// transaction, a stream that is no MBAP at all.
#include "hexbytes.h"
#include "protocol/mbap.h"

#include <QtTest>

using namespace sensortool;

Q_DECLARE_METATYPE(sensortool::Bytes)

namespace {

const Bytes kReadThree = hex("01 03 00 00 00 03 05 CB");

} // namespace

class tst_Mbap : public QObject
{
    Q_OBJECT
private slots:
    void requestsGoOutUnderTheirOwnTransaction();
    void repliesComeBackAsRtuFrames_data();
    void repliesComeBackAsRtuFrames();
};

void tst_Mbap::requestsGoOutUnderTheirOwnTransaction()
{
    MbapFramer framer;
    QCOMPARE(hexText(framer.wrap(kReadThree)), "00 01 00 00 00 06 01 03 00 00 00 03");
    QCOMPARE(hexText(framer.wrap(kReadThree)), "00 02 00 00 00 06 01 03 00 00 00 03");
    QCOMPARE(framer.lastTransaction(), 2);
}

// Columns: the chunks as they arrive (after one request, transaction 1), the
// RTU bytes handed on, and how many replies were dropped as stale.
void tst_Mbap::repliesComeBackAsRtuFrames_data()
{
    QTest::addColumn<QStringList>("chunks");
    QTest::addColumn<Bytes>("frames");
    QTest::addColumn<int>("stale");
    const char *reply = "00 01 00 00 00 09 01 03 06 27 94 09 E2 13 88";
    const Bytes rtu = withCrc(hex("01 03 06 27 94 09 E2 13 88"));
    QTest::newRow("one reply whole") << QStringList {reply} << rtu << 0;
    QTest::newRow("split inside the header and the PDU")
        << QStringList {"00 01 00", "00 00 09 01 03", "06 27 94 09 E2 13 88"} << rtu << 0;
    QTest::newRow("a late reply to transaction 0 first, in the same chunk")
        << QStringList {QString("00 00 00 00 00 09 01 03 06 00 00 00 00 00 00 ") + reply} << rtu
        << 1;
    QTest::newRow("only a reply to another transaction")
        << QStringList {"00 07 00 00 00 09 01 03 06 27 94 09 E2 13 88"} << Bytes {} << 1;
    QTest::newRow("an exception reply")
        << QStringList {"00 01 00 00 00 03 01 83 02"} << withCrc(hex("01 83 02")) << 0;
    QTest::newRow("no MBAP (an RTU reply): handed on as it came")
        << QStringList {"01 03 06 27 94 09 E2 13 88 4B 5C"}
        << hex("01 03 06 27 94 09 E2 13 88 4B 5C") << 0;
    QTest::newRow("a length past an ADU's: handed on")
        << QStringList {"00 01 00 00 01 00 01 03"} << hex("00 01 00 00 01 00 01 03") << 0;
    QTest::newRow("half a reply: nothing yet")
        << QStringList {"00 01 00 00 00 09 01 03 06 27"} << Bytes {} << 0;
}

void tst_Mbap::repliesComeBackAsRtuFrames()
{
    QFETCH(QStringList, chunks);
    QFETCH(Bytes, frames);
    QFETCH(int, stale);
    MbapFramer framer;
    framer.wrap(kReadThree);
    Bytes out;
    for (const QString &chunk : chunks)
        framer.feed(hex(chunk.toLatin1().constData()), out);
    QCOMPARE(hexText(out), hexText(frames));
    QCOMPARE(framer.staleReplies(), stale);
}

QTEST_APPLESS_MAIN(tst_Mbap)
#include "tst_mbap.moc"
