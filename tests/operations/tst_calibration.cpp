// The calibration values and the device address.
#include "logicrig.h"
#include "operations/messages.h"

#include <QtTest>

using namespace sensortool;

// Posts button events to a MainLogic and checks the frame written, the texts and state left
// behind, and what a reply then does. Each test builds its own rig, so no case depends on another.
// CmdMode joins the two halves: a value read leaves 2, a value write 3 and both address commands
// 5, and the reply is handled according to that number. Boxes and state are mostly seeded with
// marker values first, so that a change and an absent change can both be seen.
class tst_Calibration : public QObject
{
    Q_OBJECT
private slots:
    void parameterRead_data();
    void parameterRead();
    void parameterReadWithClosedPort();
    void replyLandsInTheRowLastRead();
    void parameterWrite_data();
    void parameterWrite();
    void parameterWriteRefusals_data();
    void parameterWriteRefusals();
    void parameterWriteWithClosedPort();
    void addressRead();
    void addressReadWithClosedPort();
    void addressChange_data();
    void addressChange();
};

// The register asked for is start address + row + 4, so rows 0 to 2 with start 0 ask for 4, 5 and
// 6. Each row is named after its frame or its special case.
void tst_Calibration::parameterRead_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("function");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("frame");
    QTest::newRow("01 03 00 04 00 01 C5 CB") << 0 << "3"
                                             << "0"
                                             << "01 03 00 04 00 01 C5 CB";
    QTest::newRow("01 03 00 05 00 01 94 0B") << 1 << "3"
                                             << "0"
                                             << "01 03 00 05 00 01 94 0B";
    QTest::newRow("01 03 00 06 00 01 64 0B") << 2 << "3"
                                             << "0"
                                             << "01 03 00 06 00 01 64 0B";
    // 10 + 0 + 4 = 14, which is the 0E in the frame.
    QTest::newRow("start 10") << 0 << "3"
                              << "10"
                              << "01 03 00 0E 00 01 E5 C9";
    // 252 + 4 = 256 needs more than one byte. The frame then asks for register 0, and no message
    // is shown.
    QTest::newRow("start 252 does not fit") << 0 << "3"
                                            << "252"
                                            << "01 03 00 00 00 01 84 0A";
    // An unreadable start makes the whole register 0. It does not count as start 0, which would
    // give 4.
    QTest::newRow("start text not a number") << 0 << "3"
                                             << "?"
                                             << "01 03 00 00 00 01 84 0A";
    // The function box goes straight into the second byte, and the register is still 4.
    QTest::newRow("function code 4") << 0 << "4"
                                     << "0"
                                     << "01 04 00 04 00 01 70 0B";
}

// Follows one read from click to decoded reply: frame, state, port setup and lamp first, then the
// answer.
void tst_Calibration::parameterRead()
{
    QFETCH(int, row);
    QFETCH(QString, function);
    QFETCH(QString, start);
    QFETCH(QString, frame);
    LogicRig rig;
    rig.view.setText(Ctl::txtStationID, "1");
    rig.view.setText(Ctl::txtFunID, function.toStdString());
    rig.view.setText(Ctl::txtStartID, start.toStdString());
    rig.view.setText(Ctl::txtState, " 55");
    // Clearing here drops what the rig's own setup logged, so the comparison below sees only what
    // the click did.
    rig.port.log.clear();
    rig.logic.post(Event::cmdREADClick, row);

    QCOMPARE(QString::fromStdString(rig.lastWritten()), frame);
    // The command box shows the same hex text as the frame, with a blank after the last byte.
    QCOMPARE(QString::fromStdString(rig.text(Ctl::txtCommand)), frame + " ");
    QCOMPARE(rig.text(Ctl::txtState), std::string());
    QCOMPARE(rig.logic.state().CmdMode, std::int16_t(2));
    QCOMPARE(rig.logic.state().ParamIndex, std::int16_t(row));
    // Seven bytes are one register's answer: address, function, byte count, two data bytes and two
    // CRC bytes.
    QCOMPARE(rig.logic.state().ReplyLength, std::int16_t(7));
    // Yellow stands while the answer is outstanding; the reply below turns the lamp back to
    // imgConnected.
    QCOMPARE(rig.view.frontLamp(), Lamp::ImgYellow);
    // The order matters: the input is emptied and the threshold dropped to 0 before it is set to
    // 7, so leftovers of an earlier reply cannot count towards the new one.
    const std::vector<std::string> arming {
        "InBufferCount=0", "InputLen=0", "InputMode=1", "RThreshold=0", "RThreshold=7"};
    QCOMPARE(rig.port.log, arming);
    QVERIFY(rig.view.messages.empty());

    rig.reply(hex("01 03 02 03 E8 B8 FA"));
    QCOMPARE(rig.text(*txtsetValue(row)), std::string("1000"));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
}

