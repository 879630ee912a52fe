// The sensor operations end to end: the real Qt serial port, a pseudo-terminal
// and the simulated sensor.
#include "liverig.h"
#include "pty.h"

#include <QtTest>

using namespace sensortool;

class tst_LiveOperations : public QObject
{
    Q_OBJECT
private slots:
    void singleQuery_data();
    void singleQuery();
    void pollingKeepsTicksAndRepliesTogether();
    void aQueryStraightAfterAReplyKeepsTheSilence();
    void startUpAppliesTheStoredRate();
    void calibrationRoundTrip();
    void addressReadAndChange();
};

void tst_LiveOperations::singleQuery_data()
{
    QTest::addColumn<QStringList>("simArguments");
    QTest::newRow("clean line") << QStringList {};
    QTest::newRow("reply in two pieces") << QStringList {"--fault", "split"};
    QTest::newRow("paced at 19200 baud") << QStringList {"--baud", "19200"};
}

void tst_LiveOperations::singleQuery()
{
    QFETCH(QStringList, simArguments);
    LiveRig rig;
    QVERIFY(rig.start(simArguments));
    QVERIFY(rig.logic->state().PortReady);
    rig.logic->post(Event::comDoOnceClick);
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("01 03 00 00 00 03 05 CB "));
    QVERIFY(rig.waitForEvents(0));
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 01 03 06 27 94 09 E2 13 88 B8 83"));
    QCOMPARE(rig.text(Ctl::txtValue0), std::string("101.32"));
    QCOMPARE(rig.text(Ctl::txtValue1), std::string("25.3"));
    QCOMPARE(rig.text(Ctl::txtValue2), std::string("50"));
    for (Ctl box : {Ctl::txtValue0, Ctl::txtValue1, Ctl::txtValue2})
        QCOMPARE(rig.view.color(box), std::optional<TextColor>(TextColor::Black));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
    QCOMPARE(rig.logic->state().ErrCount, 1);
}

// Every tick sends one request and every reply is decoded, however late: the
// counts are compared once polling has stopped and the last reply is in, so a
// busy machine that delays ticks or replies changes how many there are, not
// whether they agree. Ticks 200 ms apart: a reply the machine holds back past
// the next tick is thrown away with the input the next query discards, as
// the window means to, and would part the counts; 200 ms leaves a loaded
// machine room that 50 did not.
void tst_LiveOperations::pollingKeepsTicksAndRepliesTogether()
{
    LiveRig rig;
    QVERIFY(rig.start({}));
    rig.view.setText(Ctl::txtTimerSet, "200");
    rig.logic->post(Event::cmdOneMClick);
    QCOMPARE(rig.text(Ctl::lblCounter), std::string("1"));
    QCOMPARE(rig.text(Ctl::lblErrCounter), std::string("1"));
    QTest::qWait(5000);
    rig.logic->post(Event::cmdStopOnceClick);

    const int ticks = std::stoi(rig.text(Ctl::lblCounter)) - 1;
    QVERIFY2(ticks >= 5, qPrintable(QString("only %1 ticks in 5 s").arg(ticks)));
    QVERIFY2(rig.waitFor([&] { return rig.logic->state().ErrCount - 1 == ticks; }),
        qPrintable(QString("%1 events for %2 ticks, %3 requests seen")
                       .arg(rig.logic->state().ErrCount - 1)
                       .arg(ticks)
                       .arg(rig.requestsSeen())));
    QCOMPARE(rig.text(Ctl::lblErrCounter), rig.text(Ctl::lblCounter));
    QVERIFY(rig.waitFor([&] { return rig.requestsSeen() == ticks; }));
    QCOMPARE(rig.text(Ctl::txtValue2), std::string("50"));

    // Stopped: nothing more goes out.
    QTest::qWait(300);
    QCOMPARE(rig.requestsSeen(), ticks);
    QCOMPARE(rig.text(Ctl::lblCounter), std::to_string(ticks + 1));
}

