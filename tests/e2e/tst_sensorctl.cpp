// sensorctl as a whole program against sensorsim over a pseudo-terminal: each
// subcommand's output and exit status, what each line fault gives, arguments
// refused before any port is opened, a poll's CSV read back with Python's csv
// module, a full disk, a scan of a bus, and a plot. The commands' finer cases
// are tst_commands', over the fake port.
#include "sensorctlrun.h"
#include "simprocess.h"
#include "version.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <tuple>
#include <unistd.h>

using namespace sensortool;

namespace {

QStringList onPort(const SimProcess &sim, QStringList arguments)
{
    return arguments << "--port" << QString::fromStdString(sim.device());
}

} // namespace

class tst_Sensorctl : public QObject
{
    Q_OBJECT
private slots:
    void subcommands_data();
    void subcommands();
    void lineFaults_data();
    void lineFaults();
    void badArgumentsBeforeAnyPort_data();
    void badArgumentsBeforeAnyPort();
    void rs485IsRefusedOnAPseudoTerminal();
    void pollOntoAFullDisk();
    void jsonParsesBack();
    void pollWritesACsv();
    void pollEndsCleanlyOnSigint_data();
    void pollEndsCleanlyOnSigint();
    void pollGoesOnThroughALostLine_data();
    void pollGoesOnThroughALostLine();
    void pollWaitsForALineNotThereAtTheStart();
    void scanFindsTheStationsOfABus();
    void plotDrawsThreePanels();
    void plotDrawsRowsInTimeOrder();
    void helpListsOnlyWhatACommandTakes();
    void exitStatusesAreTheReadmes();
    void aLateReplyIsNotTakenAcrossRuns();
    void aSlowStationOnTheBus();
    void resultsThatCannotBeWritten_data();
    void resultsThatCannotBeWritten();
    void pollIntoAClosedPipe();
    void interruptedRuns_data();
    void interruptedRuns();
    void pollEndsRightAfterItsLastTick();
    void oneDeviceIsOnePort();
    void noAccessSaysHowToGetIt();
    void theFramingAskedReachesTheLine();
    void anEchoingAdapter();
    void scanFindsSlowStationsAndTheirRate();
    void pollNeverOverwritesALogUnasked();
    void utcNamesTheFirstFileByUtcToo();
    void serveKeepsTheLogPollWrites();
    void theModulesAreLoadedOnlyWhenNeeded();
};

// Columns: the simulator's arguments, sensorctl's, the exit status, and what
// standard output holds.
void tst_Sensorctl::subcommands_data()
{
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("output");
    const QString reading = "pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH";
    QTest::newRow("read") << QStringList {} << QStringList {"read"} << 0 << reading;
    QTest::newRow("read, temperature below zero")
        << QStringList {"--register", "1=-550"} << QStringList {"read"} << 0
        << "pressure 101.32 kPa  temperature -5.50 °C  humidity 50.00 %RH";
    QTest::newRow("read at stations 1 and 5")
        << QStringList {"--station", "1,5"} << QStringList {"read", "--station", "1,5"} << 0
        << "station 1  " + reading + "\nstation 5  " + reading;
    QTest::newRow("cal get all") << QStringList {} << QStringList {"cal", "get", "all"} << 0
                                 << "row 0 (pressure) 1000\nrow 1 (temperature) 1000\nrow 2 "
                                    "(humidity) 1000";
    QTest::newRow("cal set 2 1234 --verify")
        << QStringList {} << QStringList {"cal", "set", "2", "1234", "--verify"} << 0
        << "row 2 (humidity) set to 1234, read back";
    QTest::newRow("cal set 0 -2 --force: two's complement")
        << QStringList {} << QStringList {"cal", "set", "0", "-2", "--force", "--verify"} << 0
        << "row 0 (pressure) set to -2 (stored as 65534), read back";
    QTest::newRow("address get") << QStringList {"--station", "7"} << QStringList {"address", "get"}
                                 << 0 << "station 7";
    QTest::newRow("address set 9 --station 7")
        << QStringList {"--station", "7"} << QStringList {"address", "set", "9", "--station", "7"}
        << 0 << "station 7 is now station 9";
    QTest::newRow("raw 01 03 00 00 00 01")
        << QStringList {} << QStringList {"raw", "01", "03", "00", "00", "00", "01"} << 0
        << "TX 01 03 00 00 00 01 84 0A  read 1 register from 0 at station 1\nRX 01 03 02 27 94 "
           "A2 1B  CRC ok";
    QTest::newRow("raw --no-crc 01 03 00 00 00 01 84 0A")
        << QStringList {} << QStringList {"raw", "--no-crc", "01 03 00 00 00 01 84 0A"} << 0
        << "TX 01 03 00 00 00 01 84 0A  read 1 register from 0 at station 1\nRX 01 03 02 27 94 "
           "A2 1B  CRC ok";
    QTest::newRow("raw broadcast: sent, no reply awaited")
        << QStringList {} << QStringList {"raw", "00 06 0A 04 07 D0"} << 0
        << "TX 00 06 0A 04 07 D0 C9 AE  write 2000 to register 0x0A04 at station 0\nRX (none: a "
           "broadcast is answered by no station)";
    QTest::newRow("read of the error value: status 7")
        << QStringList {"--register", "1=65535"} << QStringList {"read"} << 7
        << "pressure 101.32 kPa  temperature sensor error  humidity 50.00 %RH";
    QTest::newRow("--version") << QStringList {} << QStringList {"--version"} << 0
                               << "sensorctl " SENSORTOOL_VERSION;
    QTest::newRow("--help to standard output")
        << QStringList {} << QStringList {"read", "--help"} << 0 << "";
    QTest::newRow("raw to a register past the end: exception 02")
        << QStringList {} << QStringList {"raw", "01 03 00 40 00 01"} << 1
        << "TX 01 03 00 40 00 01 85 DE  read 1 register from 64 at station 1\nRX 01 83 02 C0 F1  "
           "exception 02 illegal data address";
    QTest::newRow("cal set 3: bad arguments")
        << QStringList {} << QStringList {"cal", "set", "3", "1"} << 2 << "";
    QTest::newRow("unknown command") << QStringList {} << QStringList {"melt"} << 2 << "";
}

void tst_Sensorctl::subcommands()
{
    QFETCH(QStringList, sim);
    QFETCH(QStringList, args);
    QFETCH(int, status);
    QFETCH(QString, output);
    SimProcess simulator;
    QVERIFY(simulator.start(sim));
    const Run run = sensorctl(onPort(simulator, args));
    QVERIFY2(run.status == status, qPrintable(run.err));
    if (args.contains("--help"))
        QVERIFY2(
            run.out.startsWith("usage: sensorctl read") && run.err.isEmpty(), qPrintable(run.out));
    else
        QCOMPARE(run.out.trimmed(), output);
    if (status == 2)
        QVERIFY(run.err.contains("sensorctl") || run.err.contains("takes"));
}