// A read on a closed port is refused with a message, but not without traces: the row is still
// remembered and the reply text still cleared, while the command box and the value keep their
// texts.
void tst_Calibration::parameterReadWithClosedPort()
{
    LogicRig rig;
    rig.port.setPortOpen(false);
    // Set against the real port state, so that the handler's reset of the flag is visible below.
    rig.logic.state().PortReady = true;
    rig.view.setText(Ctl::txtState, " 55");
    rig.view.setText(Ctl::txtCommand, "old");
    rig.logic.post(Event::cmdREADClick, 2);
    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    QCOMPARE(rig.view.messages[0].text, std::string(kPortClosed));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgNotConnected);
    QVERIFY(!rig.logic.state().PortReady);
    QCOMPARE(rig.logic.state().ParamIndex, std::int16_t(2));
    QCOMPARE(rig.text(Ctl::txtState), std::string());
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("old"));
    QCOMPARE(rig.text(*txtsetValue(2)), std::string("1000"));
    QVERIFY(rig.port.written.empty());
}

// A reply does not say which row it belongs to, so ParamIndex from the latest click decides. Two
// clicks without an answer in between leave row 1, and 00 2A lands there as 42 while row 0 keeps
// its initial 1000.
void tst_Calibration::replyLandsInTheRowLastRead()
{
    LogicRig rig;
    rig.logic.post(Event::cmdREADClick, 0);
    rig.logic.post(Event::cmdREADClick, 1);
    rig.reply(hex("01 03 02 00 2A 00 00"));
    QCOMPARE(rig.text(*txtsetValue(0)), std::string("1000"));
    QCOMPARE(rig.text(*txtsetValue(1)), std::string("42"));
    // A later batch decodes into the same row again.
    rig.reply(hex("01 03 02 00 2B 00 00"));
    QCOMPARE(rig.text(*txtsetValue(1)), std::string("43"));
}

// The value goes to register 0A04 + row as 16 bits. A negative one has 65536 added first, and the
// sum is then rounded, with halves going to the even neighbour.
void tst_Calibration::parameterWrite_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("frame");
    QTest::newRow("1000 in row 0") << 0 << "1000"
                                   << "01 06 0A 04 03 E8 CB 6D";
    // 65536 - 1000 = 64536, which is FC 18. Row 1 moves the register to 0A05.
    QTest::newRow("-1000 in row 1") << 1 << "-1000"
                                    << "01 06 0A 05 FC 18 DB 19";
    QTest::newRow("65535") << 0 << "65535"
                           << "01 06 0A 04 FF FF CA 63";
    // Gives the same frame as 65535, because -1 + 65536 = 65535. The device cannot tell the two
    // apart.
    QTest::newRow("-1") << 0 << "-1"
                        << "01 06 0A 04 FF FF CA 63";
    // The lowest value accepted: -65535 + 65536 = 1.
    QTest::newRow("-65535") << 0 << "-65535"
                            << "01 06 0A 04 00 01 0A 13";
    QTest::newRow("2.5 rounds to 2") << 0 << "2.5"
                                     << "01 06 0A 04 00 02 4A 12";
    QTest::newRow("3.5 rounds to 4") << 0 << "3.5"
                                     << "01 06 0A 04 00 04 CA 10";
    QTest::newRow("1000.5 rounds to 1000") << 0 << "1000.5"
                                           << "01 06 0A 04 03 E8 CB 6D";
    QTest::newRow("3000 beyond the note") << 0 << "3000"
                                          << "01 06 0A 04 0B B8 CC 91";
    // -0.6 + 65536 = 65535.4, which rounds down and still fits. The refusal rows below show -0.5
    // and -0.3 falling on the other side.
    QTest::newRow("-0.6 is 65535") << 0 << "-0.6"
                                   << "01 06 0A 04 FF FF CA 63";
}

