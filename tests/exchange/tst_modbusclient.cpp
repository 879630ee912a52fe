// The companion's request -> reply over the fake port on a virtual clock: what
// each kind of line gives, tries and retries, and the line's rules that keep
// a late reply from being taken for the answer to another request.
#include "exchange/modbusclient.h"
#include "hexbytes.h"
#include "protocol/sensormap.h"
#include "virtualline.h"

#include <QtTest>

#include <deque>

using namespace sensortool;

Q_DECLARE_METATYPE(sensortool::Outcome)

// For each try, when the far end answers (µs after the write) and the value it sends.
using Replies = QList<QPair<int, int>>;

namespace {

const RequestFrame kQuery = sealedFrame(1, 3, 0, 0, 0, 3);
const Bytes kReply = hex("01 03 06 27 94 09 E2 13 88 B8 83");

// A reply of station 1 to a read of three registers, holding `value` in each.
Bytes threeRegisters(std::uint16_t value)
{
    const auto hi = std::uint8_t(value >> 8);
    const auto lo = std::uint8_t(value & 0xFF);
    return withCrc({1, 3, 6, hi, lo, hi, lo, hi, lo});
}

std::vector<std::uint16_t> registersOf(std::uint16_t value)
{
    return {value, value, value};
}

QByteArray qbytes(const Bytes &b)
{
    return QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size()));
}

// The far end answers each try with the next script, at once; no script: silence.
struct ScriptedLine : VirtualLine
{
    std::deque<Bytes> scripts;
    ScriptedLine()
    {
        farEnd = [this](const Bytes &) -> Pieces {
            if (scripts.empty())
                return {};
            Bytes reply = scripts.front();
            scripts.pop_front();
            return {{0, reply}};
        };
    }
};

} // namespace

class tst_ModbusClient : public QObject
{
    Q_OBJECT
private slots:
    void lines_data();
    void lines();
    void lateReplies_data();
    void lateReplies();
    void aRetryDrainsTheReplyStillOwed();
    void settleTakesALateReplyOffTheLine();
    void theLineIsSilentBeforeEveryRequest();
    void portLostWhileWaiting();
    void closedPortAndASplitReply();
    void aStopEndsTheExchange();
    void aRequestThePortLostIsSentAgainInItsTry_data();
    void aRequestThePortLostIsSentAgainInItsTry();
    void echoingAdapters_data();
    void echoingAdapters();
    void aGapHoldsEveryRequestBack();
};

// Columns: what the far end sends at once for each try, the outcome, the
// tries and the status word (timeout 300 ms, one retry).
void tst_ModbusClient::lines_data()
{
    QTest::addColumn<QList<QByteArray>>("tries");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("word");
    const QByteArray reply = qbytes(kReply);
    QByteArray badCrc = reply;
    badCrc[10] = char(0x84);
    const QByteArray other = qbytes(hex("02 03 06 27 94 09 E2 13 88 AC 73"));
    QTest::newRow("a clean reply") << QList<QByteArray> {reply} << Outcome::Ok << 1 << "ok";
    QTest::newRow("silence: one retry, then timeout")
        << QList<QByteArray> {} << Outcome::Timeout << 2 << "timeout";
    QTest::newRow("bad CRC, then a clean reply")
        << QList<QByteArray> {badCrc, reply} << Outcome::Ok << 2 << "ok";
    QTest::newRow("bad CRC twice")
        << QList<QByteArray> {badCrc, badCrc} << Outcome::Failed << 2 << "crc";
    QTest::newRow("junk before the reply, twice")
        << QList<QByteArray> {QByteArray("\x00", 1) + reply, QByteArray("\x00", 1) + reply}
        << Outcome::Failed << 2 << "crc";
    QTest::newRow("two bytes after the reply, twice") << QList<QByteArray> {reply + "\xFF\xFF",
        reply + "\xFF\xFF"} << Outcome::Failed << 2 << "long";
    QTest::newRow("two replies back to back, then one")
        << QList<QByteArray> {reply + reply, reply} << Outcome::Ok << 2 << "ok";
    QTest::newRow("cut short, twice")
        << QList<QByteArray> {reply.left(7), reply.left(7)} << Outcome::Timeout << 2 << "short";
    QTest::newRow("exception 02") << QList<QByteArray> {qbytes(hex("01 83 02 C0 F1"))}
                                  << Outcome::Exception << 1 << "exception 02";
    QTest::newRow("a sound reply from station 2, twice")
        << QList<QByteArray> {other, other} << Outcome::Failed << 2 << "station";
}