// Columns: the simulator's fault, the exit status, the tries seen by the
// simulator, and a word of the message. Timeout 200 ms, one retry, but in
// the row of the defaults (300 ms, one retry).
void tst_Sensorctl::lineFaults_data()
{
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QString>("message");
    QTest::newRow("silence: a retry, then exit 4")
        << QStringList {"--fault", "drop"} << 4 << 2 << "no reply after 2 tries";
    QTest::newRow("silence with the defaults: 2 tries of 300 ms")
        << QStringList {"--fault", "drop"} << 4 << 2 << "no reply after 2 tries";
    QTest::newRow("a bad CRC every time")
        << QStringList {"--fault", "corrupt"} << 4 << 2 << "CRC bad";
    QTest::newRow("junk before every reply")
        << QStringList {"--fault", "junk"} << 4 << 2 << "CRC bad";
    QTest::newRow("a split reply reads whole") << QStringList {"--fault", "split"} << 0 << 1 << "";
    QTest::newRow("an exception: exit 1 with its name")
        << QStringList {"--fault", "exception"} << 1 << 1 << "exception 04 server device failure";
    QTest::newRow("another station answers")
        << QStringList {"--fault", "station"} << 4 << 2 << "but from station 2";
}

void tst_Sensorctl::lineFaults()
{
    QFETCH(QStringList, sim);
    QFETCH(int, status);
    QFETCH(int, requests);
    QFETCH(QString, message);
    const bool defaults = QByteArray(QTest::currentDataTag()).contains("defaults");
    SimProcess simulator;
    QVERIFY(simulator.start(sim));
    const Run run = sensorctl(onPort(simulator,
        defaults ? QStringList {"read"}
                 : QStringList {"read", "--timeout", "200", "--retries", "1"}));
    QVERIFY2(run.status == status, qPrintable(run.err));
    if (!message.isEmpty())
        QVERIFY2(run.err.contains(message), qPrintable(run.err));
    // A failed read prints no value; a split reply's value is whole.
    QCOMPARE(run.out.trimmed(),
        status == 0 ? QString("pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH")
                    : QString());
    QVERIFY(QTest::qWaitFor([&] { return simulator.output().count("RX ") >= requests; }, 2000));
    QTest::qWait(100);
    QCOMPARE(int(simulator.output().count("RX ")), requests);
    if (status == 4 && message.startsWith("no reply")) {
        const int timeout = defaults ? 300 : 200;
        QVERIFY2(run.ms >= 2 * timeout, qPrintable(QString("%1 ms").arg(run.ms)));
        QVERIFY2(run.ms < 3 * timeout + 1000, qPrintable(QString("%1 ms").arg(run.ms)));
    }
}

// The kernel has no RS-485 mode for a pseudo-terminal: said, and nothing is
// sent over a line whose direction would not be switched.
void tst_Sensorctl::rs485IsRefusedOnAPseudoTerminal()
{
    SimProcess simulator;
    QVERIFY(simulator.start({}));
    const Run run = sensorctl(onPort(simulator, {"read", "--rs485", "rts-on-send,delay-after=1"}));
    QCOMPARE(run.status, 3);
    QVERIFY2(run.err.contains(QString::fromStdString(simulator.device())
                 + " is a pseudo-terminal, which has no RS-485 mode"),
        qPrintable(run.err));
    QTest::qWait(100);
    QCOMPARE(int(simulator.output().count("RX ")), 0);
}

// Every argument is checked before a port is opened: with no port to be had,
// each of these is still a bad argument, with the option named.
void tst_Sensorctl::badArgumentsBeforeAnyPort_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");
    QTest::newRow("cal set 5 1") << QStringList {"cal", "set", "5", "1"} << "ROW";
    QTest::newRow("cal set 2 65535") << QStringList {"cal", "set", "2", "65535"} << "error value";
    QTest::newRow("cal set 1 -5 without --force")
        << QStringList {"cal", "set", "1", "-5"} << "--force";
    QTest::newRow("address set 0") << QStringList {"address", "set", "0"} << "NEW";
    QTest::newRow("address set 36") << QStringList {"address", "set", "36"} << "1 to 35";
    QTest::newRow("poll --interval abc")
        << QStringList {"poll", "--interval", "abc"} << "--interval";
    QTest::newRow("scan --from 0") << QStringList {"scan", "--from", "0"} << "--from";
    QTest::newRow("scan --from 5 --to 2")
        << QStringList {"scan", "--from", "5", "--to", "2"} << "after --to";
    QTest::newRow("read extra args") << QStringList {"read", "extra", "args"} << "no arguments";
    QTest::newRow("read --interval 5") << QStringList {"read", "--interval", "5"} << "--interval";
    QTest::newRow("raw --json") << QStringList {"raw", "01 03 00 00 00 01", "--json"} << "--json";
    QTest::newRow("--timeout 0") << QStringList {"read", "--timeout", "0"} << "--timeout";
    QTest::newRow("--station 0") << QStringList {"read", "--station", "0"} << "--station";
    QTest::newRow("--baud 12345") << QStringList {"read", "--baud", "12345"} << "--baud";
    QTest::newRow("plot into a .jpg") << QStringList {"plot", "log.csv", "-o", "x.jpg"} << ".png";
    QTest::newRow("cal set 0 -1 --force: stored as the error value")
        << QStringList {"cal", "set", "0", "-1", "--force"} << "would be stored as 65535";
    QTest::newRow("cal set 0 65535 --force")
        << QStringList {"cal", "set", "0", "65535", "--force"} << "would be stored as 65535";
    QTest::newRow("--interval -1 said as given") << QStringList {
        "poll", "--interval", "-1"} << "--interval takes milliseconds, 0 to 86400000; not \"-1\"";
    QTest::newRow("scan takes no --station: it has --from and --to")
        << QStringList {"scan", "--station", "2"} << "scan takes no --station";
    QTest::newRow("raw takes no --station: the station is the first byte")
        << QStringList {"raw", "02 03 00 00 00 01", "--station", "2"} << "raw takes no --station";
    QTest::newRow("poll --json --csv FILE: JSON into a .csv") << QStringList {"poll", "--interval",
        "100", "--json", "--csv", "j.csv"} << "give one of them";
    QTest::newRow("address get takes no --station: every sensor answers it")
        << QStringList {"address", "get", "--station", "2"} << "address get takes no --station";
    QTest::newRow("plot takes no --port") << QStringList {"plot", "log.csv", "-o", "x.png",
        "--port", "COM1"} << "plot takes no --port";
    QTest::newRow("cal alone") << QStringList {"cal"} << "cal takes get or set";
    QTest::newRow("an option given twice")
        << QStringList {"read", "--timeout", "5", "--timeout", "6"} << "given twice";
}

void tst_Sensorctl::badArgumentsBeforeAnyPort()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);
    if (!args.contains("plot"))
        args << "--port"
             << "/dev/no-such-port";
    const Run run = sensorctl(args);
    QCOMPARE(run.status, 2);
    QVERIFY2(run.err.contains(message), qPrintable(run.err));
    QVERIFY(run.out.isEmpty());
}

