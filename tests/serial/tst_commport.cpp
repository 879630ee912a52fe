// One set of contract tests, run against the fake port and against the real
// port over a pseudo-terminal pair.
#include "fakecommport.h"
#include "pty.h"
#include "serial/comresolve.h"
#include "serialqt/serialcommport.h"

#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

#include <memory>

using namespace sensortool;

namespace {

// One event as the handler saw it: the code, and the bytes taken during that call. Bytes stay
// empty for anything but a receive event.
struct Received
{
    std::int16_t code;
    Bytes bytes;
};

// The line as a test plays it, and the port under test on it.
class LineRig
{
public:
    // Tests hold rigs through this base, so deleting one must reach the derived destructor and its
    // port.
    virtual ~LineRig() = default;
    virtual CommPort &port() = 0;
    virtual void farWrite(const Bytes &bytes) = 0;
    virtual Bytes farRead(std::size_t want) = 0;
    virtual void farClose() = 0;
    // Lets the event loop run until the predicate holds or the time is up.
    virtual bool pumpUntil(const std::function<bool()> &done, int timeoutMs) = 0;
    // Serves to show that the rate in the settings text was really applied.
    virtual long lineSpeed() = 0;

    // Every event, with what input() then took, as the dispatcher would.
    std::vector<Received> events;
    // To be called by the derived constructor once its port exists: port() is pure virtual here,
    // so the base constructor could not do it. Taking the input inside the handler empties the
    // buffer, which lets the next batch count from zero towards the threshold.
    void record()
    {
        port().setOnComm([this] {
            Bytes bytes;
            if (port().commEvent() == comEvReceive)
                bytes = port().input().value_or(Bytes {});
            events.push_back({port().commEvent(), bytes});
        });
    }
    // The order matters: number and settings are set first, as the port number is refused on an
    // open port. The chain stops at the first refusal, so a failed setting leaves the port
    // unopened.
    bool openAt(int rate)
    {
        return port().setCommPort(1) && port().setSettings(std::to_string(rate) + ",N,8,1")
            && port().setPortOpen(true);
    }
    // The predicate is never true, so the real port waits out the full time. Used where a test
    // must show that nothing further happens.
    void settle(int ms)
    {
        pumpUntil([] { return false; }, ms);
    }
};

// Plays the line in memory. Received bytes wait in the fake port until pumpUntil delivers them, so
// the tests control when events occur.
class FakeRig : public LineRig
{
public:
    FakeRig() { record(); }
    CommPort &port() override { return m_port; }
    void farWrite(const Bytes &bytes) override { m_port.receive(bytes); }
    // Ignores the wanted count: it joins everything written so far and clears the record, so a
    // second call returns just what was written since.
    Bytes farRead(std::size_t) override
    {
        Bytes all;
        for (const Bytes &w : m_port.written)
            all.insert(all.end(), w.begin(), w.end());
        m_port.written.clear();
        return all;
    }
    void farClose() override { m_port.loseDevice(); }
    // Delivers once and asks the predicate once; the timeout has no effect, which keeps runs
    // against the fake free of waiting.
    bool pumpUntil(const std::function<bool()> &done, int) override
    {
        m_port.deliverPending();
        return done();
    }
    long lineSpeed() override { return *baudRateOfSettings(m_port.settings()); }

private:
    FakeCommPort m_port;
};

// Runs the real port against a pseudo-terminal. A link for port 1 in a temporary directory points
// at the slave end, so opening port 1 reaches the terminal, and the test plays the far side
// through the pair.
class SerialRig : public LineRig
{
public:
    SerialRig()
    {
        // The link may lie below the temporary directory, so its parent is created first. The port
        // must exist before record(), which dereferences it.
        std::filesystem::create_directories(comLinkPath(1, dir()).parent_path());
        std::filesystem::create_symlink(m_pty.slavePath(), comLinkPath(1, dir()));
        m_port = std::make_unique<SerialCommPort>(dir());
        record();
    }
    CommPort &port() override { return *m_port; }
    void farWrite(const Bytes &bytes) override { m_pty.write(bytes); }
    Bytes farRead(std::size_t want) override { return m_pty.read(want, 2000); }
    void farClose() override { m_pty.closeMaster(); }
    bool pumpUntil(const std::function<bool()> &done, int timeoutMs) override
    {
        return QTest::qWaitFor(done, timeoutMs);
    }
    // Asks the device itself, not the port's settings, so a rate that was accepted but not applied
    // is noticed.
    long lineSpeed() override { return PtyPair::speedOf(m_pty.slavePath()); }

private:
    std::filesystem::path dir() const { return m_dir.path().toStdString(); }
    // Members are destroyed in reverse order: the port goes first, then the terminal pair, then
    // the directory with the link.
    QTemporaryDir m_dir;
    PtyPair m_pty;
    std::unique_ptr<SerialCommPort> m_port;
};

} // namespace