void tst_ModbusClient::lines()
{
    QFETCH(QList<QByteArray>, tries);
    QFETCH(Outcome, outcome);
    QFETCH(int, count);
    QFETCH(QString, word);
    ScriptedLine line;
    for (const QByteArray &t : tries)
        line.scripts.push_back(Bytes(t.begin(), t.end()));
    ModbusClient client(line, line.clock(), line.waiter());
    const Transaction result = client.transact(kQuery);
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(result.tries, count);
    QCOMPARE(int(line.written.size()), count);
    QCOMPARE(QString::fromStdString(statusWord(result)), word);
    if (outcome == Outcome::Ok)
        QCOMPARE(result.reply.registers, (std::vector<std::uint16_t> {10132, 2530, 5000}));
}

// Columns: whether the line is paced (a UART), the timeout, and the far end:
// for each try, a reply of three registers holding a value, sent that many
// µs after the request; then the value taken and the requests written. 9600
// baud: a request takes 8.3 ms on the wire, the reply 11.5 ms, the silent
// interval 3.6 ms.
void tst_ModbusClient::lateReplies_data()
{
    QTest::addColumn<bool>("paced");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<Replies>("replies");
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("written");
    using R = Replies;
    // Try 1 times out at 70 ms; the line must then be silent for 15 ms.
    QTest::newRow("the first try's reply comes in the silence before the retry: not taken")
        << false << 50 << R {{75000, 1111}, {5000, 2222}} << 2222 << 2;
    QTest::newRow("a reply within the timeout, the wire times included")
        << true << 50 << R {{60000, 2222}} << 2222 << 1;
    QTest::newRow("another station's late reply, then this one's: this one is taken")
        << false << 300 << R {{-1, 0}, {30000, 2222}} << 2222 << 1;
    QTest::newRow("paced line: a frame before the request can have left the wire is not its reply")
        << true << 300 << R {{2000, 1111}} << -1 << 2;
    QTest::newRow("a pseudo-terminal carries the request at once: an early frame is the reply")
        << false << 300 << R {{2000, 1111}} << 1111 << 1;
}

void tst_ModbusClient::lateReplies()
{
    QFETCH(bool, paced);
    QFETCH(int, timeout);
    QFETCH(Replies, replies);
    QFETCH(int, value);
    QFETCH(int, written);
    VirtualLine line;
    int tries = 0;
    line.farEnd = [&](const Bytes &) -> VirtualLine::Pieces {
        if (tries >= replies.size())
            return {};
        const auto [after, v] = replies[tries++];
        if (after < 0) { // station 2's reply first, 10 ms after the write, then the next entry's
            const auto [next, value] = replies[tries++];
            Bytes other = threeRegisters(3333);
            other[0] = 2;
            other.resize(other.size() - 2);
            return {{10000, withCrc(other)}, {next, threeRegisters(std::uint16_t(value))}};
        }
        return {{after, threeRegisters(std::uint16_t(v))}};
    };
    ModbusClient client(line, line.clock(), line.waiter());
    client.setTimeout(timeout);
    line.lineTiming = {9600, 10, paced};
    const Transaction result = client.transact(kQuery);
    QCOMPARE(int(line.written.size()), written);
    if (value < 0) {
        QCOMPARE(result.outcome, Outcome::Timeout);
    } else {
        QCOMPARE(result.outcome, Outcome::Ok);
        QCOMPARE(result.reply.registers, registersOf(std::uint16_t(value)));
    }
}

