// The rules for reopening a port after an error and for taking its line for
// lost, with the clock and the errors handed in: one reopen at a time, what
// becomes of the request in flight, when the line is lost, and which error
// text is reported.
#include "serial/portrecovery.h"

#include <QtTest>

using namespace sensortool;

Q_DECLARE_METATYPE(sensortool::PortRecovery::Step)

namespace {

using Step = PortRecovery::Step;

} // namespace

class tst_PortRecovery : public QObject
{
    Q_OBJECT
private slots:
    void errors_data();
    void errors();
    void aRequestInFlightAtAReopenIsReportedLost();
    void aReopenThatFailsLosesTheLine();
    void anAbsentStationPolledForAnHourIsNoLostLine();
};

// Columns: whether the platform reopens, the times of the errors (ms), and
// the step each gives; no reopen runs in between.
void tst_PortRecovery::errors_data()
{
    QTest::addColumn<bool>("reopens");
    QTest::addColumn<QList<int>>("times");
    QTest::addColumn<QList<Step>>("steps");
    QTest::newRow("Windows: one error, one reopen")
        << true << QList<int> {0} << QList<Step> {Step::Reopen};
    QTest::newRow("Windows: two errors before the reopen runs, still one")
        << true << QList<int> {0, 1} << QList<Step> {Step::Reopen, Step::Ignore};
    QTest::newRow("Windows: five errors within 250 ms are a lost line")
        << true << QList<int> {0, 50, 100, 150, 200}
        << QList<Step> {Step::Reopen, Step::Ignore, Step::Ignore, Step::Ignore, Step::Lost};
    QTest::newRow("Linux reads on: no reopen")
        << false << QList<int> {0, 1000} << QList<Step> {Step::Ignore, Step::Ignore};
    QTest::newRow("Linux: a burst is a lost line too")
        << false << QList<int> {0, 1, 2, 3, 4}
        << QList<Step> {Step::Ignore, Step::Ignore, Step::Ignore, Step::Ignore, Step::Lost};
    QTest::newRow("five errors spread over more than 250 ms are not")
        << false << QList<int> {0, 100, 200, 300, 400}
        << QList<Step> {Step::Ignore, Step::Ignore, Step::Ignore, Step::Ignore, Step::Ignore};
}

void tst_PortRecovery::errors()
{
    QFETCH(bool, reopens);
    QFETCH(QList<int>, times);
    QFETCH(QList<Step>, steps);
    PortRecovery recovery(reopens);
    for (int i = 0; i < times.size(); ++i) {
        const std::string text = "error " + std::to_string(i);
        QCOMPARE(recovery.error(times[i], text), steps[i]);
        // The text is the error's own, read before the port clears it.
        QCOMPARE(recovery.errorText(), text);
    }
}

// The error usually comes from the input discard just before a request is
// written, so the queued reopen runs with the request in flight: whether the
// close cancelled its write cannot be told, so it is reported lost (the
// caller sends it again) rather than dropped, or sent twice unasked.
void tst_PortRecovery::aRequestInFlightAtAReopenIsReportedLost()
{
    PortRecovery recovery(true);
    QCOMPARE(recovery.error(0, "Broken pipe"), Step::Reopen);
    recovery.wrote();
    QVERIFY(recovery.closing(false));
    QCOMPARE(recovery.reopened(true, ""), Step::Ignore);
    QVERIFY(!recovery.reopenPending());
    QCOMPARE(recovery.reopens(), 1L);

    // Its reply had begun to arrive: the device had it.
    QCOMPARE(recovery.error(1000, "Broken pipe"), Step::Reopen);
    recovery.wrote();
    QVERIFY(!recovery.closing(true));
    recovery.reopened(true, "");

    // Bytes came since it was written: nothing in flight.
    QCOMPARE(recovery.error(2000, "Broken pipe"), Step::Reopen);
    recovery.wrote();
    recovery.received();
    QVERIFY(!recovery.closing(false));
    // Nothing written since: nothing in flight either.
    recovery.reopened(true, "");
    QCOMPARE(recovery.error(3000, "Broken pipe"), Step::Reopen);
    QVERIFY(!recovery.closing(false));
}

void tst_PortRecovery::aReopenThatFailsLosesTheLine()
{
    PortRecovery recovery(true);
    QCOMPARE(recovery.error(0, "Broken pipe"), Step::Reopen);
    QCOMPARE(recovery.reopened(false, "no such port"), Step::Lost);
    QCOMPARE(recovery.errorText(), std::string("no such port"));
    QCOMPARE(recovery.reopens(), 0L);
}

// A driver that aborts a read now and then, every two seconds, while an
// absent station is polled and nothing is ever read: each error is reopened,
// and the line is never lost.
void tst_PortRecovery::anAbsentStationPolledForAnHourIsNoLostLine()
{
    PortRecovery recovery(true);
    for (std::int64_t t = 0; t < 3600 * 1000; t += 2000) {
        recovery.wrote();
        QCOMPARE(recovery.error(t, "aborted"), Step::Reopen);
        recovery.closing(false);
        QCOMPARE(recovery.reopened(true, ""), Step::Ignore);
    }
    QCOMPARE(recovery.reopens(), 1800L);
}

QTEST_GUILESS_MAIN(tst_PortRecovery)
#include "tst_portrecovery.moc"
