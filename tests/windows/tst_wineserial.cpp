// The Windows build's real port (Qt Serial Port's Windows backend) over Wine's
// serial layer: sensorsim runs here on a pseudo-terminal published as
// $WINEPREFIX/dosdevices/comN, and winprobe.exe, run under Wine, opens COMn.
// Wine 8 delivers no received bytes to that backend on a pseudo-terminal (its
// wait for serial events needs modem lines), so what is checked is what
// reaches the line: the rate set, the frames sent, exclusive opening, and the
// events raised when the device vanishes.
#include "pty.h"
#include "publishport.h"
#include "requestframe.h"
#include "simprocess.h"

#include <QImageReader>
#include <QProcess>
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
    static QStringList asUser() { return {"--reuid=65534", "--regid=65534", "--clear-groups"}; }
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
        boot.start(
            "setpriv", asUser() + QStringList {qEnvironmentVariable("WINE"), "wineboot", "-i"});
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
        const QStringList wine {
            qEnvironmentVariable("WINE"), user ? user->probe() : qEnvironmentVariable("WINPROBE")};
        if (user) {
            m_process.setProcessEnvironment(user->environment());
            m_process.setProgram("setpriv");
            m_process.setArguments(UnprivilegedWine::asUser() + wine + arguments);
        } else {
            m_process.setProgram(wine[0]);
            m_process.setArguments(wine.mid(1) + arguments);
        }
        m_process.start();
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
    void opensAtEachRate_data();
    void opensAtEachRate();
    void requestsReachTheLine_noReplyUnderWine8_data();
    void requestsReachTheLine_noReplyUnderWine8();
    void portHeldByAnotherProgramIsRefused();
    void deviceVanishingRaisesAtMostOneEvent();
    void abortedOperationOnALivePortIsNoLoss();
    void sensorctlSendsAndRetries_noReplyUnderWine8();
    void sensorctlPlots();

private:
    // Starts a simulator and publishes it as COMn for Wine.
    void serve(SimProcess &sim, int com)
    {
        QVERIFY(sim.start({}));
        publishPort(winePrefix(), com, sim.device());
    }
};

void tst_WineSerial::initTestCase()
{
    QVERIFY2(QFileInfo(qEnvironmentVariable("WINE")).isExecutable(), "WINE names no launcher");
    QVERIFY2(QFileInfo::exists(qEnvironmentVariable("WINPROBE")), "WINPROBE names no probe");
    QVERIFY2(std::filesystem::is_directory(winePrefix() / "dosdevices"), "WINEPREFIX is no prefix");
}

// Ports from 10 on are only found in the device namespace (\\.\COMn).
void tst_WineSerial::opensAtEachRate_data()
{
    QTest::addColumn<int>("com");
    QTest::addColumn<int>("rate");
    QTest::addColumn<int>("lineRate");
    QTest::newRow("COM5 at 4800") << 5 << 4800 << 4800;
    QTest::newRow("COM9 at 9600") << 9 << 9600 << 9600;
    // Wine sets a rate without a Bnnnn constant as 38400 with a custom
    // divisor, which a serial driver applies and a pseudo-terminal ignores.
    QTest::newRow("COM12 at 14400, the line at Wine's 38400 stand-in") << 12 << 14400 << 38400;
    QTest::newRow("COM16 at 19200") << 16 << 19200 << 19200;
}

void tst_WineSerial::opensAtEachRate()
{
    QFETCH(int, com);
    QFETCH(int, rate);
    QFETCH(int, lineRate);
    SimProcess sim;
    serve(sim, com);
    Probe probe({"open", QString::number(com), QString::number(rate)});
    QCOMPARE(probe.line(), QString("open ok %1").arg(rate));
    QCOMPARE(PtyPair::speedOf(sim.device()), long(lineRate));
    probe.release();
    QVERIFY(probe.finished());
}

void tst_WineSerial::requestsReachTheLine_noReplyUnderWine8_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<QString>("frame");
    QTest::newRow("measurement query")
        << "query" << QString::fromStdString(frameText(sealedFrame(1, 3, 0, 0, 0, 3)));
    QTest::newRow("calibration write 1234 to row 0")
        << "calwrite"
        << QString::fromStdString(frameText(sealedFrame(1, 6, 0x0A, 0x04, 0x04, 0xD2)));
    QTest::newRow("address read") << "addrread"
                                  << QString::fromStdString(
                                         frameText(sealedFrame(0xFA, 0x25, 2, 0, 0, 1)));
}

