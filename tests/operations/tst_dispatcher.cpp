/*
 * Raises events on the fake port and checks what the logic's port event handling makes of them.
 * Most tests set CmdMode, and where needed ReplyLength or ParamIndex, directly instead of sending
 * a command, then set the port's threshold and feed a reply. The received bytes are shown as hex
 * and CmdMode selects the decoding: 1 for measurements, 2 for a parameter, 5 for an address.
 * ErrCount goes up with each event, whatever its kind, and again for certain values. The last
 * tests cover events that arrive while a handler is still running, and a handler that throws.
 */
#include "logicrig.h"

#include <QtTest>

#include <limits>

using namespace sensortool;

// Lets Bytes be a column type in the data tables. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(sensortool::Bytes)

class tst_Dispatcher : public QObject
{
    Q_OBJECT
private slots:
    void eventOtherThanReceiveOnlyCounts();
    void bytesAreShownWhateverIsPending_data();
    void bytesAreShownWhateverIsPending();
    void eachEventReplacesTheReplyText();
    void measurementDecoding_data();
    void measurementDecoding();
    void measurementPairsNeverReceivedWriteNothing();
    void measurementDecodingRearmsInput();
    void parameterDecoding_data();
    void parameterDecoding();
    void addressDecoding_data();
    void addressDecoding();
    void errCountStopsAtItsLargestValue();
    void portEventWaitsForAnOpenMessageBox();
    void inputNeverReadDecodesNothing();
    void gateReopensAfterAHandlerThrows();
};

// An event that is not a receive event raises the counter and its label and does nothing else: the
// seeded text and the yellow lamp stay.
void tst_Dispatcher::eventOtherThanReceiveOnlyCounts()
{
    LogicRig rig;
    rig.view.setText(Ctl::txtState, " AA");
    rig.view.raise(Lamp::ImgYellow);
    rig.port.raiseEvent(comEventFrame);
    rig.port.deliverPending();
    QCOMPARE(rig.logic.state().ErrCount, 1);
    QCOMPARE(rig.text(Ctl::lblErrCounter), std::string("1"));
    QCOMPARE(rig.text(Ctl::txtState), std::string(" AA"));
    QCOMPARE(rig.view.frontLamp(), Lamp::ImgYellow);
}

// Modes for which the bytes are displayed but no box is filled.
void tst_Dispatcher::bytesAreShownWhateverIsPending_data()
{
    QTest::addColumn<int>("cmdMode");
    QTest::newRow("nothing sent yet") << 0;
    QTest::newRow("parameter write") << 3;
    QTest::newRow("unknown kind") << 4;
}

// The hex text, the lamp and the counter do not depend on the mode. The value boxes must keep
// their initial texts, since none of these modes decodes.
void tst_Dispatcher::bytesAreShownWhateverIsPending()
{
    QFETCH(int, cmdMode);
    LogicRig rig;
    rig.logic.state().CmdMode = static_cast<std::int16_t>(cmdMode);
    rig.logic.state().ReplyLength = 11;
    rig.port.setRThreshold(6);
    rig.view.raise(Lamp::ImgYellow);
    rig.reply(hex("01 06 0A 04 03 E8 CB 6D"));
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 01 06 0A 04 03 E8 CB 6D"));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
    // A normal receive event counts too, so the counter reads 1 after a reply without any error.
    QCOMPARE(rig.logic.state().ErrCount, 1);
    for (Ctl box : {Ctl::txtValue0, Ctl::txtValue1, Ctl::txtValue2, Ctl::txtValue3})
        QCOMPARE(rig.text(box), std::string("0"));
    QCOMPARE(rig.text(Ctl::txtsetValue0), std::string("1000"));
}

// The text is replaced and not appended to. Three bytes at a threshold of 2 still raise one event
// that takes all of them, so two replies make a count of 2.
void tst_Dispatcher::eachEventReplacesTheReplyText()
{
    LogicRig rig;
    rig.port.setRThreshold(2);
    rig.reply(hex("01 02 03"));
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 01 02 03"));
    rig.reply(hex("0A 0B"));
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 0A 0B"));
    QCOMPARE(rig.logic.state().ErrCount, 2);
}

