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
    ~Peer() { stop(); }
    void stop()
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
        if (!process.waitForFinished(5000)) {
            ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
            process.waitForFinished(5000);
        }
    }
};

} // namespace

class tst_Interop : public QObject
{
    Q_OBJECT
private slots:
    void againstPymodbus();
};

void tst_Interop::againstPymodbus()
{
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    const std::filesystem::path server = folder / "server-end";
    const std::filesystem::path tool = folder / "tool-end";
    Peer socat;
    socat.process.start("socat",
        {QString("pty,raw,echo=0,link=%1").arg(server.c_str()),
            QString("pty,raw,echo=0,link=%1").arg(tool.c_str())});
    QVERIFY(QTest::qWaitFor(
        [&] { return std::filesystem::exists(server) && std::filesystem::exists(tool); }, 10000));

    Peer pymodbus;
    pymodbus.process.start(
        "/usr/bin/python3", {QString(SOURCE_DIR "/tests/e2e/pymodbus_server.py"), server.c_str()});
    QVERIFY(pymodbus.process.waitForReadyRead(20000));
    QVERIFY(pymodbus.process.readLine().startsWith("serving"));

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
            if (logic.state().ErrCount > 0)
                return true;
            logic.post(Event::comDoOnceClick);
            return QTest::qWaitFor([&] { return logic.state().ErrCount > 0; }, 300);
        },
        20000));
    QCOMPARE(view.text(Ctl::txtValue0), std::string("101.32"));
    QCOMPARE(view.text(Ctl::txtValue1), std::string("25.3"));
    QCOMPARE(view.text(Ctl::txtValue2), std::string("50"));
    QCOMPARE(view.text(Ctl::txtState), std::string(" 01 03 06 27 94 09 E2 13 88 B8 83"));

    const auto exchange = [&](Event event, int row) {
        const int before = logic.state().ErrCount;
        logic.post(event, row);
        return QTest::qWaitFor([&] { return logic.state().ErrCount > before; }, 5000);
    };
    view.setText(*txtsetValue(1), "");
    QVERIFY(exchange(Event::cmdREADClick, 1));
    QCOMPARE(view.text(*txtsetValue(1)), std::string("1000"));

    view.setText(*txtsetValue(0), "1234");
    QVERIFY(exchange(Event::cmdSetClick, 0));
    QCOMPARE(view.text(Ctl::txtState), std::string(" 01 06 0A 04 04 D2 49 4E")); // the echo
    view.setText(*txtsetValue(0), "");
    QVERIFY(exchange(Event::cmdREADClick, 0));
    QCOMPARE(view.text(*txtsetValue(0)), std::string("1234"));
    QVERIFY(pymodbus.process.readAllStandardOutput().contains("write 2564 [1234]"));
}

QTEST_GUILESS_MAIN(tst_Interop)
#include "tst_interop.moc"