// The contract itself. QtTest also runs inherited private slots, so both derived classes run these
// tests by supplying makeRig. Every test makes its own rig, so no port state carries over.
class tst_CommPort : public QObject
{
    Q_OBJECT
protected:
    virtual std::unique_ptr<LineRig> makeRig() = 0;

private slots:
    void thresholdReachedInPiecesGivesOneEvent();
    void thresholdZeroGivesNoEvent();
    void discardingDropsStaleBytes();
    void secondBatchGivesSecondEvent();
    void writesBytesInOrder();
    void everyBaudRateOpens_data();
    void everyBaudRateOpens();
    void propertiesCanBeSetWhileClosed();
    void refusesWhatItCannotApply();
    void deviceGoingAwayGivesExactlyOneEvent();
    void discardingUnseenBytesKeepsThePortOpen();
};

// Five bytes stay below the threshold of 11 and must give no event; six more reach it. The one
// event must then hand over all 11, including those from the first piece.
void tst_CommPort::thresholdReachedInPiecesGivesOneEvent()
{
    auto rig = makeRig();
    QVERIFY(rig->openAt(19200));
    rig->port().setRThreshold(11);
    rig->farWrite({0x01, 0x03, 0x06, 0x27, 0x94});
    rig->settle(100);
    QCOMPARE(rig->events.size(), std::size_t(0));
    rig->farWrite({0x09, 0xE2, 0x13, 0x88, 0xB8, 0x83});
    QVERIFY(rig->pumpUntil([&] { return !rig->events.empty(); }, 5000));
    rig->settle(100);
    QCOMPARE(rig->events.size(), std::size_t(1));
    QCOMPARE(int(rig->events[0].code), int(comEvReceive));
    QCOMPARE(rig->events[0].bytes.size(), std::size_t(11));
    QCOMPARE(int(rig->events[0].bytes[10]), 0x83);
}

// Threshold 0 turns off the event, not the reception: the 11 bytes still wait in the buffer for
// input().
void tst_CommPort::thresholdZeroGivesNoEvent()
{
    auto rig = makeRig();
    QVERIFY(rig->openAt(9600));
    rig->port().setRThreshold(0);
    rig->farWrite(Bytes(11, 0x55));
    rig->settle(200);
    QCOMPARE(rig->events.size(), std::size_t(0));
    QCOMPARE(rig->port().input().value_or(Bytes {}).size(), std::size_t(11));
}

// The four EE bytes come in with events off, then are discarded. Had any survived, they would
// stand ahead of 01 02 03 in the first event.
void tst_CommPort::discardingDropsStaleBytes()
{
    auto rig = makeRig();
    QVERIFY(rig->openAt(9600));
    rig->port().setRThreshold(0);
    rig->farWrite({0xEE, 0xEE, 0xEE, 0xEE});
    rig->settle(200);
    QVERIFY(rig->port().setInBufferCount(0));
    QCOMPARE(rig->port().inBufferCount(), 0);
    rig->port().setRThreshold(3);
    rig->farWrite({0x01, 0x02, 0x03});
    QVERIFY(rig->pumpUntil([&] { return !rig->events.empty(); }, 5000));
    QCOMPARE(rig->events[0].bytes, (Bytes {0x01, 0x02, 0x03}));
}

