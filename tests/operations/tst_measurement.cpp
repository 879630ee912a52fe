/*
 * Checks how a measurement query is built from the entries, refused, sent, polled and answered, by
 * posting events to logic that stands between a fake port and a fake view. Every test builds its
 * own LogicRig, so no state passes from one to the next. Entries and state are set first, an event
 * is posted, and then the written frame, the port's property log, the lamp, the colors or the
 * messages are compared. Replies come back through the port, from a sensor model or as fixed
 * bytes, and reach the logic once the receive threshold is met.
 */
#include "logicrig.h"
#include "operations/messages.h"
#include "sim/sensormodel.h"

#include <QtTest>

using namespace sensortool;

// Qt Test calls a slot ending in _data first, to fill the table for the test of the same name,
// which then runs once per row. A renamed test must take its _data slot along, or QFETCH finds no
// columns.
class tst_Measurement : public QObject
{
    Q_OBJECT
private slots:
    void defaultQuery();
    void refusedEntries_data();
    void refusedEntries();
    void frames_data();
    void frames();
    void closedPort();
    void roundTripThroughTheSensor();
    void startPolling_data();
    void startPolling();
    void tickCounter_data();
    void tickCounter();
    void tickRepairsTheRegisterCount();
    void pollingAClosedPortWarnsOnceThenIdles();
    void ticksDuringTheMessageBoxCoalesce();
    void stopPollingChangesNothingElse();
    void activeUploadArming();
};

// Function 3, start 0 and count 3 are not entered here; they are what the rig already holds. Three
// registers make a reply of 11 bytes: station, function, byte count, 3 x 2 data bytes and two
// checksum bytes.
void tst_Measurement::defaultQuery()
{
    LogicRig rig;
    rig.view.setText(Ctl::txtStationID, "1");
    rig.view.setText(Ctl::txtState, " 99");
    // Drops what was logged before the post, so that the exact comparison below covers the handler
    // alone.
    rig.port.log.clear();
    rig.logic.post(Event::comDoOnceClick);

    QCOMPARE(rig.lastWritten(), std::string("01 03 00 00 00 03 05 CB"));
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("01 03 00 00 00 03 05 CB "));
    QCOMPARE(rig.logic.state().CmdText, rig.text(Ctl::txtCommand));
    QCOMPARE(rig.logic.state().ReplyLength, std::int16_t(11));
    QCOMPARE(rig.port.rThreshold(), std::int16_t(11));
    QCOMPARE(rig.logic.state().CmdMode, std::int16_t(1));
    // HiByte holds the checksum byte sent first, 05, and LoByte the one sent last, CB. Modbus
    // sends the low-order CRC byte first, so the CRC value is 0xCB05.
    QCOMPARE(rig.logic.state().HiByte, 0x05);
    QCOMPARE(int(rig.logic.state().LoByte), 0xCB);
    QCOMPARE(rig.text(Ctl::txtState), std::string());
    QCOMPARE(rig.view.frontLamp(), Lamp::ImgYellow);
    QVERIFY(rig.view.panelShown);
    for (Ctl box : {Ctl::txtValue0, Ctl::txtValue1, Ctl::txtValue2})
        QCOMPARE(rig.view.color(box), std::optional<TextColor>(TextColor::Red));
    QVERIFY(!rig.view.color(Ctl::txtValue3));
    // The buffer is emptied and the threshold set to 0 before the reply length is armed, so bytes
    // left from an earlier exchange cannot count towards the 11.
    const std::vector<std::string> arming {
        "InBufferCount=0", "InputLen=0", "InputMode=1", "RThreshold=0", "RThreshold=11"};
    QCOMPARE(rig.port.log, arming);
    QVERIFY(rig.view.messages.empty());
}