// Checks one write from click to echo. Unlike a read, it leaves the lamp on imgConnected at once
// instead of yellow.
void tst_Calibration::parameterWrite()
{
    QFETCH(int, row);
    QFETCH(QString, value);
    QFETCH(QString, frame);
    LogicRig rig;
    rig.view.setText(Ctl::txtStationID, "1");
    rig.view.setText(Ctl::txtStartID, "10"); // the write ignores the start address
    rig.view.setText(Ctl::txtFunID, "4"); // and always sends function 6
    rig.view.setText(*txtsetValue(row), value.toStdString());
    rig.view.setText(Ctl::txtState, " 55");
    rig.port.log.clear();
    rig.logic.post(Event::cmdSetClick, row);

    QVERIFY(rig.view.messages.empty());
    QCOMPARE(QString::fromStdString(rig.lastWritten()), frame);
    QCOMPARE(QString::fromStdString(rig.text(Ctl::txtCommand)), frame + " ");
    QCOMPARE(rig.text(Ctl::txtState), std::string());
    QCOMPARE(rig.logic.state().CmdMode, std::int16_t(3));
    // The length and the threshold are both 6 although the echo has eight bytes. The reply below
    // arrives in one piece, so one event shows all eight.
    QCOMPARE(rig.logic.state().ReplyLength, std::int16_t(6));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
    const std::vector<std::string> arming {
        "InBufferCount=0", "InputLen=0", "InputMode=1", "RThreshold=0", "RThreshold=6"};
    QCOMPARE(rig.port.log, arming);

    // The echo is only shown.
    rig.reply(hex("01 06 0A 04 03 E8 CB 6D"));
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 01 06 0A 04 03 E8 CB 6D"));
    // The echo carries 03 E8 in every row of the table, yet the box keeps what was typed, for
    // example "-1". Nothing is decoded from a write's answer.
    QCOMPARE(rig.text(*txtsetValue(row)), value.toStdString());
}

// Each row names the one input that is wrong and the message expected for it; the other input is
// valid.
void tst_Calibration::parameterWriteRefusals_data()
{
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("message");
    QTest::newRow("65536") << "1"
                           << "65536" << kValueInvalid;
    QTest::newRow("-65536") << "1"
                            << "-65536" << kValueInvalid;
    QTest::newRow("not a number") << "1"
                                  << "lots" << kValueInvalid;
    QTest::newRow("empty") << "1"
                           << "" << kValueInvalid;
    // Adding comes before rounding: -0.3 + 65536 = 65535.7 rounds to 65536, which no longer fits
    // 16 bits. Rounding first would have sent 0.
    QTest::newRow("-0.3 would round to 65536") << "1"
                                               << "-0.3" << kValueInvalid;
    // 65535.5 lies exactly between two integers and goes to the even one, 65536.
    QTest::newRow("-0.5 would round to 65536") << "1"
                                               << "-0.5" << kValueInvalid;
    QTest::newRow("station 300 would broadcast") << "300"
                                                 << "1000" << kStationFormat;
    QTest::newRow("station text") << "one"
                                  << "1000" << kStationFormat;
    QTest::newRow("station -1") << "-1"
                                << "1000" << kStationFormat;
}

// A refusal has to come before the handler touches anything: one message, no port access, and
// mode, texts and lamp as they were.
void tst_Calibration::parameterWriteRefusals()
{
    QFETCH(QString, station);
    QFETCH(QString, value);
    QFETCH(QString, message);
    LogicRig rig;
    rig.view.setText(Ctl::txtStationID, station.toStdString());
    rig.view.setText(*txtsetValue(0), value.toStdString());
    rig.view.setText(Ctl::txtState, " 55");
    rig.view.setText(Ctl::txtCommand, "old");
    // A write that went ahead would replace this 1 by 3, so the check below shows whether the
    // handler stopped early enough.
    rig.logic.state().CmdMode = 1;
    rig.port.log.clear();
    rig.logic.post(Event::cmdSetClick, 0);
    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(rig.view.messages[0].text), message);
    QVERIFY(rig.port.written.empty());
    // Not even the input was cleared or the threshold changed, so a reply still under way for an
    // earlier command is not disturbed.
    QVERIFY(rig.port.log.empty());
    QCOMPARE(rig.logic.state().CmdMode, std::int16_t(1));
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 55"));
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("old"));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
}

