// sensorctl through ser2net, a serial device server nobody here wrote,
// speaking RFC 2217 (Telnet COM port control) in front of sensorsim's
// pseudo-terminal. sensorsim answers only when the line is set to its own
// rate and stop bits, so every answer shows that the options reached the
// remote port, set by the device server as the client asked.
#include "prometheusrig.h"
#include "sensorctlrun.h"
#include "simprocess.h"

#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace sensortool;

namespace {

// ser2net in the foreground, its port opened at 4800 8N1 until a client sets it.
class Ser2net
{
public:
    ~Ser2net()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    bool start(const std::string &device)
    {
        m_port = freeLoopbackPort();
        QFile config(m_dir.filePath("ser2net.yaml"));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        config.write(QString("connection: &sensor\n"
                             "  accepter: telnet(rfc2217),tcp,127.0.0.1,%1\n"
                             "  connector: serialdev,%2,4800n81,local\n")
                         .arg(m_port)
                         .arg(QString::fromStdString(device))
                         .toUtf8());
        config.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(SER2NET_PATH, {"-n", "-d", "-c", config.fileName()});
        if (!m_process.waitForStarted())
            return false;
        return acceptsConnections(m_port);
    }
    QString url() const { return "rfc2217://127.0.0.1:" + QString::number(m_port); }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace

class tst_Rfc2217 : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void theLinesOptionsReachTheRemotePort_data();
    void theLinesOptionsReachTheRemotePort();
    void baudAutoFindsTheRateThroughTheDeviceServer();
};

void tst_Rfc2217::initTestCase()
{
    if (QByteArray(SER2NET_PATH).isEmpty())
        QSKIP("ser2net is not installed (scripts/setup installs it)");
}

// Columns: sensorsim's framing, read's line options, and its exit status.
void tst_Rfc2217::theLinesOptionsReachTheRemotePort_data()
{
    QTest::addColumn<QStringList>("sensor");
    QTest::addColumn<QStringList>("line");
    QTest::addColumn<int>("status");
    QTest::newRow("19200, as set")
        << QStringList {"--baud", "19200"} << QStringList {"--baud", "19200"} << 0;
    QTest::newRow("the default 9600") << QStringList {"--baud", "9600"} << QStringList {} << 0;
    QTest::newRow("two stop bits, as set") << QStringList {"--baud", "9600", "--stop-bits", "2"}
                                           << QStringList {"--stop-bits", "2"} << 0;
    QTest::newRow("another rate: no reply")
        << QStringList {"--baud", "19200"} << QStringList {"--baud", "9600"} << 4;
    QTest::newRow("one stop bit to a sensor of two: no reply")
        << QStringList {"--baud", "9600", "--stop-bits", "2"} << QStringList {} << 4;
}

void tst_Rfc2217::theLinesOptionsReachTheRemotePort()
{
    QFETCH(QStringList, sensor);
    QFETCH(QStringList, line);
    QFETCH(int, status);
    SimProcess sim;
    QVERIFY(sim.start(sensor));
    Ser2net server;
    QVERIFY(server.start(sim.device()));
    const Run r = sensorctl(QStringList {"read", "--port", server.url()} + line, 30000);
    QVERIFY2(r.status == status, qPrintable(r.err));
    if (status == 0)
        QCOMPARE(r.out.trimmed(),
            QString("pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH"));
}

void tst_Rfc2217::baudAutoFindsTheRateThroughTheDeviceServer()
{
    SimProcess sim;
    QVERIFY(sim.start({"--baud", "9600", "--station", "5,9"}));
    Ser2net server;
    QVERIFY(server.start(sim.device()));
    const Run r = sensorctl(
        {"scan", "--baud", "auto", "--from", "3", "--to", "10", "--port", server.url()}, 120000);
    QVERIFY2(r.status == 0, qPrintable(r.err));
    QCOMPARE(r.out.trimmed(), QString("station 5 at 9600 baud\nstation 9 at 9600 baud"));
}

QTEST_GUILESS_MAIN(tst_Rfc2217)
#include "tst_rfc2217.moc"
