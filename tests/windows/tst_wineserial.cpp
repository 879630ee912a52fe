// The Windows build's real port (Qt Serial Port's Windows backend) and its
// operations over Wine's serial layer, end to end: sensorsim runs here on a
// pseudo-terminal published as $WINEPREFIX/dosdevices/comN, and winprobe.exe
// and sensorctl.exe, run under Wine ($WINE, which is Wine 10 with the
// harness's modem lines for a pty, see tests/windows/winechroot), open COMn.
// Each exchange is checked at both ends: what the simulator received and what
// the Windows program decoded.
#include "mosquittorig.h"
#include "prometheusrig.h"
#include "protocol/requestframe.h"
#include "pty.h"
#include "publishport.h"
#include "serial/portrecovery.h"
#include "simprocess.h"

#include <QImageReader>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace sensortool;

namespace {

// A Wine prefix of an unprivileged user's own, who is held off a terminal that
// another program opened exclusively (root would not be).
struct UnprivilegedWine
{
    QTemporaryDir dir {QDir::tempPath() + "/sensortool-wine-XXXXXX"};
    QString prefix() const { return dir.filePath("prefix"); }
    QString probe() const { return dir.filePath("winprobe.exe"); }
    static QString asUser() { return "--user=65534"; }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("WINEPREFIX", prefix());
        env.insert("HOME", dir.path());
        return env;
    }
    bool make()
    {
        if (!dir.isValid() || !QFile::copy(qEnvironmentVariable("WINPROBE"), probe()))
            return false;
        ::chown(dir.path().toLocal8Bit().constData(), 65534, 65534);
        ::chmod(dir.path().toLocal8Bit().constData(), 0755);
        ::chmod(probe().toLocal8Bit().constData(), 0755);
        QProcess boot;
        boot.setProcessEnvironment(environment());
        boot.start(qEnvironmentVariable("WINE"), {asUser(), "wineboot", "-i"});
        return boot.waitForFinished(180000) && boot.exitCode() == 0
            && std::filesystem::is_directory(prefix().toStdString() + "/dosdevices");
    }
};

// winprobe.exe under Wine, with its output read a line at a time.
class Probe
{
public:
    explicit Probe(const QStringList &arguments, const UnprivilegedWine *user = nullptr)
    {
        QStringList wine;
        if (user) {
            m_process.setProcessEnvironment(user->environment());
            wine << UnprivilegedWine::asUser() << user->probe();
        } else {
            wine << qEnvironmentVariable("WINPROBE");
        }
        m_process.start(qEnvironmentVariable("WINE"), wine + arguments);
    }
    ~Probe()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // The next line, or "(none)" after timeoutMs.
    QString line(int timeoutMs = 30000)
    {
        QElapsedTimer timer;
        timer.start();
        while (!m_process.canReadLine() && timer.elapsed() < timeoutMs
            && m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(100);
        if (!m_process.canReadLine())
            return "(none)";
        return QString::fromLocal8Bit(m_process.readLine()).trimmed();
    }
    void release() { m_process.write("\n"); }
    bool finished(int timeoutMs = 30000)
    {
        return m_process.waitForFinished(timeoutMs) && m_process.exitCode() == 0;
    }

private:
    QProcess m_process;
};

// "events 3 transient 0 open 1" as a map from each word to the one after it.
QMap<QString, QString> fieldsOf(const QString &line)
{
    QMap<QString, QString> fields;
    const QStringList words = line.split(' ', Qt::SkipEmptyParts);
    for (int i = 0; i + 1 < words.size(); i += 2)
        fields[words[i]] = words[i + 1];
    return fields;
}

// How many requests (of one frame, or any) the simulator logged, once its
// output has caught up with at least `expected` of them (10 s at most).
int requestsLogged(SimProcess &sim, int expected, const QString &frame = {})
{
    const QString prefix = "RX " + frame;
    QTest::qWaitFor([&] { return sim.output().count(prefix) >= expected; }, 10000);
    QTest::qWait(100); // anything more would show too
    return int(sim.output().count(prefix));
}

std::filesystem::path winePrefix()
{
    return qEnvironmentVariable("WINEPREFIX").toStdString();
}

std::string frameText(const RequestFrame &frame)
{
    std::string text = requestText(frame);
    text.pop_back(); // the trailing blank
    return text;
}

} // namespace