void tst_Measurement::refusedEntries_data()
{
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("length");
    QTest::addColumn<QString>("message");
    QTest::newRow("station") << "x1"
                             << "3"
                             << "0"
                             << "3" << kStationFormat;
    QTest::newRow("function") << "1"
                              << ""
                              << "0"
                              << "3" << kFunctionFormat;
    QTest::newRow("length") << "1"
                            << "3"
                            << "0"
                            << "three" << kLengthFormat;
    QTest::newRow("start") << "1"
                           << "3"
                           << "0x0"
                           << "3" << kStartFormat;
    QTest::newRow("count 0") << "1"
                             << "3"
                             << "0"
                             << "0" << kLengthRange;
    QTest::newRow("count -1") << "1"
                              << "3"
                              << "0"
                              << "-1" << kLengthRange;
    QTest::newRow("count 25") << "1"
                              << "3"
                              << "0"
                              << "25" << kLengthRange;
    // The range check sees the whole part of the count: 0.9 becomes 0 and is refused, while 24.7
    // in frames_data becomes 24, the largest count allowed.
    QTest::newRow("count 0.9 floors to 0") << "1"
                                           << "3"
                                           << "0"
                                           << "0.9" << kLengthRange;
    // All four entries are bad, yet one message about the station is expected: the station is
    // checked first and the first failure ends the handler.
    QTest::newRow("first failing check decides") << "abc"
                                                 << "?"
                                                 << "?"
                                                 << "99" << kStationFormat;
    // The length is checked before the start, which is not the order of the columns.
    QTest::newRow("length text before start text") << "1"
                                                   << "3"
                                                   << "?"
                                                   << "?" << kLengthFormat;
}

// A refusal must leave the screen and the state as they were. The state and command boxes get
// recognizable text beforehand, so a handler that clears them before checking the entries would
// fail here.
void tst_Measurement::refusedEntries()
{
    QFETCH(QString, station);
    QFETCH(QString, function);
    QFETCH(QString, start);
    QFETCH(QString, length);
    QFETCH(QString, message);
    LogicRig rig;
    rig.view.setText(Ctl::txtStationID, station.toStdString());
    rig.view.setText(Ctl::txtFunID, function.toStdString());
    rig.view.setText(Ctl::txtStartID, start.toStdString());
    rig.view.setText(Ctl::txtDataLength, length.toStdString());
    rig.view.setText(Ctl::txtState, " 01");
    rig.view.setText(Ctl::txtCommand, "old");
    rig.logic.post(Event::comDoOnceClick);

    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(rig.view.messages[0].text), message);
    QCOMPARE(rig.view.messages[0].title, std::string());
    QCOMPARE(rig.view.messages[0].icon, MessageIcon::None);
    QVERIFY(rig.port.written.empty());
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 01"));
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("old"));
    QVERIFY(rig.view.colors.empty());
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
    QCOMPARE(rig.logic.state().CmdMode, std::int16_t(0));
}

// A reply takes 5 bytes plus two per register, so 3 registers give 11, 24 give 53 and 1 gives 7.
// The rows show what becomes of fractions and of values that do not fit a byte.
void tst_Measurement::frames_data()
{
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("length");
    QTest::addColumn<QString>("frame");
    QTest::addColumn<int>("replyLength");
    QTest::newRow("02 03 00 00 00 03 05 F8") << "2"
                                             << "3"
                                             << "0"
                                             << "3"
                                             << "02 03 00 00 00 03 05 F8" << 11;
    // The function is rounded, with halves going to the even neighbour: 3.5 becomes 4, and 2.5 in
    // the next row becomes 2.
    QTest::newRow("function 3.5 sends 4") << "1"
                                          << "3.5"
                                          << "0"
                                          << "3"
                                          << "01 04 00 00 00 03 B0 0B" << 11;
    QTest::newRow("function 2.5 sends 2") << "1"
                                          << "2.5"
                                          << "0"
                                          << "3"
                                          << "01 02 00 00 00 03 38 0B" << 11;
    // A start that does not fit one byte goes out as 0; it is not split over the two address bytes
    // as 01 2C.
    QTest::newRow("start 300 sends 0") << "1"
                                       << "3"
                                       << "300"
                                       << "3"
                                       << "01 03 00 00 00 03 05 CB" << 11;
    QTest::newRow("station 300 sends 0") << "300"
                                         << "3"
                                         << "0"
                                         << "3"
                                         << "00 03 00 00 00 03 04 1A" << 11;
    // The count is cut, not rounded: 24.7 gives 24, hex 18. Rounding would give 25, which is out
    // of range.
    QTest::newRow("count 24.7 is 24") << "1"
                                      << "3"
                                      << "0"
                                      << "24.7"
                                      << "01 03 00 00 00 18 45 C0" << 53;
    // The station is cut as well, and blanks around it are accepted: 35.9 gives 35, hex 23.
    QTest::newRow("station 35.9 is 35, start 2") << " 35.9 "
                                                 << "3"
                                                 << "2"
                                                 << "1"
                                                 << "23 03 00 02 00 01 23 48" << 7;
    QTest::newRow("function 256 sends 0") << "1"
                                          << "256"
                                          << "0"
                                          << "1"
                                          << "01 00 00 00 00 01 C0 0A" << 7;
}