void tst_WineSerial::requestsReachTheLine_noReplyUnderWine8()
{
    QFETCH(QString, action);
    QFETCH(QString, frame);
    const int com = 7;
    SimProcess sim;
    serve(sim, com);
    Probe probe({"send", QString::number(com), action});
    QCOMPARE(probe.line(), "sent " + frame);
    QVERIFY2(QTest::qWaitFor([&] { return sim.output().contains("RX " + frame); }, 10000),
        qPrintable(sim.output()));
    QCOMPARE(sim.output().count("RX "), 1);
    const QString events = probe.line();
    QVERIFY(events.startsWith("events "));
    QVERIFY(probe.finished());
    // The simulator answered; whether the reply reached the window is Wine's
    // part (see the top of this file), so it is reported, not required.
    qInfo("%s: the simulator sent %d replies; %s received", qPrintable(action),
        int(sim.output().count("TX ")), qPrintable(events));
}

// Windows keeps a COM port to the program that opened it. Wine 8 does not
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

// The far end closing is what a pulled USB adapter looks like here. On Linux
// that is exactly one device-lost event; Wine may report it or nothing, but
// never a storm of events or errors.
void tst_WineSerial::deviceVanishingRaisesAtMostOneEvent()
{
    const int com = 10;
    SimProcess sim;
    serve(sim, com);
    Probe probe({"watch", QString::number(com), "3000"});
    QCOMPARE(probe.line(), QString("open ok"));
    sim.stop();
    const QString counts = probe.line();
    QVERIFY(probe.finished());
    const QStringList fields = counts.split(' ');
    QCOMPARE(fields.size(), 8);
    QCOMPARE(fields[0], QString("events"));
    const int events = fields[1].toInt();
    const int lost = fields[3].toInt();
    const int transient = fields[5].toInt();
    qInfo("after the device vanished: %s", qPrintable(counts));
    QVERIFY2(events <= 1 && lost == events, qPrintable(counts));
    QVERIFY2(transient <= 10, qPrintable(counts));
}

// Windows reports a read aborted by the purge before each request as a
// resource error; on a port whose handle still answers, that is no loss.
void tst_WineSerial::abortedOperationOnALivePortIsNoLoss()
{
    const int com = 13;
    SimProcess sim;
    serve(sim, com);
    Probe probe({"linestate", QString::number(com), "0"});
    QCOMPARE(probe.line(), QString("live 0 closed 1"));
    QVERIFY(probe.finished());
}

namespace {

struct ExeRun
{
    int status = -1;
    QString err;
};

ExeRun sensorctlExe(const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(qEnvironmentVariable("WINE"),
        QStringList {qEnvironmentVariable("SENSORCTL_EXE")} + arguments);
    if (!process.waitForFinished(60000))
        return {};
    return {process.exitCode(), QString::fromLocal8Bit(process.readAllStandardError())};
}

} // namespace

// sensorctl.exe over Wine's serial layer: the query goes out, and, with no
// reply delivered (see the top of this file), once more, then exit 4.
void tst_WineSerial::sensorctlSendsAndRetries_noReplyUnderWine8()
{
    const int com = 14;
    SimProcess sim;
    serve(sim, com);
    const ExeRun run = sensorctlExe(
        {"read", "--port", QString("COM%1").arg(com), "--timeout", "300", "--retries", "1"},
        QProcessEnvironment::systemEnvironment());
    QVERIFY2(run.status == 4, qPrintable(run.err));
    QVERIFY2(run.err.contains("no reply after 2 tries"), qPrintable(run.err));
    const QString frame = QString::fromStdString(frameText(sealedFrame(1, 3, 0, 0, 0, 3)));
    QVERIFY(QTest::qWaitFor([&] { return sim.output().count("RX " + frame) == 2; }, 5000));
    // A port that is not there: exit 3.
    QCOMPARE(
        sensorctlExe({"read", "--port", "COM15"}, QProcessEnvironment::systemEnvironment()).status,
        3);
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

QTEST_GUILESS_MAIN(tst_WineSerial)
#include "tst_wineserial.moc"
