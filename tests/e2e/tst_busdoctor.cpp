// sensorctl doctor as a whole program against sensorsim on a pseudo-terminal,
// paced at the bus's rate, each fault a pseudo-terminal can carry made by
// sensorsim's options; an adapter's latency timer from a sysfs tree the test
// lays out (SYSFS_PATH); a dead line (a pseudo-terminal nobody answers on);
// and a real Modbus TCP gateway, mbusd, slower to give a unit up than the
// client's timeout. Each run's time to its verdict is said, not asserted.
#include "mbusdrig.h"
#include "pty.h"
#include "simprocess.h"

#include <nlohmann/json.hpp>

#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <fstream>

using namespace sensortool;

namespace {

// One finished run of doctor, as the tests judge it. A default Verdict stands for a run that did
// not end in time or did not start: its status is -1 and its JSON null, so no expected result
// matches it.
struct Verdict
{
    int status = -1;
    nlohmann::json json;
    QString err;
    qint64 ms = 0;
};

// Runs sensorctl to its end and blocks meanwhile. JSON is taken from standard output and the error
// text from standard error, so messages on the one do not spoil the parsing of the other.
Verdict doctor(const QStringList &arguments, const QProcessEnvironment &env = {})
{
    QProcess process;
    // A given environment replaces the child's whole environment, so a caller starts from
    // systemEnvironment() and adds to it. Without one, the child inherits the test's own.
    if (!env.isEmpty())
        process.setProcessEnvironment(env);
    // Started before the process, so the time includes the program's start-up.
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(SENSORCTL_PATH), QStringList {"doctor", "--json"} + arguments);
    Verdict v;
    // False after two minutes, and also when the program could not be started. Both return the
    // default Verdict, without the output the run had made; the second wait reaps the killed
    // process.
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return v;
    }
    v.ms = clock.elapsed();
    // An exit code means something only after a normal exit, so a crash is given -1, which equals
    // neither the 0 nor the 5 the tests expect.
    v.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    // The last argument turns exceptions off: empty or malformed output gives a discarded value,
    // which is_object() then refuses, instead of a throw out of the test.
    v.json = nlohmann::json::parse(process.readAllStandardOutput().toStdString(), nullptr, false);
    v.err = QString::fromUtf8(process.readAllStandardError());
    return v;
}

// Reduces the findings to words that a row can list. Finding slow-station with station 2 becomes
// "slow-station@2", and one whose station is null stays bare, such as "echo". The order is kept,
// so comparing the lists checks order and number too.
QStringList findingsOf(const Verdict &v)
{
    // A word no test expects, because an empty list would let a run without JSON pass for a
    // healthy bus.
    if (!v.json.is_object())
        return {"(no JSON)"};
    QStringList words;
    // The JSON is const here, and its operator[] needs the key to exist: a finding that belongs to
    // no one station must carry a null station, not leave it out.
    for (const auto &f : v.json["findings"]) {
        QString word = QString::fromStdString(f["finding"].get<std::string>());
        if (!f["station"].is_null())
            word += "@" + QString::number(f["station"].get<int>());
        words << word;
    }
    return words;
}

// The text of a failed check: the whole report and the error output, so a failure can be
// understood without running it again.
std::string said(const Verdict &v)
{
    return (v.json.is_object() ? v.json.dump(2) : std::string("(no JSON)")) + "\n"
        + v.err.toStdString();
}

} // namespace

// Qt Test runs the slots in this order and feeds each _data slot's rows to its namesake. Each test
// starts its own line, so none depends on what another left.
class tst_BusDoctor : public QObject
{
    Q_OBJECT
private slots:
    void eachFaultOfSensorsimIsNamed_data();
    void eachFaultOfSensorsimIsNamed();
    void aHealthyBusIsSaidHealthy_data();
    void aHealthyBusIsSaidHealthy();
    void theAdaptersLatencyTimerIsRead();
    void aDeadLineIsNoAnswer();
    void mbusdSlowerToGiveUpThanTheTimeout();
};