void tst_Measurement::frames()
{
    QFETCH(QString, station);
    QFETCH(QString, function);
    QFETCH(QString, start);
    QFETCH(QString, length);
    QFETCH(QString, frame);
    QFETCH(int, replyLength);
    LogicRig rig;
    rig.view.setText(Ctl::txtStationID, station.toStdString());
    rig.view.setText(Ctl::txtFunID, function.toStdString());
    rig.view.setText(Ctl::txtStartID, start.toStdString());
    rig.view.setText(Ctl::txtDataLength, length.toStdString());
    rig.logic.post(Event::comDoOnceClick);
    QVERIFY(rig.view.messages.empty());
    QCOMPARE(QString::fromStdString(rig.lastWritten()), frame);
    QCOMPARE(int(rig.logic.state().ReplyLength), replyLength);
    QCOMPARE(int(rig.port.rThreshold()), replyLength);
}

// PortReady is set to true against a closed port, so the false value found at the end can only
// come from the handler.
void tst_Measurement::closedPort()
{
    LogicRig rig;
    rig.port.setPortOpen(false);
    rig.logic.state().PortReady = true;
    rig.view.setText(Ctl::txtCommand, "old");
    // Both start as the opposite of what is expected while the box is open, so the test also fails
    // if the callback never runs.
    Lamp lampWhileOpen = Lamp::imgNotConnected;
    bool readyWhileOpen = false;
    rig.view.onMessageBox = [&](const FakeView::Message &) {
        lampWhileOpen = rig.view.frontLamp();
        readyWhileOpen = rig.logic.state().PortReady;
    };
    rig.logic.post(Event::comDoOnceClick);

    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    QCOMPARE(rig.view.messages[0].text, std::string(kPortClosed));
    QCOMPARE(lampWhileOpen, Lamp::imgConnected); // raised only after the box closes
    QVERIFY(readyWhileOpen);
    QCOMPARE(rig.view.frontLamp(), Lamp::imgNotConnected);
    QVERIFY(!rig.logic.state().PortReady);
    QVERIFY(rig.port.written.empty());
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("old"));
    // The box is already red although no frame went out: the color changes before the closed port
    // stops the query.
    QCOMPARE(rig.view.color(Ctl::txtValue0), std::optional<TextColor>(TextColor::Red));
}

// The registers hold hundredths, and trailing zeros are dropped: 27 94 is 10132, shown as 101.32;
// 09 E2 is 2530, shown as 25.3; 13 88 is 5000, shown as 50.
void tst_Measurement::roundTripThroughTheSensor()
{
    LogicRig rig;
    SensorModel sensor;
    // The first reply of the model is passed on, and nullopt stands for a sensor that stays
    // silent. The lambda refers to sensor, which must therefore outlive the requests.
    rig.port.responder = [&](const Bytes &request) -> std::optional<Bytes> {
        const auto replies = sensor.feed(request);
        return replies.empty() ? std::nullopt : std::optional<Bytes>(replies.front());
    };
    rig.view.setText(Ctl::txtStationID, "1");
    rig.logic.post(Event::comDoOnceClick);
    rig.port.deliverPending();
    QCOMPARE(rig.text(Ctl::txtValue0), std::string("101.32"));
    QCOMPARE(rig.text(Ctl::txtValue1), std::string("25.3"));
    QCOMPARE(rig.text(Ctl::txtValue2), std::string("50"));
    for (Ctl box : {Ctl::txtValue0, Ctl::txtValue1, Ctl::txtValue2})
        QCOMPARE(rig.view.color(box), std::optional<TextColor>(TextColor::Black));
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 01 03 06 27 94 09 E2 13 88 B8 83"));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
    QCOMPARE(rig.text(Ctl::lblErrCounter), std::string("1"));
}