// Each row: the start-address text at reply time, the reply, the texts of
// slots 0..3 afterwards ("-": untouched, still "0" in its default colour),
// and ErrCount.
void tst_Dispatcher::measurementDecoding_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("errCount");

    // Registers start at the fourth byte and are divided by 100: 27 94 is 10132, shown as 101.32;
    // 09 E2 is 2530, shown as 25.3; 13 88 is 5000, shown as 50. Eleven bytes less three in front
    // and two of CRC leave three registers, so slot 3 stays untouched.
    const Bytes standard = hex("01 03 06 27 94 09 E2 13 88 B8 83");
    QTest::newRow("01 03 06 27 94 09 E2 13 88 B8 83")
        << "0" << standard << QStringList {"101.32", "25.3", "50", "-"} << 1;
    QTest::newRow("start 1 also fills slot 0")
        << "1" << standard << QStringList {"101.32", "25.3", "50", "-"} << 1;
    QTest::newRow("start 2 begins at slot 2")
        << "2" << standard << QStringList {"-", "-", "101.32", "25.3"} << 1;
    // The registers are decoded but fall behind slot 3, so no box changes.
    QTest::newRow("start 5 reaches no box")
        << "5" << standard << QStringList {"-", "-", "-", "-"} << 1;
    QTest::newRow("start 13 wraps to slot 0")
        << "13" << standard << QStringList {"101.32", "25.3", "50", "-"} << 1;
    QTest::newRow("start 300 wraps to slot 0")
        << "300" << standard << QStringList {"101.32", "25.3", "50", "-"} << 1;
    // Here slot 0 is reached only by the fifth register, 00 05, which gives 0.05. The four before
    // it fall below slot 0 and are dropped.
    QTest::newRow("start -1 counts up to slot 0 late")
        << "-1" << hex("01 03 0A 00 01 00 02 00 03 00 04 00 05 00 00")
        << QStringList {"0.05", "-", "-", "-"} << 1;
    // Neither this nor the next start fits any integer type, and converting such a double directly
    // is undefined in C++. Both still need a fixed result.
    QTest::newRow("start 1e23 wraps to slot 0")
        << "1e23" << standard << QStringList {"101.32", "25.3", "50", "-"} << 1;
    QTest::newRow("start -1e23 reaches no box")
        << "-1e23" << standard << QStringList {"-", "-", "-", "-"} << 1;
    QTest::newRow("start not a number fills slot 0")
        << "abc" << standard << QStringList {"101.32", "25.3", "50", "-"} << 1;
    // In slots 1 to 3 raw values above 20000 are negative: FE 0C is 65036 - 65536 = -500, so
    // -5.00. 20000 is the last positive one, 200, and 20001 becomes -45535, so -455.35.
    QTest::newRow("slots 1-3: FE 0C, 20000, 20001")
        << "0" << hex("01 03 08 00 00 FE 0C 4E 20 4E 21 00 00")
        << QStringList {"0.00", "-5.00", "200", "-455.35"} << 1;
    // Slot 0 shows two decimals even for zero, as in the row above, while the positive values in
    // the other slots drop trailing zeros: 2500 is 25.
    QTest::newRow("slots 1-3: 7, 2500, 0") << "0" << hex("01 03 08 00 07 00 07 09 C4 00 00 00 00")
                                           << QStringList {"0.07", "0.07", "25", "0"} << 1;
    // Slot 0 has no error value and no negative range, so FF FF is simply 655.35 and the count
    // stays at 1.
    QTest::newRow("65535 in slot 0 is a value") << "0" << hex("01 03 06 FF FF 09 E2 13 88 00 00")
                                                << QStringList {"655.35", "25.3", "50", "-"} << 1;
    // From slot 1 on FF FF marks an error: the box shows 0 and ErrCount gets one more on top of
    // the event itself.
    QTest::newRow("65535 in slot 1 is an error") << "0" << hex("01 03 06 27 94 FF FF 13 88 00 00")
                                                 << QStringList {"101.32", "0", "50", "-"} << 2;
    // One for the event and one for each of the three FF FF registers, although none of them has a
    // box: 1 + 3 = 4.
    QTest::newRow("65535 beyond every box still counts")
        << "5" << hex("01 03 06 FF FF FF FF FF FF 00 00") << QStringList {"-", "-", "-", "-"} << 4;
    // The function byte is not looked at, so C0 F1 is read as a register: 49393, shown as 493.93.
    QTest::newRow("exception reply decodes its bytes too")
        << "0" << hex("01 83 02 C0 F1 00 00 00 00 00 00") << QStringList {"493.93", "0", "0", "-"}
        << 1;
}