class tst_WineSerial : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void queryAtEachRate_data();
    void queryAtEachRate();
    void calibrationReadWriteReadBack();
    void addressRead();
    void inputDiscardsOverAThousandExchanges();
    void inputDiscardWithAReplyArriving();
    void portHeldByAnotherProgramIsRefused();
    void deviceVanishingWhilePolling();
    void sensorctlReads();
    void sensorctlPollsIntoACsv();
    void sensorctlScansABus();
    void sensorctlSetsAndVerifies();
    void sensorctlGivesUpOnASilentStation();
    void sensorctlPlots();
    void sensorctlRecoversAReadFailedOnPurpose();
    void sensorctlPollsThroughAPulledDevice_data();
    void sensorctlPollsThroughAPulledDevice();
    void sensorctlOverTheNetwork_data();
    void sensorctlOverTheNetwork();
    void sensorctlListsThePorts();
    void sensorctlFramesTheLineAsAsked();
    void sensorctlServesTheBus();
    void sensorctlPublishesToABroker();

private:
    // Starts a simulator and publishes it as COMn for Wine.
    void serve(SimProcess &sim, int com, const QStringList &arguments = {})
    {
        QVERIFY(sim.start(arguments));
        publishPort(winePrefix(), com, sim.device());
    }
};

void tst_WineSerial::initTestCase()
{
    QVERIFY2(QFileInfo(qEnvironmentVariable("WINE")).isExecutable(), "WINE names no launcher");
    QVERIFY2(QFileInfo::exists(qEnvironmentVariable("WINPROBE")), "WINPROBE names no probe");
    QVERIFY2(std::filesystem::is_directory(winePrefix() / "dosdevices"), "WINEPREFIX is no prefix");
}

// Start-up opens the port at the rate comm.set names, the query goes out, and
// its reply comes back through Qt Serial Port's Windows backend into the
// values. Ports from 10 on are only found in the device namespace (\\.\COMn).
void tst_WineSerial::queryAtEachRate_data()
{
    QTest::addColumn<int>("com");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("lineRate");
    QTest::newRow("COM5 at 4800") << 5 << 4800 << 4800;
    QTest::newRow("COM9 at 9600") << 9 << 9600 << 9600;
    QTest::newRow("COM12 at 14400") << 12 << 14400 << 14400;
    QTest::newRow("COM16 at 19200") << 16 << 19200 << 19200;
}

void tst_WineSerial::queryAtEachRate()
{
    QFETCH(int, com);
    QFETCH(int, rate);
    QFETCH(int, lineRate);
    SimProcess sim;
    serve(sim, com);
    Probe probe({"query", QString::number(com), QString::number(rate)});
    QCOMPARE(probe.line(), QString("rate %1").arg(rate));
    QCOMPARE(PtyPair::speedOf(sim.device()), long(lineRate));
    QCOMPARE(probe.line(), QString("sent 01 03 00 00 00 03 05 CB"));
    QCOMPARE(probe.line(), QString("reply 01 03 06 27 94 09 E2 13 88 B8 83"));
    QCOMPARE(probe.line(), QString("values 101.32 25.3 50"));
    QCOMPARE(probe.line(), QString("black 3"));
    QCOMPARE(probe.line(), QString("lamp green"));
    QCOMPARE(probe.line(), QString("events 1"));
    QVERIFY(probe.finished());
    QCOMPARE(requestsLogged(sim, 1), 1);
}

void tst_WineSerial::calibrationReadWriteReadBack()
{
    const int com = 7;
    SimProcess sim;
    serve(sim, com);
    Probe probe({"calibration", QString::number(com), "0"});
    QCOMPARE(probe.line(), QString("read 1000"));
    const QString write
        = QString::fromStdString(frameText(sealedFrame(1, 6, 0x0A, 0x04, 0x04, 0xD2)));
    QCOMPARE(probe.line(), "wrote " + write);
    QCOMPARE(probe.line(), QString("readback 1234"));
    // Read, write (its echo is an event too) and read again.
    QCOMPARE(probe.line(), QString("events 3"));
    QVERIFY(probe.finished());
    QCOMPARE(requestsLogged(sim, 3), 3);
    QVERIFY2(sim.output().contains("RX " + write), qPrintable(sim.output()));
}

