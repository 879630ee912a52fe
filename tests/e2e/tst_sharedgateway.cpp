// sensorctl gateway as a whole program in front of sensorsim's paced line at
// 19200 baud (stations 1, 2 and 5, each with a pressure of its own), its
// clients programs nobody here wrote: pymodbus' TCP client (which checks the
// transaction ids itself), mbpoll in TCP mode, and sensorctl's own poll over
// tcp://, all at once; and the gateway in front of mbusd, a gateway of
// another make.
#include "mbusdrig.h"
#include "prometheusrig.h"
#include "simprocess.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace sensortool;

namespace {

const QStringList kBus {"--baud", "19200", "--station", "1,2,5", "--register", "2:0=9000",
    "--register", "5:0=8000", "--latency", "2:15", "--latency", "5:30"};

// The gateway over a line, listening on a loopback port of its own.
class GatewayProcess
{
public:
    ~GatewayProcess() { stop(); }
    bool start(const QString &line, const QStringList &more = {})
    {
        m_port = freeLoopbackPort();
        m_process.start(SENSORCTL_PATH,
            QStringList {"gateway", "--port", line, "--listen", QString::number(m_port), "-v"}
                + more);
        return m_process.waitForStarted() && acceptsConnections(m_port);
    }
    QString url() const { return "tcp://127.0.0.1:" + QString::number(m_port); }
    quint16 port() const { return m_port; }
    // Ended by SIGTERM: its status, and what it said.
    int stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitCode();
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished();
            return -1;
        }
        m_said = QString::fromUtf8(m_process.readAllStandardError());
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    const QString &said() const { return m_said; }

private:
    QProcess m_process;
    quint16 m_port = 0;
    QString m_said;
};

// A program run to its end: its status and standard output.
struct Ran
{
    int status = -1;
    QString out;
};

void start(QProcess &p, const QString &program, const QStringList &arguments)
{
    p.start(program, arguments);
}

Ran finish(QProcess &p)
{
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        return {};
    }
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
        QString::fromUtf8(p.readAllStandardOutput())};
}

// What serve's /metrics gives, by curl.
QString scrape(quint16 port)
{
    QProcess curl;
    curl.start("curl", {"-s", "http://127.0.0.1:" + QString::number(port) + "/metrics"});
    curl.waitForFinished(10000);
    return QString::fromUtf8(curl.readAllStandardOutput());
}

// poll's CSV rows with the status `ok` and the pressure given.
int okRows(const QString &csv, const QString &pressure)
{
    int n = 0;
    for (const QString &row : csv.split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = row.split(',');
        n += f.size() == 6 && f[2] == pressure && f[5] == "ok";
    }
    return n;
}

} // namespace

class tst_SharedGateway : public QObject
{
    Q_OBJECT
private slots:
    void threeProgramsAtOnceGetOnlyTheirOwnReplies();
    void anAbsentUnitIsAnsweredAtOnceOnceKnown();
    void inFrontOfAnotherGateway();
    void serveKeepsItsTicksWhileAClientReadsBackToBack();
};

void tst_SharedGateway::threeProgramsAtOnceGetOnlyTheirOwnReplies()
{
    SimProcess sensors;
    QVERIFY(sensors.start(kBus));
    GatewayProcess gateway;
    QVERIFY(gateway.start(QString::fromStdString(sensors.device()), {"--baud", "19200"}));
    const QString port = QString::number(gateway.port());
    QProcess pymodbus, poll, mbpoll;
    start(pymodbus, "/usr/bin/python3",
        {SOURCE_DIR "/tests/e2e/pymodbus_tcp_reads.py", port, "1", "150"});
    start(poll, SENSORCTL_PATH,
        {"poll", "--port", gateway.url(), "--station", "2", "--interval", "0", "--count", "150",
            "--csv", "-"});
    // mbpoll polls unit 5's register 1 (mbpoll counts from 1) every 10 ms until stopped.
    start(mbpoll, "mbpoll",
        {"-m", "tcp", "-p", port, "-a", "5", "-r", "1", "-c", "1", "-l", "10", "127.0.0.1"});
    const Ran fromPymodbus = finish(pymodbus);
    const Ran fromPoll = finish(poll);
    mbpoll.terminate();
    const Ran fromMbpoll = finish(mbpoll);
    QCOMPARE(gateway.stop(), 0);

    QCOMPARE(fromPymodbus.out.trimmed(), QString("ok=150 wrong=0 failed=0"));
    QCOMPARE(fromPoll.status, 0);
    QCOMPARE(okRows(fromPoll.out, "90.00"), 150);
    // Its output stops where SIGTERM found it: the last line may be cut.
    QStringList values = fromMbpoll.out.split('\n').filter("[1]:");
    if (!values.isEmpty())
        values.removeLast();
    QVERIFY2(values.size() >= 10, qPrintable(fromMbpoll.out));
    for (const QString &v : values)
        QCOMPARE(v.simplified(), QString("[1]: 8000"));
    // Every reply whole on the wire: none met another, or a request.
    QTest::qWaitFor([&] { return sensors.output().count("TX 05 03") >= values.size(); }, 5000);
    QVERIFY(sensors.output().count("TX 01 03") >= 150);
    QVERIFY2(!sensors.output().contains("NOISE"), qPrintable(sensors.output()));
    // Each program its share, said as it went.
    QVERIFY2(gateway.said().contains(QRegularExpression(": ok 150\n")), qPrintable(gateway.said()));
}