// A station answering the measurement 100 ms late, with a timeout of 50:
// the first try's reply comes during the retry and is taken (the same
// request); the retry's own reply comes some 80 ms later, while the next
// request (of the same shape, 100 ms to answer, within its longer timeout)
// would be waiting, and must not be taken for its answer: the line is let
// drain what the retry still owes before anything else is sent.
void tst_ModbusClient::aRetryDrainsTheReplyStillOwed()
{
    VirtualLine line;
    line.farEnd = [&](const Bytes &written) -> VirtualLine::Pieces {
        if (written[3] == 0) // the measurement query
            return {{100000, threeRegisters(1111)}};
        return {{100000, threeRegisters(1000)}}; // the calibration read
    };
    ModbusClient client(line, line.clock(), line.waiter());
    client.setTimeout(50);
    const Transaction first = client.transact(kQuery);
    QCOMPARE(first.outcome, Outcome::Ok);
    QCOMPARE(first.tries, 2);
    client.setTimeout(300);
    const Transaction second = client.transact(calibrationRead(1, 0, 3));
    QCOMPARE(second.outcome, Outcome::Ok);
    QCOMPARE(second.reply.registers, registersOf(1000));
}

// The last try timed out; settling takes its reply off the line when it comes
// within the reply's time on the wire, so the next program is not handed it.
void tst_ModbusClient::settleTakesALateReplyOffTheLine()
{
    VirtualLine line;
    line.farEnd = [&](const Bytes &) -> VirtualLine::Pieces {
        return {{75000, threeRegisters(1111)}};
    };
    std::vector<Bytes> discarded;
    ModbusClient client(line, line.clock(), line.waiter());
    client.setTimeout(50);
    client.setRetries(0);
    client.setTrace([&](const TraceEntry &entry) {
        if (entry.kind == TraceEntry::Kind::TakenOff)
            discarded.push_back(*entry.bytes);
    });
    QCOMPARE(client.transact(kQuery).outcome, Outcome::Timeout);
    QVERIFY(client.settle());
    QVERIFY(line.arrivals.empty());
    QCOMPARE(discarded, std::vector<Bytes> {threeRegisters(1111)});
    QVERIFY(line.take().empty());
}

// Bytes on the line before the first request (another program's reply still
// in flight) and between requests hold the request back until the line has
// been silent for 3.5 characters; none of them is taken for a reply.
void tst_ModbusClient::theLineIsSilentBeforeEveryRequest()
{
    VirtualLine line;
    line.arrivals.emplace(2000, threeRegisters(1111));
    std::vector<std::int64_t> sentAt;
    line.farEnd = [&](const Bytes &) -> VirtualLine::Pieces {
        sentAt.push_back(line.now);
        return {{1000, threeRegisters(2222)}};
    };
    ModbusClient client(line, line.clock(), line.waiter());
    const Transaction first = client.transact(kQuery);
    QCOMPARE(first.reply.registers, registersOf(2222));
    QVERIFY2(sentAt[0] >= 2000 + 3645, qPrintable(QString::number(sentAt[0])));
    // A stray byte while nothing is asked.
    line.arrivals.emplace(line.now + 500, Bytes {0x00});
    line.wait(1000);
    const std::int64_t strayAt = line.now;
    const Transaction second = client.transact(kQuery);
    QCOMPARE(second.outcome, Outcome::Ok);
    QCOMPARE(second.tries, 1);
    QVERIFY2(sentAt[1] >= strayAt + 3645, qPrintable(QString::number(sentAt[1] - strayAt)));
}

