// sensorctl over network lines, as a whole program: Modbus TCP and RTU over
// TCP against pymodbus's TCP server (its socket framer and its RTU framer),
// sensorsim behind a TCP listener (socat) for the sensor's own registers, and
// the failures a field network gives: nothing listening, a connect that is
// never answered, a connection reset, and a reply to an earlier transaction.
#include "prometheusrig.h"
#include "sensorctlrun.h"
#include "simprocess.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>

#include <memory>

using namespace sensortool;

namespace {

const QString kReading = "pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH";

// A loopback port nothing listens on at the moment.
quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// A peer process that prints a line once it is ready.
class Peer
{
public:
    ~Peer()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Starts the peer and waits until its output (both streams) holds
    // `ready`, then (port not 0) until the port takes connections.
    bool start(const QString &program, const QStringList &arguments, const QString &ready,
        quint16 port = 0)
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
        QByteArray output;
        while (!output.contains(ready.toUtf8())) {
            if (!m_process.waitForReadyRead(10000))
                return false;
            output += m_process.readAll();
        }
        return port == 0 || acceptsConnections(port);
    }

private:
    QProcess m_process;
};

QString url(const QString &scheme, quint16 port)
{
    return scheme + "://127.0.0.1:" + QString::number(port);
}

} // namespace

class tst_SensorctlNet : public QObject
{
    Q_OBJECT
private slots:
    void againstPymodbus_data();
    void againstPymodbus();
    void sensorsimBehindATcpListener();
    void failures_data();
    void failures();
    void aReplyUnderAnEarlierTransactionGoesThroughTheLedger();
    void pollGoesOnThroughAResetConnection();
    void ctrlCEndsAConnectAtOnce();
};

// Columns: the transport (and pymodbus's framer), sensorctl's arguments, what
// standard output holds.
void tst_SensorctlNet::againstPymodbus_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("output");
    for (const char *scheme : {"tcp", "rtuovertcp"}) {
        const QString s = scheme;
        QTest::addRow("%s read", scheme) << s << QStringList {"read"} << kReading;
        QTest::addRow("%s read, unit id 5", scheme)
            << s << QStringList {"read", "--station", "5"} << kReading;
        QTest::addRow("%s cal set --verify", scheme)
            << s << QStringList {"cal", "set", "1", "1234", "--verify"}
            << "row 1 (temperature) set to 1234, read back";
        QTest::addRow("%s poll, three ticks back to back", scheme)
            << s << QStringList {"poll", "--interval", "0", "--count", "3"}
            << "1,101.32,25.30,50.00,ok";
    }
}

void tst_SensorctlNet::againstPymodbus()
{
    QFETCH(QString, scheme);
    QFETCH(QStringList, args);
    QFETCH(QString, output);
    const quint16 port = freePort();
    Peer server;
    QVERIFY(server.start("/usr/bin/python3",
        {SOURCE_DIR "/tests/e2e/pymodbus_server.py", scheme + ":" + QString::number(port)},
        "serving", port));
    const Run r = sensorctl(args << "--port" << url(scheme, port));
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QVERIFY2(r.out.contains(output), qPrintable(r.out));
    if (args.first() == "poll")
        QCOMPARE(r.out.count(output), 3);
}

void tst_SensorctlNet::sensorsimBehindATcpListener()
{
    SimProcess sim;
    QVERIFY(sim.start({"--station", "1,5"}));
    // One socat for each run: a forking one leaves the last connection's
    // child reading the pseudo-terminal for a while after it closed.
    const auto overTcp = [&sim](QStringList args) {
        const quint16 port = freePort();
        Peer socat;
        if (!socat.start("socat",
                {"-d", "-d", "TCP-LISTEN:" + QString::number(port) + ",bind=127.0.0.1,reuseaddr",
                    "FILE:" + QString::fromStdString(sim.device()) + ",raw,echo=0"},
                "listening on"))
            return Run {};
        return sensorctl(args << "--port" << url("rtuovertcp", port));
    };
    Run r = overTcp({"read", "--station", "1,5"});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(r.out.trimmed(), "station 1  " + kReading + "\nstation 5  " + kReading);
    r = overTcp({"scan", "--from", "1", "--to", "6"});
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(r.out.trimmed(), QString("station 1\nstation 5"));
}

// Columns: the peer's mode (tcp_peers.py; "none": nothing listens), the
// arguments before --port, the exit status, what standard error holds, and
// the longest the run may take.
void tst_SensorctlNet::failures_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("withinMs");
    QTest::newRow("nothing listens: refused, the address named")
        << "none" << QStringList {"read"} << 3 << "cannot connect to tcp://127.0.0.1:" << 5000;
    QTest::newRow("a connect never answered: its own time limit")
        << "stall" << QStringList {"read", "--timeout", "100"} << 3
        << "no connection within 3000 ms" << 8000;
    QTest::newRow("reset before a reply: the line lost, the address named")
        << "reset" << QStringList {"read"} << 3 << "tcp://127.0.0.1:" << 5000;
    QTest::newRow("--baud to a Modbus TCP gateway: refused before connecting")
        << "none" << QStringList {"read", "--baud", "9600"} << 2 << "--baud is the serial line's"
        << 5000;
}

