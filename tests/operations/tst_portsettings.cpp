/*
 * Checks how the port number and rate travel between comm.set, the logic's state, the two
 * selection lists and the port. Most tests store a file, post Load to read it and open the port,
 * then change the lists and post a port choice or an apply and save. A port choice takes only the
 * number from the lists and leaves the file alone; apply and save takes the rate too and rewrites
 * the file. Every test has its own SettingsRig, and so its own folder and fake port.
 */
#include "operations/messages.h"
#include "serial/commsettings.h"
#include "settingsrig.h"

#include <QtTest>

#include <fstream>

using namespace sensortool;

class tst_PortSettings : public QObject
{
    Q_OBJECT
private slots:
    void startUp_data();
    void startUp();
    void startUpConfiguresThePortInOrder();
    void startUpFromADirectory();
    void portChoiceKeepsTheLoadedRate();
    void portChoiceWithoutSelection();
    void applyAndSave_data();
    void applyAndSave();
    void applyAndSaveForAPortThatCannotOpen();
    void applyAndSaveWithoutSelection();
    void applyAndSaveWhenThePortStaysOpen();
};

// Columns: comm.set content, CommNum and CommRate after start-up, the list
// selections, and whether the port ended open.
void tst_PortSettings::startUp_data()
{
    // Port n stands at position n - 1 of the first list; the second holds 4800, 9600, 14400 and
    // 19200 at positions 0 to 3. A value that is not listed gives -1.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("commNum");
    QTest::addColumn<int>("commRate");
    QTest::addColumn<int>("combo1");
    QTest::addColumn<int>("combo2");
    QTest::addColumn<bool>("open");
    QTest::newRow("4,19200") << QByteArray("4,19200\r\n") << 4 << 19200 << 3 << 3 << true;
    QTest::newRow("1,0 means 9600") << QByteArray("1,0\r\n") << 1 << 9600 << 0 << 1 << true;
    // The rate need not be listed to be used: the port opens at 2400 while the rate list shows no
    // selection.
    QTest::newRow("5,2400 selects no rate")
        << QByteArray("5,2400\r\n") << 5 << 2400 << 4 << -1 << true;
    QTest::newRow("16,14400") << QByteArray("16,14400\r\n") << 16 << 14400 << 15 << 2 << true;
    // The number is kept in CommNum, but without a list position for it the port is not opened.
    QTest::newRow("17 is not listed")
        << QByteArray("17,9600\r\n") << 17 << 9600 << -1 << 1 << false;
    QTest::newRow("no line end") << QByteArray("4,19200") << 4 << 19200 << 3 << 3 << true;
    QTest::newRow("blanks before fields")
        << QByteArray(" 4, 19200\r\n") << 4 << 19200 << 3 << 3 << true;
    QTest::newRow("rest ignored") << QByteArray("4,19200,extra\r\n") << 4 << 19200 << 3 << 3
                                  << true;
    QTest::newRow("missing file") << QByteArray() << 0 << 9600 << -1 << 1 << false;
    QTest::newRow("empty") << QByteArray("") << 0 << 9600 << -1 << 1 << false;
    QTest::newRow("abc") << QByteArray("abc") << 0 << 9600 << -1 << 1 << false;
    QTest::newRow("4") << QByteArray("4") << 4 << 9600 << 3 << 1 << true;
    QTest::newRow("4,") << QByteArray("4,") << 4 << 9600 << 3 << 1 << true;
    QTest::newRow(",9600") << QByteArray(",9600") << 0 << 9600 << -1 << 1 << false;
    QTest::newRow("4;19200") << QByteArray("4;19200") << 0 << 9600 << -1 << 1 << false;
    QTest::newRow("99999,9600") << QByteArray("99999,9600") << 0 << 9600 << -1 << 1 << false;
    // The number is read as it stands, whereas 99999 in the row above is replaced by 0. Neither
    // has a list position, so both leave the port closed.
    QTest::newRow("-1,9600") << QByteArray("-1,9600") << -1 << 9600 << -1 << 1 << false;
    // The fields fall back separately: the unusable rate becomes 9600, while port 4 is kept and
    // opened.
    QTest::newRow("4,1e9") << QByteArray("4,1e9") << 4 << 9600 << 3 << 1 << true;
    QTest::newRow("4.5,9600") << QByteArray("4.5,9600") << 0 << 9600 << -1 << 1 << false;
    // The length is passed because the content starts with a zero byte, where a plain C string
    // would end.
    QTest::newRow("binary") << QByteArray("\x00\xff\x04,\x80\x01", 6) << 0 << 9600 << -1 << 1
                            << false;
    QTest::newRow("second line ignored")
        << QByteArray("\r\n4,19200\r\n") << 0 << 9600 << -1 << 1 << false;
    QTest::newRow("1 MB line") << QByteArray(1 << 20, '7') << 0 << 9600 << -1 << 1 << false;
    QTest::newRow("1 MB after the fields")
        << QByteArray("4,19200,") + QByteArray(1 << 20, 'x') << 4 << 19200 << 3 << 3 << true;
}