void tst_WineSerial::addressRead()
{
    const int com = 7;
    SimProcess sim;
    serve(sim, com, {"--station", "9"});
    Probe probe({"address", QString::number(com), "0"});
    QCOMPARE(probe.line(), QString("address 9 9"));
    QCOMPARE(probe.line(), QString("events 1"));
    QVERIFY(probe.finished());
    QCOMPARE(requestsLogged(
                 sim, 1, QString::fromStdString(frameText(sealedFrame(0xFA, 0x25, 2, 0, 0, 1)))),
        1);
}

// Every query discards the input three times before it sends, each a
// PurgeComm on Windows, while Qt Serial Port keeps its serial event wait and
// reads outstanding. Back to back, as polling at a short interval runs: every
// reply decoded, one event each, none spurious, the port never taken for lost.
void tst_WineSerial::inputDiscardsOverAThousandExchanges()
{
    const int com = 6;
    const int exchanges = 1000;
    SimProcess sim;
    serve(sim, com);
    Probe probe({"exchanges", QString::number(com), QString::number(exchanges)});
    const QString result = probe.line(120000);
    QVERIFY(probe.finished());
    qInfo("%s", qPrintable(result));
    const auto fields = fieldsOf(result);
    QCOMPARE(fields.value("done"), QString::number(exchanges));
    QCOMPARE(fields.value("decoded"), QString::number(exchanges));
    QCOMPARE(fields.value("events"), QString::number(exchanges));
    QCOMPARE(fields.value("open"), QString("1"));
    // Ordinary exchanges fail no read: no error, so no recovery.
    QCOMPARE(fields.value("transient"), QString("0"));
    QCOMPARE(fields.value("reopens"), QString("0"));
    QCOMPARE(requestsLogged(sim, exchanges), exchanges);
}

// The input discarded while a reply is coming in: the simulator sends each
// reply in two pieces 5 ms apart, and the probe discards the input as soon as
// the first piece is in, so PurgeComm runs with the serial event wait (or a
// read) outstanding and the rest of the reply on its way. A reply whose
// second piece came before the discard is whole and raises its one event;
// the others raise none. Now and then a read fails under Wine ("Broken
// pipe"), after which Qt's Windows backend would never read again: the port
// reopens itself, so it goes on receiving, and the line is not taken for lost.
void tst_WineSerial::inputDiscardWithAReplyArriving()
{
    const int com = 13;
    const int discards = 1000;
    SimProcess sim;
    serve(sim, com, {"--fault", "split"});
    // Rounds until a read has failed, so that the reopen is what is checked
    // (five at most; a run in which none failed says so, as a skip).
    int failedReads = 0;
    for (int round = 1; round <= 5 && failedReads == 0; ++round) {
        Probe probe({"discard", QString::number(com), QString::number(discards)});
        const QString result = probe.line(60000);
        qInfo("round %d: %s", round, qPrintable(result));
        const auto fields = fieldsOf(result);
        QCOMPARE(fields.value("discards"), QString::number(discards));
        QCOMPARE(fields.value("open"), QString("1"));
        QVERIFY2(fields.value("events").toInt() <= discards, qPrintable(result));
        // Every error that left the line up was met by a reopen, one at a time.
        const int transient = fields.value("transient").toInt();
        const int reopens = fields.value("reopens").toInt();
        QVERIFY2(reopens <= transient && (transient == 0 || reopens >= 1), qPrintable(result));
        // And the port still reads after them: the next exchange is answered.
        QCOMPARE(probe.line(), QString("reply 01 03 06 27 94 09 E2 13 88 B8 83"));
        QVERIFY(probe.finished());
        QCOMPARE(requestsLogged(sim, round * (discards + 1)), round * (discards + 1));
        failedReads += transient;
    }
    if (failedReads == 0)
        QSKIP("no read failed in 5000 discards under this Wine: the reopen was not exercised");
}

// Windows keeps a COM port to the program that opened it. Wine does not
// between its own programs (it applies no sharing mode to a device), so the
// other program here is a Linux one holding the terminal exclusively, which
// keeps out every opener but root: the probe runs as an unprivileged user.
void tst_WineSerial::portHeldByAnotherProgramIsRefused()
{
    UnprivilegedWine user;
    QVERIFY2(user.make(), "no Wine prefix for the unprivileged user");
    const int com = 8;
    SimProcess sim;
    QVERIFY(sim.start({}));
    publishPort(user.prefix().toStdString(), com, sim.device());
    QCOMPARE(::chmod(sim.device().c_str(), 0666), 0);

    const int held = ::open(sim.device().c_str(), O_RDWR | O_NOCTTY);
    QVERIFY(held >= 0);
    QCOMPARE(::ioctl(held, TIOCEXCL), 0);
    {
        Probe second({"open", QString::number(com), "9600"}, &user);
        const QString answer = second.line(60000);
        QVERIFY2(answer.startsWith("open failed"), qPrintable("a held port: " + answer));
        QVERIFY(second.finished());
    }
    // The flag belongs to the terminal, which the simulator keeps open.
    QCOMPARE(::ioctl(held, TIOCNXCL), 0);
    ::close(held);
    Probe after({"open", QString::number(com), "9600"}, &user);
    QCOMPARE(after.line(60000), QString("open ok 9600"));
    after.release();
    QVERIFY(after.finished());
}