void tst_Sensorctl::pollOntoAFullDisk()
{
    SimProcess simulator;
    QVERIFY(simulator.start({}));
    const Run run = sensorctl(
        onPort(simulator, {"poll", "--interval", "50", "--count", "3", "--csv", "/dev/full"}));
    QCOMPARE(run.status, 6);
    QVERIFY2(
        run.err.contains("cannot write /dev/full: No space left on device"), qPrintable(run.err));
    // The header failed: nothing was asked. A read afterwards shows that the
    // simulator logs what it is asked, and is the only request it saw.
    QCOMPARE(sensorctl(onPort(simulator, {"read"})).status, 0);
    QVERIFY(QTest::qWaitFor([&] { return simulator.output().count("TX ") >= 1; }, 5000));
    QCOMPARE(simulator.output().count("RX "), 1);

    // A file its pattern names that cannot be made is said in the same words,
    // naming the file the pattern made: here its folder is a file.
    QTemporaryDir dir;
    QFile notAFolder(dir.filePath("logs"));
    QVERIFY(notAFolder.open(QIODevice::WriteOnly));
    notAFolder.close();
    const QString pattern = dir.filePath("logs/bus-%Y.csv");
    const Run folder = sensorctl(
        onPort(simulator, {"poll", "--interval", "50", "--count", "1", "--csv", pattern}));
    QCOMPARE(folder.status, 6);
    const QString made = dir.filePath("logs/bus-" + QDate::currentDate().toString("yyyy") + ".csv");
    QVERIFY2(folder.err.startsWith("poll: cannot write " + made + ": Not a directory"),
        qPrintable(folder.err));
}

void tst_Sensorctl::jsonParsesBack()
{
    SimProcess simulator;
    QVERIFY(simulator.start({"--station", "1,2"}));
    const Run run = sensorctl(onPort(
        simulator, {"read", "--station", "1-3", "--json", "--timeout", "100", "--retries", "0"}));
    QCOMPARE(run.status, 4); // station 3 is not there
    const QStringList lines = run.out.trimmed().split('\n');
    QCOMPARE(lines.size(), 3);
    const QJsonObject first = QJsonDocument::fromJson(lines[0].toUtf8()).object();
    QCOMPARE(first["station"].toInt(), 1);
    QCOMPARE(first["pressure_kPa"].toDouble(), 101.32);
    QCOMPARE(first["temperature_C"].toDouble(), 25.3);
    QCOMPARE(first["humidity_pct"].toDouble(), 50.0);
    QCOMPARE(QJsonDocument::fromJson(lines[2].toUtf8()).object()["status"].toString(),
        QString("timeout"));
}

namespace {

// Python's csv module reads the file back: header, then one row a line.
QList<QStringList> readCsv(const QString &path)
{
    QProcess python;
    python.start("/usr/bin/python3",
        {"-c",
            "import csv, sys\n"
            "for row in csv.reader(open(sys.argv[1], newline='')):\n"
            "    print('\\t'.join(row))\n",
            path});
    python.waitForFinished(10000);
    QList<QStringList> rows;
    for (const QString &line : QString::fromUtf8(python.readAllStandardOutput()).split('\n')) {
        if (!line.isEmpty())
            rows << line.split('\t');
    }
    return rows;
}

// A poll every 20 ms into a CSV, running until something ends it.
struct RunningPoll
{
    SimProcess simulator;
    QTemporaryDir dir;
    QString csv = dir.filePath("log.csv");
    QProcess process;
    // Starts it and waits for its first rows.
    bool start()
    {
        if (!simulator.start({}))
            return false;
        process.start(QStringLiteral(SENSORCTL_PATH),
            {"poll", "--interval", "20", "--csv", csv, "--port",
                QString::fromStdString(simulator.device())});
        return process.waitForStarted()
            && QTest::qWaitFor([&] { return readCsv(csv).size() > 5; }, 10000);
    }
};

} // namespace

void tst_Sensorctl::pollWritesACsv()
{
    SimProcess simulator;
    QVERIFY(simulator.start({"--station", "1,2"}));
    QTemporaryDir dir;
    const QString csv = dir.filePath("log.csv");
    const Run run = sensorctl(onPort(
        simulator, {"poll", "--interval", "50", "--count", "5", "--station", "1,2", "--csv", csv}));
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QList<QStringList> rows = readCsv(csv);
    QCOMPARE(rows.size(), 1 + 5 * 2);
    QCOMPARE(rows[0],
        (QStringList {
            "time", "station", "pressure_kPa", "temperature_C", "humidity_pct", "status"}));
    QDateTime last;
    for (int i = 1; i < rows.size(); ++i) {
        QCOMPARE(rows[i].size(), 6);
        QCOMPARE(rows[i][1], QString::number(1 + (i - 1) % 2));
        QCOMPARE(rows[i][5], QString("ok"));
        QCOMPARE(rows[i][2], QString("101.32"));
        const QDateTime time = QDateTime::fromString(rows[i][0], Qt::ISODateWithMs);
        QVERIFY2(time.isValid()
                && rows[i][0].contains(QRegularExpression("[.]\\d{3}[+-]\\d\\d:\\d\\d$")),
            qPrintable(rows[i][0]));
        QVERIFY(!last.isValid() || time >= last);
        last = time;
    }
    // A loaded machine may start a tick past its slot, which is then skipped
    // and said: the five ticks are still five, and all are logged.
    QVERIFY2(run.err.contains(QRegularExpression("ticks 5( \\(skipped \\d+\\))?, ok 10\n")),
        qPrintable(run.err));
    QVERIFY(run.err.contains("pressure kPa min / mean / max: 101.32 / 101.32 / 101.32"));
}

// Ctrl-C, and a hang-up (the terminal closed, a service manager's reload),
// end a poll with its file whole and its summary.
void tst_Sensorctl::pollEndsCleanlyOnSigint_data()
{
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGINT") << int(SIGINT);
    QTest::newRow("SIGHUP") << int(SIGHUP);
}

void tst_Sensorctl::pollEndsCleanlyOnSigint()
{
    QFETCH(int, signal);
    RunningPoll poll;
    QVERIFY(poll.start());
    QProcess &process = poll.process;
    const QString &csv = poll.csv;
    ::kill(static_cast<pid_t>(process.processId()), signal);
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), 0);
    const QList<QStringList> rows = readCsv(csv);
    for (const QStringList &row : rows.mid(1)) {
        QCOMPARE(row.size(), 6);
        QCOMPARE(row[5], QString("ok"));
    }
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().endsWith("ok\n")); // the last row whole
    QVERIFY(QString::fromUtf8(process.readAllStandardError()).contains("ticks "));
}

// The simulator, published as COM32, stopped while a poll runs and started
// again behind the same name: the poll goes on, its rows lost while the line
// is gone and ok again after, and exits 3 at its end; gone for the rest of
// the run, the poll still ends at its duration.
void tst_Sensorctl::pollGoesOnThroughALostLine_data()
{
    QTest::addColumn<bool>("comesBack");
    QTest::newRow("back after a second") << true;
    QTest::newRow("gone for longer than the run") << false;
}

void tst_Sensorctl::pollGoesOnThroughALostLine()
{
    QFETCH(bool, comesBack);
    SimProcess simulator;
    QVERIFY(simulator.start({"--com", "32"}));
    QTemporaryDir dir;
    const QString csv = dir.filePath("log.csv");
    QProcess poll;
    poll.start(SENSORCTL_PATH,
        {"poll", "--interval", "100", "--duration", "4", "--csv", csv, "--port", "COM32"});
    QVERIFY(QTest::qWaitFor([&] { return readCsv(csv).size() > 5; }, 10000));
    simulator.stop();
    QTest::qWait(1000);
    SimProcess again;
    if (comesBack)
        QVERIFY(again.start({"--com", "32"}));
    QVERIFY(poll.waitForFinished(15000));
    QCOMPARE(poll.exitCode(), 3);
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(err.contains("poll: the line was lost at "), qPrintable(err));
    QCOMPARE(err.contains("poll: the line is back at "), comesBack);
    QCOMPARE(err.contains("poll: the line was still lost at the end"), !comesBack);
    QStringList statuses;
    for (const QStringList &row : readCsv(csv).mid(1)) {
        QCOMPARE(row.size(), 6);
        if (statuses.isEmpty() || statuses.last() != row[5])
            statuses << row[5];
    }
    const QStringList expected
        = comesBack ? QStringList {"ok", "lost", "ok"} : QStringList {"ok", "lost"};
    QCOMPARE(statuses, expected);
}