// The interval is rounded only after the range check. So 60000.7 passes and sets 60001, although
// 60001 itself is refused; 49.9 is refused although it would round to 50.
void tst_Measurement::startPolling_data()
{
    QTest::addColumn<QString>("entry");
    QTest::addColumn<int>("interval"); // 0: refused
    QTest::newRow("49.9") << "49.9" << 0;
    QTest::newRow("abc") << "abc" << 0;
    QTest::newRow("empty") << "" << 0;
    QTest::newRow("60001") << "60001" << 0;
    QTest::newRow("50") << "50" << 50;
    QTest::newRow("1000") << "1000" << 1000;
    QTest::newRow("60000.7 passes, rounds to 60001") << "60000.7" << 60001;
    QTest::newRow("50.5 rounds half to even") << "50.5" << 50;
}

void tst_Measurement::startPolling()
{
    QFETCH(QString, entry);
    QFETCH(int, interval);
    LogicRig rig;
    rig.view.setText(Ctl::txtTimerSet, entry.toStdString());
    // Neither counter starts at 1, and 777 appears in no row, so the checks can tell a value the
    // click wrote from one it left alone.
    rig.view.setText(Ctl::lblCounter, "17");
    rig.logic.state().ErrCount = 40;
    rig.view.timerInterval = 777;
    rig.logic.post(Event::cmdOneMClick);

    // The counters are reset whatever the check says.
    QCOMPARE(rig.text(Ctl::lblCounter), std::string("1"));
    QCOMPARE(rig.logic.state().ErrCount, 1);
    QCOMPARE(rig.text(Ctl::lblErrCounter), std::string("1"));
    // Starting sends no query itself; queries come with the timer ticks.
    QVERIFY(rig.port.written.empty());
    if (interval == 0) {
        QCOMPARE(rig.view.messages.size(), std::size_t(1));
        QCOMPARE(rig.view.messages[0].text, std::string(kIntervalFormat));
        QCOMPARE(rig.view.timerInterval, 777);
        QVERIFY(!rig.view.timerEnabled);
    } else {
        QVERIFY(rig.view.messages.empty());
        QCOMPARE(rig.view.timerInterval, interval);
        QVERIFY(rig.view.timerEnabled);
    }
}

// A tick first turns 65536 into 0 and then, if the port is ready, adds one and sends a query. That
// order is why 65536 ends as 1 with a ready port and as 0 without.
void tst_Measurement::tickCounter_data()
{
    QTest::addColumn<bool>("portReady");
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("after");
    QTest::addColumn<int>("sent");
    QTest::newRow("counts one test") << true << "1"
                                     << "2" << 1;
    QTest::newRow("65535 gives 65536") << true << "65535"
                                       << "65536" << 1;
    QTest::newRow("65536 starts again at 1") << true << "65536"
                                             << "1" << 1;
    QTest::newRow("not ready: no count") << false << "5"
                                         << "5" << 0;
    QTest::newRow("not ready: reset to 0 and stays") << false << "65536"
                                                     << "0" << 0;
}

void tst_Measurement::tickCounter()
{
    QFETCH(bool, portReady);
    QFETCH(QString, before);
    QFETCH(QString, after);
    QFETCH(int, sent);
    LogicRig rig;
    rig.logic.state().PortReady = portReady;
    rig.view.setText(Ctl::lblCounter, before.toStdString());
    rig.logic.post(Event::Timer2Timer);
    QCOMPARE(QString::fromStdString(rig.text(Ctl::lblCounter)), after);
    QCOMPARE(int(rig.port.written.size()), sent);
}

// A tick does not refuse an unreadable count as a click does: it writes 1 into the box and queries
// one register, without a message.
void tst_Measurement::tickRepairsTheRegisterCount()
{
    LogicRig rig;
    rig.logic.state().PortReady = true;
    rig.view.setText(Ctl::txtStationID, "1");
    rig.view.setText(Ctl::txtDataLength, "lots");
    rig.logic.post(Event::Timer2Timer);
    QCOMPARE(rig.text(Ctl::txtDataLength), std::string("1"));
    QCOMPARE(rig.lastWritten(), std::string("01 03 00 00 00 01 84 0A"));
    QVERIFY(rig.view.messages.empty());
}

