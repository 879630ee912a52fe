// The ledger of what the bus still owes, as a unit: which frame is whose on
// an RTU line (each guard of the match with a case that needs it), how the
// lateness estimate moves, and how long a request stays outstanding at a
// Modbus TCP gateway.
#include "exchange/ledger.h"
#include "protocol/sensormap.h"

#include <QtTest>

using namespace sensortool;

namespace {

constexpr qint64 ms = 1000; // qint64, as the tables' columns are
constexpr qint64 kTimeout = 300 * ms;

// One step of a station's history: asked at (the request's end on the wire)
// in an exchange, then unanswered or answered at a frame's start.
struct Step
{
    enum Kind { AskedUnanswered, AskedAnsweredAt, Heard } kind;
    std::int64_t at = 0;
    long exchange = 0;
    std::int64_t frame = 0; // AskedAnsweredAt: the start of the frame taken
};
using Steps = QList<Step>;

void replay(Ledger &ledger, const Steps &steps)
{
    for (const Step &s : steps) {
        switch (s.kind) {
        case Step::AskedUnanswered:
            ledger.asked(1, s.at, kTimeout, s.exchange);
            ledger.unanswered(1);
            break;
        case Step::AskedAnsweredAt:
            ledger.asked(1, s.at, kTimeout, s.exchange);
            ledger.answered(1, s.frame);
            break;
        case Step::Heard:
            ledger.heard(1, s.at);
            break;
        }
    }
}

// Station 1 heard 700 ms late once: its request at 0 and the retry at 320 ms
// unanswered, the reply at 700 ms (the first request's: replies come in the
// order asked for).
const Steps kLate700 {
    {Step::AskedUnanswered, 0, 1}, {Step::AskedUnanswered, 320 * ms, 1}, {Step::Heard, 700 * ms}};

} // namespace

Q_DECLARE_METATYPE(Steps)

class tst_Ledger : public QObject
{
    Q_OBJECT
private slots:
    void aFrameInATrysTimeIsAnEarlierExchangesOnlyWhenItMayBe_data();
    void aFrameInATrysTimeIsAnEarlierExchangesOnlyWhenItMayBe();
    void aFrameHeardBetweenTriesIsMatchedNearTheLateness_data();
    void aFrameHeardBetweenTriesIsMatchedNearTheLateness();
    void theLatenessRisesAtOnceAndComesBackDown();
    void aStationKnownLateIsLetAnswerBeforeItIsAskedAgain();
    void noiseIsTheirsWhoWereAskedInTheWindowBeforeIt();
    void aGatewaysRequestIsOutstandingUntilItsAnswerOrHorizon_data();
    void aGatewaysRequestIsOutstandingUntilItsAnswerOrHorizon();
    void anExpiredRequestsLateReplyIsStillTold();
};

// Columns: the history before, the try under way (asked at, its exchange),
// the frame's start within it, and the lateness it is taken for (-1: this
// try's own). Each guard of the match has a row that fails without it.
void tst_Ledger::aFrameInATrysTimeIsAnEarlierExchangesOnlyWhenItMayBe_data()
{
    QTest::addColumn<Steps>("before");
    QTest::addColumn<qint64>("askedAt");
    QTest::addColumn<int>("exchange");
    QTest::addColumn<qint64>("frame");
    QTest::addColumn<qint64>("late");
    const auto with = [](Steps steps, const Steps &more) { return steps << more; };
    QTest::newRow("due by the known lateness: the earlier exchange's")
        << with(kLate700, {{Step::AskedUnanswered, 1000 * ms, 2}}) << 1400 * ms << 3 << 1700 * ms
        << 700 * ms;
    QTest::newRow("another exchange only: the same exchange's earlier try is its question") << with(
        kLate700, {{Step::AskedUnanswered, 1000 * ms, 2}}) << 1400 * ms << 2 << 1700 * ms << -1LL;
    QTest::newRow("past that try's timeout but well before its lateness: this try's")
        << with(kLate700, {{Step::AskedUnanswered, 1000 * ms, 2}}) << 1300 * ms << 3 << 1400 * ms
        << -1LL;
    QTest::newRow("owed only maybe (a later try's reply may have been it): this try's")
        << with(kLate700,
               {{Step::AskedUnanswered, 1000 * ms, 2},
                   {Step::AskedAnsweredAt, 1350 * ms, 2, 1700 * ms}})
        << 2000 * ms << 3 << 2050 * ms << -1LL;
    QTest::newRow("past the earlier try's window: expired, this try's")
        << with(kLate700, {{Step::AskedUnanswered, 1000 * ms, 2}}) << 5000 * ms << 3 << 5100 * ms
        << -1LL;
    QTest::newRow("never late, in an earlier exchange's second timeout: the earlier's")
        << Steps {{Step::AskedUnanswered, 0, 1}} << 350 * ms << 2 << 420 * ms << 420 * ms;
    QTest::newRow("never late, past that second timeout: this try's")
        << Steps {{Step::AskedUnanswered, 0, 1}} << 650 * ms << 2 << 700 * ms << -1LL;
}