void tst_PortSettings::startUp()
{
    QFETCH(QByteArray, content);
    QFETCH(int, commNum);
    QFETCH(int, commRate);
    QFETCH(int, combo1);
    QFETCH(int, combo2);
    QFETCH(bool, open);
    SettingsRig rig;
    // The row is recognized by its tag, because its content converts to the same empty string as
    // the row with an empty file.
    if (QByteArray(QTest::currentDataTag()) != "missing file")
        rig.store(content.toStdString());
    rig.logic.post(Event::Load);

    QCOMPARE(int(rig.logic.state().CommNum), commNum);
    QCOMPARE(int(rig.logic.state().CommRate), commRate);
    QCOMPARE(rig.view.combo1, combo1);
    QCOMPARE(rig.view.combo2, combo2);
    QCOMPARE(rig.port.portOpen(), open);
    QCOMPARE(rig.logic.state().PortReady, open);
    // The port's own values are compared only where it was opened; in the other rows CommNum can
    // hold a number the port never opened with, such as 17.
    if (open) {
        QCOMPARE(int(rig.port.commPort()), commNum);
        QCOMPARE(rig.port.settings(), std::to_string(commRate) + ",N,8,1");
    }
    QCOMPARE(rig.text(Ctl::txtStationID), std::string("1"));
    // Start-up leaves the port armed for a reply of three registers, 5 + 2 x 3 = 11 bytes,
    // whatever the file held.
    QCOMPARE(rig.logic.state().ReplyLength, std::int16_t(11));
    QCOMPARE(rig.port.rThreshold(), std::int16_t(11));
    QVERIFY(rig.view.panelShown);
    QVERIFY(rig.view.messages.empty());
}

// The number and settings must reach the port before PortOpen=true. The nested port choice sets
// the threshold to 1, so start-up has to set 11 after it; the other way round, the port would
// report after a single byte.
void tst_PortSettings::startUpConfiguresThePortInOrder()
{
    SettingsRig rig;
    rig.store("4,19200\r\n");
    rig.logic.post(Event::Load);
    const std::vector<std::string> expected {"CommPort=4", "InputMode=1", "InputLen=0",
        "InBufferCount=0", "OutBufferCount=0", "SThreshold=0", "RThreshold=1", "InputMode=1",
        "Settings=19200,N,8,1",
        // the port choice, nested in start-up
        "CommPort=4", "Settings=19200,N,8,1", "PortOpen=true", "RThreshold=1", "InputMode=1",
        // back in start-up
        "RThreshold=11"};
    QCOMPARE(rig.port.log, expected);
}

// A directory under the file's name exists but cannot be read as a file. Start-up must treat it
// like a missing file: port 0, 9600, no message.
void tst_PortSettings::startUpFromADirectory()
{
    SettingsRig rig;
    std::filesystem::create_directory(rig.folder() / kCommSetName);
    rig.logic.post(Event::Load);
    QCOMPARE(int(rig.logic.state().CommNum), 0);
    QCOMPARE(int(rig.logic.state().CommRate), 9600);
    QVERIFY(!rig.port.portOpen());
    QVERIFY(rig.view.messages.empty());
}

void tst_PortSettings::portChoiceKeepsTheLoadedRate()
{
    SettingsRig rig;
    rig.store("4,19200\r\n");
    rig.logic.post(Event::Load);
    rig.view.combo1 = 1;
    rig.view.combo2 = 0; // 4800 shown, not applied
    rig.logic.post(Event::Combo1Click);
    QVERIFY(rig.port.portOpen());
    QCOMPARE(int(rig.port.commPort()), 2);
    QCOMPARE(int(rig.logic.state().CommNum), 2);
    QCOMPARE(rig.port.settings(), std::string("19200,N,8,1"));
    // One opening comes from start-up and one from the choice, so the port was really closed and
    // opened again for COM2.
    QCOMPARE(rig.port.openCount, 2);
    QCOMPARE(rig.stored(), std::string("4,19200\r\n"));
    QVERIFY(rig.view.messages.empty());
}

// The open port is closed even though no new one is selected, and CommNum keeps the last number,
// 4.
void tst_PortSettings::portChoiceWithoutSelection()
{
    SettingsRig rig;
    rig.store("4,19200\r\n");
    rig.logic.post(Event::Load);
    rig.view.combo1 = -1;
    rig.logic.post(Event::Combo1Click);
    QVERIFY(!rig.port.portOpen());
    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    QCOMPARE(rig.view.messages[0].text, std::string(kSelectPort));
    QCOMPARE(int(rig.logic.state().CommNum), 4);
}

// An empty before column means that no file is stored. With no rate selected, the first rate of
// the list, 4800, is saved.
void tst_PortSettings::applyAndSave_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<int>("combo1");
    QTest::addColumn<int>("combo2");
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("position 6 at 9600")
        << QByteArray("4,19200\r\n") << 6 << 1 << QByteArray("7,9600\r\n");
    QTest::newRow("4 at 19200, no file before")
        << QByteArray() << 3 << 3 << QByteArray("4,19200\r\n");
    QTest::newRow("no rate chosen stores 4800")
        << QByteArray("5,2400\r\n") << 4 << -1 << QByteArray("5,4800\r\n");
    QTest::newRow("COM16 at 14400")
        << QByteArray("1,9600\r\n") << 15 << 2 << QByteArray("16,14400\r\n");
}