void tst_Sensorctl::scanFindsTheStationsOfABus()
{
    SimProcess simulator;
    QVERIFY(simulator.start({"--station", "1,2,5"}));
    const Run run = sensorctl(onPort(simulator, {"scan", "--from", "1", "--to", "15", "--json"}));
    QVERIFY2(run.status == 0, qPrintable(run.err));
    QJsonArray stations;
    for (const QString &line : run.out.trimmed().split('\n'))
        stations.append(QJsonDocument::fromJson(line.toUtf8()).object()["station"]);
    QCOMPARE(stations, (QJsonArray {1, 2, 5}));
    // No retries: the simulator saw one request a station.
    QVERIFY(QTest::qWaitFor([&] { return simulator.output().count("RX ") >= 15; }, 2000));
    QTest::qWait(100);
    QCOMPARE(simulator.output().count("RX "), 15);
    for (int station = 1; station <= 15; ++station)
        QCOMPARE(simulator.output().count(
                     QString("RX %1 03 00 00 00 01").arg(station, 2, 16, QChar('0')).toUpper()),
            1);
}

void tst_Sensorctl::plotDrawsThreePanels()
{
    QTemporaryDir dir;
    const QString csv = dir.filePath("log.csv");
    QFile file(csv);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("time,station,pressure_kPa,temperature_C,humidity_pct,status\n"
               "2026-12-16T10:00:00.000+00:00,1,101.30,25.00,50.00,ok\n"
               "2026-12-16T10:00:01.000+00:00,1,,,,timeout\n"
               "2026-12-16T10:00:02.000+00:00,1,101.40,26.00,48.00,ok\n"
               "2026-12-16T10:00:03.000+00:00,1,101.50,24.00,52.00,ok\n");
    file.close();
    const QString png = dir.filePath("trend.png");
    const Run run = sensorctl({"plot", csv, "-o", png, "--size", "800x600"});
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QImage image(png);
    QCOMPARE(image.size(), QSize(800, 600));
    // Each panel's plot area is white, inside a light grey picture, and holds
    // its own colour of trend.
    const QColor colours[] = {QColor(30, 90, 180), QColor(200, 60, 40), QColor(40, 140, 60)};
    for (int panel = 0; panel < 3; ++panel) {
        const int top = panel * 200;
        int coloured = 0;
        for (int y = top; y < top + 200; ++y) {
            for (int x = 0; x < 800; ++x) {
                if (image.pixelColor(x, y) == colours[panel])
                    ++coloured;
            }
        }
        QVERIFY2(
            coloured > 50, qPrintable(QString("panel %1: %2 pixels").arg(panel).arg(coloured)));
    }
    // The failed tick at 10:00:01 leaves a gap: nothing drawn a third of the way along.
    const int gap = 90 + 680 / 3;
    for (int x = gap - 3; x <= gap + 3; ++x) {
        for (int y = 0; y < 200; ++y)
            QVERIFY(image.pixelColor(x, y) != colours[0]);
    }
    QCOMPARE(image.pixelColor(2, 2), QColor(245, 245, 245));
    // A file that cannot be read is a file error, not a bad argument.
    QCOMPARE(sensorctl({"plot", dir.filePath("none.csv"), "-o", png}).status, 6);
    // Its help and its refusals need no drawing, nor Qt's platform and its
    // warnings (with no XDG_RUNTIME_DIR, QStandardPaths would say so).
    for (const QStringList &line : {QStringList {"plot", "--help"}, QStringList {"plot"}}) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("XDG_RUNTIME_DIR");
        process.setProcessEnvironment(env);
        process.start(QStringLiteral(SENSORCTL_PATH), line);
        QVERIFY(process.waitForFinished(10000));
        const QString err = QString::fromUtf8(process.readAllStandardError());
        QVERIFY2(!err.contains("QStandardPaths") && !err.contains("qt."), qPrintable(err));
    }
}

// Rows out of time order draw the same picture as in order, and say so; a
// byte-order mark (a spreadsheet saved the file) changes nothing; a file of
// no rows is said to be one.
void tst_Sensorctl::plotDrawsRowsInTimeOrder()
{
    QTemporaryDir dir;
    const auto plotOf = [&](const QByteArray &text, const QString &name) {
        QFile file(dir.filePath(name + ".csv"));
        if (!file.open(QIODevice::WriteOnly))
            return Run {};
        file.write(text);
        file.close();
        return sensorctl(
            {"plot", file.fileName(), "-o", dir.filePath(name + ".png"), "--size", "600x450"});
    };
    const QByteArray header = "time,station,pressure_kPa,temperature_C,humidity_pct,status\n";
    const QByteArray a = "2026-12-16T10:00:00.000+01:00,1,101.30,25.00,50.00,ok\n";
    const QByteArray b = "2026-12-16T10:00:01.000+01:00,1,101.60,24.00,53.00,ok\n";
    const QByteArray c = "2026-12-16T10:00:02.000+01:00,1,101.40,26.00,48.00,ok\n";
    const QByteArray d = "2026-12-16T10:00:03.000+01:00,1,101.50,25.50,51.00,ok\n";
    const Run sorted = plotOf(header + a + b + c + d, "sorted");
    QVERIFY2(sorted.status == 0 && !sorted.err.contains("time order"), qPrintable(sorted.err));
    const Run shuffled = plotOf(header + c + a + d + b, "shuffled");
    QCOMPARE(shuffled.status, 0);
    QVERIFY2(shuffled.err.contains("not in time order"), qPrintable(shuffled.err));
    QCOMPARE(QImage(dir.filePath("shuffled.png")), QImage(dir.filePath("sorted.png")));
    const Run marked = plotOf("\xEF\xBB\xBF" + header + a + b + c + d, "marked");
    QVERIFY2(marked.status == 0, qPrintable(marked.err));
    QCOMPARE(QImage(dir.filePath("marked.png")), QImage(dir.filePath("sorted.png")));
    const Run empty = plotOf(header, "empty");
    QCOMPARE(empty.status, 6);
    QVERIFY2(empty.err.trimmed().endsWith("empty.csv holds no rows"), qPrintable(empty.err));
}

void tst_Sensorctl::helpListsOnlyWhatACommandTakes()
{
    const Run plot = sensorctl({"plot", "--help"});
    QCOMPARE(plot.status, 0);
    for (const char *option : {"--port", "--baud", "--timeout", "--retries", "--json"})
        QVERIFY2(!plot.out.contains(option), option);
    QVERIFY(plot.out.contains("--size WxH"));
    const Run scan = sensorctl({"scan", "--help"});
    QVERIFY(!scan.out.contains("--station") && scan.out.contains("--from A"));
    QVERIFY(scan.out.contains("(default 100)")); // scan's own timeout
    const Run read = sensorctl({"read", "--help"});
    QVERIFY(read.out.contains("--station LIST") && read.out.contains("(default 300)"));
    // What a command's help lists, it takes.
    QCOMPARE(sensorctl({"plot", "/nonexistent/log.csv", "-o", "/nonexistent/x.png", "--size",
                           "300x300", "--station", "2"})
                 .status,
        6);
}