// A write on a closed port behaves differently from a read: no message, and PortReady is not
// reset. Only the lamp reports it.
void tst_Calibration::parameterWriteWithClosedPort()
{
    LogicRig rig;
    rig.port.setPortOpen(false);
    rig.logic.state().PortReady = true;
    rig.view.setText(Ctl::txtStationID, "1");
    rig.logic.post(Event::cmdSetClick, 0);
    QVERIFY(rig.view.messages.empty());
    QCOMPARE(rig.view.frontLamp(), Lamp::imgNotConnected);
    QVERIFY(rig.logic.state().PortReady);
    QVERIFY(rig.port.written.empty());
    // Mode, reply length and threshold are set up as for a real send, and the command box shows
    // the frame although nothing was written. Its 03 E8 comes from the row's initial text, 1000.
    QCOMPARE(rig.logic.state().CmdMode, std::int16_t(3));
    QCOMPARE(rig.logic.state().ReplyLength, std::int16_t(6));
    QCOMPARE(rig.port.rThreshold(), std::int16_t(6));
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("01 06 0A 04 03 E8 CB 6D "));
}

// The address query is a fixed frame that needs no station, and its answer fills both the first
// address box and the station box.
void tst_Calibration::addressRead()
{
    LogicRig rig;
    rig.view.setText(Ctl::txtState, " 55");
    // Yellow is raised beforehand, so that the return to imgConnected must come from the click.
    rig.view.raise(Lamp::ImgYellow);
    rig.logic.post(Event::cmdReadAddClick);
    QCOMPARE(rig.lastWritten(), std::string("FA 25 02 00 00 01 99 FE"));
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("FA 25 02 00 00 01 99 FE "));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
    QCOMPARE(rig.logic.state().CmdMode, std::int16_t(5));
    QCOMPARE(rig.logic.state().ReplyLength, std::int16_t(7));
    // The threshold is one below the ReplyLength of 7, so an event already comes at six bytes.
    QCOMPARE(rig.port.rThreshold(), std::int16_t(6));
    QCOMPARE(rig.text(Ctl::txtState), std::string());

    // Six bytes already make the reply; its fourth is the address.
    rig.reply(hex("FA 25 02 0C 00 00"));
    // The fourth byte, 0C, is 12.
    QCOMPARE(rig.text(*txtSetID(0)), std::string("12"));
    QCOMPARE(rig.text(Ctl::txtStationID), std::string("12"));
    // The next measurement request takes its station from the box just filled, so its frame starts
    // with 0C.
    rig.logic.post(Event::comDoOnceClick);
    QCOMPARE(rig.lastWritten().substr(0, 2), std::string("0C"));
}

// As with a value write, a closed port gives no message and leaves PortReady alone; the frame is
// shown but not written.
void tst_Calibration::addressReadWithClosedPort()
{
    LogicRig rig;
    rig.port.setPortOpen(false);
    rig.logic.state().PortReady = true;
    rig.logic.post(Event::cmdReadAddClick);
    QCOMPARE(rig.text(Ctl::txtCommand), std::string("FA 25 02 00 00 01 99 FE "));
    QVERIFY(rig.port.written.empty());
    QCOMPARE(rig.view.frontLamp(), Lamp::imgNotConnected);
    QVERIFY(rig.view.messages.empty());
    QVERIFY(rig.logic.state().PortReady);
}