// Plays one table row through mode 1 and compares all four slots, the counter and the lamp.
void tst_Dispatcher::measurementDecoding()
{
    QFETCH(QString, start);
    QFETCH(Bytes, reply);
    QFETCH(QStringList, expected);
    QFETCH(int, errCount);

    LogicRig rig;
    rig.view.setText(Ctl::txtStartID, start.toStdString());
    rig.logic.state().CmdMode = 1;
    rig.logic.state().ReplyLength = static_cast<std::int16_t>(reply.size());
    // With the threshold at the full size, the reply comes as a single event.
    rig.port.setRThreshold(static_cast<std::int16_t>(reply.size()));
    rig.reply(reply);

    QCOMPARE(rig.text(Ctl::txtState), ReplyText(reply));
    for (int k = 0; k < 4; ++k) {
        const Ctl box = *txtValue(k);
        // The text alone cannot tell an untouched slot from a decoded zero, since both read "0".
        // The colour can: a written slot is black, an untouched one has none set.
        if (expected[k] == "-") {
            QCOMPARE(rig.text(box), std::string("0"));
            QVERIFY2(!rig.view.color(box), qPrintable(QString("slot %1 coloured").arg(k)));
        } else {
            QCOMPARE(QString::fromStdString(rig.text(box)), expected[k]);
            QCOMPARE(rig.view.color(box), std::optional<TextColor>(TextColor::Black));
        }
    }
    QCOMPARE(rig.logic.state().ErrCount, errCount);
    QCOMPARE(rig.text(Ctl::lblErrCounter), std::to_string(errCount));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
}

void tst_Dispatcher::measurementPairsNeverReceivedWriteNothing()
{
    // After the active-upload arming the reply length may promise more
    // registers than arrive.
    LogicRig rig;
    rig.logic.state().CmdMode = 1;
    rig.logic.state().ReplyLength = 53;
    rig.port.setRThreshold(6);
    rig.reply(hex("01 03 06 27 94 09")); // one whole pair, then half a pair
    // The number of bytes that arrived limits the decoding, not ReplyLength: 27 94 is complete and
    // shown, while the lone 09 must not become a value.
    QCOMPARE(rig.text(Ctl::txtValue0), std::string("101.32"));
    QCOMPARE(rig.text(Ctl::txtValue1), std::string("0"));
    QVERIFY(!rig.view.color(Ctl::txtValue1));
    QCOMPARE(rig.logic.state().ErrCount, 1);
}

// After decoding, the input is set up again for the next batch, but the threshold is not written,
// so 11 stays in force and a device that keeps sending is decoded without a new command.
void tst_Dispatcher::measurementDecodingRearmsInput()
{
    LogicRig rig;
    rig.logic.state().CmdMode = 1;
    rig.logic.state().ReplyLength = 11;
    rig.port.setRThreshold(11);
    rig.port.log.clear();
    rig.reply(hex("01 03 06 27 94 09 E2 13 88 B8 83"));
    const std::vector<std::string> expected {
        "InBufferCount=0", "InBufferCount=0", "InputLen=0", "InputMode=1"};
    QCOMPARE(rig.port.log, expected);
    QCOMPARE(int(rig.port.rThreshold()), 11);

    // A second batch is decoded again under the same kind.
    rig.reply(hex("01 03 06 00 64 00 C8 01 2C 00 00"));
    // 00 64 is 100, shown as 1.00, and 01 2C is 300, shown as 3.
    QCOMPARE(rig.text(Ctl::txtValue0), std::string("1.00"));
    QCOMPARE(rig.text(Ctl::txtValue2), std::string("3"));
    QCOMPARE(rig.logic.state().ErrCount, 2);
}