// The README's table of exit statuses is what --help prints.
void tst_Sensorctl::exitStatusesAreTheReadmes()
{
    QFile readme(SOURCE_DIR "/README.md");
    QVERIFY(readme.open(QIODevice::ReadOnly));
    QStringList fromReadme;
    bool inTable = false;
    for (const QString &line : QString::fromUtf8(readme.readAll()).split('\n')) {
        if (line.startsWith("| status | meaning |"))
            inTable = true;
        else if (inTable && !line.startsWith("|"))
            break;
        const QRegularExpressionMatch row
            = QRegularExpression("^\\| (\\d+) \\| (.+) \\|$").match(line);
        if (inTable && row.hasMatch())
            fromReadme << row.captured(1) + " " + QString(row.captured(2)).remove('`');
    }
    const Run help = sensorctl({"--help"});
    QStringList fromHelp;
    const QString statuses = help.out.mid(help.out.indexOf("Exit status:"));
    for (const QString &line : statuses.split('\n')) {
        const QRegularExpressionMatch row = QRegularExpression("^  (\\d+) +(.+)$").match(line);
        if (row.hasMatch())
            fromHelp << row.captured(1) + " " + row.captured(2);
    }
    QVERIFY(fromHelp.size() >= 9);
    QCOMPARE(fromReadme, fromHelp);
}

// A reply of "3 registers from 0" has the shape of one of "3 registers from
// 4". At the simulator's 1200 baud, with a timeout shorter than the exchange
// takes on the wire, every run gets its own reply (the timeout counts once
// the request has left the wire); with the port at 9600, the sensor at 1200
// reads only garbage and never answers: no run prints another's values.
// The adapter is plugged in a second after the poll was started (a
// scheduled task at log-on): "lost" rows until it is there, then readings;
// the exit status says the line was missing.
void tst_Sensorctl::pollWaitsForALineNotThereAtTheStart()
{
    QTemporaryDir dir;
    const QString csv = dir.filePath("log.csv");
    QProcess poll;
    poll.start(SENSORCTL_PATH,
        {"poll", "--interval", "100", "--duration", "8", "--csv", csv, "--port", "COM33"});
    QVERIFY(QTest::qWaitFor([&] { return readCsv(csv).size() > 3; }, 10000));
    SimProcess simulator;
    QVERIFY(simulator.start({"--com", "33"}));
    QVERIFY(poll.waitForFinished(15000));
    QCOMPARE(poll.exitCode(), 3);
    const QString err = QString::fromUtf8(poll.readAllStandardError());
    QVERIFY2(
        err.contains("poll: waiting for the line; it is opened again each tick"), qPrintable(err));
    QVERIFY2(err.contains("poll: the line is back at "), qPrintable(err));
    QStringList statuses;
    for (const QStringList &row : readCsv(csv).mid(1)) {
        if (statuses.isEmpty() || statuses.last() != row[5])
            statuses << row[5];
    }
    QCOMPARE(statuses, (QStringList {"lost", "ok"}));
}

// The station answers 300 ms after each request. A read with a timeout of
// 200 ms and no retry gives up, and its reply comes some 100 ms later, when
// the next program (cal get, whose reply has the same shape) is already
// waiting for its own: the read listens one timeout more before it ends and
// takes the late reply off the line, so the next program is never handed it.
void tst_Sensorctl::aLateReplyIsNotTakenAcrossRuns()
{
    SimProcess simulator;
    QVERIFY(simulator.start(
        {"--latency", "1:300", "--register", "0=10000", "--register", "1=2000", "--register",
            "2=3000", "--register", "4=1111", "--register", "5=2222", "--register", "6=3333"}));
    for (int run = 0; run < 3; ++run) {
        const Run read
            = sensorctl(onPort(simulator, {"read", "--timeout", "200", "--retries", "0"}));
        QCOMPARE(read.status, 4);
        const Run cal = sensorctl(onPort(simulator, {"cal", "get", "all", "--timeout", "1000"}));
        QVERIFY2(cal.status == 0, qPrintable(cal.err));
        QCOMPARE(cal.out.trimmed(),
            QString("row 0 (pressure) 1111\nrow 1 (temperature) 2222\nrow 2 (humidity) 3333"));
    }
    // Every read was truly answered, late: six requests, six replies.
    QVERIFY(QTest::qWaitFor([&] { return simulator.output().count("TX ") >= 6; }, 5000));
    QCOMPARE(simulator.output().count("RX "), 6);
}

// Station 1 answers 200 ms late, past a timeout of 150 ms, and station 2
// takes 100 ms: station 1's late reply comes while station 2 is asked, and is
// neither taken for station 2's reply nor a reason to stop waiting for it
// (station 1 asked every tick, not left to rest).
void tst_Sensorctl::aSlowStationOnTheBus()
{
    SimProcess simulator;
    QVERIFY(simulator.start({"--station", "1,2,5", "--latency", "1:200", "--latency", "2:100",
        "--register", "1:0=11111"}));
    QTemporaryDir dir;
    const QString csv = dir.filePath("log.csv");
    const Run poll = sensorctl(onPort(simulator,
        {"poll", "--station", "1,2", "--interval", "600", "--count", "3", "--timeout", "150",
            "--retries", "0", "--no-backoff", "--csv", csv}));
    QCOMPARE(poll.status, 4);
    const QList<QStringList> rows = readCsv(csv);
    QCOMPARE(rows.size(), 1 + 3 * 2);
    for (const QStringList &row : rows.mid(1)) {
        if (row[1] == "2")
            QCOMPARE(row.mid(2), (QStringList {"101.32", "25.30", "50.00", "ok"}));
        else
            QCOMPARE(row.mid(2), (QStringList {"", "", "", "timeout"}));
    }
    // scan waits 100 ms an address: station 1's reply (150 ms) comes while
    // station 2 (here 60 ms) is asked.
    SimProcess bus;
    QVERIFY(bus.start({"--station", "1,2,5", "--latency", "1:150", "--latency", "2:60"}));
    const Run scan = sensorctl(onPort(bus, {"scan", "--from", "1", "--to", "6"}));
    QVERIFY2(scan.status == 0, qPrintable(scan.err));
    QCOMPARE(scan.out.trimmed(), QString("station 2\nstation 5"));
}

// Columns: the command; standard output is /dev/full.
void tst_Sensorctl::resultsThatCannotBeWritten_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::newRow("read") << QStringList {"read"};
    QTest::newRow("scan") << QStringList {"scan", "--from", "1", "--to", "2"};
    QTest::newRow("cal get") << QStringList {"cal", "get", "all"};
    QTest::newRow("poll to standard output") << QStringList {"poll", "--interval", "10"};
}

