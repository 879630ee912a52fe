// sensorctl through mbusd, a Modbus TCP to RTU gateway nobody here wrote, in
// front of sensorsim's paced line at 19200 baud: stations 1, 2, 3 and 10
// answering 5, 40, 120 and 5 ms after a request, units 4 to 9 absent. The
// gateway waits and tries again on its own (by default 4 x 500 ms before it
// answers 0B, with 100 ms between requests), queues what its clients send in
// one FIFO, and closes idle connections: each is a way a client that gives up
// on a request before the gateway does goes wrong.
#include "mbusdrig.h"
#include "prometheusrig.h"
#include "sensorctlrun.h"
#include "simprocess.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

using namespace sensortool;

namespace {

// The bus behind the gateway.
const QStringList kBus {"--baud", "19200", "--station", "1,2,3,10", "--latency", "1:5", "--latency",
    "2:40", "--latency", "3:120", "--latency", "10:5"};
// mbusd's defaults, and one tuned to give a unit up sooner.
const QStringList kDefaults {};
const QStringList kTuned {"-W", "150", "-N", "0", "-R", "10"};

// The CSV rows of one station that end with the status.
int rowsOf(const QString &csv, int station, const QString &status)
{
    int count = 0;
    for (const QString &row : csv.split('\n', Qt::SkipEmptyParts)) {
        const QStringList fields = row.split(',');
        if (fields.size() >= 6 && fields[1] == QString::number(station) && fields.last() == status)
            ++count;
    }
    return count;
}

} // namespace

class tst_Gateway : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void scanFindsExactlyTheStations_data();
    void scanFindsExactlyTheStations();
    void anAbsentUnitLeavesNothingQueuedForTheNextProgram();
    void theLiveStationKeepsItsTicksBesideAnAbsentUnit();
    void severalClientsThroughOneGatewayGetTheirOwnReplies();
    void aConnectionClosedWhileIdleIsOpenedAgain();
    void serveKeepsTheLiveStationsUp();

private:
    SimProcess m_sim;
};

void tst_Gateway::init()
{
    if (QByteArray(MBUSD_PATH).isEmpty())
        QSKIP("mbusd was not built (no source in ../shared/peers)");
    m_sim.stop();
    QVERIFY(m_sim.start(kBus));
}

// With the defaults an absent unit's 0B comes about 2 s after its request,
// long past the scan's 100 ms: before, a late 0B was counted as a station,
// and the scan ended with most of the gateway's queue still to come.
void tst_Gateway::scanFindsExactlyTheStations_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("mbusd's defaults") << kDefaults;
    QTest::newRow("mbusd tuned") << kTuned;
}

void tst_Gateway::scanFindsExactlyTheStations()
{
    QFETCH(QStringList, options);
    Mbusd gateway;
    QVERIFY(gateway.start(m_sim.device(), options));
    const Run r = sensorctl({"scan", "--to", "12", "--port", gateway.url()}, 120000);
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(r.out.split('\n', Qt::SkipEmptyParts),
        QStringList({"station 1", "station 2", "station 3", "station 10"}));
    qInfo("scan 1-12: %lld ms", r.ms);
}

// read --station 4 gave up after its 300 ms and retried, leaving both
// requests in mbusd's queue: the next program's read --station 1 then timed
// out behind them. Now the first waits for the gateway's word, sends no
// retry of its own after it, and says what the gateway said.
void tst_Gateway::anAbsentUnitLeavesNothingQueuedForTheNextProgram()
{
    Mbusd gateway;
    QVERIFY(gateway.start(m_sim.device(), kDefaults));
    const Run absent = sensorctl({"read", "--station", "4", "-v", "--port", gateway.url()});
    QCOMPARE(absent.status, 4);
    QVERIFY2(absent.err.contains("no reply after 1 try: the gateway answered exception 0B"),
        qPrintable(absent.err));
    QCOMPARE(absent.err.count("TX "), 1);
    const Run live = sensorctl({"read", "--station", "1", "--port", gateway.url()});
    QVERIFY2(live.status == 0, qPrintable(live.err));
    QVERIFY(live.out.contains("pressure 101.32 kPa"));
}