// The second write waits for the first event; sent together, the four bytes could arrive as one
// batch.
void tst_CommPort::secondBatchGivesSecondEvent()
{
    auto rig = makeRig();
    QVERIFY(rig->openAt(9600));
    rig->port().setRThreshold(2);
    rig->farWrite({0x01, 0x02});
    QVERIFY(rig->pumpUntil([&] { return rig->events.size() == 1; }, 5000));
    rig->farWrite({0x03, 0x04});
    QVERIFY(rig->pumpUntil([&] { return rig->events.size() == 2; }, 5000));
    QCOMPARE(rig->events[1].bytes, (Bytes {0x03, 0x04}));
}

void tst_CommPort::writesBytesInOrder()
{
    auto rig = makeRig();
    QVERIFY(rig->openAt(19200));
    const Bytes request {0x01, 0x03, 0x00, 0x00, 0x00, 0x03, 0x05, 0xCB};
    QVERIFY(rig->port().output(request));
    QCOMPARE(rig->farRead(8), request);
}

void tst_CommPort::everyBaudRateOpens_data()
{
    QTest::addColumn<int>("rate");
    for (int rate : {4800, 9600, 14400, 19200})
        QTest::newRow(std::to_string(rate).c_str()) << rate;
}

void tst_CommPort::everyBaudRateOpens()
{
    QFETCH(int, rate);
    auto rig = makeRig();
    QVERIFY(rig->openAt(rate));
    QVERIFY(rig->port().portOpen());
    // Compares the line's real speed, so falling back to a neighbouring rate would fail even
    // though the port opened.
    QCOMPARE(rig->lineSpeed(), long(rate));
    QVERIFY(rig->port().setPortOpen(false));
    QVERIFY(!rig->port().portOpen());
}

// A caller may set up a port in any state, so these setters must succeed without a device. Output
// is the exception: with nothing to write to, it reports failure.
void tst_CommPort::propertiesCanBeSetWhileClosed()
{
    auto rig = makeRig();
    CommPort &port = rig->port();
    QVERIFY(!port.portOpen());
    QVERIFY(port.setInBufferCount(0));
    QVERIFY(port.setInputLen(0));
    QVERIFY(port.setInputMode(1));
    QVERIFY(port.setRThreshold(0));
    QVERIFY(port.setRThreshold(7));
    QVERIFY(port.setOutBufferCount(0));
    QVERIFY(port.setSThreshold(0));
    QVERIFY(port.setSettings("14400,N,8,1"));
    QVERIFY(!port.output(Bytes(8, 0)));
}

void tst_CommPort::refusesWhatItCannotApply()
{
    auto rig = makeRig();
    CommPort &port = rig->port();
    QVERIFY(!port.setSettings("9600,E,8,1"));
    QVERIFY(!port.setSettings(",N,8,1"));
    QVERIFY(!port.setSettings("abc"));
    // A refused setting must leave the earlier one in force; here that is the default, as none has
    // been accepted yet.
    QCOMPARE(port.settings(), std::string("9600,N,8,1"));
    QVERIFY(!port.setCommPort(0));
    QVERIFY(rig->openAt(9600));
    QVERIFY(!port.setCommPort(2)); // not while open
    QVERIFY(!port.setPortOpen(true));
    QVERIFY(!port.setInBufferCount(5));
}