// The first tick finds the port closed, warns and clears PortReady; the other four see the cleared
// flag and do nothing. If the flag stayed true, each tick would bring its own message.
void tst_Measurement::pollingAClosedPortWarnsOnceThenIdles()
{
    LogicRig rig;
    rig.port.setPortOpen(false);
    rig.logic.state().PortReady = true;
    for (int i = 0; i < 5; ++i)
        rig.logic.post(Event::Timer2Timer);
    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    QCOMPARE(rig.text(Ctl::lblCounter), std::string("1"));
    QVERIFY(!rig.logic.state().PortReady);

    // Once the port is chosen again, the next tick queries.
    rig.view.combo1 = 0;
    rig.logic.post(Event::Combo1Click);
    rig.logic.post(Event::Timer2Timer);
    QCOMPARE(rig.port.written.size(), std::size_t(1));
    QCOMPARE(rig.text(Ctl::lblCounter), std::string("2"));
}

// Events posted while a handler runs wait for it to end, and waiting ticks merge into one.
// PortReady is still true while the box is open, so a tick run at once would open another box.
void tst_Measurement::ticksDuringTheMessageBoxCoalesce()
{
    LogicRig rig;
    rig.port.setPortOpen(false);
    rig.logic.state().PortReady = true;
    int ticksWhileOpen = 0;
    rig.view.onMessageBox = [&](const FakeView::Message &) {
        // Counting the posts proves that the callback ran exactly once; a second box would bring
        // the count to 20.
        for (int i = 0; i < 10; ++i, ++ticksWhileOpen)
            rig.logic.post(Event::Timer2Timer);
    };
    rig.logic.post(Event::Timer2Timer);
    QCOMPARE(ticksWhileOpen, 10);
    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    // The ten waiting ticks ran as one, which found PortReady false and idled.
    QCOMPARE(rig.text(Ctl::lblCounter), std::string("1"));
}

// Sets up a query that still awaits its answer: yellow lamp, mode 1, 11 bytes expected. Stopping
// may switch off the timer only, because a changed threshold or reply length could lose that
// answer.
void tst_Measurement::stopPollingChangesNothingElse()
{
    LogicRig rig;
    rig.logic.post(Event::cmdOneMClick);
    QVERIFY(rig.view.timerEnabled);
    rig.view.raise(Lamp::ImgYellow);
    rig.logic.state().CmdMode = 1;
    rig.logic.state().ReplyLength = 11;
    rig.port.setRThreshold(11);
    rig.logic.post(Event::cmdStopOnceClick);
    QVERIFY(!rig.view.timerEnabled);
    QCOMPARE(rig.view.frontLamp(), Lamp::ImgYellow);
    QCOMPARE(rig.text(Ctl::lblCounter), std::string("1"));
    // A reply that arrives afterwards is still decoded.
    rig.reply(hex("01 03 06 27 94 09 E2 13 88 B8 83"));
    QCOMPARE(rig.text(Ctl::txtValue0), std::string("101.32"));
}

// Arms the port for frames the sensor sends unasked. Unlike a query, it writes no frame, skips the
// RThreshold=0 step and leaves the command text and the lamp alone.
void tst_Measurement::activeUploadArming()
{
    LogicRig rig;
    rig.logic.state().ReplyLength = 11;
    rig.view.setText(Ctl::txtCommand, "old");
    rig.port.log.clear();
    rig.logic.post(Event::Command1Click);
    const std::vector<std::string> arming {
        "InBufferCount=0", "InputLen=0", "InputMode=1", "RThreshold=11"};
    QCOMPARE(rig.port.log, arming);
    QCOMPARE(rig.logic.state().CmdMode, std::int16_t(1));
    QCOMPARE(rig.logic.state().ReplyLength, std::int16_t(11));
    QVERIFY(rig.port.written.empty());
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("old"));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);

    // Ten bytes wait; the eleventh completes an unasked frame.
    rig.port.receive(hex("01 03 06 27 94 09 E2 13 88 B8"));
    // Ten bytes are below the threshold of 11, so nothing is handed to the logic yet.
    QCOMPARE(rig.port.deliverPending(), 0);
    rig.reply(hex("83"));
    QCOMPARE(rig.text(Ctl::txtValue2), std::string("50"));
}

// The view is a fake, so an application object without a GUI is enough. The moc include that
// follows is needed because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(tst_Measurement)
#include "tst_measurement.moc"