void tst_Sensorctl::resultsThatCannotBeWritten()
{
    QFETCH(QStringList, args);
    SimProcess simulator;
    QVERIFY(simulator.start({}));
    QProcess process;
    process.setStandardOutputFile("/dev/full");
    process.start(SENSORCTL_PATH, onPort(simulator, args));
    QVERIFY(process.waitForFinished(10000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 6);
    QVERIFY2(err.contains("No space left on device"), qPrintable(err));
}

// poll | head -n 2: the closed pipe is a write error with its status and a
// summary, not a death by SIGPIPE.
void tst_Sensorctl::pollIntoAClosedPipe()
{
    SimProcess simulator;
    QVERIFY(simulator.start({}));
    QTemporaryDir dir;
    QProcess shell;
    shell.start("bash",
        {"-c",
            "\"$0\" poll --interval 20 --port \"$1\" 2>\"$2\" | head -n 2 >/dev/null; "
            "echo \"${PIPESTATUS[0]}\"",
            SENSORCTL_PATH, QString::fromStdString(simulator.device()), dir.filePath("err")});
    QVERIFY(shell.waitForFinished(20000));
    QCOMPARE(QString::fromUtf8(shell.readAllStandardOutput()).trimmed(), QString("6"));
    QFile err(dir.filePath("err"));
    QVERIFY(err.open(QIODevice::ReadOnly));
    const QString said = QString::fromUtf8(err.readAll());
    QVERIFY2(
        said.contains("poll: cannot write standard output: Broken pipe") && said.contains("ticks "),
        qPrintable(said));
}

// Columns: the simulator's arguments, the command, when Ctrl-C comes (ms),
// and what standard error says. Each exits 130, at once.
void tst_Sensorctl::interruptedRuns_data()
{
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("after");
    QTest::addColumn<QString>("message");
    QTest::newRow("a scan of the whole bus")
        << QStringList {} << QStringList {"scan"} << 1000 << "scan: interrupted at station";
    QTest::newRow("a read with a 20 s timeout")
        << QStringList {"--fault", "drop"} << QStringList {"read", "--timeout", "20000"} << 1000
        << "read: interrupted";
    QTest::newRow("a poll with a count, during an exchange")
        << QStringList {"--latency", "3000"}
        << QStringList {"poll", "--interval", "100", "--count", "5", "--timeout", "5000"} << 1000
        << "ticks 1, ok 0; interrupted before its end";
}

void tst_Sensorctl::interruptedRuns()
{
    QFETCH(QStringList, sim);
    QFETCH(QStringList, args);
    QFETCH(int, after);
    QFETCH(QString, message);
    SimProcess simulator;
    QVERIFY(simulator.start(sim));
    QProcess process;
    process.start(SENSORCTL_PATH, onPort(simulator, args));
    QVERIFY(process.waitForStarted());
    QTest::qWait(after);
    QElapsedTimer clock;
    clock.start();
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    QVERIFY(process.waitForFinished(5000));
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(process.exitCode(), 130);
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
    const QString out = QString::fromUtf8(process.readAllStandardOutput());
    if (args.contains("poll")) // the header, and no row for the exchange cut short
        QCOMPARE(out, QString("time,station,pressure_kPa,temperature_C,humidity_pct,status\n"));
}

void tst_Sensorctl::pollEndsRightAfterItsLastTick()
{
    SimProcess simulator;
    QVERIFY(simulator.start({}));
    for (const char *interval : {"10000", "86400000"}) {
        const Run run
            = sensorctl(onPort(simulator, {"poll", "--interval", interval, "--count", "1"}), 5000);
        QVERIFY2(run.status == 0, qPrintable(run.err));
        QVERIFY2(run.ms < 2000, qPrintable(QString::number(run.ms)));
        QVERIFY(!run.err.contains("shorter than"));
    }
}

// COM31 and the pseudo-terminal it links to are one device: while one
// program has it, the other name is refused as in use, as is the same name.
void tst_Sensorctl::oneDeviceIsOnePort()
{
    SimProcess simulator;
    QVERIFY(simulator.start({"--com", "31"}));
    QTemporaryDir dir;
    QProcess first;
    first.start(SENSORCTL_PATH,
        {"poll", "--interval", "50", "--port", "COM31", "--csv", dir.filePath("a.csv")});
    QVERIFY(QTest::qWaitFor([&] { return readCsv(dir.filePath("a.csv")).size() > 2; }, 10000));
    for (const QString &name : {QString::fromStdString(simulator.device()), QString("COM31")}) {
        const Run second = sensorctl({"read", "--port", name});
        QCOMPARE(second.status, 3);
        QVERIFY2(second.err.contains("in use by another program"), qPrintable(second.err));
    }
    ::kill(static_cast<pid_t>(first.processId()), SIGINT);
    QVERIFY(first.waitForFinished(5000));
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(sensorctl(onPort(simulator, {"read"})).status, 0);
}

// A user with no right to the device is told how to get it. Root has every
// right, so the check runs as nobody.
void tst_Sensorctl::noAccessSaysHowToGetIt()
{
    if (::geteuid() != 0)
        QSKIP("needs root, to run sensorctl as another user");
    SimProcess simulator;
    QVERIFY(simulator.start({}));
    QProcess process;
    process.start("setpriv",
        {"--reuid=65534", "--regid=65534", "--clear-groups", SENSORCTL_PATH, "read", "--port",
            QString::fromStdString(simulator.device())});
    QVERIFY(process.waitForFinished(10000));
    const QString err = QString::fromUtf8(process.readAllStandardError());
    QCOMPARE(process.exitCode(), 3);
    QVERIFY2(err.contains("permission denied") && err.contains("dialout"), qPrintable(err));
}

// --stop-bits reaches the line (read back from the pty while a poll runs), and
// a sensor with two stop bits (the simulator reads the pty's settings, as a
// UART would see garbage) never answers the default 8N1. A pseudo-terminal
// carries no parity bit: --parity on one is refused, saying so.
void tst_Sensorctl::theFramingAskedReachesTheLine()
{
    SimProcess simulator;
    QVERIFY(simulator.start({"--stop-bits", "2", "--baud", "9600"}));
    // The rate is given: the build folder's comm.set (which the window and
    // scripts/demo write) is no default a test may take.
    QCOMPARE(
        sensorctl(onPort(simulator, {"read", "--timeout", "100", "--baud", "9600"})).status, 4);
    const Run read = sensorctl(onPort(simulator, {"read", "--stop-bits", "2", "--baud", "9600"}));
    QVERIFY2(read.status == 0, qPrintable(read.err));
    const Run parity = sensorctl(onPort(simulator, {"read", "--parity", "odd"}));
    QCOMPARE(parity.status, 3);
    QVERIFY2(parity.err.contains("is a pseudo-terminal, which carries no parity bit"),
        qPrintable(parity.err));
    QTemporaryDir dir;
    QProcess poll;
    poll.start(SENSORCTL_PATH,
        onPort(simulator,
            {"poll", "--interval", "50", "--stop-bits", "2", "--baud", "9600", "--csv",
                dir.filePath("log.csv")}));
    QVERIFY(QTest::qWaitFor([&] { return readCsv(dir.filePath("log.csv")).size() > 2; }, 10000));
    const int fd = ::open(simulator.device().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK);
    termios tio {};
    QVERIFY(fd >= 0 && ::tcgetattr(fd, &tio) == 0);
    ::close(fd);
    ::kill(static_cast<pid_t>(poll.processId()), SIGINT);
    QVERIFY(poll.waitForFinished(5000));
    QVERIFY(tio.c_cflag & CSTOPB);
    QCOMPARE(int(tio.c_cflag & CSIZE), int(CS8));
    QCOMPARE(poll.exitCode(), 0);

    // The parity and stop bits the line was set to, as sensorctl's tcsetattr
    // calls asked them, with parity errors checked on input: a pty keeps no
    // parity bit, so the harness's ttyrecord writes each call down and has
    // the pty taken for a UART. Qt sets one thing a call, reading the line
    // back before each, and Linux's pty clears even parity at once, so Qt
    // fails that open; a UART keeps it.
    for (const auto &[given, parity, stopBits] :
        {std::tuple<QStringList, QString, QString> {{}, "N", "1"}, {{"--parity", "even"}, "E", "1"},
            {{"--parity", "odd", "--stop-bits", "2"}, "O", "2"}}) {
        const QString record = dir.filePath("tty.txt");
        QFile::remove(record);
        QProcess read;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("LD_PRELOAD", TTYRECORD_PATH);
        env.insert("SENSORTOOL_TTY_RECORD", record);
        read.setProcessEnvironment(env);
        read.start(SENSORCTL_PATH,
            onPort(simulator, QStringList {"read", "--timeout", "50", "--baud", "9600"} + given));
        QVERIFY(read.waitForFinished(10000));
        QFile file(record);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QString calls = QString::fromLatin1(file.readAll());
        QVERIFY2(calls.contains("parity=" + parity), qPrintable(calls));
        QVERIFY2(
            parity != "N" || !calls.contains(QRegularExpression("parity=[EO]")), qPrintable(calls));
        QVERIFY2(calls.contains("stopbits=" + stopBits), qPrintable(calls));
        QVERIFY2(!calls.contains("databits=7"), qPrintable(calls));
        QVERIFY2(parity != "O" || calls.contains("inpck=1"), qPrintable(calls));
    }
}

// An adapter that echoes what it sends: without --echo a failure that says
// so; with it, reads and a verified write.
void tst_Sensorctl::anEchoingAdapter()
{
    SimProcess simulator;
    QVERIFY(simulator.start({"--echo"}));
    const Run plain = sensorctl(onPort(simulator, {"read"}));
    QCOMPARE(plain.status, 4);
    QVERIFY2(plain.err.contains("an adapter that echoes") && plain.err.contains("--echo"),
        qPrintable(plain.err));
    QVERIFY(plain.out.isEmpty());
    const Run read = sensorctl(onPort(simulator, {"read", "--echo"}));
    QVERIFY2(read.status == 0, qPrintable(read.err));
    QCOMPARE(read.out.trimmed(),
        QString("pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH"));
    const Run set = sensorctl(onPort(simulator, {"cal", "set", "0", "1500", "--verify", "--echo"}));
    QVERIFY2(set.status == 0, qPrintable(set.err));
}

QTEST_GUILESS_MAIN(tst_Sensorctl)
#include "tst_sensorctl.moc"

// The whole bus at 19200 baud on a paced simulator, its stations answering
// after 5 to 80 ms: the short first look misses none of them. --baud auto
// finds a station at the one rate it answers at.
void tst_Sensorctl::scanFindsSlowStationsAndTheirRate()
{
    SimProcess bus;
    QVERIFY(bus.start({"--baud", "19200", "--station", "3,60,150,247", "--latency", "3:5",
        "--latency", "60:20", "--latency", "150:50", "--latency", "247:80"}));
    const Run scan = sensorctl(onPort(bus, {"scan", "--baud", "19200"}), 60000);
    QVERIFY2(scan.status == 0, qPrintable(scan.err));
    QCOMPARE(scan.out.trimmed(), QString("station 3\nstation 60\nstation 150\nstation 247"));
    QVERIFY2(scan.err.isEmpty(), qPrintable(scan.err)); // not a terminal: no progress

    SimProcess at9600;
    QVERIFY(at9600.start({"--baud", "9600", "--station", "5"}));
    const Run rates
        = sensorctl(onPort(at9600, {"scan", "--baud", "auto", "--from", "4", "--to", "6"}));
    QVERIFY2(rates.status == 0, qPrintable(rates.err));
    QCOMPARE(rates.out.trimmed(), QString("station 5 at 9600 baud"));
}

// A log run again: refused without a word of it changed, added to with
// --append, replaced with --overwrite; a pattern names the file by the date,
// and --utc stamps the rows in UTC.
void tst_Sensorctl::pollNeverOverwritesALogUnasked()
{
    SimProcess simulator;
    QVERIFY(simulator.start({}));
    QTemporaryDir dir;
    const QString csv = dir.filePath("log.csv");
    const auto poll = [&](QStringList more) {
        return sensorctl(onPort(simulator,
            QStringList {"poll", "--interval", "10", "--count", "2", "--csv", csv} + more));
    };
    QCOMPARE(poll({}).status, 0);
    QFile file(csv);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray first = file.readAll();
    file.close();
    const Run refused = poll({});
    QCOMPARE(refused.status, 6);
    QVERIFY2(refused.err.contains("exists and is not empty: --append adds to it, --overwrite "
                                  "replaces it"),
        qPrintable(refused.err));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), first);
    file.close();
    QCOMPARE(poll({"--append"}).status, 0);
    QCOMPARE(readCsv(csv).size(), 1 + 4);
    QCOMPARE(poll({"--overwrite", "--utc"}).status, 0);
    const QList<QStringList> rows = readCsv(csv);
    QCOMPARE(rows.size(), 1 + 2);
    QVERIFY2(rows[1][0].endsWith("+00:00"), qPrintable(rows[1][0]));

    const Run dated = sensorctl(onPort(simulator,
        {"poll", "--interval", "10", "--count", "1", "--utc", "--csv",
            dir.filePath("bus-%Y-%m-%d.csv")}));
    QCOMPARE(dated.status, 0);
    const QString today = QDateTime::currentDateTimeUtc().toString("yyyy-MM-dd");
    QCOMPARE(readCsv(dir.filePath("bus-" + today + ".csv")).size(), 2);
}

