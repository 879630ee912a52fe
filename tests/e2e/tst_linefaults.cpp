// What the line does to the operations, through the real Qt serial port: a
// device that vanishes mid-poll, replies in every broken shape, a port held
// by another program.
#include "hexbytes.h"
#include "liverig.h"
#include "operations/messages.h"
#include "ptysensor.h"
#include "publishport.h"

#include <QtTest>

#include <csignal>

using namespace sensortool;

namespace {

const Bytes kReply = hex("01 03 06 27 94 09 E2 13 88 B8 83");

// The operations on the real port, on a line whose far end the test plays.
struct FaultRig
{
    QTemporaryDir dir;
    std::unique_ptr<PtySensor> sensor = std::make_unique<PtySensor>();
    TimedView view;
    std::unique_ptr<SerialCommPort> port;
    std::unique_ptr<MainLogic> logic;

    std::filesystem::path folder() const { return dir.path().toStdString(); }
    void publish() { publishPort(folder(), kCom, sensor->device()); }
    static constexpr int kCom = 8;
    FaultRig()
    {
        publish();
        writeCommSet(folder(), kCom, 19200);
        port = std::make_unique<SerialCommPort>(folder());
        logic = std::make_unique<MainLogic>(*port, view, folder());
        view.logic = logic.get();
        logic->post(Event::Load);
    }
    ~FaultRig()
    {
        view.logic = nullptr;
        logic.reset();
    }
    int events() const { return logic->state().ErrCount; }
    void settle(int ms) { QTest::qWait(ms); }
};

} // namespace

class tst_LineFaults : public QObject
{
    Q_OBJECT
private slots:
    void deviceVanishesWhilePolling();
    void brokenReplies_data();
    void brokenReplies();
    void replySplitAtEveryOffset();
    void portHeldByAnotherProgram();
};

void tst_LineFaults::deviceVanishesWhilePolling()
{
    FaultRig rig;
    QVERIFY(rig.port->portOpen());
    // After ten answers the device goes away the moment the next request
    // arrives, so no reply is in flight when it does.
    rig.sensor->onRequest = [&](const Bytes &) {
        if (rig.sensor->replies == 10)
            rig.sensor->vanish();
    };
    rig.view.setText(Ctl::txtTimerSet, "50");
    rig.logic->post(Event::cmdOneMClick);
    QVERIFY(QTest::qWaitFor([&] { return !rig.port->portOpen(); }, 10000));
    rig.settle(300);
    // ErrCount was reset to 1; then one event per reply read and one for the
    // loss. A reply still unread when the device went (a loaded machine) is
    // never an event, so the count is bounded, not exact: never more than
    // one event for the loss, none after it, and the loss said (below).
    const int atLoss = rig.events();
    QVERIFY2(atLoss >= 1 + 1 && atLoss <= 1 + 10 + 1, qPrintable(QString::number(atLoss)));
    QVERIFY(QTest::qWaitFor([&] { return !rig.view.messages.empty(); }, 5000));
    QCOMPARE(rig.view.messages[0].text, std::string(kPortClosed));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgNotConnected);
    QVERIFY(!rig.logic->state().PortReady);
    const std::string counter = rig.view.text(Ctl::lblCounter);
    rig.settle(500);
    QCOMPARE(rig.view.messages.size(), std::size_t(1)); // polling idles
    QCOMPARE(rig.view.text(Ctl::lblCounter), counter);
    QCOMPARE(rig.events(), atLoss);
    QVERIFY(rig.view.timerEnabled);

    // The device is back; choosing the port again resumes polling.
    rig.sensor = std::make_unique<PtySensor>();
    rig.publish();
    rig.view.combo1 = FaultRig::kCom - 1;
    rig.logic->post(Event::Combo1Click);
    QVERIFY(rig.port->portOpen());
    QVERIFY(QTest::qWaitFor([&] { return rig.sensor->replies >= 5; }, 10000));
    QVERIFY(QTest::qWaitFor([&] { return rig.events() >= atLoss + 5; }, 5000));
    rig.logic->post(Event::cmdStopOnceClick);
}

// Columns: what comes back to the default query, how many events it raises,
// the reply text shown last ("-": none), the pressure box ("-": still 0).
void tst_LineFaults::brokenReplies_data()
{
    QTest::addColumn<Bytes>("line");
    QTest::addColumn<int>("events");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("pressure");
    QTest::newRow("silence") << Bytes {} << 0 << "-"
                             << "-";
    QTest::newRow("short: 7 of 11") << hex("01 03 06 27 94 09 E2") << 0 << "-"
                                    << "-";
    QTest::newRow("exception, 5 bytes") << hex("01 83 02 C0 F1") << 0 << "-"
                                        << "-";
    QTest::newRow("junk before the reply") << hex("00 FF 01 03 06 27 94 09 E2 13 88 B8 83") << 1
                                           << " 00 FF 01 03 06 27 94 09 E2 13 88 B8 83"
                                           << "7.74";
    QTest::newRow("two replies in one read")
        << hex("01 03 06 27 94 09 E2 13 88 B8 83 01 03 06 27 94 09 E2 13 88 B8 83") << 1
        << " 01 03 06 27 94 09 E2 13 88 B8 83 01 03 06 27 94 09 E2 13 88 B8 83"
        << "101.32";
    QTest::newRow("256-byte flood") << Bytes(256, 0xAA) << -1 << "*"
                                    << "436.90";
}