void tst_Ledger::aFrameInATrysTimeIsAnEarlierExchangesOnlyWhenItMayBe()
{
    QFETCH(Steps, before);
    QFETCH(qint64, askedAt);
    QFETCH(int, exchange);
    QFETCH(qint64, frame);
    QFETCH(qint64, late);
    Ledger ledger;
    replay(ledger, before);
    ledger.asked(1, askedAt, kTimeout, exchange);
    QCOMPARE(ledger.owedByEarlier(1, frame).value_or(-1), late);
}

// Columns: the history, the frame's start, how late it is taken to be (-1:
// no reply owed), the lateness estimated after it.
void tst_Ledger::aFrameHeardBetweenTriesIsMatchedNearTheLateness_data()
{
    QTest::addColumn<Steps>("before");
    QTest::addColumn<qint64>("frame");
    QTest::addColumn<qint64>("late");
    QTest::addColumn<qint64>("lateness");
    // Two tries owed, 300 ms apart, of which the first was garbled on the
    // wire: the reply 700 ms after the second is the second's. Matched to
    // the oldest it would read 1000 ms late, and the estimate would climb.
    QTest::newRow("the try nearest the lateness, not the oldest") << (Steps(kLate700)
        << Step {Step::AskedUnanswered, 1050 * ms, 2} << Step {Step::AskedUnanswered, 1350 * ms, 3})
                                                                  << 2050 * ms << 700 * ms
                                                                  << 700 * ms;
    QTest::newRow("never late: the oldest try it is past")
        << Steps {{Step::AskedUnanswered, 0, 1}, {Step::AskedUnanswered, 320 * ms, 1}} << 450 * ms
        << 450 * ms << 450 * ms;
    QTest::newRow("never late, past every try's second timeout: not told")
        << Steps {{Step::AskedUnanswered, 0, 1}} << 700 * ms << -1LL << -1LL;
    QTest::newRow("nothing owed: another master's frame")
        << Steps {{Step::AskedAnsweredAt, 0, 1, 5 * ms}} << 400 * ms << -1LL << -1LL;
}

void tst_Ledger::aFrameHeardBetweenTriesIsMatchedNearTheLateness()
{
    QFETCH(Steps, before);
    QFETCH(qint64, frame);
    QFETCH(qint64, late);
    QFETCH(qint64, lateness);
    Ledger ledger;
    replay(ledger, before);
    QCOMPARE(ledger.heard(1, frame).value_or(-1), late);
    QCOMPARE(ledger.lateness(1).value_or(-1), lateness);
}