// sensorctl starts without QtGui and QtNetwork (their loading was a third of
// a read); plot and the network lines load modules found beside it, and a
// module that is missing is said, with the status of the failure it causes.
void tst_Sensorctl::theModulesAreLoadedOnlyWhenNeeded()
{
    QProcess trace;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_TRACE_LOADED_OBJECTS", "1");
    trace.setProcessEnvironment(env);
    trace.start(QStringLiteral(SENSORCTL_PATH), {});
    QVERIFY(trace.waitForFinished());
    const QString linked = QString::fromUtf8(trace.readAllStandardOutput());
    QVERIFY2(
        linked.contains("libQt6Core") && linked.contains("libQt6SerialPort"), qPrintable(linked));
    for (const char *library :
        {"libQt6Gui", "libQt6Network", "libprometheus", "libcivetweb", "libssl"})
        QVERIFY2(!linked.contains(library), qPrintable(linked));

    QTemporaryDir dir;
    const QString alone = dir.filePath("sensorctl");
    QVERIFY(QFile::copy(QStringLiteral(SENSORCTL_PATH), alone));
    QFile::setPermissions(alone, QFile::ReadOwner | QFile::ExeOwner);
    const QString ran = dir.filePath("constructor-ran");
    const auto runAlone = [&](const QStringList &arguments) {
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SENSORCTL_TEST_CONSTRUCTOR_RAN", ran);
        process.setProcessEnvironment(env);
        process.start(alone, arguments);
        process.waitForFinished();
        return std::make_pair(
            process.exitCode(), QString::fromUtf8(process.readAllStandardError()));
    };
    const auto [plotStatus, plotErr]
        = runAlone({"plot", dir.filePath("log.csv"), "-o", dir.filePath("log.png")});
    QCOMPARE(plotStatus, 6);
    QVERIFY2(plotErr.contains("sensorctl-plot.so is missing"), qPrintable(plotErr));
    const auto [netStatus, netErr] = runAlone({"read", "--port", "tcp://127.0.0.1:1"});
    QCOMPARE(netStatus, 3);
    QVERIFY2(netErr.contains("sensorctl-net.so is missing"), qPrintable(netErr));

    // A module of another build beside it (one that says another identity,
    // one from before modules said theirs) is refused before it is called,
    // naming both builds: status 3 for a network line, 6 for plot.
    const QStringList foreign = QString(FOREIGN_MODULES).split('|');
    for (const QString &folder : foreign) {
        for (const char *name : {"sensorctl-net.so", "sensorctl-plot.so"}) {
            QFile::remove(dir.filePath(name));
            QVERIFY(QFile::copy(folder + "/sensorctl-net.so", dir.filePath(name)));
        }
        const auto [status, err] = runAlone({"read", "--port", "tcp://127.0.0.1:1"});
        QCOMPARE(status, 3);
        QVERIFY2(err.contains("sensorctl-net.so is of another build")
                && err.contains("; this sensorctl is " SENSORTOOL_VERSION ", build "),
            qPrintable(err));
        QVERIFY2(folder.endsWith("earlier") ? err.contains("with no build identity")
                                            : err.contains("(sensorctl 1.0.0, build 0123456789ab;"),
            qPrintable(err));
        const auto [plot, plotSaid]
            = runAlone({"plot", dir.filePath("log.csv"), "-o", dir.filePath("log.png")});
        QCOMPARE(plot, 6);
        QVERIFY2(plotSaid.contains("sensorctl-plot.so is of another build"), qPrintable(plotSaid));
        // Refused by the identity in its file: none of its code ran (its
        // constructor ran as this user before it was asked who it is).
        QVERIFY2(!QFile::exists(ran), qPrintable(folder));
    }

    // This build's own module, but in a folder others may write: whoever
    // may write there could have planted it. Refused before it is loaded.
    QFile::remove(dir.filePath("sensorctl-net.so"));
    QVERIFY(
        QFile::copy(QFileInfo(QStringLiteral(SENSORCTL_PATH)).absolutePath() + "/sensorctl-net.so",
            dir.filePath("sensorctl-net.so")));
    QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) | QFile::WriteOther));
    const auto [writable, writableSaid] = runAlone({"read", "--port", "tcp://127.0.0.1:1"});
    QCOMPARE(writable, 3);
    QVERIFY2(writableSaid.contains("may be written by another user than its owner"),
        qPrintable(writableSaid));
    QVERIFY(QFile::setPermissions(dir.path(), QFile::permissions(dir.path()) & ~QFile::WriteOther));
    const auto [own, ownSaid] = runAlone({"read", "--port", "tcp://127.0.0.1:1"});
    QCOMPARE(own, 3);
    QVERIFY2(ownSaid.contains("cannot connect") || ownSaid.contains("Connection refused"),
        qPrintable(ownSaid));
}