// Eight faults at two rates, 16 rows. Each gives sensorsim's options, doctor's options, the
// complete list of findings, and a piece of text that the first finding's advice must contain.
void tst_BusDoctor::eachFaultOfSensorsimIsNamed_data()
{
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QStringList>("findings");
    QTest::addColumn<QString>("advice");
    for (const QString rate : {"9600", "19200"}) {
        // The wrong rate is tried both ways: sensors at 19200 asked at 9600, and the reverse.
        const QString other = rate == "9600" ? "19200" : "9600";
        // The same words for two programs: bus starts sensorsim, asked goes to doctor. A fault
        // option is added to bus alone, so doctor is never told of it.
        const QStringList bus {"--baud", rate, "--station", "1,2,5"};
        const QStringList asked {"--baud", rate, "--station", "1,2,5"};
        QTest::newRow(qPrintable("a sensor at another rate, at " + rate))
            << QStringList {"--baud", other, "--station", "1,2"}
            << QStringList {"--baud", rate, "--station", "1,2"} << QStringList {"wrong-rate"}
            << "--baud " + other;
        QTest::newRow(qPrintable("two stop bits, at " + rate))
            << QStringList {"--baud", rate, "--stop-bits", "2"}
            << QStringList {"--baud", rate, "--station", "1"} << QStringList {"wrong-framing"}
            << "--stop-bits 2";
        QTest::newRow(qPrintable("an echoing adapter, at " + rate))
            << bus + QStringList {"--echo"} << asked << QStringList {"echo"} << "--echo";
        QTest::newRow(qPrintable("two sensors at 5, replies meeting, at " + rate))
            << bus + QStringList {"--twin", "5:0"} << asked << QStringList {"shared-address@5"}
            << "address set";
        // The same finding as when the replies meet, but with 30 ms between them the advice is
        // expected to quote a pressure reading.
        QTest::newRow(qPrintable("two sensors at 5, 30 ms apart, at " + rate))
            << bus + QStringList {"--twin", "5:30"} << asked << QStringList {"shared-address@5"}
            << "99.82 kPa";
        QTest::newRow(qPrintable("a stray 00 before replies, at " + rate))
            << bus + QStringList {"--fault", "stray"} << asked
            << QStringList {"bias-or-termination"} << "termination";
        // Station 2 answers after 700 ms. The expected text stops after the first digit of its
        // proposed timeout, so 900 and 950 both pass while 800 does not.
        QTest::newRow(qPrintable("a station slower than the timeout, at " + rate))
            << bus + QStringList {"--latency", "2:700"} << asked << QStringList {"slow-station@2"}
            << "--timeout 300,2:9";
        // Unlike the first row, doctor is given no stations, so it must name the rate without
        // being told who is on the bus.
        QTest::newRow(qPrintable("the whole bus at another rate, at " + rate))
            << QStringList {"--baud", other, "--station", "1,2,5"} << QStringList {"--baud", rate}
            << QStringList {"wrong-rate"} << "--baud " + other;
    }
}

void tst_BusDoctor::eachFaultOfSensorsimIsNamed()
{
    QFETCH(QStringList, sim);
    QFETCH(QStringList, options);
    QFETCH(QStringList, findings);
    QFETCH(QString, advice);
    SimProcess sensors;
    QVERIFY(sensors.start(sim));
    const Verdict v
        = doctor(QStringList {"--port", QString::fromStdString(sensors.device())} + options);
    qInfo("%s: the verdict in %.1f s", QTest::currentDataTag(), double(v.ms) / 1000);
    // The whole list is compared, so a second, needless finding fails the row as surely as a
    // missing one.
    QVERIFY2(findingsOf(v) == findings, said(v).c_str());
    QCOMPARE(v.status, 5);
    // The first finding can be indexed because the check above has returned unless the list
    // matched, and every row expects one finding.
    const std::string first = v.json["findings"][0]["advice"].get<std::string>();
    QVERIFY2(first.find(advice.toStdString()) != std::string::npos, said(v).c_str());
}

// Delays that must not be called faults: 15 ms and 120 ms, both under the 300 ms timeout. In the
// first row doctor gets no stations and must find 1, 2 and 5 itself.
void tst_BusDoctor::aHealthyBusIsSaidHealthy_data()
{
    QTest::addColumn<QStringList>("sim");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QList<int>>("stations");
    for (const QString rate : {"9600", "19200"}) {
        QTest::newRow(qPrintable("the whole bus at " + rate))
            << QStringList {"--baud", rate, "--station", "1,2,5", "--latency", "2:15", "--drift"}
            << QStringList {"--baud", rate} << QList<int> {1, 2, 5};
        QTest::newRow(qPrintable("asked, at " + rate))
            << QStringList {"--baud", rate, "--station", "3,7", "--latency", "7:120"}
            << QStringList {"--baud", rate, "--station", "3,7"} << QList<int> {3, 7};
    }
}

// Twice over one sensorsim: no finding either time.
void tst_BusDoctor::aHealthyBusIsSaidHealthy()
{
    QFETCH(QStringList, sim);
    QFETCH(QStringList, options);
    QFETCH(QList<int>, stations);
    SimProcess sensors;
    QVERIFY(sensors.start(sim));
    // The second run would show anything the first had left behind on the port or in sensorsim.
    for (int run = 0; run < 2; ++run) {
        const Verdict v
            = doctor(QStringList {"--port", QString::fromStdString(sensors.device())} + options);
        qInfo("%s: the verdict in %.1f s", QTest::currentDataTag(), double(v.ms) / 1000);
        QVERIFY2(findingsOf(v).isEmpty(), said(v).c_str());
        QCOMPARE(v.status, 0);
        // Becomes a JSON array, compared element by element, so the stations must also be reported
        // in ascending order.
        const nlohmann::json expected = std::vector<int>(stations.begin(), stations.end());
        QVERIFY2(v.json["stations"] == expected, v.json.dump().c_str());
        QVERIFY(v.json["line_errors"].is_null()); // a pseudo-terminal counts none
    }
}