// poll --station 1,4 --interval 1000 through mbusd's defaults: station 1 got
// 2 of 30 ticks, every request to unit 4 queued behind the last. Now unit 4
// rests once the gateway has given it up twice, its rows say so, and
// station 1 keeps its ticks.
void tst_Gateway::theLiveStationKeepsItsTicksBesideAnAbsentUnit()
{
    Mbusd gateway;
    QVERIFY(gateway.start(m_sim.device(), kDefaults));
    const Run r = sensorctl({"poll", "--station", "1,4", "--interval", "1000", "--duration", "20",
                                "--port", gateway.url()},
        60000);
    QVERIFY2(r.status == 4, qPrintable(r.err));
    const int ok = rowsOf(r.out, 1, "ok");
    qInfo("station 1: %d of 20 ticks", ok);
    QVERIFY2(ok >= 16, qPrintable(r.out));
    QVERIFY2(rowsOf(r.out, 4, "gateway-0B") >= 2, qPrintable(r.out));
    QCOMPARE(rowsOf(r.out, 4, "timeout"), 0);
}

// Two polls and a read at once through one mbusd: its single FIFO takes
// their requests in turn; each program gets only its own station's replies.
void tst_Gateway::severalClientsThroughOneGatewayGetTheirOwnReplies()
{
    Mbusd gateway;
    QVERIFY(gateway.start(m_sim.device(), kTuned));
    const auto poll = [&](int station) {
        auto p = std::make_unique<QProcess>();
        p->start(SENSORCTL_PATH,
            {"poll", "--station", QString::number(station), "--interval", "250", "--duration", "6",
                "--timeout", "1000", "--port", gateway.url()});
        return p;
    };
    auto first = poll(1);
    auto second = poll(10);
    QTest::qWait(2000);
    const Run read = sensorctl({"read", "--station", "3", "--port", gateway.url()});
    QVERIFY2(read.status == 0, qPrintable(read.err));
    for (const auto &[p, station] : {std::pair {first.get(), 1}, std::pair {second.get(), 10}}) {
        QVERIFY(p->waitForFinished(30000));
        const QString out = QString::fromUtf8(p->readAllStandardOutput());
        QVERIFY2(p->exitCode() == 0, qPrintable(QString::fromUtf8(p->readAllStandardError())));
        const int ok = rowsOf(out, station, "ok");
        QVERIFY2(ok >= 20, qPrintable(out));
        QCOMPARE(out.count('\n'), ok + 1); // the header, then only its own station's rows
    }
}

// mbusd -T 1 closes a connection idle for a second: every tick of a poll
// slower than that found the line lost. The connection is opened again for
// the next request, which is sent once.
void tst_Gateway::aConnectionClosedWhileIdleIsOpenedAgain()
{
    Mbusd gateway;
    QVERIFY(gateway.start(m_sim.device(), {"-T", "1"}));
    const Run r = sensorctl(
        {"poll", "--interval", "2500", "--count", "3", "-v", "--port", gateway.url()}, 30000);
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(rowsOf(r.out, 1, "ok"), 3);
    QCOMPARE(r.err.count("TX "), 3);
    QVERIFY2(!r.err.contains("lost"), qPrintable(r.err));
}

// serve --station 1,2,3,4: every station was down after 30 s, unit 4's
// requests queued in front of the others'. Now 1 to 3 are up, and unit 4's
// exchanges are counted as the gateway's word.
void tst_Gateway::serveKeepsTheLiveStationsUp()
{
    Mbusd gateway;
    QVERIFY(gateway.start(m_sim.device(), kDefaults));
    const quint16 metricsPort = freeLoopbackPort();
    QProcess serve;
    serve.setProcessChannelMode(QProcess::ForwardedChannels);
    serve.start(SENSORCTL_PATH,
        {"serve", "--port", gateway.url(), "--station", "1-4", "--interval", "1000", "--listen",
            "127.0.0.1:" + QString::number(metricsPort)});
    const QByteArray metrics = metricsHolding(
        metricsPort, "sensor_exchanges_total{station=\"4\",status=\"gateway-0B\"}", 20000);
    serve.terminate();
    serve.waitForFinished(10000);
    for (const char *station : {"1", "2", "3"})
        QVERIFY2(metrics.contains("sensor_up{station=\"" + QByteArray(station) + "\"} 1"),
            metrics.constData());
    QVERIFY2(metrics.contains("sensor_up{station=\"4\"} 0"), metrics.constData());
}

QTEST_GUILESS_MAIN(tst_Gateway)
#include "tst_gateway.moc"
