// The real window, offscreen, clicked against the simulated sensor over a
// pseudo-terminal.
#include "boxcloser.h"
#include "commsettings.h"
#include "frmmain.h"
#include "publishport.h"
#include "simprocess.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace sensortool;

class tst_frmMainLive : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void againstTheSimulatedSensor();

private:
    template<class T = QWidget> T *control(const char *name)
    {
        return m_window->findChild<T *>(name);
    }
    std::filesystem::path folder() const { return QDir(m_dir.path()).filesystemAbsolutePath(); }
    // Opens the window with the simulator published as COM6 at 19200 baud.
    void openWindow();
    int events() { return m_window->logic().state().ErrCount; }

    QTemporaryDir m_dir;
    SimProcess m_sim;
    std::unique_ptr<frmMain> m_window;
};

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
    m_window.reset();
    m_sim.stop();
}

void tst_frmMainLive::againstTheSimulatedSensor()
{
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
    QCOMPARE(control<QLineEdit>("txtCommand")->text(), QString("01 03 00 00 00 03 05 CB "));
    QCOMPARE(control<QLabel>("lblErrCounter")->text(), QString("1"));

    control<QLineEdit>("txtsetValue(0)")->clear();
    QTest::mouseClick(control<QPushButton>("cmdREAD(0)"), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return events() == 2; }, 5000));
    QCOMPARE(control<QLineEdit>("txtsetValue(0)")->text(), QString("1000"));

    control<QLineEdit>("txtSetID(0)")->clear();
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
    QVERIFY(m_window->logic().state().PortReady);
    QTest::keyClick(combo, Qt::Key_Down);
    QVERIFY(m_window->port().portOpen());
}

QTEST_MAIN(tst_frmMainLive)
#include "tst_frmmain_live.moc"