// The far end closing with replies flowing is what a pulled USB adapter looks
// like here: the port closes itself once (one event), the next tick says so
// in one message, and polling idles with no storm of events or errors.
void tst_WineSerial::deviceVanishingWhilePolling()
{
    const int com = 10;
    SimProcess sim;
    serve(sim, com);
    Probe probe({"poll", QString::number(com), "50"});
    QCOMPARE(probe.line(), QString("polling"));
    sim.stop();
    probe.release();
    const QString result = probe.line();
    QVERIFY(probe.finished());
    qInfo("after the device vanished: %s", qPrintable(result));
    const auto fields = fieldsOf(result);
    QCOMPARE(fields.value("open"), QString("0"));
    QCOMPARE(fields.value("ready"), QString("0"));
    // "循环" set ErrCount to 1; then one event per reply and one for the loss.
    QCOMPARE(fields.value("events").toInt(), 1 + fields.value("decoded").toInt() + 1);
    QCOMPARE(fields.value("messages"), QString("1"));
    QCOMPARE(fields.value("first"), QString("closed"));
    QCOMPARE(fields.value("lamp"), QString("red"));
    // Lost when the reopen failed or on a burst of errors: a few at most.
    QVERIFY2(fields.value("transient").toInt() <= PortRecovery::kBurst, qPrintable(result));
}

namespace {

struct ExeRun
{
    int status = -1;
    QString out;
    QString err;
};

ExeRun sensorctlExe(const QStringList &arguments,
    const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(qEnvironmentVariable("WINE"),
        QStringList {qEnvironmentVariable("SENSORCTL_EXE")} + arguments);
    if (!process.waitForFinished(120000))
        return {};
    // Windows' C runtime ends lines with CR LF on the standard streams.
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).remove('\r'),
        QString::fromUtf8(process.readAllStandardError()).remove('\r')};
}

QStringList onCom(int com, QStringList arguments)
{
    return arguments << "--port" << QString("COM%1").arg(com);
}

} // namespace

void tst_WineSerial::sensorctlReads()
{
    const int com = 14;
    SimProcess sim;
    serve(sim, com);
    const ExeRun run = sensorctlExe(onCom(com, {"read"}));
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out.trimmed(),
        QString::fromUtf8("pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH"));
    // A port that is not there: exit 3.
    QCOMPARE(sensorctlExe({"read", "--port", "COM15"}).status, 3);
}

// Each row's input discard, query and strict reading, tick after tick.
void tst_WineSerial::sensorctlPollsIntoACsv()
{
    const int com = 14;
    SimProcess sim;
    serve(sim, com, {"--station", "1,2"});
    QTemporaryDir dir;
    const QString csv = dir.filePath("bus.csv");
    const ExeRun run = sensorctlExe(onCom(
        com, {"poll", "--interval", "100", "--count", "20", "--station", "1,2", "--csv", csv}));
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 1 + 40);
    QCOMPARE(lines[0], QString("time,station,pressure_kPa,temperature_C,humidity_pct,status"));
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList cells = lines[i].trimmed().split(',');
        QCOMPARE(cells.size(), 6);
        QCOMPARE(cells[1], QString::number(1 + (i - 1) % 2));
        QCOMPARE(cells.mid(2), (QStringList {"101.32", "25.30", "50.00", "ok"}));
    }
    QCOMPARE(requestsLogged(sim, 40), 40);
}

void tst_WineSerial::sensorctlScansABus()
{
    const int com = 14;
    SimProcess sim;
    serve(sim, com, {"--station", "1,2,5"});
    const ExeRun run = sensorctlExe(onCom(com, {"scan", "--from", "1", "--to", "6"}));
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out.split('\n', Qt::SkipEmptyParts),
        (QStringList {"station 1", "station 2", "station 5"}));
    // One request a station, no retries.
    QCOMPARE(requestsLogged(sim, 6), 6);
}