void tst_SensorctlNet::failures()
{
    QFETCH(QString, peer);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, message);
    QFETCH(int, withinMs);
    const quint16 port = freePort();
    Peer server;
    if (peer != "none")
        QVERIFY(server.start("/usr/bin/python3",
            {SOURCE_DIR "/tests/e2e/tcp_peers.py", peer, QString::number(port)}, "listening",
            peer == "stall" ? 0 : port));
    const Run r = sensorctl(args << "--port" << url("tcp", port));
    QVERIFY2(r.status == status, qPrintable(QString::number(r.status) + ": " + r.err));
    QVERIFY2(r.err.contains(message), qPrintable(r.err));
    QVERIFY2(r.ms < withinMs, qPrintable(QString::number(r.ms)));
    QVERIFY(r.out.isEmpty());
}

// The first request's reply comes 300 ms after it, past --timeout 250, with
// other values than every later one. The request is still queued at the
// gateway, so nothing is sent while it is outstanding: read takes that
// late reply as its answer (the same question) without a retry, and so does
// poll's first tick, its own request's answer however late; each says the
// lateness.
void tst_SensorctlNet::aReplyUnderAnEarlierTransactionGoesThroughTheLedger()
{
    const quint16 port = freePort();
    Peer server;
    QVERIFY(server.start("/usr/bin/python3",
        {SOURCE_DIR "/tests/e2e/tcp_peers.py", "late", QString::number(port)}, "listening", port));
    const QString late = "pressure 99.99 kPa  temperature 99.99 °C  humidity 99.99 %RH";
    const Run read = sensorctl(
        {"read", "--timeout", "250", "--retries", "1", "-v", "--port", url("tcp", port)});
    QVERIFY2(read.status == 0, qPrintable(read.err));
    QCOMPARE(read.out.trimmed(), late);
    QCOMPARE(read.err.count("TX "), 1);

    QVERIFY2(read.err.contains("station 1 answered 3"), qPrintable(read.err));

    const Run poll = sensorctl({"poll", "--interval", "0", "--count", "2", "--timeout", "250",
        "--retries", "0", "-v", "--port", url("tcp", port)});
    QVERIFY2(poll.status == 0, qPrintable(poll.err));
    const QStringList rows = poll.out.split('\n', Qt::SkipEmptyParts);
    QCOMPARE(rows.size(), 3);
    QVERIFY2(rows[1].endsWith("1,99.99,99.99,99.99,ok"), qPrintable(rows[1]));
    QVERIFY2(rows[2].endsWith("1,101.32,25.30,50.00,ok"), qPrintable(rows[2]));
    QCOMPARE(poll.err.count("TX "), 2);
    QVERIFY2(poll.err.contains("station 1 answered 3"), qPrintable(poll.err));
}

// A gateway that never completes the connect, --timeout 20000 (so the
// connect is given 20 s): Ctrl-C ends it at once, as an interruption.
void tst_SensorctlNet::ctrlCEndsAConnectAtOnce()
{
    const quint16 port = freePort();
    Peer server;
    QVERIFY(server.start("/usr/bin/python3",
        {SOURCE_DIR "/tests/e2e/tcp_peers.py", "stall", QString::number(port)}, "listening"));
    QProcess read;
    read.start(SENSORCTL_PATH, {"read", "--timeout", "20000", "--port", url("tcp", port)});
    QVERIFY(read.waitForStarted());
    QTest::qWait(500);
    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(read.processId()), SIGINT);
    QVERIFY(read.waitForFinished(5000));
    // Far sooner than the 20 s the connect is given, with room for a loaded machine.
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(read.exitCode(), 130);
    QVERIFY(read.readAllStandardError().contains("interrupted while connecting"));
}

QTEST_GUILESS_MAIN(tst_SensorctlNet)
#include "tst_sensorctlnet.moc"

// The gateway (pymodbus) stopped while a poll runs and started again on the
// same port: the poll connects again and goes on.
void tst_SensorctlNet::pollGoesOnThroughAResetConnection()
{
    const quint16 port = freePort();
    const QStringList serverArgs {
        SOURCE_DIR "/tests/e2e/pymodbus_server.py", "tcp:" + QString::number(port)};
    auto server = std::make_unique<Peer>();
    QVERIFY(server->start("/usr/bin/python3", serverArgs, "serving", port));
    QTemporaryDir dir;
    const QString csv = dir.filePath("log.csv");
    QProcess poll;
    poll.start(
        SENSORCTL_PATH, {"poll", "--interval", "100", "--csv", csv, "--port", url("tcp", port)});
    // The statuses of the rows so far, each run of one status once.
    const auto statuses = [&] {
        QFile file(csv);
        QStringList seen;
        if (!file.open(QIODevice::ReadOnly))
            return seen;
        for (const QString &row :
            QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts).mid(1)) {
            const QString status = row.section(',', 5);
            if (!status.isEmpty() && (seen.isEmpty() || seen.last() != status))
                seen << status;
        }
        return seen;
    };
    QVERIFY(QTest::qWaitFor([&] { return statuses() == QStringList {"ok"}; }, 10000));
    server.reset();
    QVERIFY(QTest::qWaitFor([&] { return statuses().contains("lost"); }, 10000));
    server = std::make_unique<Peer>();
    QVERIFY(server->start("/usr/bin/python3", serverArgs, "serving", port));
    // However long the gateway takes to come back on a loaded machine.
    QVERIFY(QTest::qWaitFor([&] { return statuses().size() == 3; }, 60000));
    ::kill(static_cast<pid_t>(poll.processId()), SIGTERM);
    QVERIFY(poll.waitForFinished(15000));
    QCOMPARE(poll.exitCode(), 3);
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(err.contains("poll: the line is back at "), qPrintable(err));
    QCOMPARE(statuses(), (QStringList {"ok", "lost", "ok"}));
}