// A parameter is the fourth byte times 256 plus the fifth, unsigned and not divided. Bytes that
// did not arrive count as 0, so 01 03 02 03 gives 3 * 256 = 768.
void tst_Dispatcher::parameterDecoding_data()
{
    QTest::addColumn<int>("row");
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<QString>("value");
    QTest::newRow("01 03 02 03 E8 B8 FA") << 0 << hex("01 03 02 03 E8 B8 FA") << "1000";
    QTest::newRow("01 03 02 FF FF B9 F4") << 1 << hex("01 03 02 FF FF B9 F4") << "65535";
    QTest::newRow("exception 01 83 02 C0 F1") << 2 << hex("01 83 02 C0 F1") << "49393";
    QTest::newRow("4 bytes: missing byte counts 0") << 2 << hex("01 03 02 03") << "768";
    QTest::newRow("2 bytes") << 0 << hex("01 03") << "0";
    // The "-" is never compared, because there is no box for row 3. The check is that all three
    // existing boxes keep 1000.
    QTest::newRow("row 3 names no box: nothing written") << 3 << hex("01 03 02 03 E8 B8 FA") << "-";
}

void tst_Dispatcher::parameterDecoding()
{
    QFETCH(int, row);
    QFETCH(Bytes, reply);
    QFETCH(QString, value);
    LogicRig rig;
    rig.logic.state().CmdMode = 2;
    rig.logic.state().ParamIndex = static_cast<std::int16_t>(row);
    // A threshold of 1 lets even the two-byte reply raise an event.
    rig.port.setRThreshold(1);
    rig.reply(reply);
    if (const auto box = txtsetValue(row))
        QCOMPARE(QString::fromStdString(rig.text(*box)), value);
    for (int other = 0; other < 3; ++other) {
        if (other != row)
            QCOMPARE(rig.text(*txtsetValue(other)), std::string("1000"));
    }
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
}

// The address is the fourth byte, whatever stands around it. An empty address column means that
// the boxes keep their text.
void tst_Dispatcher::addressDecoding_data()
{
    QTest::addColumn<Bytes>("reply");
    QTest::addColumn<QString>("address");
    QTest::newRow("FA 25 02 0C 00 + CRC") << hex("FA 25 02 0C 00 00 00") << "12";
    QTest::newRow("change echo 01 06 0B 00 00 05") << hex("01 06 0B 00 00 05 4B ED") << "0";
    QTest::newRow("4 bytes, FF") << hex("FA 25 02 FF") << "255";
    QTest::newRow("3 bytes change nothing") << hex("FA 25 02") << "";
}

// The decoded address goes to the first address box and the station box. The second address box,
// where the user enters the new address, must not change.
void tst_Dispatcher::addressDecoding()
{
    QFETCH(Bytes, reply);
    QFETCH(QString, address);
    LogicRig rig;
    rig.view.setText(Ctl::txtStationID, "1");
    rig.logic.state().CmdMode = 5;
    rig.port.setRThreshold(1);
    rig.reply(reply);
    const std::string expected = address.isEmpty() ? "1" : address.toStdString();
    QCOMPARE(rig.text(*txtSetID(0)), expected);
    QCOMPARE(rig.text(Ctl::txtStationID), expected);
    QCOMPARE(rig.text(*txtSetID(1)), std::string("1"));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
}

void tst_Dispatcher::errCountStopsAtItsLargestValue()
{
    LogicRig rig;
    // One below the limit: the event itself uses up the last step, and the FF FF in slot 1 would
    // be one too many. Going past the limit would be signed overflow, which is undefined.
    rig.logic.state().ErrCount = std::numeric_limits<std::int32_t>::max() - 1;
    rig.logic.state().CmdMode = 1;
    rig.logic.state().ReplyLength = 11;
    rig.port.setRThreshold(11);
    rig.reply(hex("01 03 06 27 94 FF FF 13 88 00 00")); // the event and the error value
    QCOMPARE(rig.logic.state().ErrCount, std::numeric_limits<std::int32_t>::max());
    rig.port.raiseEvent(comEventBreak);
    rig.port.deliverPending();
    QCOMPARE(rig.logic.state().ErrCount, std::numeric_limits<std::int32_t>::max());
    QCOMPARE(rig.text(Ctl::lblErrCounter), std::string("2147483647"));
    QCOMPARE(rig.text(Ctl::txtValue2), std::string("50")); // decoding went on
}