// At 4800 baud a query made the moment the last reply is shown would start
// inside the 3.5 characters (7.3 ms) after that reply, where the sensor
// takes it for the reply's tail and answers nothing: the port holds it back
// until the line has been silent that long.
void tst_LiveOperations::aQueryStraightAfterAReplyKeepsTheSilence()
{
    LiveRig rig;
    QVERIFY(rig.start({"--baud", "4800"}, "5,4800\r\n"));
    for (int query = 0; query < 5; ++query) {
        const int events = rig.logic->state().ErrCount;
        rig.logic->post(Event::comDoOnceClick);
        QVERIFY2(rig.waitForEvents(events),
            qPrintable(QString("query %1 unanswered, %2 requests taken")
                           .arg(query + 1)
                           .arg(rig.requestsSeen())));
        QCOMPARE(rig.text(Ctl::txtValue0), std::string("101.32"));
        rig.view.setText(Ctl::txtValue0, "");
    }
}

void tst_LiveOperations::startUpAppliesTheStoredRate()
{
    LiveRig rig;
    QVERIFY(rig.start({}, "5,14400\r\n"));
    QCOMPARE(rig.view.combo2, 2);
    QCOMPARE(PtyPair::speedOf(rig.sim.device()), 14400L);
    QCOMPARE(rig.port->openBaudRate(), 14400);

    // Apply and save at 4800 reopens the device at that rate and stores it.
    rig.view.combo2 = 0;
    rig.logic->post(Event::cmdComClick);
    QCOMPARE(PtyPair::speedOf(rig.sim.device()), 4800L);
    QCOMPARE(readCommSet(rig.folder()).commRate, std::int16_t(4800));
    rig.logic->post(Event::comDoOnceClick);
    QVERIFY(rig.waitForEvents(0));
    QCOMPARE(rig.text(Ctl::txtValue0), std::string("101.32"));
}

void tst_LiveOperations::calibrationRoundTrip()
{
    LiveRig rig;
    QVERIFY(rig.start({}));
    rig.logic->post(Event::cmdREADClick, 0);
    QVERIFY(rig.waitForEvents(0));
    QCOMPARE(rig.text(*txtsetValue(0)), std::string("1000"));

    const auto writeThenRead = [&](int row, const std::string &value) {
        int events = rig.logic->state().ErrCount;
        rig.view.setText(*txtsetValue(row), value);
        rig.logic->post(Event::cmdSetClick, row);
        if (!rig.waitForEvents(events))
            return std::string("no echo");
        rig.view.setText(*txtsetValue(row), "");
        events = rig.logic->state().ErrCount;
        rig.logic->post(Event::cmdREADClick, row);
        if (!rig.waitForEvents(events))
            return std::string("no reply");
        return rig.text(*txtsetValue(row));
    };
    QCOMPARE(writeThenRead(1, "1234"), std::string("1234"));
    QCOMPARE(writeThenRead(2, "-1"), std::string("65535"));
    QVERIFY(rig.sim.output().contains("RX 01 06 0A 06 FF FF"));
}

void tst_LiveOperations::addressReadAndChange()
{
    LiveRig rig;
    QVERIFY(rig.start({"--station", "9"}));
    rig.view.setText(*txtSetID(0), "");
    rig.logic->post(Event::cmdReadAddClick);
    QVERIFY(rig.waitForEvents(0));
    QCOMPARE(rig.text(*txtSetID(0)), std::string("9"));
    QCOMPARE(rig.text(Ctl::txtStationID), std::string("9"));

    rig.view.setText(*txtSetID(1), "5");
    rig.logic->post(Event::cmdChangeIDClick);
    QVERIFY(rig.waitForEvents(1));
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 09 06 0B 00 00 05 4A A5"));

    rig.logic->post(Event::cmdReadAddClick);
    QVERIFY(rig.waitForEvents(2));
    QCOMPARE(rig.text(Ctl::txtStationID), std::string("5"));
    rig.logic->post(Event::comDoOnceClick);
    QCOMPARE(rig.text(Ctl::txtCommand).substr(0, 3), std::string("05 "));
    QVERIFY(rig.waitForEvents(3));
    QCOMPARE(rig.text(Ctl::txtValue0), std::string("101.32"));
}

QTEST_GUILESS_MAIN(tst_LiveOperations)
#include "tst_liveoperations.moc"