void tst_WineSerial::sensorctlSetsAndVerifies()
{
    const int com = 14;
    SimProcess sim;
    serve(sim, com);
    const ExeRun run = sensorctlExe(onCom(com, {"cal", "set", "1", "1005", "--verify"}));
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(run.out.contains("set to 1005"), qPrintable(run.out));
    const ExeRun get = sensorctlExe(onCom(com, {"cal", "get", "1"}));
    QVERIFY2(get.status == 0, qPrintable(get.err));
    QVERIFY2(get.out.contains("1005"), qPrintable(get.out));
}

void tst_WineSerial::sensorctlGivesUpOnASilentStation()
{
    const int com = 14;
    SimProcess sim;
    serve(sim, com);
    const ExeRun run = sensorctlExe(
        onCom(com, {"read", "--station", "3", "--timeout", "300", "--retries", "1"}));
    QVERIFY2(run.status == 4, qPrintable(run.err));
    QVERIFY2(run.err.contains("no reply after 2 tries"), qPrintable(run.err));
    const QString frame = QString::fromStdString(frameText(sealedFrame(3, 3, 0, 0, 0, 3)));
    QCOMPARE(requestsLogged(sim, 2, frame), 2);
}

// The trend picture needs no display: offscreen here, with the fonts folder.
void tst_WineSerial::sensorctlPlots()
{
    QTemporaryDir dir;
    QFile csv(dir.filePath("log.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    csv.write("time,station,pressure_kPa,temperature_C,humidity_pct,status\n"
              "2026-12-16T10:00:00.000+00:00,1,101.30,25.00,50.00,ok\n"
              "2026-12-16T10:00:02.000+00:00,1,101.40,26.00,48.00,ok\n");
    csv.close();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WINEQT_QPA_PLATFORM", "offscreen");
    const QString png = dir.filePath("trend.png");
    const ExeRun run = sensorctlExe({"plot", csv.fileName(), "-o", png, "--size", "640x480"}, env);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(QImageReader(png).size(), QSize(640, 480));
}

// The harness fails the 6th read on the pty on purpose (EIO, nothing taken),
// as a driver aborting a read does: Qt's backend would read no more, so the
// port reopens itself, reports the request in flight lost, and sensorctl
// sends it again in the same try: every row ok, one request more than rows.
void tst_WineSerial::sensorctlRecoversAReadFailedOnPurpose()
{
    const int com = 16;
    SimProcess sim;
    serve(sim, com);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SENSORTOOL_PTY_FAIL_READ", "6");
    const ExeRun run = sensorctlExe(
        onCom(com, {"poll", "--interval", "100", "--count", "10", "--retries", "0", "-v"}), env);
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(int(run.out.count(",ok\n")), 10);
    QCOMPARE(int(run.err.count("TX 01 03 00 00 00 03 05 CB")), 11);
    QCOMPARE(requestsLogged(sim, 11), 11);
}

// The device pulled out during a poll, and either gone for good or plugged in
// again a second later behind the same COM number: lost rows while it is
// gone, ok rows again once it is back, the loss (and the return) each said
// once. (COM numbers of their own: the program before may not have let its
// port go yet.)
void tst_WineSerial::sensorctlPollsThroughAPulledDevice_data()
{
    QTest::addColumn<int>("com");
    QTest::addColumn<bool>("comesBack");
    QTest::newRow("gone for good") << 17 << false;
    QTest::newRow("plugged in again") << 18 << true;
}

void tst_WineSerial::sensorctlPollsThroughAPulledDevice()
{
    QFETCH(int, com);
    QFETCH(bool, comesBack);
    SimProcess sim;
    serve(sim, com);
    QProcess poll;
    poll.start(qEnvironmentVariable("WINE"),
        {qEnvironmentVariable("SENSORCTL_EXE"), "poll", "--interval", "100", "--duration", "8",
            "--port", QString("COM%1").arg(com)});
    QVERIFY(QTest::qWaitFor([&] { return sim.output().count("TX ") >= 3; }, 30000));
    sim.stop();
    SimProcess again;
    if (comesBack) {
        QTest::qWait(1000);
        serve(again, com);
    }
    QVERIFY(poll.waitForFinished(30000));
    const QString out = QString::fromUtf8(poll.readAllStandardOutput()).remove('\r');
    const QString err = QString::fromUtf8(poll.readAllStandardError()).remove('\r');
    const QString said = out.right(300) + "\n" + err;
    QVERIFY2(poll.exitCode() == 3, qPrintable(said));
    QVERIFY2(err.count("poll: the line was lost at ") == 1, qPrintable(said));
    QVERIFY2(err.count("poll: the line is back at ") == (comesBack ? 1 : 0), qPrintable(said));
    QVERIFY2(err.count("poll: the line was still lost at the end") == (comesBack ? 0 : 1),
        qPrintable(said));
    QStringList statuses;
    for (const QString &row : out.split('\n', Qt::SkipEmptyParts).mid(1)) {
        const QString status = row.section(',', 5);
        if (statuses.isEmpty() || statuses.last() != status)
            statuses << status;
    }
    const QStringList expected
        = comesBack ? QStringList {"ok", "lost", "ok"} : QStringList {"ok", "lost"};
    QCOMPARE(statuses, expected);
    QVERIFY2(out.count(",lost\n") >= 2, qPrintable(said));
}

QTEST_GUILESS_MAIN(tst_WineSerial)
#include "tst_wineserial.moc"

// Modbus TCP and RTU over TCP from sensorctl.exe to pymodbus's TCP server on
// the Linux side: Wine's sockets are the host's.
void tst_WineSerial::sensorctlOverTheNetwork_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::newRow("tcp://") << "tcp";
    QTest::newRow("rtuovertcp://") << "rtuovertcp";
}