void tst_ModbusClient::portLostWhileWaiting()
{
    VirtualLine line;
    line.onWait = [&] { line.loseDevice(); };
    ModbusClient client(line, line.clock(), line.waiter());
    // Lost while the line settles before the first request: nothing is sent.
    QCOMPARE(client.transact(kQuery).outcome, Outcome::PortLost);
    QVERIFY(line.written.empty());

    VirtualLine later;
    ModbusClient again(later, later.clock(), later.waiter());
    later.farEnd = [&](const Bytes &) -> VirtualLine::Pieces {
        later.onWait = [&] { later.loseDevice(); };
        return {};
    };
    const Transaction result = again.transact(kQuery);
    QCOMPARE(result.outcome, Outcome::PortLost);
    QCOMPARE(result.tries, 1);
    // And it stays lost: nothing more is sent.
    QCOMPARE(again.transact(kQuery).outcome, Outcome::PortLost);
    QCOMPARE(int(later.written.size()), 1);
}

// Nothing is sent on a closed port; and a reply split in two arrives whole.
void tst_ModbusClient::closedPortAndASplitReply()
{
    VirtualLine line;
    line.setPortOpen(false);
    ModbusClient client(line, line.clock(), line.waiter());
    QCOMPARE(client.transact(kQuery).outcome, Outcome::PortLost);
    QVERIFY(line.written.empty());

    VirtualLine split;
    split.farEnd = [&](const Bytes &) -> VirtualLine::Pieces {
        return {{1000, Bytes(kReply.begin(), kReply.begin() + 4)},
            {3000, Bytes(kReply.begin() + 4, kReply.end())}};
    };
    ModbusClient again(split, split.clock(), split.waiter());
    const Transaction result = again.transact(kQuery);
    QCOMPARE(result.outcome, Outcome::Ok);
    QCOMPARE(result.tries, 1);
}

// A stop asked while a reply is awaited ends the exchange at once, as
// interrupted, with no retry.
void tst_ModbusClient::aStopEndsTheExchange()
{
    VirtualLine line;
    bool stop = false;
    line.farEnd = [&](const Bytes &) -> VirtualLine::Pieces {
        line.onWait = [&] { stop = true; };
        return {};
    };
    ModbusClient client(line, line.clock(), line.waiter());
    client.setStopRequested([&] { return stop; });
    const Transaction result = client.transact(kQuery);
    QCOMPARE(result.outcome, Outcome::Interrupted);
    QCOMPARE(int(line.written.size()), 1);
    QCOMPARE(QString::fromStdString(describeFailure(result)),
        QString("interrupted before the exchange ended"));
}

// The port reopened itself with the request in flight (the close may have
// cancelled its write): the request goes again at once, in the same try, so
// a scan with no retries still asks the station.
void tst_ModbusClient::aRequestThePortLostIsSentAgainInItsTry_data()
{
    QTest::addColumn<bool>("firstAnswered");
    QTest::newRow("the first sending never went out") << false;
    // The reopened port hands over what the driver held with the resent
    // request's reply: both replies at once (seen under Wine).
    QTest::newRow("it went out after all: both replies come at once") << true;
}

void tst_ModbusClient::aRequestThePortLostIsSentAgainInItsTry()
{
    QFETCH(bool, firstAnswered);
    VirtualLine line;
    int writes = 0;
    std::int64_t firstAt = 0;
    line.farEnd = [&](const Bytes &) -> VirtualLine::Pieces {
        if (++writes == 1) {
            line.raiseRequestLost();
            firstAt = line.now;
            if (firstAnswered)
                return {{10000, kReply}};
            return {};
        }
        return {{firstAnswered ? firstAt + 10000 - line.now : 1000, kReply}};
    };
    ModbusClient client(line, line.clock(), line.waiter());
    client.setRetries(0);
    const Transaction result = client.transact(kQuery);
    QCOMPARE(result.outcome, Outcome::Ok);
    QCOMPARE(result.tries, 1);
    QCOMPARE(writes, 2);
    QVERIFY(line.now < 50000); // at once, not after the timeout
}

