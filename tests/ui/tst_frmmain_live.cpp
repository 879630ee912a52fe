// The real window, offscreen, clicked against the simulated sensor over a
// pseudo-terminal.
#include "boxcloser.h"
#include "pty.h"
#include "publishport.h"
#include "serial/commsettings.h"
#include "simprocess.h"
#include "ui/frmmain.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace sensortool;

// Drives the real window against a simulator process started anew for each test, so registers
// written by one test do not reach the next. init() starts the simulator, publishes its device as
// a port, writes comm.set and only then loads the window, which opens the port during start-up.
// Replies arrive through the event loop, so the tests click a button, wait for events() to rise
// and then read the controls. The simulator's printed output gives a second view of what was
// really sent.
class tst_frmMainLive : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void againstTheSimulatedSensor();
    void pollingRunsOnTheWindowTimer();
    void calibrationRowsThroughTheButtons();
    void applyAndSaveThroughTheButton();

private:
    template<class T = QWidget> T *control(const char *name)
    {
        return m_window->findChild<T *>(name);
    }
    std::filesystem::path folder() const { return QDir(m_dir.path()).filesystemAbsolutePath(); }
    // Opens the window with the simulator published as COM6 at 19200 baud.
    void openWindow();
    // Goes up with good replies too, whatever its name says, so the tests use it as the sign that
    // an exchange is complete.
    int events() { return m_window->logic().state().ErrCount; }

    QTemporaryDir m_dir;
    SimProcess m_sim;
    std::unique_ptr<frmMain> m_window;
};

// The order matters: the device path is known only once the simulator runs, and load() needs both
// the published port and comm.set. The folder outlives the test, but comm.set is rewritten here,
// so a rate saved by an earlier test is gone.
void tst_frmMainLive::init()
{
    QVERIFY(m_sim.start({}));
    publishPort(folder(), 6, m_sim.device());
    QVERIFY(writeCommSet(folder(), 6, 19200));
    m_window = std::make_unique<frmMain>(folder());
    m_window->load();
    m_window->show();
    m_window->focusFirst();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    QVERIFY(m_window->port().portOpen());
}

void tst_frmMainLive::cleanup()
{
    // The window goes first, so it has closed its port before the simulator at the other end
    // stops.
    m_window.reset();
    m_sim.stop();
}

void tst_frmMainLive::againstTheSimulatedSensor()
{
    // Indexes count from 0, so 5 is COM6; 3 is 19200, the rate written by init().
    QCOMPARE(control<QComboBox>("Combo1")->currentIndex(), 5);
    QCOMPARE(control<QComboBox>("Combo2")->currentIndex(), 3);

    QTest::mouseClick(control<QPushButton>("comDoOnce"), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return events() == 1; }, 5000));
    QCOMPARE(control<QLineEdit>("txtValue(0)")->text(), QString("101.32"));
    QCOMPARE(control<QLineEdit>("txtValue(1)")->text(), QString("25.3"));
    QCOMPARE(control<QLineEdit>("txtValue(2)")->text(), QString("50"));
    for (const char *box : {"txtValue(0)", "txtValue(1)", "txtValue(2)"})
        QCOMPARE(control(box)->palette().color(QPalette::Text), QColor(0, 0, 0));
    QCOMPARE(m_window->frontLamp(), Lamp::imgConnected);
    // The start values of the four boxes, station 1, function 3, start 0 and length 3, followed by
    // the CRC with its low byte first. The text ends with a space.
    QCOMPARE(control<QLineEdit>("txtCommand")->text(), QString("01 03 00 00 00 03 05 CB "));
    QCOMPARE(control<QLabel>("lblErrCounter")->text(), QString("1"));

    // The box already shows 1000 at start, so it is emptied to make sure that the value checked
    // below comes from the reply.
    control<QLineEdit>("txtsetValue(0)")->clear();
    QTest::mouseClick(control<QPushButton>("cmdREAD(0)"), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return events() == 2; }, 5000));
    QCOMPARE(control<QLineEdit>("txtsetValue(0)")->text(), QString("1000"));

    control<QLineEdit>("txtSetID(0)")->clear();
    // A wrong station on purpose: the address query must still be answered, and the reply must
    // correct this box as well as txtSetID(0).
    control<QLineEdit>("txtStationID")->setText("7");
    QTest::mouseClick(control<QPushButton>("cmdReadAdd"), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return events() == 3; }, 5000));
    QCOMPARE(control<QLineEdit>("txtSetID(0)")->text(), QString("1"));
    QCOMPARE(control<QLineEdit>("txtStationID")->text(), QString("1"));

    // Picking a port from the list, even the one already chosen, reopens it.
    auto *combo = control<QComboBox>("Combo1");
    combo->setFocus();
    QTest::keyClick(combo, Qt::Key_Up);
    QCOMPARE(combo->currentIndex(), 4);
    QVERIFY(!m_window->port().portOpen()); // COM5 does not exist here
    // The flag stays true although COM5 could not be opened, so it does not tell whether a port is
    // open.
    QVERIFY(m_window->logic().state().PortReady);
    QTest::keyClick(combo, Qt::Key_Down);
    QVERIFY(m_window->port().portOpen());
}