// serve --csv and --json keep poll's log from the process that owns the
// line: the same header and rows (station 3 silent, then at rest), the same
// JSON lines, and the same refusal of an existing log.
void tst_Sensorctl::serveKeepsTheLogPollWrites()
{
    SimProcess simulator;
    QVERIFY(simulator.start({"--station", "1,2", "--register", "2:2=65535"}));
    QTemporaryDir dir;
    const QStringList line {"--interval", "400", "--timeout", "100", "--station", "1,2,3"};
    const QString polled = dir.filePath("poll.csv");
    QCOMPARE(
        sensorctl(onPort(simulator, QStringList {"poll", "--count", "3", "--csv", polled} + line))
            .status,
        4);
    const Run json
        = sensorctl(onPort(simulator, QStringList {"poll", "--count", "3", "--json"} + line));
    QCOMPARE(json.status, 4);
    const QString csv = dir.filePath("serve.csv");
    const QString jsonLines = dir.filePath("serve.jsonl");
    QProcess serve;
    serve.start(SENSORCTL_PATH,
        onPort(simulator,
            QStringList {"serve", "--listen", "none", "--csv", csv, "--json", jsonLines} + line));
    QVERIFY(QTest::qWaitFor([&] { return readCsv(csv).size() >= 1 + 9; }, 20000));
    serve.terminate();
    QVERIFY(serve.waitForFinished(10000));
    QCOMPARE(serve.exitCode(), 0);
    // Every cell but the time.
    const auto untimed = [](QList<QStringList> rows) {
        for (QStringList &row : rows)
            row.removeFirst();
        return rows;
    };
    const QList<QStringList> pollRows = readCsv(polled);
    QCOMPARE(pollRows.size(), 1 + 9);
    QCOMPARE(untimed(readCsv(csv).mid(0, 10)), untimed(pollRows));
    QFile served(jsonLines);
    QVERIFY(served.open(QIODevice::ReadOnly));
    const QList<QByteArray> servedLines = served.readAll().trimmed().split('\n');
    const QList<QByteArray> polledLines = json.out.toUtf8().trimmed().split('\n');
    QCOMPARE(polledLines.size(), 9);
    QVERIFY(servedLines.size() >= 9);
    for (int i = 0; i < 9; ++i) {
        QJsonObject a = QJsonDocument::fromJson(servedLines[i]).object();
        QJsonObject b = QJsonDocument::fromJson(polledLines[i]).object();
        QVERIFY(a.contains("time"));
        a.remove("time");
        b.remove("time");
        QCOMPARE(a, b);
    }
    // Run again, the log is refused without a word of it changed.
    const QByteArray before = [&] {
        QFile f(csv);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const Run again = sensorctl(
        onPort(simulator, QStringList {"serve", "--listen", "none", "--csv", csv} + line));
    QCOMPARE(again.status, 6);
    QVERIFY2(again.err.contains("exists and is not empty"), qPrintable(again.err));
    QFile after(csv);
    QVERIFY(after.open(QIODevice::ReadOnly));
    QCOMPARE(after.readAll(), before);
}

// With --utc the first file is named by the UTC time as well, so the rows,
// stamped in UTC, go into it: in a zone eight hours east, naming it by the
// local hour made a file holding only the header and moved the rows into a
// second one.
void tst_Sensorctl::utcNamesTheFirstFileByUtcToo()
{
    SimProcess simulator;
    QVERIFY(simulator.start({}));
    QTemporaryDir dir;
    const QByteArray zone = qgetenv("TZ");
    const bool hadZone = qEnvironmentVariableIsSet("TZ");
    qputenv("TZ", "CST-8"); // eight hours east of UTC, all year
    const QString before = QDateTime::currentDateTimeUtc().toString("HH");
    const Run run = sensorctl(onPort(simulator,
        {"poll", "--interval", "10", "--count", "2", "--utc", "--csv",
            dir.filePath("bus-%H.csv")}));
    const QString after = QDateTime::currentDateTimeUtc().toString("HH");
    if (hadZone)
        qputenv("TZ", zone);
    else
        qunsetenv("TZ");
    QVERIFY2(run.status == 0, qPrintable(run.err));
    const QStringList files = QDir(dir.path()).entryList(QDir::Files);
    QVERIFY(!files.isEmpty());
    for (const QString &file : files)
        QVERIFY2(file == "bus-" + before + ".csv" || file == "bus-" + after + ".csv",
            qPrintable(files.join(", ")));
    int rows = 0;
    for (const QString &file : files)
        rows += readCsv(dir.filePath(file)).size() - 1;
    QCOMPARE(rows, 2);
}
