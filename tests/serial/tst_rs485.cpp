// The RS-485 mode: --rs485's text, every field set and read back through a
// test line that records the ioctls and answers as drivers do, and a real
// pseudo-terminal refused.
#include "serial/rs485.h"

#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

using namespace sensortool;

namespace {

// A driver: what it was asked, and what it keeps of it.
class RecordingRs485 : public Rs485Io
{
public:
    // The ioctl names in call order. Tests compare the whole list, so an extra call or a skipped
    // read-back fails them.
    std::vector<std::string> calls;
    // Any value but 0 is returned by set() as the error, and what the driver keeps then stays as
    // it was.
    int setError = 0;
    // Turns the mode asked for into the mode kept. By default nothing is lost; a test swaps it in
    // to play a driver that drops fields.
    std::function<Rs485Mode(Rs485Mode)> keeps = [](Rs485Mode m) { return m; };
    // The mode as it reached the driver, recorded before keeps alters it and even when the call
    // fails.
    Rs485Mode asked;
    int set(const Rs485Mode &mode) override
    {
        calls.push_back("TIOCSRS485");
        asked = mode;
        if (setError == 0)
            m_kept = keeps(mode);
        return setError;
    }
    int get(Rs485Mode &mode) override
    {
        calls.push_back("TIOCGRS485");
        mode = m_kept;
        return 0;
    }

private:
    // What get() hands back: a default mode until a set() has succeeded.
    Rs485Mode m_kept;
};

} // namespace

class tst_Rs485 : public QObject
{
    Q_OBJECT
private slots:
    void theTextIsRead_data();
    void theTextIsRead();
    void everyFieldIsSetAndReadBack();
    void whatTheDriverIgnoredIsNamed();
    void aDriverWithoutTheModeIsRefused();
    void aPseudoTerminalIsRefused();
};

// Columns: the option text, whether it is accepted, then the settings expected from it. In refused
// rows the last four are fillers that are never compared.
void tst_Rs485::theTextIsRead_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("good");
    QTest::addColumn<bool>("rtsOnSend");
    QTest::addColumn<int>("before");
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("rx");
    QTest::newRow("the default") << "" << true << true << 0 << 0 << false;
    QTest::newRow("after send, delays")
        << "rts-after-send,delay-before=5,delay-after=2" << true << false << 5 << 2 << false;
    QTest::newRow("receiving while sending") << "rx-during-tx" << true << true << 0 << 0 << true;
    QTest::newRow("both directions")
        << "rts-on-send,rts-after-send" << false << true << 0 << 0 << false;
    QTest::newRow("a delay too long") << "delay-before=5000" << false << true << 0 << 0 << false;
    QTest::newRow("a delay not a number") << "delay-after=x" << false << true << 0 << 0 << false;
    QTest::newRow("an unknown flag") << "rts-high" << false << true << 0 << 0 << false;
}

void tst_Rs485::theTextIsRead()
{
    QFETCH(QString, text);
    QFETCH(bool, good);
    Rs485Settings s;
    // An empty string means the text was accepted; otherwise it is the error message.
    const std::string error = parseRs485(text.toStdString(), s);
    QCOMPARE(error.empty(), good);
    if (!good)
        return;
    QFETCH(bool, rtsOnSend);
    QFETCH(int, before);
    QFETCH(int, after);
    QFETCH(bool, rx);
    QCOMPARE(s.rtsOnSend, rtsOnSend);
    QCOMPARE(int(s.delayBeforeMs), before);
    QCOMPARE(int(s.delayAfterMs), after);
    QCOMPARE(s.rxDuringTx, rx);
}

void tst_Rs485::everyFieldIsSetAndReadBack()
{
    RecordingRs485 driver;
    Rs485Settings s;
    QVERIFY(parseRs485("rts-after-send,delay-before=3,delay-after=1,rx-during-tx", s).empty());
    std::vector<std::string> ignored;
    QCOMPARE(applyRs485(driver, s, "/dev/ttyS1", false, ignored), std::string());
    QCOMPARE(driver.calls, (std::vector<std::string> {"TIOCSRS485", "TIOCGRS485"}));
    // Built from a default mode, so a field the text does not name must also arrive at its
    // default. The setting rtsOnSend = false has to become rtsAfterSend = true.
    Rs485Mode want;
    want.enabled = true;
    want.rtsAfterSend = true;
    want.rxDuringTx = true;
    want.delayBeforeMs = 3;
    want.delayAfterMs = 1;
    QVERIFY(driver.asked == want);
    QVERIFY(ignored.empty());
}

void tst_Rs485::whatTheDriverIgnoredIsNamed()
{
    // A driver that has no receiver switch and no delays, as some UARTs' do.
    RecordingRs485 driver;
    // The mode stays enabled here, so applying still succeeds and the losses are only listed: a
    // switch by its name, a delay with the value kept, 5 against 0.
    driver.keeps = [](Rs485Mode m) {
        m.rxDuringTx = false;
        m.delayBeforeMs = 0;
        return m;
    };
    Rs485Settings s;
    QVERIFY(parseRs485("delay-before=5,rx-during-tx", s).empty());
    std::vector<std::string> ignored;
    QCOMPARE(applyRs485(driver, s, "/dev/ttyS1", false, ignored), std::string());
    QCOMPARE(ignored, (std::vector<std::string> {"rx-during-tx", "delay-before=5 (it keeps 0)"}));
    // One that takes the call and leaves the mode off.
    driver.keeps = [](Rs485Mode m) {
        // Unlike a lost field, a mode left off is an error of the whole call.
        m.enabled = false;
        return m;
    };
    QCOMPARE(applyRs485(driver, s, "/dev/ttyS1", false, ignored),
        std::string("the driver of /dev/ttyS1 left its RS-485 mode off"));
}

void tst_Rs485::aDriverWithoutTheModeIsRefused()
{
    RecordingRs485 driver;
    driver.setError = ENOTTY;
    std::vector<std::string> ignored;
    const std::string said = applyRs485(driver, {}, "/dev/ttyUSB0", false, ignored);
    // Only the start of the message is fixed; what follows it may change without failing here.
    QVERIFY2(said.find("the driver of /dev/ttyUSB0 has no RS-485 mode") == 0, said.c_str());
    // After a failed set there is nothing to read back, so no TIOCGRS485 may follow.
    QCOMPARE(driver.calls, std::vector<std::string> {"TIOCSRS485"});
}

void tst_Rs485::aPseudoTerminalIsRefused()
{
    // The kernel's own answer on a real pseudo-terminal.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    // The slave side can be opened only once it has been granted and unlocked.
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    // ptsname() returns a static buffer that a later call may overwrite, hence the copy.
    const std::string name = ::ptsname(master);
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY);
    QVERIFY(fd >= 0);
    const std::unique_ptr<Rs485Io> io = rs485Of(fd);
    QVERIFY(io);
    std::vector<std::string> ignored;
    QCOMPARE(applyRs485(*io, {}, name, true, ignored),
        name + " is a pseudo-terminal, which has no RS-485 mode");
    Rs485Mode mode;
    // Asked directly, without applyRs485 in between, so the refusal comes from the ioctl and not
    // from the check on the name's kind.
    QVERIFY(io->set(mode) != 0);
    ::close(fd);
    ::close(master);
}

QTEST_GUILESS_MAIN(tst_Rs485)
#include "tst_rs485.moc"
