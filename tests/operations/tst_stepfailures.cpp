// The handlers that run step by step, with the port refusing one property at
// a time: the refused step is skipped and every later step still runs.
#include "operations/messages.h"
#include "settingsrig.h"

#include <QtTest>

using namespace sensortool;

// Lets a Lamp be stored in a test table column and fetched again. The macro has to stand outside
// any namespace, hence the full name.
Q_DECLARE_METATYPE(sensortool::Lamp)

class tst_StepFailures : public QObject
{
    Q_OBJECT
private slots:
    void refusedStepIsSkipped_data();
    void refusedStepIsSkipped();
};

namespace {

// The six numbers are the frame bytes before the checksum: station 1, function 3, start 0, count
// 3. The parameter read below asks for one register at address 5.
const QString kQuery = QString::fromStdString(requestText(sealedFrame(1, 3, 0, 0, 0, 3)));
const QString kParameterRead = QString::fromStdString(requestText(sealedFrame(1, 3, 0, 5, 0, 1)));

} // namespace

// Columns: the handler, the refused property, frames written, txtCommand, the
// lamp in front, the pressure box, the message, comm.set afterwards, CommNum.
void tst_StepFailures::refusedStepIsSkipped_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<int>("written");
    QTest::addColumn<QString>("command");
    QTest::addColumn<Lamp>("lamp");
    QTest::addColumn<QString>("pressure");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("commNum");
    const QString none;
    const QString old = "4,19200\r\n";
    const QString saved = QString::fromUtf8(kSaved);
    // Three refused properties times five handlers give 15 rows. Only a refused Output keeps the
    // frame from being written; the command text and the yellow lamp are expected even then.
    for (const char *refused : {"RThreshold", "Output", "Input"}) {
        const QString r = refused;
        const int sent = r == "Output" ? 0 : 1;
        QTest::addRow("measurement query, %s refused", refused)
            << "query" << r << sent << kQuery << Lamp::ImgYellow << "0" << none << old << 4;
        QTest::addRow("parameter read, %s refused", refused)
            << "read" << r << sent << kParameterRead << Lamp::ImgYellow << "0" << none << old << 4;
        QTest::addRow("port choice, %s refused", refused)
            << "choice" << r << 0 << none << Lamp::imgConnected << "0" << none << old << 6;
        QTest::addRow("apply and save, %s refused", refused)
            << "save" << r << 0 << none << Lamp::imgConnected << "0" << saved << "6,9600\r\n"
            << 6;
        // With Input refused no bytes are read, so the pressure box keeps its 0; the other two
        // refusals do not stop the decoding.
        QTest::addRow("dispatcher, %s refused", refused)
            << "reply" << r << 0 << none << Lamp::imgConnected << (r == "Input" ? "0" : "101.32")
            << none << old << 4;
    }
}

void tst_StepFailures::refusedStepIsSkipped()
{
    QFETCH(QString, handler);
    QFETCH(QString, refused);
    QFETCH(int, written);
    QFETCH(QString, command);
    QFETCH(Lamp, lamp);
    QFETCH(QString, pressure);
    QFETCH(QString, message);
    QFETCH(QString, stored);
    QFETCH(int, commNum);

    SettingsRig rig;
    rig.store("4,19200\r\n");
    // Start-up runs with nothing refused, so each row begins with an open port 4 at 19200.
    rig.logic.post(Event::Load);
    QVERIFY(rig.port.portOpen());
    rig.port.written.clear();
    rig.view.raise(Lamp::imgConnected);
    rig.logic.state().CmdMode = 1;
    rig.logic.state().ReplyLength = 11;
    rig.port.setRThreshold(11);
    // Must come after the threshold is set above, or the RThreshold rows would refuse that
    // preparation too and the reply would not be armed at 11 bytes.
    rig.port.refused.insert(refused.toStdString());

    if (handler == "query") {
        rig.logic.post(Event::comDoOnceClick);
    } else if (handler == "read") {
        rig.logic.post(Event::cmdREADClick, 1);
    } else if (handler == "choice") {
        // Position 5 is port 6. The choice leaves comm.set at port 4, while the save below
        // rewrites it as 6,9600.
        rig.view.combo1 = 5;
        rig.logic.post(Event::Combo1Click);
    } else if (handler == "save") {
        rig.view.combo1 = 5;
        rig.view.combo2 = 1;
        rig.logic.post(Event::cmdComClick);
    } else {
        rig.reply(hex("01 03 06 27 94 09 E2 13 88 B8 83"));
        // The error count stays at 1 even when the reply could not be read.
        QCOMPARE(rig.logic.state().ErrCount, 1);
    }

    QCOMPARE(int(rig.port.written.size()), written);
    QCOMPARE(QString::fromStdString(rig.text(Ctl::txtCommand)), command);
    QCOMPARE(rig.view.frontLamp(), lamp);
    QCOMPARE(QString::fromStdString(rig.text(Ctl::txtValue0)), pressure);
    QCOMPARE(
        rig.view.messages.empty() ? QString() : QString::fromStdString(rig.view.messages[0].text),
        message);
    QCOMPARE(QString::fromStdString(rig.stored()), stored);
    QCOMPARE(int(rig.logic.state().CommNum), commNum);
    // A refused step must not cost the connection: the port stays open and ready in every row.
    QVERIFY(rig.logic.state().PortReady);
    QVERIFY(rig.port.portOpen());
}

QTEST_GUILESS_MAIN(tst_StepFailures)
#include "tst_stepfailures.moc"
