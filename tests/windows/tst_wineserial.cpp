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

#include <QProcess>
#include <QtTest>

using namespace sensortool;

namespace {

// winprobe.exe under Wine, with its output read a line at a time.
class Probe
{
public:
    explicit Probe(const QStringList &arguments)
    {
        m_process.setProgram(qEnvironmentVariable("WINE"));
        m_process.setArguments(QStringList {qEnvironmentVariable("WINPROBE")} + arguments);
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
    QTest::newRow("COM5 at 4800") << 5 << 4800;
    QTest::newRow("COM9 at 9600") << 9 << 9600;
    QTest::newRow("COM12 at 14400") << 12 << 14400;
    QTest::newRow("COM16 at 19200") << 16 << 19200;
}

void tst_WineSerial::opensAtEachRate()
{
    QFETCH(int, com);
    QFETCH(int, rate);
    SimProcess sim;
    serve(sim, com);
    Probe probe({"open", QString::number(com), QString::number(rate)});
    QCOMPARE(probe.line(), QString("open ok %1").arg(rate));
    QCOMPARE(PtyPair::speedOf(sim.device()), long(rate));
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

void tst_WineSerial::portHeldByAnotherProgramIsRefused()
{
    const int com = 8;
    SimProcess sim;
    serve(sim, com);
    Probe holder({"open", QString::number(com), "9600"});
    QCOMPARE(holder.line(), QString("open ok 9600"));
    {
        Probe second({"open", QString::number(com), "9600"});
        QVERIFY2(second.line().startsWith("open failed"), "a held port opened twice");
        QVERIFY(second.finished());
    }
    holder.release();
    QVERIFY(holder.finished());
    Probe after({"open", QString::number(com), "9600"});
    QCOMPARE(after.line(), QString("open ok 9600"));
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

QTEST_GUILESS_MAIN(tst_WineSerial)
#include "tst_wineserial.moc"
