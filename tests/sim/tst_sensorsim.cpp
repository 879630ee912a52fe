// The sensorsim program: what it prints, the port link it publishes, its
// faults, and a standard Modbus master (mbpoll) talking to it.
#include "hexbytes.h"
#include "pty.h"
#include "requestframe.h"
#include "simprocess.h"

#include <QtTest>

#include <csignal>
#include <filesystem>
#include <unistd.h>

using namespace sensortool;

namespace {

// An exchange with the simulator over its device, as a master would.
Bytes exchange(int fd, const Bytes &request, std::size_t want, int timeoutMs = 3000)
{
    writeToFd(fd, request);
    return readFromFd(fd, want, timeoutMs);
}

QString runMbpoll(const QStringList &arguments)
{
    QProcess mbpoll;
    mbpoll.start("mbpoll", arguments);
    if (!mbpoll.waitForFinished(15000))
        return "mbpoll did not finish";
    return QString::fromLocal8Bit(mbpoll.readAllStandardOutput() + mbpoll.readAllStandardError());
}

} // namespace

class tst_SensorSim : public QObject
{
    Q_OBJECT
private slots:
    void printsItsDeviceFirstAndLogsFrames();
    void publishesAndRemovesItsPortLink();
    void badArgumentsExitWithUsage_data();
    void badArgumentsExitWithUsage();
    void helpAndVersionGoToStandardOutput();
    void faultsOnTheLine();
    void registerAndStationOptions();
    void severalSensorsOnOneLine();
    void standardMasterReadsAndWrites();
};

void tst_SensorSim::printsItsDeviceFirstAndLogsFrames()
{
    SimProcess sim;
    QVERIFY(sim.start({}));
    QVERIFY(QString::fromStdString(sim.device()).startsWith("/dev/pts/"));
    const int fd = openRawDevice(sim.device());
    QVERIFY(fd >= 0);
    QCOMPARE(
        exchange(fd, hex("01 03 00 00 00 03 05 CB"), 11), hex("01 03 06 27 94 09 E2 13 88 B8 83"));
    ::close(fd);
    QVERIFY(QTest::qWaitFor([&] { return sim.output().count('\n') >= 2; }, 5000));
    QCOMPARE(
        sim.output(), QString("RX 01 03 00 00 00 03 05 CB\nTX 01 03 06 27 94 09 E2 13 88 B8 83\n"));
}

void tst_SensorSim::publishesAndRemovesItsPortLink()
{
    const std::filesystem::path link = std::filesystem::path(BUILD_DIR) / "dosdevices" / "com29";
    {
        SimProcess sim;
        QVERIFY(sim.start({"--com", "29"}));
        QVERIFY(std::filesystem::is_symlink(link));
        QCOMPARE(std::filesystem::read_symlink(link).string(), sim.device());
        sim.stop(); // SIGTERM
        QVERIFY(!std::filesystem::exists(std::filesystem::symlink_status(link)));
    }
    QProcess sim;
    sim.start(SENSORSIM_PATH, {"--com", "29"});
    QVERIFY(sim.waitForReadyRead(5000));
    QVERIFY(std::filesystem::is_symlink(link));
    ::kill(static_cast<pid_t>(sim.processId()), SIGINT);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 0);
    QVERIFY(!std::filesystem::exists(std::filesystem::symlink_status(link)));
}

void tst_SensorSim::badArgumentsExitWithUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("unknown option") << QStringList {"--colour"};
    QTest::newRow("com without value") << QStringList {"--com"};
    QTest::newRow("com 0") << QStringList {"--com", "0"};
    QTest::newRow("station 248") << QStringList {"--station", "248"};
    QTest::newRow("stations 1,,2") << QStringList {"--station", "1,,2"};
    QTest::newRow("stations 1,2,1") << QStringList {"--station", "1,2,1"};
    QTest::newRow("register at station 248") << QStringList {"--register", "248:0=1"};
    QTest::newRow("register 32") << QStringList {"--register", "32=1"};
    QTest::newRow("register without value") << QStringList {"--register", "4"};
    QTest::newRow("unknown fault") << QStringList {"--fault", "melt"};
    QTest::newRow("baud text") << QStringList {"--baud", "fast"};
}

void tst_SensorSim::badArgumentsExitWithUsage()
{
    QFETCH(QStringList, arguments);
    QProcess sim;
    sim.start(SENSORSIM_PATH, arguments);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 2);
    const QString error = QString::fromLocal8Bit(sim.readAllStandardError());
    QCOMPARE(error.count('\n'), 1);
    QVERIFY(error.contains("usage: sensorsim"));
    QVERIFY(sim.readAllStandardOutput().isEmpty());
}

void tst_SensorSim::helpAndVersionGoToStandardOutput()
{
    for (const char *option : {"--help", "--version"}) {
        QProcess sim;
        sim.start(SENSORSIM_PATH, {option});
        QVERIFY(sim.waitForFinished(5000));
        QCOMPARE(sim.exitCode(), 0);
        const QString out = QString::fromLocal8Bit(sim.readAllStandardOutput());
        QVERIFY2(out.startsWith(option == QString("--help") ? "usage: sensorsim"
                                                            : "sensorsim " SENSORTOOL_VERSION "\n"),
            qPrintable(out));
        QVERIFY(sim.readAllStandardError().isEmpty());
    }
}

