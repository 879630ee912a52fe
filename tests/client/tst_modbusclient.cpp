// The companion's request -> reply over the fake port: what each kind of line
// gives, tries and retries, and time spent waiting.
#include "fakecommport.h"
#include "hexbytes.h"
#include "modbusclient.h"

#include <QtTest>

#include <deque>

using namespace sensortool;

Q_DECLARE_METATYPE(sensortool::Outcome)

namespace {

const RequestFrame kQuery = sealedFrame(1, 3, 0, 0, 0, 3);
const Bytes kReply = hex("01 03 06 27 94 09 E2 13 88 B8 83");

// The far end: for each request, a list of pieces it sends, one a wait (the
// first at once). No script for a try: silence.
struct Line
{
    FakeCommPort port;
    std::deque<std::vector<Bytes>> scripts;
    std::deque<Bytes> pieces;
    int waited = 0;
    bool loseOnWait = false;

    Line()
    {
        port.setPortOpen(true);
        port.responder = [this](const Bytes &) -> std::optional<Bytes> {
            pieces.clear();
            if (scripts.empty())
                return std::nullopt;
            std::vector<Bytes> script = scripts.front();
            scripts.pop_front();
            pieces.assign(script.begin() + 1, script.end());
            return script.front();
        };
    }
    int wait(int milliseconds)
    {
        const int step = std::min(milliseconds, 10);
        waited += step;
        if (loseOnWait)
            port.loseDevice();
        else if (!pieces.empty()) {
            port.receive(pieces.front());
            pieces.pop_front();
        }
        port.deliverPending();
        return step;
    }
};

} // namespace

class tst_ModbusClient : public QObject
{
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void portLostWhileWaiting();
    void closedPort();
};

// Columns: what the far end sends for each try, the outcome, the tries, and
// the time waited (timeout 300 ms, one retry): one 10 ms step in each try
// whose bytes arrive at once, the whole timeout in each silent one.
void tst_ModbusClient::lines_data()
{
    QTest::addColumn<QList<QByteArray>>("tries");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("waited");
    const auto bytes = [](const Bytes &b) {
        return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
    };
    const QByteArray reply = bytes(kReply);
    QByteArray badCrc = reply;
    badCrc[10] = char(0x84);
    QTest::newRow("a clean reply") << QList<QByteArray> {reply} << Outcome::Ok << 1 << 10;
    QTest::newRow("silence: one retry, then timeout")
        << QList<QByteArray> {} << Outcome::Timeout << 2 << 600;
    QTest::newRow("bad CRC, then a clean reply")
        << QList<QByteArray> {badCrc, reply} << Outcome::Ok << 2 << 20;
    QTest::newRow("bad CRC twice")
        << QList<QByteArray> {badCrc, badCrc} << Outcome::Failed << 2 << 20;
    QTest::newRow("junk before the reply, twice")
        << QList<QByteArray> {QByteArray("\x00", 1) + reply, QByteArray("\x00", 1) + reply}
        << Outcome::Failed << 2 << 20;
    QTest::newRow("bytes after the reply")
        << QList<QByteArray> {reply + "\xFF\xFF"} << Outcome::Ok << 1 << 10;
    QTest::newRow("exception 02") << QList<QByteArray> {bytes(hex("01 83 02 C0 F1"))}
                                  << Outcome::Exception << 1 << 10;
    QTest::newRow("a sound reply from station 2, twice")
        << QList<QByteArray> {bytes(hex("02 03 06 27 94 09 E2 13 88 AC 73")),
               bytes(hex("02 03 06 27 94 09 E2 13 88 AC 73"))}
        << Outcome::Failed << 2 << 20;
}

void tst_ModbusClient::lines()
{
    QFETCH(QList<QByteArray>, tries);
    QFETCH(Outcome, outcome);
    QFETCH(int, count);
    QFETCH(int, waited);
    Line line;
    for (const QByteArray &t : tries)
        line.scripts.push_back({Bytes(t.begin(), t.end())});
    ModbusClient client(line.port, [&](int ms) { return line.wait(ms); });
    const Transaction result = client.transact(kQuery);
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.tries, count);
    QCOMPARE(int(line.port.written.size()), count);
    QCOMPARE(line.waited, waited);
    if (outcome == Outcome::Ok)
        QCOMPARE(result.reply.registers, (std::vector<std::uint16_t> {10132, 2530, 5000}));
    if (outcome == Outcome::Exception)
        QCOMPARE(int(result.reply.exceptionCode), 2);
    if (QByteArray(QTest::currentDataTag()).contains("station 2"))
        QCOMPARE(result.reply.status, modbus::ReplyStatus::WrongStation);
}

void tst_ModbusClient::portLostWhileWaiting()
{
    Line line;
    line.loseOnWait = true;
    ModbusClient client(line.port, [&](int ms) { return line.wait(ms); });
    const Transaction result = client.transact(kQuery);
    QCOMPARE(result.outcome, Outcome::PortLost);
    QCOMPARE(result.tries, 1);
    // And it stays lost: nothing more is sent.
    QCOMPARE(client.transact(kQuery).outcome, Outcome::PortLost);
    QCOMPARE(int(line.port.written.size()), 1);
}

// Nothing is sent on a closed port; and a reply split in two arrives whole,
// the second piece a wait later.
void tst_ModbusClient::closedPort()
{
    Line line;
    line.port.setPortOpen(false);
    ModbusClient client(line.port, [&](int ms) { return line.wait(ms); });
    QCOMPARE(client.transact(kQuery).outcome, Outcome::PortLost);
    QVERIFY(line.port.written.empty());

    Line split;
    split.scripts.push_back(
        {Bytes(kReply.begin(), kReply.begin() + 4), Bytes(kReply.begin() + 4, kReply.end())});
    ModbusClient again(split.port, [&](int ms) { return split.wait(ms); });
    const Transaction result = again.transact(kQuery);
    QCOMPARE(result.outcome, Outcome::Ok);
    QCOMPARE(split.waited, 10);
}

QTEST_GUILESS_MAIN(tst_ModbusClient)
#include "tst_modbusclient.moc"