// The new address must be 1 to 35, while the old one may be anything from 1 to 255 that fits the
// frame's first byte. The last column holds either the frame or the message, and the test tells
// them apart by itself.
void tst_Calibration::addressChange_data()
{
    QTest::addColumn<QString>("oldAddress");
    QTest::addColumn<QString>("newAddress");
    QTest::addColumn<QString>("result"); // the frame sent, or the message
    QTest::newRow("old 1, new 5") << "1"
                                  << "5"
                                  << "01 06 0B 00 00 05 4B ED";
    // The fraction is cut off, not rounded: 35.9 becomes 35, hex 23. Rounding would give 36 and a
    // refusal.
    QTest::newRow("new 35.9 is 35") << "1"
                                    << "35.9"
                                    << "01 06 0B 00 00 23 CA 37";
    QTest::newRow("old 200 accepted") << "200"
                                      << "5"
                                      << "C8 06 0B 00 00 05 5A 74";
    QTest::newRow("new 36") << "1"
                            << "36" << kAddressRange;
    QTest::newRow("new 0.5 is 0") << "1"
                                  << "0.5" << kAddressZero;
    QTest::newRow("old 0") << "0"
                           << "5" << kAddressZero;
    // Both inputs are bad here, and the message about the old address's format shows that it is
    // checked before the new one's range.
    QTest::newRow("old abc decides first") << "abc"
                                           << "99" << kOldAddressFormat;
    QTest::newRow("new abc") << "1"
                             << "abc" << kNewAddressFormat;
    // The order of the checks again: zero is looked for in either address before the range is.
    QTest::newRow("old 0, new 36: zero check first") << "0"
                                                     << "36" << kAddressZero;
    QTest::newRow("new -3 fits no frame") << "1"
                                          << "-3" << kAddressRange;
    QTest::newRow("old -3 fits no frame") << "-3"
                                          << "5" << kAddressRange;
    QTest::newRow("old 256 fits no frame") << "256"
                                           << "5" << kAddressRange;
}

// Runs both outcomes from the same seeded state: a sent frame has to replace the seeds, and a
// refusal has to leave all of them.
void tst_Calibration::addressChange()
{
    QFETCH(QString, oldAddress);
    QFETCH(QString, newAddress);
    QFETCH(QString, result);
    LogicRig rig;
    rig.view.setText(*txtSetID(0), oldAddress.toStdString());
    rig.view.setText(*txtSetID(1), newAddress.toStdString());
    rig.view.setText(Ctl::txtState, " 55");
    rig.view.setText(Ctl::txtCommand, "old");
    rig.logic.state().CmdMode = 1;
    rig.logic.state().ReplyLength = 11;
    rig.logic.post(Event::cmdChangeIDClick);
    // fromHex skips characters that are not hex digits, so a message yields only the few letters a
    // to f it contains. A message with 15 or 16 such characters would be taken for a frame, which
    // matters when a text is reworded.
    const bool sent = QByteArray::fromHex(result.toLatin1()).size() == 8;
    if (sent) {
        QVERIFY(rig.view.messages.empty());
        QCOMPARE(QString::fromStdString(rig.lastWritten()), result);
        QCOMPARE(QString::fromStdString(rig.text(Ctl::txtCommand)), result + " ");
        QCOMPARE(rig.logic.state().CmdMode, std::int16_t(5));
        QCOMPARE(rig.logic.state().ReplyLength, std::int16_t(6));
        QCOMPARE(rig.port.rThreshold(), std::int16_t(6));
        QCOMPARE(rig.text(Ctl::txtState), std::string());
        QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
        // The echo goes through the address decoding.
        rig.reply(hex("01 06 0B 00 00 05 4B ED"));
        // Mode 5 reads the fourth byte whatever the frame is, and in this echo that byte is 00.
        QCOMPARE(rig.text(Ctl::txtStationID), std::string("0"));
    } else {
        QCOMPARE(rig.view.messages.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(rig.view.messages[0].text), result);
        QVERIFY(rig.port.written.empty());
        QCOMPARE(rig.logic.state().CmdMode, std::int16_t(1));
        QCOMPARE(rig.logic.state().ReplyLength, std::int16_t(11));
        QCOMPARE(rig.text(Ctl::txtState), std::string(" 55"));
        QCOMPARE(rig.text(Ctl::txtCommand), std::string("old"));
    }
}

QTEST_GUILESS_MAIN(tst_Calibration)
#include "tst_calibration.moc"