// "循环" starts Timer2 at the interval typed, every tick sends one query,
// "停止" stops it. A timer never fires more often than its interval, so the
// count has an upper bound; the lower one only needs the machine to run at all.
void tst_frmMainLive::pollingRunsOnTheWindowTimer()
{
    auto *counter = control<QLabel>("lblCounter");
    control<QLineEdit>("txtTimerSet")->setText("100");
    QTest::mouseClick(control<QPushButton>("cmdOneM"), Qt::LeftButton);
    QElapsedTimer clock;
    clock.start();
    QTest::qWait(2000);
    QTest::mouseClick(control<QPushButton>("cmdStopOnce"), Qt::LeftButton);
    const qint64 elapsed = clock.elapsed();
    // The click on the start button counts as one without sending a query. A counter of 20
    // therefore means 19 ticks.
    const int ticks = counter->text().toInt() - 1;
    // The timer may have started shortly before clock, hence the extra 1: for 2005 ms the limit is
    // 2005 / 100 + 1 = 21.
    QVERIFY2(ticks >= 3 && ticks <= elapsed / 100 + 1,
        qPrintable(QString("%1 ticks in %2 ms").arg(ticks).arg(elapsed)));
    // The reply to the last query may still be on its way when polling stops, so both checks wait
    // instead of comparing at once.
    QVERIFY(QTest::qWaitFor([&] { return events() - 1 == ticks; }, 5000));
    QVERIFY(QTest::qWaitFor([&] { return m_sim.output().count("RX ") == ticks; }, 5000));

    // Stopped: no more ticks; and an interval of 0 never ticks, even enabled.
    QTest::qWait(300);
    QCOMPARE(counter->text().toInt(), ticks + 1);
    m_window->setTimerInterval(0);
    m_window->setTimerEnabled(true);
    QTest::qWait(300);
    QCOMPARE(counter->text().toInt(), ticks + 1);
    QCOMPARE(m_sim.output().count("RX "), ticks);
}

// Each row's "设置" writes its own register and each row's "读取" reads it back
// into its own box.
void tst_frmMainLive::calibrationRowsThroughTheButtons()
{
    // Each row gets a different value, 1234, 1235 and 1236, so a button wired to another row's
    // register or box cannot pass.
    for (int row = 0; row < 3; ++row) {
        const QString value = QString::number(1234 + row);
        const QByteArray set = QString("cmdSet(%1)").arg(row).toLatin1();
        const QByteArray read = QString("cmdREAD(%1)").arg(row).toLatin1();
        const QByteArray box = QString("txtsetValue(%1)").arg(row).toLatin1();
        control<QLineEdit>(box.constData())->setText(value);
        int before = events();
        QTest::mouseClick(control<QPushButton>(set.constData()), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return events() == before + 1; }, 5000));
        // Function 6 writes one register, here 0x0A04 to 0x0A06 for rows 0 to 2. The value goes
        // high byte first: 1234 is 0x04D2, so row 0 sends 04 and D2.
        const RequestFrame written = sealedFrame(1, 6, 0x0A, std::uint8_t(4 + row),
            std::uint8_t((1234 + row) >> 8), std::uint8_t((1234 + row) & 0xFF));
        QVERIFY(m_sim.output().contains(
            "RX " + QString::fromStdString(requestText(written)).trimmed()));

        // Emptied so that the value can come back only from the sensor.
        control<QLineEdit>(box.constData())->clear();
        before = events();
        QTest::mouseClick(control<QPushButton>(read.constData()), Qt::LeftButton);
        QVERIFY(QTest::qWaitFor([&] { return events() == before + 1; }, 5000));
        QCOMPARE(control<QLineEdit>(box.constData())->text(), value);
    }
    // Looks at all boxes again after the last row, which shows that no later row overwrote an
    // earlier box.
    for (int row = 0; row < 3; ++row) {
        const QByteArray box = QString("txtsetValue(%1)").arg(row).toLatin1();
        QCOMPARE(control<QLineEdit>(box.constData())->text(), QString::number(1234 + row));
    }
}

void tst_frmMainLive::applyAndSaveThroughTheButton()
{
    // Index 1 is 9600, while the port was opened at 19200, so both the file and the line have to
    // change.
    control<QComboBox>("Combo2")->setCurrentIndex(1);
    BoxCloser closer;
    closer.arm();
    QTest::mouseClick(control<QPushButton>("cmdCom"), Qt::LeftButton);
    QVERIFY(closer.seen);
    QCOMPARE(closer.text, QString("串口设置保存成功"));
    QCOMPARE(closer.title, QString("系统提示"));
    QCOMPARE(closer.icon, QMessageBox::NoIcon);
    QFile commSet(QString::fromStdString((folder() / "comm.set").string()));
    QVERIFY(commSet.open(QIODevice::ReadOnly));
    QCOMPARE(commSet.readAll(), QByteArray("6,9600\r\n"));
    QVERIFY(m_window->port().portOpen());
    // Asks the device itself for its speed, which shows that the new rate reached the open port
    // and not only comm.set.
    QCOMPARE(PtyPair::speedOf(m_sim.device()), 9600L);
}

QTEST_MAIN(tst_frmMainLive)
#include "tst_frmmain_live.moc"