void tst_WineSerial::sensorctlOverTheNetwork()
{
    QFETCH(QString, scheme);
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    QProcess server;
    server.start("/usr/bin/python3",
        {SOURCE_DIR "/tests/e2e/pymodbus_server.py", scheme + ":" + QString::number(port)});
    QVERIFY(QTest::qWaitFor(
        [port] {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, port);
            return socket.waitForConnected(200);
        },
        10000));
    const QString url = scheme + "://127.0.0.1:" + QString::number(port);
    const ExeRun run = sensorctlExe({"read", "--station", "5", "--port", url});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QCOMPARE(run.out.trimmed(),
        QString::fromUtf8("pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH"));
    server.kill();
    server.waitForFinished();
    // Nothing listens there now: the port failing, said with the address.
    const ExeRun refused = sensorctlExe({"read", "--port", url});
    QCOMPARE(refused.status, 3);
    QVERIFY2(refused.err.contains("cannot connect to " + url), qPrintable(refused.err));
}

// The ports Windows knows, by the COM names --port takes. Wine's registry
// names the ports its prefix was made with (COM1), not links made later.
void tst_WineSerial::sensorctlListsThePorts()
{
    const ExeRun run = sensorctlExe({"ports"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QVERIFY2(run.out.startsWith("COM1"), qPrintable(run.out));
    const ExeRun json = sensorctlExe({"ports", "--json"});
    QVERIFY2(json.out.contains(R"("device":"\\\\.\\COM1")"), qPrintable(json.out));
    QVERIFY2(json.out.contains(R"("name":"COM1")"), qPrintable(json.out));
}

// --stop-bits 2 reaches the line through the Windows backend: the simulator,
// set to 2 stop bits, answers only then.
void tst_WineSerial::sensorctlFramesTheLineAsAsked()
{
    const int com = 12;
    SimProcess sim;
    serve(sim, com, {"--stop-bits", "2"});
    const ExeRun framed = sensorctlExe(onCom(com, {"read", "--stop-bits", "2"}));
    QVERIFY2(framed.status == 0, qPrintable(framed.err));
    QCOMPARE(sensorctlExe(onCom(com, {"read", "--timeout", "100"})).status, 4);
}

// sensorctl.exe serve, scraped from the Linux side: Wine's sockets are the
// host's.
void tst_WineSerial::sensorctlServesTheBus()
{
    const int com = 11;
    SimProcess sim;
    serve(sim, com, {"--station", "1,2", "--register", "2:2=65535"});
    const quint16 port = freeLoopbackPort();
    QProcess server;
    server.start(qEnvironmentVariable("WINE"),
        {qEnvironmentVariable("SENSORCTL_EXE"), "serve", "--station", "1,2", "--interval", "200",
            "--listen", "127.0.0.1:" + QString::number(port), "--port", QString("COM%1").arg(com)});
    const QByteArray metrics = metricsHolding(port, "sensor_up{station=\"2\"} 1", 60000);
    QVERIFY2(metrics.contains("sensor_up{station=\"2\"} 1"), metrics.constData());
    const QString complaint = promtoolComplaint(metrics);
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
    // A real Prometheus scrapes it: the simulator's values, and no humidity
    // sample for the station whose register holds the error value.
    PrometheusServer prometheus;
    QVERIFY(prometheus.start(port));
    QMap<QString, double> pressure;
    const bool scraped = QTest::qWaitFor(
        [&] {
            pressure = prometheus.query("sensor_pressure_pascals");
            return pressure.size() == 2;
        },
        30000);
    const QMap<QString, double> humidity = prometheus.query("sensor_humidity_ratio");
    server.kill();
    server.waitForFinished();
    QVERIFY(scraped);
    QCOMPARE(pressure["1"], 101320.0);
    QCOMPARE(humidity.keys(), QStringList {"1"});
    QCOMPARE(humidity["1"], 0.5);

    // This build's server has no TLS: a certificate is refused at the start,
    // never served as plain HTTP.
    QTemporaryDir dir;
    QFile web(dir.filePath("web.yml"));
    QVERIFY(web.open(QIODevice::WriteOnly));
    web.write("tls_server_config:\n  cert_file: serve.crt\n  key_file: serve.key\n");
    web.close();
    const ExeRun tls = sensorctlExe({"serve", "--web-config", web.fileName(), "--listen",
        "127.0.0.1:" + QString::number(freeLoopbackPort()), "--port", QString("COM%1").arg(com)});
    QVERIFY2(tls.status == 3, qPrintable(tls.err));
    QVERIFY2(tls.err.contains("without TLS"), qPrintable(tls.err));
    // Nor has it bcrypt: users are refused at the start, never served open.
    QVERIFY(web.open(QIODevice::WriteOnly | QIODevice::Truncate));
    web.write("basic_auth_users:\n  prometheus: "
              "$2y$10$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW\n");
    web.close();
    const ExeRun users = sensorctlExe({"serve", "--web-config", web.fileName(), "--listen",
        "127.0.0.1:" + QString::number(freeLoopbackPort()), "--port", QString("COM%1").arg(com)});
    QVERIFY2(users.status == 3, qPrintable(users.err));
    QVERIFY2(users.err.contains("basic_auth_users cannot be checked"), qPrintable(users.err));
}

// sensorctl.exe serve --mqtt publishes to a broker on the Linux side: the
// states, retained, and Home Assistant's configs. This build's client has no
// TLS: mqtts:// is refused at the start.
void tst_WineSerial::sensorctlPublishesToABroker()
{
    const int com = 17;
    SimProcess sim;
    serve(sim, com, {"--station", "1,2", "--register", "2:2=65535"});
    MosquittoBroker broker;
    QVERIFY(broker.start());
    QProcess server;
    server.start(qEnvironmentVariable("WINE"),
        {qEnvironmentVariable("SENSORCTL_EXE"), "serve", "--station", "1,2", "--interval", "200",
            "--listen", "none", "--mqtt", broker.url(), "--mqtt-id", "wine", "--port",
            QString("COM%1").arg(com)});
    const QByteArray two = broker.retainedWhen(
        "sensortool/wine/2/state", [](const QByteArray &p) { return p.contains("sensor-error"); },
        60000);
    const QMap<QString, QByteArray> bus = broker.retained("sensortool/wine/#");
    const int configs = broker.retained("homeassistant/#").size();
    server.kill();
    server.waitForFinished();
    QVERIFY2(two.contains("\"humidity_pct\":null"), two.constData());
    QVERIFY2(bus.value("sensortool/wine/1/state").contains("\"pressure_kPa\":101.32"),
        bus.value("sensortool/wine/1/state").constData());
    QCOMPARE(bus.value("sensortool/wine/1/availability"), QByteArray("online"));
    QCOMPARE(configs, 6);

    const ExeRun tls = sensorctlExe({"serve", "--listen", "none", "--mqtt",
        "mqtts://127.0.0.1:" + QString::number(broker.port()), "--port",
        QString("COM%1").arg(com)});
    QVERIFY2(tls.status == 3, qPrintable(tls.err));
    QVERIFY2(tls.err.contains("without TLS"), qPrintable(tls.err));
}