// Data goes through first, so the loss strikes a working port. After the port has closed itself,
// the further wait would catch a second report of the same loss.
void tst_CommPort::deviceGoingAwayGivesExactlyOneEvent()
{
    auto rig = makeRig();
    QVERIFY(rig->openAt(19200));
    rig->port().setRThreshold(1);
    rig->farWrite({0x01, 0x02, 0x03});
    QVERIFY(rig->pumpUntil([&] { return !rig->events.empty(); }, 5000));
    rig->farClose();
    QVERIFY(rig->pumpUntil([&] { return !rig->port().portOpen(); }, 5000));
    rig->settle(500);
    int errors = 0;
    // Counts whatever is not a receive event, so a second error under another code would also
    // break the test.
    for (const Received &event : rig->events)
        errors += event.code != comEvReceive ? 1 : 0;
    QCOMPARE(errors, 1);
    QCOMPARE(int(rig->events.back().code), int(comEventDeviceLost));
    QVERIFY(!rig->port().portOpen());
    QVERIFY(!rig->port().output(Bytes(8, 0)));
}

void tst_CommPort::discardingUnseenBytesKeepsThePortOpen()
{
    // Bytes the event loop has not read yet are discarded by the arming; the
    // read that was already due then finds nothing, which is no line fault.
    auto rig = makeRig();
    QVERIFY(rig->openAt(19200));
    // Repeated because the outcome depends on whether a read is already due when the buffer is
    // cleared; one round might miss that moment.
    for (int round = 0; round < 20; ++round) {
        rig->farWrite({0x01, 0x02, 0x03});
        QThread::msleep(5); // in the driver, announced, not yet read
        QVERIFY(rig->port().setInBufferCount(0));
        // Runs the event loop so that the read left pending takes place, now with nothing to find.
        rig->settle(10);
        QVERIFY2(rig->port().portOpen(), qPrintable(QString("closed in round %1").arg(round)));
    }
    // Neither a receive event nor an error may come of discarded bytes.
    QVERIFY(rig->events.empty());
}

class tst_FakeCommPort : public tst_CommPort
{
    Q_OBJECT
protected:
    std::unique_ptr<LineRig> makeRig() override { return std::make_unique<FakeRig>(); }
};

// Adds a test that needs two real ports on one device, which the shared rig, with its single port,
// can't offer.
class tst_SerialCommPort : public tst_CommPort
{
    Q_OBJECT
protected:
    std::unique_ptr<LineRig> makeRig() override { return std::make_unique<SerialRig>(); }
private slots:
    // A COM link and the device it names are one port: while one program has
    // it, the other name is refused (root included), and once it is let go
    // it opens.
    void oneDeviceIsOnePortWhateverItsName()
    {
        PtyPair pty;
        QTemporaryDir dir;
        const std::string link = dir.filePath("com4").toStdString();
        QVERIFY(pty.isValid() && ::symlink(pty.slavePath().c_str(), link.c_str()) == 0);
        SerialCommPort first(dir.path().toStdString());
        // The first port opens through the link and the second by the device's own path. A lock
        // tied to the name would let both in, so the refusal shows that it follows the device.
        first.setDevice(link);
        QVERIFY(first.setPortOpen(true));
        SerialCommPort second(dir.path().toStdString());
        second.setDevice(pty.slavePath());
        QVERIFY(!second.setPortOpen(true));
        QCOMPARE(second.errorString(), std::string("in use by another program"));
        QVERIFY(first.setPortOpen(false));
        QVERIFY(second.setPortOpen(true));
    }
};

// A main of its own, because two test objects run in one program. The application object must
// exist first, as the serial port and the timed waits need an event loop.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    tst_FakeCommPort fake;
    tst_SerialCommPort serial;
    const int failedFake = QTest::qExec(&fake, argc, argv);
    const int failedSerial = QTest::qExec(&serial, argc, argv);
    // qExec returns the number of failed tests, so the sum is 0 when both runs pass; the serial
    // run takes place even if the fake one failed.
    return failedFake + failedSerial;
}

#include "tst_commport.moc"