// 700 ms, then 500 ms: it comes a quarter of the way down (650); 900 ms: up
// at once; answers in the try's own time halve it, and it is forgotten once
// under the timeout.
void tst_Ledger::theLatenessRisesAtOnceAndComesBackDown()
{
    Ledger ledger;
    replay(ledger, kLate700);
    QCOMPARE(ledger.lateness(1).value_or(-1), 700 * ms);
    replay(ledger, {{Step::AskedUnanswered, 1000 * ms, 2}, {Step::Heard, 1500 * ms}});
    QCOMPARE(ledger.lateness(1).value_or(-1), 650 * ms);
    replay(ledger, {{Step::AskedUnanswered, 2000 * ms, 3}, {Step::Heard, 2900 * ms}});
    QCOMPARE(ledger.lateness(1).value_or(-1), 900 * ms);
    replay(ledger, {{Step::AskedAnsweredAt, 4000 * ms, 4, 4010 * ms}});
    QCOMPARE(ledger.lateness(1).value_or(-1), 455 * ms);
    replay(ledger, {{Step::AskedAnsweredAt, 5000 * ms, 5, 5010 * ms}});
    QCOMPARE(ledger.lateness(1), std::nullopt);
    // A lateness past the horizon is never estimated.
    Ledger far;
    replay(far, {{Step::AskedUnanswered, 0, 1}});
    far.asked(1, 500 * ms, 50'000 * ms, 2);
    far.unanswered(1);
    far.heard(1, 500 * ms + 70'000 * ms);
    QVERIFY(far.lateness(1).value_or(0) <= Ledger::kHorizon);
}

// Known 700 ms late with a try owed: a request waits for that reply and the
// silence after it; a station never heard late does not wait.
void tst_Ledger::aStationKnownLateIsLetAnswerBeforeItIsAskedAgain()
{
    Ledger ledger;
    replay(ledger, kLate700);
    replay(ledger, {{Step::AskedUnanswered, 1000 * ms, 2}});
    QCOMPARE(ledger.quietUntil(1, 10 * ms), 1000 * ms + 700 * ms + 10 * ms);
    QCOMPARE(ledger.quietUntil(10 * ms), 1710 * ms);
    QCOMPARE(ledger.quietUntil(2, 10 * ms), 0);
    Ledger prompt;
    replay(prompt, {{Step::AskedUnanswered, 0, 1}});
    QCOMPARE(prompt.quietUntil(1, 10 * ms), 0);
}

// Stations 2 and 3 asked, 2 again later and answered: noise that started at
// 100 ms may be the reply of any asked in the window before it, the answered
// look included (which the scan's third look needs).
void tst_Ledger::noiseIsTheirsWhoWereAskedInTheWindowBeforeIt()
{
    Ledger ledger;
    ledger.asked(2, 10 * ms, kTimeout, 1);
    ledger.answered(2, 30 * ms);
    ledger.asked(3, 40 * ms, kTimeout, 2);
    ledger.unanswered(3);
    ledger.asked(2, 120 * ms, kTimeout, 3);
    ledger.unanswered(2);
    QCOMPARE(ledger.askedBetween(0, 100 * ms), (std::vector<std::uint8_t> {2, 3}));
    QCOMPARE(ledger.askedBetween(35 * ms, 100 * ms), (std::vector<std::uint8_t> {3}));
    QCOMPARE(ledger.askedBetween(200 * ms, 300 * ms), (std::vector<std::uint8_t> {}));
}

// Columns: what the gateway showed before (nothing; a 0B 2 s after its
// request; a request left unanswered past its horizon), and how long a new
// request (timeout 300 ms) is then outstanding.
void tst_Ledger::aGatewaysRequestIsOutstandingUntilItsAnswerOrHorizon_data()
{
    QTest::addColumn<QString>("before");
    QTest::addColumn<qint64>("outstanding");
    QTest::newRow("a gateway not yet heard: a few seconds")
        << "" << qint64(Ledger::kGatewayHorizon);
    QTest::newRow("its 0B came 2 s after a request: twice that")
        << "gave up after 2 s" << 4000 * ms;
    QTest::newRow("a request went unanswered past its horizon: a second timeout")
        << "dropped" << 2 * kTimeout;
}

void tst_Ledger::aGatewaysRequestIsOutstandingUntilItsAnswerOrHorizon()
{
    QFETCH(QString, before);
    QFETCH(qint64, outstanding);
    Ledger ledger;
    const RequestFrame query = measurementQuery(4);
    std::int64_t now = 0;
    if (before == "gave up after 2 s") {
        ledger.sentUnder(1, query, 0, kTimeout, 1);
        QVERIFY(ledger.settledUnder(1, 2000 * ms, true));
        now = 3000 * ms;
    } else if (before == "dropped") {
        ledger.sentUnder(1, query, 0, kTimeout, 1);
        QCOMPARE(ledger.outstandingUntil(Ledger::kGatewayHorizon), 0);
        now = Ledger::kGatewayHorizon;
    }
    QCOMPARE(ledger.outstandingUntil(now), 0);
    ledger.sentUnder(2, query, now, kTimeout, 2);
    QCOMPARE(ledger.outstandingUntil(now + 1), now + outstanding);
    QCOMPARE(ledger.outstandingUntil(now + outstanding), 0); // expired
    // Answered in time instead: settled, nothing outstanding.
    ledger.sentUnder(3, query, now + outstanding, kTimeout, 3);
    const auto settled = ledger.settledUnder(3, now + outstanding + 10 * ms);
    QVERIFY(settled);
    QCOMPARE(settled->exchange, 3L);
    QCOMPARE(ledger.outstandingUntil(now + outstanding + 10 * ms), 0);
    QCOMPARE(ledger.settledUnder(3, now + outstanding + 20 * ms), std::nullopt); // once only
}

// A request past its horizon is not waited for, but a reply under its
// transaction is still that request's; and it shows the gateway keeps what
// it queued, so the next request is outstanding for the horizon again.
void tst_Ledger::anExpiredRequestsLateReplyIsStillTold()
{
    Ledger ledger;
    const RequestFrame query = measurementQuery(7);
    ledger.sentUnder(9, query, 0, kTimeout, 4);
    QCOMPARE(ledger.outstandingUntil(Ledger::kGatewayHorizon + 1), 0);
    const auto late = ledger.settledUnder(9, 8000 * ms);
    QVERIFY(late);
    QCOMPARE(late->request, query);
    ledger.sentUnder(10, query, 9000 * ms, kTimeout, 5);
    QCOMPARE(ledger.outstandingUntil(9000 * ms), 9000 * ms + Ledger::kGatewayHorizon);
}

QTEST_GUILESS_MAIN(tst_Ledger)
#include "tst_ledger.moc"