void tst_PortSettings::applyAndSave()
{
    QFETCH(QByteArray, before);
    QFETCH(int, combo1);
    QFETCH(int, combo2);
    QFETCH(QByteArray, after);
    SettingsRig rig;
    if (!before.isEmpty())
        rig.store(before.toStdString());
    rig.logic.post(Event::Load);
    rig.view.combo1 = combo1;
    rig.view.combo2 = combo2;
    rig.logic.post(Event::cmdComClick);

    QCOMPARE(QByteArray::fromStdString(rig.stored()), after);
    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    QCOMPARE(rig.view.messages[0].text, std::string(kSaved));
    QCOMPARE(rig.view.messages[0].title, std::string(kSavedTitle));
    QCOMPARE(rig.view.messages[0].icon, MessageIcon::None);
    QVERIFY(rig.port.portOpen());
    QCOMPARE(int(rig.port.commPort()), combo1 + 1);
    QVERIFY(rig.logic.state().PortReady);
    // No temporary file may be left next to comm.set after a successful save.
    QVERIFY(!std::filesystem::exists(rig.folder() / "comm.set.tmp"));

    // A later port choice keeps the rate just saved.
    rig.view.combo2 = 0;
    rig.logic.post(Event::Combo1Click);
    // The expected rate is cut out of the stored line: "7,9600" gives "9600" and so "9600,N,8,1".
    // The list now shows 4800, which would appear here if the choice read it.
    QCOMPARE(
        rig.port.settings(), after.mid(after.indexOf(',') + 1).trimmed().toStdString() + ",N,8,1");
}

// The settings are saved and PortReady becomes true even if the port does not open. PortReady is
// therefore no proof of an open port, and a request has to look at the port itself.
void tst_PortSettings::applyAndSaveForAPortThatCannotOpen()
{
    SettingsRig rig;
    rig.port.openSucceeds = false;
    rig.view.combo1 = 6;
    rig.view.combo2 = 1;
    rig.logic.post(Event::cmdComClick);
    QVERIFY(!rig.port.portOpen());
    QVERIFY(rig.logic.state().PortReady);
    QCOMPARE(rig.stored(), std::string("7,9600\r\n"));
    QCOMPARE(rig.view.messages.back().text, std::string(kSaved));
    // The next request finds the port closed.
    rig.logic.post(Event::comDoOnceClick);
    QCOMPARE(rig.view.messages.back().text, std::string(kPortClosed));
}

// Without a port selection neither the rate nor the file may change: position 0 would give 4800,
// but CommRate stays 19200. The port is closed all the same.
void tst_PortSettings::applyAndSaveWithoutSelection()
{
    SettingsRig rig;
    rig.store("4,19200\r\n");
    rig.logic.post(Event::Load);
    rig.view.combo1 = -1;
    rig.view.combo2 = 0;
    rig.logic.post(Event::cmdComClick);
    QVERIFY(!rig.port.portOpen());
    QCOMPARE(rig.view.messages.back().text, std::string(kSelectPort));
    QVERIFY(rig.logic.state().PortReady);
    QCOMPARE(int(rig.logic.state().CommRate), 19200);
    QCOMPARE(rig.stored(), std::string("4,19200\r\n"));
}

void tst_PortSettings::applyAndSaveWhenThePortStaysOpen()
{
    SettingsRig rig;
    rig.store("4,19200\r\n");
    rig.logic.post(Event::Load);
    // Cleared beforehand because a completed save sets it; finding it still false at the end shows
    // that the handler stopped early.
    rig.logic.state().PortReady = false;
    // Refused only after Load, which needs the same property to open the port.
    rig.port.refused.insert("PortOpen"); // the port will not close
    rig.view.combo1 = 6;
    rig.view.combo2 = 1;
    rig.logic.post(Event::cmdComClick);
    QCOMPARE(rig.view.messages.size(), std::size_t(1));
    QCOMPARE(rig.view.messages[0].text, std::string(kPortInUse));
    QCOMPARE(rig.view.messages[0].title, std::string(kPortInUseTitle));
    QCOMPARE(rig.view.messages[0].icon, MessageIcon::Warning);
    // The port refuses a new number while it is open, so CommPort keeps 4 and
    // CommNum, read back from it, too; the rate is taken, the open port runs at it.
    QCOMPARE(int(rig.port.commPort()), 4);
    QCOMPARE(int(rig.logic.state().CommNum), 4);
    QCOMPARE(int(rig.logic.state().CommRate), 9600);
    QCOMPARE(rig.port.settings(), std::string("9600,N,8,1"));
    QVERIFY(rig.port.portOpen());
    QVERIFY(!rig.logic.state().PortReady);
    QCOMPARE(rig.stored(), std::string("4,19200\r\n"));
}

QTEST_GUILESS_MAIN(tst_PortSettings)
#include "tst_portsettings.moc"
