// The sensorsim program: what it prints, the port link it publishes, its
// faults, and a standard Modbus master (mbpoll) talking to it.
#include "hexbytes.h"
#include "protocol/requestframe.h"
#include "pty.h"
#include "simprocess.h"
#include "version.h"

#include <QtTest>

#include <csignal>
#include <filesystem>
#include <termios.h>
#include <unistd.h>

using namespace sensortool;

namespace {

// An exchange with the simulator over its device, as a master would.
Bytes exchange(int fd, const Bytes &request, std::size_t want, int timeoutMs = 3000)
{
    writeToFd(fd, request);
    return readFromFd(fd, want, timeoutMs);
}

// The line's rate, as a master sets its port.
void setLineSpeed(int fd, speed_t speed)
{
    termios tio {};
    ::tcgetattr(fd, &tio);
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    ::tcsetattr(fd, TCSANOW, &tio);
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
    void aLiveLinkIsLeftAlone();
    void aSlowSensorAnswersLateWhileOthersAnswer();
    void answersOnlyALineAtItsRate();
    void repliesThatMeetOnTheWireAreNoise();
    void aPacedLineCostsEachExchangeItsWireTime_data();
    void aPacedLineCostsEachExchangeItsWireTime();
    void driftLeavesARegisterSetOnPurpose();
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

// Columns: the arguments, and a word of the message.
void tst_SensorSim::badArgumentsExitWithUsage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::newRow("unknown option") << QStringList {"--colour"} << "--colour";
    QTest::newRow("com without value") << QStringList {"--com"} << "--com";
    QTest::newRow("com 0") << QStringList {"--com", "0"} << "--com";
    QTest::newRow("station 248") << QStringList {"--station", "248"} << "1-247";
    QTest::newRow("stations 1,,2") << QStringList {"--station", "1,,2"} << "--station";
    QTest::newRow("stations 1,2,1") << QStringList {"--station", "1,2,1"} << "distinct";
    QTest::newRow("register at station 248") << QStringList {"--register", "248:0=1"} << "ADDR";
    QTest::newRow("register 32") << QStringList {"--register", "32=1"} << "ADDR 0-31; not 32=1";
    QTest::newRow("register without value") << QStringList {"--register", "4"} << "ADDR=VALUE";
    QTest::newRow("a value no register holds")
        << QStringList {"--register", "0=70000"} << "VALUE takes -32768 to 65535";
    QTest::newRow("unknown fault") << QStringList {"--fault", "melt"} << "exception or station";
    QTest::newRow("baud text") << QStringList {"--baud", "fast"} << "--baud";
    QTest::newRow("latency text") << QStringList {"--latency", "slow"} << "--latency takes";
    QTest::newRow("parity mark") << QStringList {"--parity", "mark"} << "--parity takes";
    QTest::newRow("3 stop bits") << QStringList {"--stop-bits", "3"} << "--stop-bits takes";
    QTest::newRow("latency at station 0") << QStringList {"--latency", "0:5"} << "--latency";
    QTest::newRow("a rate given twice")
        << QStringList {"--baud", "9600", "--baud", "19200"} << "--baud is given twice";
    QTest::newRow("stations given twice")
        << QStringList {"--station", "1", "--station", "2"} << "--station is given twice";
}

void tst_SensorSim::badArgumentsExitWithUsage()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QProcess sim;
    sim.start(SENSORSIM_PATH, arguments);
    QVERIFY(sim.waitForFinished(5000));
    QCOMPARE(sim.exitCode(), 2);
    const QString error = QString::fromLocal8Bit(sim.readAllStandardError());
    QCOMPARE(error.count('\n'), 1);
    QVERIFY(error.contains("usage: sensorsim"));
    QVERIFY2(error.contains(message), qPrintable(error));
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

// A second simulator on the same COM number is refused while the first one's
// line is there, and the first one keeps its link.
void tst_SensorSim::aLiveLinkIsLeftAlone()
{
    const std::filesystem::path link = std::filesystem::path(BUILD_DIR) / "dosdevices" / "com28";
    SimProcess first;
    QVERIFY(first.start({"--com", "28"}));
    QProcess second;
    second.start(SENSORSIM_PATH, {"--com", "28"});
    QVERIFY(second.waitForFinished(5000));
    QCOMPARE(second.exitCode(), 1);
    const QString error = QString::fromLocal8Bit(second.readAllStandardError());
    QVERIFY2(
        error.contains("COM28 is taken") && error.contains(QString::fromStdString(first.device())),
        qPrintable(error));
    QCOMPARE(std::filesystem::read_symlink(link).string(), first.device());
    first.stop();
    QVERIFY(!std::filesystem::exists(std::filesystem::symlink_status(link)));
    // A link left behind by a simulator that was killed names nothing: taken over.
    std::filesystem::create_symlink("/dev/pts/no-such-line", link);
    SimProcess third;
    QVERIFY(third.start({"--com", "28"}));
    QCOMPARE(std::filesystem::read_symlink(link).string(), third.device());
}

// Station 1 answers 300 ms late; station 2, asked just after it, answers at
// once, ahead of it, as two sensors on one bus would.
void tst_SensorSim::aSlowSensorAnswersLateWhileOthersAnswer()
{
    SimProcess sim;
    QVERIFY(sim.start({"--station", "1,2", "--latency", "1:300"}));
    const int fd = openRawDevice(sim.device());
    const RequestFrame one = sealedFrame(1, 3, 0, 0, 0, 1);
    const RequestFrame two = sealedFrame(2, 3, 0, 0, 0, 1);
    QElapsedTimer clock;
    clock.start();
    writeToFd(fd, Bytes(one.begin(), one.end()));
    writeToFd(fd, Bytes(two.begin(), two.end()));
    const Bytes first = readFromFd(fd, 7, 200);
    QCOMPARE(int(first.size()), 7);
    QCOMPARE(int(first[0]), 2);
    QVERIFY(clock.elapsed() < 200);
    const Bytes late = readFromFd(fd, 7, 1000);
    QCOMPARE(int(late.size()), 7);
    QCOMPARE(int(late[0]), 1);
    QVERIFY2(clock.elapsed() >= 300, qPrintable(QString::number(clock.elapsed())));
    ::close(fd);
}

// At --baud 9600 a line set to 19200 is garbage to the sensor: no reply; so
// is a line with one stop bit to a sensor with two. (A pseudo-terminal
// carries no parity bit, so parity is not compared on one.)
void tst_SensorSim::answersOnlyALineAtItsRate()
{
    SimProcess sim;
    QVERIFY(sim.start({"--baud", "9600", "--stop-bits", "2"}));
    const int fd = openRawDevice(sim.device());
    const auto setLine = [&](speed_t speed, tcflag_t stopBits) {
        termios tio {};
        ::tcgetattr(fd, &tio);
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
        tio.c_cflag = (tio.c_cflag & ~CSTOPB) | stopBits;
        ::tcsetattr(fd, TCSANOW, &tio);
    };
    const Bytes request = hex("01 03 00 04 00 01 C5 CB");
    setLine(B19200, CSTOPB);
    QCOMPARE(exchange(fd, request, 7, 300), Bytes {});
    setLine(B9600, 0);
    QCOMPARE(exchange(fd, request, 7, 300), Bytes {});
    setLine(B9600, CSTOPB);
    QCOMPARE(exchange(fd, request, 7), hex("01 03 02 03 E8 B8 FA"));
    ::close(fd);
}

// At --baud 19200, stations 1 and 2 asked back to back both answer 20 ms
// after the silence: their replies are on the wire at once, and the host
// hears noise where they met, never either reply.
void tst_SensorSim::repliesThatMeetOnTheWireAreNoise()
{
    SimProcess sim;
    QVERIFY(sim.start({"--baud", "19200", "--station", "1,2", "--latency", "20"}));
    const int fd = openRawDevice(sim.device());
    setLineSpeed(fd, B19200);
    const RequestFrame one = sealedFrame(1, 3, 0, 0, 0, 1);
    const RequestFrame two = sealedFrame(2, 3, 0, 0, 0, 1);
    writeToFd(fd, Bytes(one.begin(), one.end()));
    writeToFd(fd, Bytes(two.begin(), two.end()));
    const Bytes heard = readFromFd(fd, 14, 1000);
    QCOMPARE(int(heard.size()), 14);
    // Each reply's characters turned to noise.
    for (std::size_t i = 0; i < heard.size(); ++i)
        QCOMPARE(int(heard[i]), (i % 7) % 2 ? 0x00 : 0xFF);
    ::close(fd);
}

// At --baud 600 (16.7 ms a 10-bit character) an exchange costs what it
// would on a wire: the request, the 3.5-character silence that ends it, the
// reply; and the sensor takes no request begun inside the 3.5 characters
// after its reply (58 ms here, slow enough that a test reading the reply
// late on a loaded machine still writes inside it), as a real one hears it
// run into the end of the reply.
// Columns: the stop bits of the line, the bits of a character on it.
void tst_SensorSim::aPacedLineCostsEachExchangeItsWireTime_data()
{
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("bits");
    QTest::newRow("8N1: 10 bits a character") << 1 << 10;
    QTest::newRow("8N2: 11 bits a character") << 2 << 11;
}

void tst_SensorSim::aPacedLineCostsEachExchangeItsWireTime()
{
    QFETCH(int, stopBits);
    QFETCH(int, bits);
    SimProcess sim;
    QVERIFY(sim.start({"--baud", "600", "--stop-bits", QString::number(stopBits)}));
    const int fd = openRawDevice(sim.device());
    setLineSpeed(fd, B600);
    if (stopBits == 2) {
        termios tio {};
        ::tcgetattr(fd, &tio);
        tio.c_cflag |= CSTOPB;
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    const Bytes request = hex("01 03 00 04 00 01 C5 CB");
    const Bytes reply = hex("01 03 02 03 E8 B8 FA");
    const double character = bits * 1000.0 / 600;
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(exchange(fd, request, 7), reply);
    const double took = clock.nsecsElapsed() / 1e6;
    QVERIFY2(took >= (8 + 3.5 + 7) * character, qPrintable(QString::number(took)));
    // Straight after the reply: inside its silence. A machine too busy to
    // write it within 20 ms of the reply's arrival cannot tell, and the pair
    // is tried again.
    bool told = false;
    for (int attempt = 0; attempt < 5 && !told; ++attempt) {
        if (attempt > 0) {
            ::usleep(100000);
            QCOMPARE(exchange(fd, request, 7), reply);
        }
        QElapsedTimer sinceReply;
        sinceReply.start();
        writeToFd(fd, request);
        const bool soon = sinceReply.elapsed() < 20;
        const Bytes answered = readFromFd(fd, 7, 500);
        if (soon) {
            QCOMPARE(answered, Bytes {});
            told = true;
        }
    }
    if (!told)
        QSKIP("no request could be written within 20 ms of a reply");
    // Long after the last frame (the wait above): taken.
    QCOMPARE(exchange(fd, request, 7), reply);
    ::usleep(useconds_t(3.5 * character * 1000) + 5000);
    QCOMPARE(exchange(fd, request, 7), reply);
    ::close(fd);
}

// --register 2=65535 (humidity at the error value) with --drift: the
// register stays as set while the others wander (read until the pressure or
// the temperature has moved, so a drift has surely run).
void tst_SensorSim::driftLeavesARegisterSetOnPurpose()
{
    SimProcess sim;
    QVERIFY(sim.start({"--drift", "--register", "2=65535"}));
    const int fd = openRawDevice(sim.device());
    Bytes reply;
    const auto word = [&reply](std::size_t at) { return int(reply[at]) << 8 | reply[at + 1]; };
    QVERIFY(QTest::qWaitFor(
        [&] {
            reply = exchange(fd, hex("01 03 00 00 00 03 05 CB"), 11);
            return reply.size() == 11 && (word(3) != 10132 || word(5) != 2530);
        },
        20000));
    QCOMPARE(word(7), 65535);
    ::close(fd);
}

QTEST_GUILESS_MAIN(tst_SensorSim)
#include "tst_sensorsim.moc"