void tst_LineFaults::brokenReplies()
{
    QFETCH(Bytes, line);
    QFETCH(int, events);
    QFETCH(QString, shown);
    QFETCH(QString, pressure);
    FaultRig rig;
    rig.sensor->respond = [&](const Bytes &) { return std::optional<Bytes>(line); };
    rig.logic->post(Event::comDoOnceClick);
    QVERIFY(QTest::qWaitFor([&] { return rig.sensor->requests == 1; }, 5000));
    if (events != 0)
        QVERIFY(QTest::qWaitFor([&] { return rig.events() > 0; }, 5000));
    rig.settle(200);

    if (events >= 0) {
        QCOMPARE(rig.events(), events);
    } else { // a flood arrives in as many pieces as the driver makes of it
        QVERIFY(rig.events() >= 1);
        QVERIFY(rig.view.text(Ctl::txtState).size() % 3 == 0);
    }
    if (shown == "-")
        QCOMPARE(rig.view.text(Ctl::txtState), std::string());
    else if (shown != "*")
        QCOMPARE(QString::fromStdString(rig.view.text(Ctl::txtState)), shown);
    if (pressure == "-") {
        QCOMPARE(rig.view.text(Ctl::txtValue0), std::string("0"));
        QCOMPARE(rig.view.color(Ctl::txtValue0), std::optional<TextColor>(TextColor::Red));
        QCOMPARE(rig.view.frontLamp(), Lamp::ImgYellow);
    } else {
        QCOMPARE(QString::fromStdString(rig.view.text(Ctl::txtValue0)), pressure);
        QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
    }

    // Whatever was left over, the next request starts clean.
    rig.sensor->respond = {};
    const int before = rig.events();
    rig.logic->post(Event::comDoOnceClick);
    QVERIFY(QTest::qWaitFor([&] { return rig.events() > before; }, 5000));
    rig.settle(100);
    QCOMPARE(rig.view.text(Ctl::txtState), ReplyText(kReply));
    QCOMPARE(rig.view.text(Ctl::txtValue0), std::string("101.32"));
}

void tst_LineFaults::replySplitAtEveryOffset()
{
    FaultRig rig;
    rig.sensor->respond = [](const Bytes &) { return std::optional<Bytes>(); };
    for (std::size_t cut = 1; cut < kReply.size(); ++cut) {
        const int before = rig.events();
        const int requests = rig.sensor->requests;
        rig.view.setText(Ctl::txtValue2, "");
        rig.logic->post(Event::comDoOnceClick);
        QVERIFY(QTest::qWaitFor([&] { return rig.sensor->requests > requests; }, 5000));
        rig.sensor->write(Bytes(kReply.begin(), kReply.begin() + cut));
        rig.settle(30);
        QCOMPARE(rig.events(), before); // not yet
        rig.sensor->write(Bytes(kReply.begin() + cut, kReply.end()));
        QVERIFY(QTest::qWaitFor([&] { return rig.events() > before; }, 5000));
        rig.settle(20);
        QCOMPARE(rig.events(), before + 1);
        QCOMPARE(rig.view.text(Ctl::txtValue2), std::string("50"));
        QCOMPARE(rig.view.text(Ctl::txtState), ReplyText(kReply));
    }
}

void tst_LineFaults::portHeldByAnotherProgram()
{
    PtySensor sensor;
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    const int com = 9;
    publishPort(folder, com, sensor.device());
    writeCommSet(folder, com, 19200);

    // Another program, a second process, has the same port open: Qt's lock
    // file for the device keeps a second opener out (root ignores TIOCEXCL).
    QProcess holder;
    holder.start(QCoreApplication::applicationFilePath(),
        {"--hold", QString::fromStdString(comLinkPath(com, folder).string())});
    QVERIFY(holder.waitForReadyRead(10000));
    QVERIFY(holder.readLine().startsWith("held"));

    SerialCommPort port(folder);
    FakeView view;
    MainLogic logic(port, view, folder);
    logic.post(Event::Load);
    QVERIFY(!port.portOpen());
    QVERIFY(logic.state().PortReady); // as after any attempt to open
    QVERIFY(view.messages.empty());
    logic.post(Event::comDoOnceClick);
    QCOMPARE(view.messages.size(), std::size_t(1));
    QCOMPARE(view.messages[0].text, std::string(kPortClosed));
    QCOMPARE(view.frontLamp(), Lamp::imgNotConnected);
    QVERIFY(!logic.state().PortReady);
    QCOMPARE(sensor.requests, 0);

    holder.terminate();
    QVERIFY(holder.waitForFinished(5000));
    view.combo1 = com - 1;
    logic.post(Event::Combo1Click);
    QVERIFY(port.portOpen());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && QByteArray(argv[1]) == "--hold") {
        QSerialPort held(QString::fromLocal8Bit(argv[2]));
        if (!held.open(QIODevice::ReadWrite))
            return 1;
        std::printf("held\n");
        std::fflush(stdout);
        return app.exec();
    }
    tst_LineFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_linefaults.moc"
