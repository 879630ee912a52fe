// The operations, over the real Qt serial port, against a Modbus RTU server
// nobody here wrote: pymodbus on one end of a socat pseudo-terminal pair.
#include "liverig.h"
#include "publishport.h"

#include <QtTest>

#include <csignal>

using namespace sensortool;

namespace {

// A process that the test starts and ends itself, by its process id.
struct Peer
{
    QProcess process;
    // A failed QVERIFY returns from the test at once; the destructor still ends the process then.
    ~Peer() { stop(); }
    // Asks with SIGTERM first and resorts to SIGKILL after five seconds; the last wait reaps the
    // process.
    void stop()
    {
        // Needed before the signal: a process that is not running has id 0, and kill(0, ...) would
        // signal the test's own process group.
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        if (!process.waitForFinished(5000)) {
            ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
            process.waitForFinished(5000);
        }
    }
};

// pymodbus serving one end of a socat pair in a folder; the tool opens `tool`.
struct PymodbusLine
{
    std::filesystem::path server;
    std::filesystem::path tool;
    Peer socat;
    // Declared after socat and so destroyed before it: the server ends while its line still
    // exists.
    Peer pymodbus;
    // False when the links do not appear within 10 s or the server's first line does not come
    // within 20 s. The folder must outlive this object, as both links lie in it.
    bool start(const std::filesystem::path &folder)
    {
        server = folder / "server-end";
        tool = folder / "tool-end";
        // Raw and without echo, so the binary frames pass unchanged and no request comes back as a
        // reply. The links give the two pseudo-terminals names known beforehand.
        socat.process.start("socat",
            {QString("pty,raw,echo=0,link=%1").arg(server.c_str()),
                QString("pty,raw,echo=0,link=%1").arg(tool.c_str())});
        // The server is started only once both links exist, or it could find no device to open.
        if (!QTest::qWaitFor(
                [&] { return std::filesystem::exists(server) && std::filesystem::exists(tool); },
                10000))
            return false;
        pymodbus.process.start("/usr/bin/python3",
            {QString(SOURCE_DIR "/tests/e2e/pymodbus_server.py"), server.c_str()});
        // Takes just the first line; what the server prints later stays buffered for the tests to
        // search for writes.
        return pymodbus.process.waitForReadyRead(20000)
            && pymodbus.process.readLine().startsWith("serving");
    }
};

// sensorctl, run to its end.
struct CtlRun
{
    int status = -1;
    QString out;
};
// Runs one command and blocks until it ends. After 30 s, or when it cannot start, the status stays
// -1, so a caller waiting for 0 simply asks again. The output is trimmed, so comparisons need no
// final newline.
CtlRun sensorctl(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(SENSORCTL_PATH), arguments);
    if (!process.waitForFinished(30000))
        return {};
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()).trimmed()};
}

} // namespace

class tst_Interop : public QObject
{
    Q_OBJECT
private slots:
    void againstPymodbus();
    void sensorctlAgainstPymodbus();
};

void tst_Interop::againstPymodbus()
{
    // Declared before the line, so the folder is removed only after socat and the server have
    // ended.
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    PymodbusLine line;
    QVERIFY(line.start(folder));
    const std::filesystem::path &tool = line.tool;
    Peer &pymodbus = line.pymodbus;

    // The port's link and its settings must be in the folder before Load, which is expected to
    // leave the port open.
    publishPort(folder, 10, tool);
    QVERIFY(writeCommSet(folder, 10, 19200));
    SerialCommPort port(folder);
    TimedView view;
    MainLogic logic(port, view, folder);
    logic.post(Event::Load);
    QVERIFY(port.portOpen());

    // The server may still be settling: ask until the first answer.
    QVERIFY(QTest::qWaitFor(
        [&] {
            // ErrCount, despite its name, goes up with a reply that was read. Each try gets 300 ms
            // before the next request is posted.
            if (logic.state().ErrCount > 0)
                return true;
            logic.post(Event::comDoOnceClick);
            return QTest::qWaitFor([&] { return logic.state().ErrCount > 0; }, 300);
        },
        20000));
    // The three values are the registers in the frame below: 27 94 is 10132, shown as 101.32; 09
    // E2 is 2530, shown as 25.3; 13 88 is 5000, shown as 50.
    QCOMPARE(view.text(Ctl::txtValue0), std::string("101.32"));
    QCOMPARE(view.text(Ctl::txtValue1), std::string("25.3"));
    QCOMPARE(view.text(Ctl::txtValue2), std::string("50"));
    QCOMPARE(view.text(Ctl::txtState), std::string(" 01 03 06 27 94 09 E2 13 88 B8 83"));

    // Posts one event and waits for its reply. The count is taken before posting, so the reply
    // cannot be missed.
    const auto exchange = [&](Event event, int row) {
        const int before = logic.state().ErrCount;
        logic.post(event, row);
        return QTest::qWaitFor([&] { return logic.state().ErrCount > before; }, 5000);
    };
    // Emptied first, so that the 1000 found afterwards can only have come from the server.
    view.setText(*txtsetValue(1), "");
    QVERIFY(exchange(Event::cmdREADClick, 1));
    QCOMPARE(view.text(*txtsetValue(1)), std::string("1000"));

    view.setText(*txtsetValue(0), "1234");
    QVERIFY(exchange(Event::cmdSetClick, 0));
    // Function 06 answers with a copy of the request: 0A 04 is register 2564 and 04 D2 is 1234.
    // The same pair is looked for in the server's output below.
    QCOMPARE(view.text(Ctl::txtState), std::string(" 01 06 0A 04 04 D2 49 4E")); // the echo
    view.setText(*txtsetValue(0), "");
    QVERIFY(exchange(Event::cmdREADClick, 0));
    QCOMPARE(view.text(*txtsetValue(0)), std::string("1234"));
    QVERIFY(pymodbus.process.readAllStandardOutput().contains("write 2564 [1234]"));
}

// The companion's main paths against the same server, checked strictly.
void tst_Interop::sensorctlAgainstPymodbus()
{
    QTemporaryDir dir;
    PymodbusLine line;
    QVERIFY(line.start(dir.path().toStdString()));
    const QStringList port {
        "--port", QString::fromStdString(line.tool.string()), "--baud", "19200"};
    // The server may still be settling: ask until the first answer.
    CtlRun read;
    // The assignment keeps the last run, so the output compared next is that of the first read to
    // succeed.
    QVERIFY(QTest::qWaitFor(
        [&] { return (read = sensorctl(QStringList {"read"} + port)).status == 0; }, 20000));
    QCOMPARE(read.out, QString("pressure 101.32 kPa  temperature 25.30 °C  humidity 50.00 %RH"));
    QCOMPARE(
        sensorctl(QStringList {"cal", "get", "1"} + port).out, QString("row 1 (temperature) 1000"));
    const CtlRun set = sensorctl(QStringList {"cal", "set", "0", "1234", "--verify"} + port);
    QCOMPARE(set.status, 0);
    QCOMPARE(
        sensorctl(QStringList {"cal", "get", "0"} + port).out, QString("row 0 (pressure) 1234"));
    // Reading the output also removes it from the buffer. The pieces are collected here, so a line
    // that arrives in two parts is still found.
    QByteArray seen;
    QVERIFY(QTest::qWaitFor(
        [&] {
            seen += line.pymodbus.process.readAllStandardOutput();
            return seen.contains("write 2564 [1234]");
        },
        5000));
}

QTEST_GUILESS_MAIN(tst_Interop)
#include "tst_interop.moc"