// The pseudo-terminal's device in a sysfs tree of the test's, its latency
// timer at 16 ms, as an FTDI adapter's is by default.
void tst_BusDoctor::theAdaptersLatencyTimerIsRead()
{
    SimProcess sensors;
    QVERIFY(sensors.start({"--baud", "19200"}));
    QTemporaryDir sysfs;
    // Resolves links to the device itself, since the sysfs folder is named after it: /dev/pts/3
    // would give class/tty/3/device.
    const std::filesystem::path device = std::filesystem::canonical(sensors.device());
    const std::filesystem::path folder = std::filesystem::path(sysfs.path().toStdString())
        / "class/tty" / device.filename() / "device";
    std::filesystem::create_directories(folder);
    // The unnamed stream is closed at the end of the statement, so the value is in the file before
    // doctor starts.
    std::ofstream(folder / "latency_timer") << "16\n";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SYSFS_PATH", sysfs.path());
    const Verdict v = doctor(
        {"--port", QString::fromStdString(sensors.device()), "--baud", "19200", "--station", "1"},
        env);
    QVERIFY2(findingsOf(v) == QStringList {"latency-timer"}, said(v).c_str());
    // The command must name the file in the temporary tree, which shows that SYSFS_PATH was
    // followed.
    QVERIFY2(v.json["findings"][0]["advice"].get<std::string>().find(
                 "echo 1 > " + (folder / "latency_timer").string())
            != std::string::npos,
        said(v).c_str());

    // Opening the file again truncates it, so 1 replaces 16. The same bus must now give no
    // finding, which ties the first one to the timer alone.
    std::ofstream(folder / "latency_timer") << "1\n";
    const Verdict set = doctor(
        {"--port", QString::fromStdString(sensors.device()), "--baud", "19200", "--station", "1"},
        env);
    QVERIFY2(findingsOf(set).isEmpty(), said(set).c_str());
}

void tst_BusDoctor::aDeadLineIsNoAnswer()
{
    PtyPair line;
    QVERIFY(line.isValid());
    const Verdict v = doctor({"--port", QString::fromStdString(line.slavePath()), "--baud", "19200",
        "--station", "1,2"});
    qInfo("a dead line: the verdict in %.1f s", double(v.ms) / 1000);
    // Two stations were asked, yet one finding without a station is expected: the silence is the
    // line's, not each station's.
    QVERIFY2(findingsOf(v) == QStringList {"no-answer"}, said(v).c_str());
    QCOMPARE(v.status, 5);
}

// mbusd in front of sensorsim, by its defaults: an absent unit's 0B comes
// about 2 s after the request (it tries again itself), past the client's
// 300 ms; a whole scan through it is not begun.
void tst_BusDoctor::mbusdSlowerToGiveUpThanTheTimeout()
{
    // The path is empty when the gateway was not built; the test is then reported as skipped, not
    // passed.
    if (QByteArray(MBUSD_PATH).isEmpty())
        QSKIP("mbusd was not built (no source in ../shared/peers)");
    SimProcess sensors;
    QVERIFY(sensors.start({"--baud", "19200", "--station", "1,2"}));
    Mbusd mbusd;
    QVERIFY(mbusd.start(sensors.device()));
    const QString url = mbusd.url();
    // Stations 1 and 2 answer and unit 4 is absent, so it is unit 4 that makes the gateway wait.
    Verdict v = doctor({"--port", url, "--station", "1,2,4"});
    QVERIFY2(findingsOf(v) == QStringList {"gateway-queue"}, said(v).c_str());
    QVERIFY2(
        v.json["findings"][0]["advice"].get<std::string>().find("--retries 0") != std::string::npos,
        said(v).c_str());
    // The absent unit must not cost the live stations their place in the report.
    QVERIFY2(v.json["stations"] == nlohmann::json({1, 2}), v.json.dump().c_str());

    // With no stations named, doctor would have to scan. At about 2 s for an absent unit, 100 of
    // them would take 200 s, past the 120 s that doctor() allows.
    v = doctor({"--port", url});
    QVERIFY2(findingsOf(v) == QStringList {"gateway-queue"}, said(v).c_str());
    QVERIFY2(
        v.json["findings"][0]["evidence"].get<std::string>().find("not begun") != std::string::npos,
        said(v).c_str());
}

QTEST_GUILESS_MAIN(tst_BusDoctor)
#include "tst_busdoctor.moc"