// Columns: --echo, whether the request is a register write (whose reply is
// its echo), what comes back for each try (the request's echo, a reply, or
// 8 other bytes), the outcome and its status word.
void tst_ModbusClient::echoingAdapters_data()
{
    QTest::addColumn<bool>("echo");
    QTest::addColumn<bool>("write");
    QTest::addColumn<QStringList>("back");
    QTest::addColumn<Outcome>("outcome");
    QTest::addColumn<QString>("word");
    QTest::newRow("--echo: the echo taken off, the reply read")
        << true << false << QStringList {"echo", "reply"} << Outcome::Ok << "ok";
    QTest::newRow("--echo, a write: its echo, then its reply (an echo itself)")
        << true << true << QStringList {"echo", "reply"} << Outcome::Ok << "ok";
    QTest::newRow("--echo, but what came first is not the request")
        << true << false << QStringList {"other", "reply"} << Outcome::Failed << "echo-differs";
    QTest::newRow("no --echo on an echoing adapter: said, never a value")
        << false << false << QStringList {"echo", "reply"} << Outcome::Failed << "echoed";
    QTest::newRow("no --echo, a write on an echoing adapter")
        << false << true << QStringList {"echo", "reply"} << Outcome::Failed << "echoed";
    QTest::newRow("no --echo, a write answered as usual")
        << false << true << QStringList {"reply"} << Outcome::Ok << "ok";
}

void tst_ModbusClient::echoingAdapters()
{
    QFETCH(bool, echo);
    QFETCH(bool, write);
    QFETCH(QStringList, back);
    QFETCH(Outcome, outcome);
    QFETCH(QString, word);
    const RequestFrame request = write ? sealedFrame(1, 6, 0x0A, 0x04, 0x04, 0xD2) : kQuery;
    const Bytes asked(request.begin(), request.end());
    VirtualLine line;
    line.farEnd = [&](const Bytes &) -> VirtualLine::Pieces {
        VirtualLine::Pieces pieces;
        std::int64_t at = 0;
        for (const QString &what : back) {
            const Bytes bytes = what == "echo" ? asked
                : what == "other"              ? Bytes(8, 0x55)
                : write                        ? asked
                                               : kReply;
            pieces.push_back({at, bytes});
            // A read's reply 10 ms after the echo; a write's at once (two
            // frames alike, told apart only by coming together).
            at += write ? 1000 : 10000;
        }
        return pieces;
    };
    ModbusClient client(line, line.clock(), line.waiter());
    client.setEcho(echo);
    const Transaction result = client.transact(request);
    QCOMPARE(result.outcome, outcome);
    QCOMPARE(QString::fromStdString(statusWord(result)), word);
    if (word == "echoed")
        QVERIFY(describeFailure(result).find("--echo") != std::string::npos);
    if (outcome == Outcome::Ok && !write)
        QCOMPARE(result.reply.registers, (std::vector<std::uint16_t> {10132, 2530, 5000}));
}

// --gap: every request waits that much silence more after the line's last byte.
void tst_ModbusClient::aGapHoldsEveryRequestBack()
{
    VirtualLine line;
    std::vector<std::int64_t> sentAt;
    line.farEnd = [&](const Bytes &) -> VirtualLine::Pieces {
        sentAt.push_back(line.now);
        return {{1000, kReply}};
    };
    ModbusClient client(line, line.clock(), line.waiter());
    client.setGap(20);
    QCOMPARE(client.transact(kQuery).outcome, Outcome::Ok);
    QCOMPARE(client.transact(kQuery).outcome, Outcome::Ok);
    QVERIFY2(sentAt[1] - (sentAt[0] + 1000) >= 20000 + 3645,
        qPrintable(QString::number(sentAt[1] - sentAt[0])));
}

QTEST_GUILESS_MAIN(tst_ModbusClient)
#include "tst_modbusclient.moc"