void tst_SensorSim::faultsOnTheLine()
{
    SimProcess sim;
    QVERIFY(sim.start({"--fault", "drop:2", "--fault", "junk:3"}));
    const int fd = openRawDevice(sim.device());
    const Bytes request = hex("01 03 00 04 00 01 C5 CB");
    const Bytes reply = hex("01 03 02 03 E8 B8 FA");
    QCOMPARE(exchange(fd, request, 7), reply);
    QCOMPARE(exchange(fd, request, 7, 300), Bytes {}); // reply 2 dropped
    Bytes junked = {0x00, 0xFF};
    junked.insert(junked.end(), reply.begin(), reply.end());
    QCOMPARE(exchange(fd, request, 9), junked);
    ::close(fd);

    SimProcess split;
    QVERIFY(split.start({"--fault", "split", "--fault", "exception:2"}));
    const int fd2 = openRawDevice(split.device());
    QCOMPARE(exchange(fd2, request, 7), reply); // both pieces arrive
    QCOMPARE(exchange(fd2, request, 5), hex("01 83 04 40 F3"));
    ::close(fd2);
    QVERIFY(QTest::qWaitFor([&] { return split.output().count("TX ") == 2; }, 5000));
    QVERIFY(split.output().contains("TX 01 03 02 03 E8 B8 FA\n")); // logged whole

    SimProcess corrupt;
    QVERIFY(corrupt.start({"--fault", "corrupt"}));
    const int fd3 = openRawDevice(corrupt.device());
    QCOMPARE(exchange(fd3, request, 7), hex("01 03 02 03 E8 B8 05"));
    ::close(fd3);
}

void tst_SensorSim::registerAndStationOptions()
{
    SimProcess sim;
    QVERIFY(sim.start({"--station", "7", "--register", "1=-500", "--register", "0x2=0x1388"}));
    const int fd = openRawDevice(sim.device());
    const RequestFrame f = sealedFrame(7, 3, 0, 1, 0, 2);
    const Bytes reply = exchange(fd, Bytes(f.begin(), f.end()), 9);
    QCOMPARE(reply.size(), std::size_t(9));
    QCOMPARE(Bytes(reply.begin(), reply.begin() + 7), hex("07 03 04 FE 0C 13 88"));
    ::close(fd);
}

// --station 1,2,5: a sensor at each, one register changed at station 2 only.
void tst_SensorSim::severalSensorsOnOneLine()
{
    SimProcess sim;
    QVERIFY(sim.start({"--station", "1,2,5", "--register", "2:0=111", "--register", "5=42"}));
    const int fd = openRawDevice(sim.device());
    const auto firstTwo = [&](std::uint8_t station) {
        const RequestFrame f = sealedFrame(station, 3, 0, 0, 0, 1);
        const Bytes reply = exchange(fd, Bytes(f.begin(), f.end()), 7, 500);
        return reply.size() < 5 ? Bytes {} : Bytes(reply.begin(), reply.begin() + 5);
    };
    QCOMPARE(firstTwo(1), hex("01 03 02 27 94"));
    QCOMPARE(firstTwo(2), hex("02 03 02 00 6F"));
    QCOMPARE(firstTwo(5), hex("05 03 02 27 94"));
    QCOMPARE(firstTwo(3), Bytes {});
    // Written without a station, register 5 changed at every sensor.
    for (std::uint8_t station : {1, 2, 5}) {
        const RequestFrame f = sealedFrame(station, 3, 0, 5, 0, 1);
        const Bytes reply = exchange(fd, Bytes(f.begin(), f.end()), 7);
        QCOMPARE(reply.size(), std::size_t(7));
        QCOMPARE(Bytes(reply.begin() + 3, reply.begin() + 5), hex("00 2A"));
    }
    ::close(fd);
}

void tst_SensorSim::standardMasterReadsAndWrites()
{
    // mbpoll defaults to even parity and 1-based references: say 8N1 and -0.
    SimProcess sim;
    QVERIFY(sim.start({}));
    const QString device = QString::fromStdString(sim.device());
    const QStringList common {"-m", "rtu", "-a", "1", "-b", "19200", "-P", "none", "-0", "-1"};

    QString out = runMbpoll(common + QStringList {"-t", "4", "-r", "0", "-c", "3", device});
    QVERIFY2(
        out.contains("[0]: \t10132") && out.contains("[1]: \t2530") && out.contains("[2]: \t5000"),
        qPrintable(out));
    out = runMbpoll(common + QStringList {"-t", "3", "-r", "0", "-c", "1", device});
    QVERIFY2(out.contains("[0]: \t10132"), qPrintable(out));

    out = runMbpoll(common + QStringList {"-t", "4", "-r", "0x0A04", device, "1234"});
    QVERIFY2(out.contains("Written 1 references"), qPrintable(out));
    out = runMbpoll(common + QStringList {"-t", "4", "-r", "4", "-c", "1", device});
    QVERIFY2(out.contains("[4]: \t1234"), qPrintable(out));
}

QTEST_GUILESS_MAIN(tst_SensorSim)
#include "tst_sensorsim.moc"
