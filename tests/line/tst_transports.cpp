// The transports' rows: every address form, each read by its own row.
#include "line/transports.h"

#include <QtTest>

using namespace sensortool;

// Runs address strings through lineAddressOf and checks what comes back: a line whose text and
// kind are compared, or nothing plus an error message. Network forms are table rows, plain device
// names a short loop, and no port is opened by the tests themselves.
class tst_Transports : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds a test's table by name, so this must stay the test's name plus _data.
    void networkAddresses_data();
    void networkAddresses();
    void aSerialPortIsEveryOtherName();
};

// Columns: what --port gave, the address as messages name it (empty: refused),
// and a word the refusal holds.
void tst_Transports::networkAddresses_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("refusal");
    // The one accepted row whose text differs from what was given: the default port is written
    // out.
    QTest::newRow("tcp, port 502 by default") << "tcp://10.0.0.7"
                                              << "tcp://10.0.0.7:502"
                                              << "";
    QTest::newRow("tcp with a port") << "tcp://gw.plant:1502"
                                     << "tcp://gw.plant:1502"
                                     << "";
    QTest::newRow("rtuovertcp") << "rtuovertcp://10.0.0.8:4001"
                                << "rtuovertcp://10.0.0.8:4001"
                                << "";
    // Colons inside the brackets belong to the host; only the one after the closing bracket starts
    // the port, here 1502.
    QTest::newRow("IPv6 in brackets") << "tcp://[::1]:1502"
                                      << "tcp://[::1]:1502"
                                      << "";
    QTest::newRow("rtuovertcp without a port") << "rtuovertcp://10.0.0.8"
                                               << ""
                                               << "no port";
    QTest::newRow("rfc2217") << "rfc2217://[fd00::7]:2217"
                             << "rfc2217://[fd00::7]:2217"
                             << "";
    QTest::newRow("rfc2217 without a port") << "rfc2217://ts.plant"
                                            << ""
                                            << "no port";
    // An unknown scheme must be refused, not taken for a serial port's name.
    QTest::newRow("a scheme no transport has") << "udp://gw:502"
                                               << ""
                                               << "no scheme";
    QTest::newRow("no host") << "tcp://:502"
                             << ""
                             << "no host";
    QTest::newRow("a path after the host") << "tcp://gw/x"
                                           << ""
                                           << "no host";
    QTest::newRow("port 0") << "tcp://gw:0"
                            << ""
                            << "1 to 65535";
    // With the port 0 row, this pins both ends of the range from just outside.
    QTest::newRow("port past 65535") << "tcp://gw:65536"
                                     << ""
                                     << "1 to 65535";
    // The default of 502 stands in only when the colon is missing too.
    QTest::newRow("a colon and no port") << "tcp://gw:"
                                         << ""
                                         << "no port";
    // The given address holds no closing bracket, so a match can't come from the message quoting
    // it.
    QTest::newRow("unclosed bracket") << "tcp://[::1:502"
                                      << ""
                                      << "]";
}

void tst_Transports::networkAddresses()
{
    QFETCH(QString, given);
    QFETCH(QString, text);
    QFETCH(QString, refusal);
    std::string error;
    const auto line = lineAddressOf(given.toStdString(), error);
    if (text.isEmpty()) {
        QVERIFY(!line);
        // Every string contains the empty one, so a refused row needs a non-empty word here to
        // check anything.
        QVERIFY2(QString::fromStdString(error).contains(refusal), error.c_str());
    } else {
        // QVERIFY2 returns from the test on failure, so line is not dereferenced below when empty.
        QVERIFY2(line, error.c_str());
        QVERIFY(line->overNetwork());
        QCOMPARE(QString::fromStdString(line->text()), text);
    }
}

// A name without a scheme is a serial port's, kept as given.
void tst_Transports::aSerialPortIsEveryOtherName()
{
    std::string error;
    for (const char *name : {"COM4", "/dev/serial/by-id/usb-FTDI-if00", "ttyUSB0"}) {
        const auto line = lineAddressOf(name, error);
        QVERIFY2(line, error.c_str());
        QVERIFY(!line->overNetwork());
        QCOMPARE(line->row().name, std::string("serial"));
        QCOMPARE(line->text(), std::string(name));
    }
}

// No application object is created, so code tested here can't count on one.
QTEST_APPLESS_MAIN(tst_Transports)
#include "tst_transports.moc"