void tst_Dispatcher::portEventWaitsForAnOpenMessageBox()
{
    // A reply that arrives while a handler shows its modal box is handled
    // after the handler ends, never inside it.
    LogicRig rig;
    rig.port.setRThreshold(2);
    // A data length of 0 makes the click below end in a message box, which gives the callback its
    // moment inside a running handler.
    rig.view.setText(Ctl::txtDataLength, "0");
    std::string stateWhileOpen = "unset";
    rig.view.onMessageBox = [&](const FakeView::Message &) {
        rig.reply(hex("01 02"));
        stateWhileOpen = rig.text(Ctl::txtState);
    };
    rig.logic.post(Event::comDoOnceClick);
    // The initial "unset" being gone proves that the callback ran, and the empty text proves that
    // the event was held back although deliverPending had been called.
    QCOMPARE(stateWhileOpen, std::string(""));
    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    // The held event has been handled by the time post returns, without another call to the port.
    QCOMPARE(rig.text(Ctl::txtState), std::string(" 01 02"));
    QCOMPARE(rig.logic.state().ErrCount, 1);
}

// A reply held back by an open message box, and the port closed before the
// dispatcher could read it: no bytes, so no value is written.
void tst_Dispatcher::inputNeverReadDecodesNothing()
{
    LogicRig rig;
    rig.logic.state().CmdMode = 2;
    rig.logic.state().ParamIndex = 1;
    rig.port.setRThreshold(7);
    rig.view.setText(Ctl::txtDataLength, "0");
    rig.view.onMessageBox = [&](const FakeView::Message &) {
        // 04 D2 would be 1234 in row 1 if it were decoded.
        rig.reply(hex("01 03 02 04 D2 00 00"));
        rig.port.setPortOpen(false);
    };
    rig.logic.post(Event::comDoOnceClick);
    // The held event still counts once; only its bytes are gone.
    QCOMPARE(rig.logic.state().ErrCount, 1);
    QCOMPARE(rig.text(Ctl::txtsetValue1), std::string("1000"));
    QCOMPARE(rig.text(Ctl::txtState), std::string(""));
    QCOMPARE(rig.view.frontLamp(), Lamp::imgConnected);
}

namespace {
// Makes a handler end in an exception in the middle of its work. The base class records the box
// before the throw, so messages includes the failed one.
struct ThrowingView : FakeView
{
    bool armed = true;
    void messageBox(const std::string &text, const std::string &title, MessageIcon icon) override
    {
        FakeView::messageBox(text, title, icon);
        if (armed)
            throw std::runtime_error("the box could not be shown");
    }
};
} // namespace

// The mark that a handler is running must also be cleared when the handler throws. Otherwise every
// later event would be held back for good.
void tst_Dispatcher::gateReopensAfterAHandlerThrows()
{
    // Built by hand, because LogicRig holds a plain FakeView. The port and the view are declared
    // before the logic and so outlive it.
    FakeCommPort port;
    ThrowingView view;
    QTemporaryDir dir;
    MainLogic logic(port, view, QDir(dir.path()).filesystemAbsolutePath());
    port.setPortOpen(true);
    port.setRThreshold(2);
    view.setText(Ctl::txtDataLength, "0");
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, logic.post(Event::comDoOnceClick));
    view.armed = false;
    // The next event runs at once, and so does a port event.
    logic.post(Event::comDoOnceClick);
    // One box from the click that threw and one from the click after it.
    QCOMPARE(view.messages.size(), std::size_t(2));
    port.receive(hex("01 02"));
    port.deliverPending();
    QCOMPARE(view.text(Ctl::txtState), std::string(" 01 02"));
}

QTEST_GUILESS_MAIN(tst_Dispatcher)
#include "tst_dispatcher.moc"