// read --station 4 twice through the gateway: the first is answered 0B once
// the line's timeout and retry are spent, the second at once while 4 rests,
// never put on the line.
void tst_SharedGateway::anAbsentUnitIsAnsweredAtOnceOnceKnown()
{
    SimProcess sensors;
    QVERIFY(sensors.start(kBus));
    GatewayProcess gateway;
    QVERIFY(gateway.start(QString::fromStdString(sensors.device()), {"--baud", "19200"}));
    for (int run = 0; run < 2; ++run) {
        QProcess read;
        start(read, SENSORCTL_PATH, {"read", "--port", gateway.url(), "--station", "4,1"});
        const Ran r = finish(read);
        QCOMPARE(r.status, 4);
        QVERIFY2(r.out.contains("station 1  pressure 101.32 kPa"), qPrintable(r.out));
    }
    QCOMPARE(gateway.stop(), 0);
    QVERIFY2(gateway.said().contains("gateway-0B 1, ok 1"), qPrintable(gateway.said()));
    QVERIFY2(gateway.said().contains("ok 1, rested 1"), qPrintable(gateway.said()));
    // The first read's two tries only (its output read once the loop runs).
    QTest::qWaitFor([&] { return sensors.output().count("RX 01 03") >= 2; }, 5000);
    QCOMPARE(sensors.output().count("RX 04 03"), 2);
}

// The gateway with mbusd as its line: pymodbus through both to sensorsim.
void tst_SharedGateway::inFrontOfAnotherGateway()
{
    if (QByteArray(MBUSD_PATH).isEmpty())
        QSKIP("mbusd was not built (no source in ../shared/peers)");
    SimProcess sensors;
    QVERIFY(sensors.start(kBus));
    Mbusd mbusd;
    QVERIFY(mbusd.start(sensors.device()));
    GatewayProcess gateway;
    QVERIFY(gateway.start(mbusd.url()));
    QProcess pymodbus;
    start(pymodbus, "/usr/bin/python3",
        {SOURCE_DIR "/tests/e2e/pymodbus_tcp_reads.py", QString::number(gateway.port()), "2", "40",
            "9000"});
    QCOMPARE(finish(pymodbus).out.trimmed(), QString("ok=40 wrong=0 failed=0"));
    QCOMPARE(gateway.stop(), 0);
}

// serve polls 1 and 2 every 200 ms and shares the line through --gateway
// while pymodbus reads unit 1 back to back: no tick is skipped, every row is
// ok, every read is answered, and /metrics counts the client's requests.
void tst_SharedGateway::serveKeepsItsTicksWhileAClientReadsBackToBack()
{
    SimProcess sensors;
    QVERIFY(sensors.start(kBus));
    const quint16 metrics = freeLoopbackPort();
    const quint16 shared = freeLoopbackPort();
    QTemporaryDir dir;
    const QString csv = dir.filePath("serve.csv");
    QProcess serve;
    serve.start(SENSORCTL_PATH,
        {"serve", "--port", QString::fromStdString(sensors.device()), "--baud", "19200",
            "--station", "1,2", "--interval", "200", "--listen",
            "127.0.0.1:" + QString::number(metrics), "--gateway", QString::number(shared), "--csv",
            csv});
    QVERIFY(serve.waitForStarted());
    QVERIFY(acceptsConnections(shared));
    QProcess pymodbus;
    start(pymodbus, "/usr/bin/python3",
        {SOURCE_DIR "/tests/e2e/pymodbus_tcp_reads.py", QString::number(shared), "1", "300"});
    QCOMPARE(finish(pymodbus).out.trimmed(), QString("ok=300 wrong=0 failed=0"));
    const QString scraped = scrape(metrics);
    QVERIFY2(
        scraped.contains(QRegularExpression(
            "sensor_gateway_requests_total\\{client=\"127.0.0.1:[0-9]+\",status=\"ok\"\\} 300")),
        qPrintable(scraped));
    QVERIFY(scraped.contains("sensor_line_busy_seconds_total{user=\"gateway\"}"));
    ::kill(pid_t(serve.processId()), SIGTERM);
    QVERIFY(serve.waitForFinished(10000));
    const QString said = QString::fromUtf8(serve.readAllStandardError());
    QVERIFY2(!said.contains("skipped"), qPrintable(said));
    QFile log(csv);
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QStringList rows
        = QString::fromUtf8(log.readAll()).split('\n', Qt::SkipEmptyParts).mid(1);
    QVERIFY(rows.size() >= 20);
    for (const QString &row : rows)
        QVERIFY2(row.endsWith(",ok"), qPrintable(row));
}

QTEST_GUILESS_MAIN(tst_SharedGateway)
#include "tst_sharedgateway.moc"
