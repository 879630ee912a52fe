// sensorctl's command table: every option a command's help lists is taken by
// it, every other one is refused, values are checked with their limits, and a
// parsed line runs its command with the options given, over a fake world.
#include "commands/commandtable.h"
#include "sim/sensorbus.h"
#include "virtualline.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>
#include <set>

using namespace sensortool;

namespace {

// What each command needs to be a whole line, before any option is added.
std::vector<std::string> wholeLine(const std::string &command)
{
    // Commands that refuse to run on their bare name are given the arguments or options they need.
    // The callers add one option to this line, so any refusal must come from that option and not
    // from something missing here.
    if (command == "poll")
        return {"poll", "--interval", "100"};
    if (command == "cal set")
        return {"cal", "set", "0", "1000"};
    if (command == "address set")
        return {"address", "set", "7"};
    if (command == "raw")
        return {"raw", "01 03 00 00 00 01"};
    if (command == "plot")
        return {"plot", "log.csv", "-o", "x.png"};
    if (command == "gateway")
        return {"gateway", "--listen", "5020"};
    // Any other command's line is its name cut at the spaces, since the parser takes separate
    // words. For "x y" the loop pushes "x" and leaves from at 2, and the push after it adds "y". A
    // name without a space skips the loop and is pushed whole.
    std::vector<std::string> words;
    std::size_t from = 0;
    for (std::size_t space; (space = command.find(' ', from)) != std::string::npos;
         from = space + 1)
        words.push_back(command.substr(from, space - from));
    words.push_back(command.substr(from));
    return words;
}

// A value each kind of option takes.
std::string sampleValue(const Option &o)
{
    // The choice goes by the placeholder that the option's help shows. The rs485 option is told by
    // its name instead, and for FILE the name decides between a picture and a table.
    if (o.value == "COMn|PATH|URL")
        return "COM4";
    if (o.name == "rs485")
        return "rts-after-send,delay-before=2";
    if (o.value == "RATE")
        return "19200";
    if (o.value == "RATE|auto")
        return "auto";
    if (o.value == "FILE")
        return o.name == "output" ? "y.png" : "y.csv";
    if (o.value == "MS")
        return "100";
    if (o.value == "ADDRESS:PORT")
        return "127.0.0.1:9999";
    if (o.value == "URL")
        return "mqtt://broker";
    if (o.value == "WxH")
        return "300x300";
    if (o.value == "none|even|odd")
        return "even";
    // What is left is taken to be a number, and 2 has to lie within the limits of each such
    // option. A new option with another kind of value needs a branch above, or
    // everyListedOptionIsTaken fails for it.
    return "2";
}

// The surroundings a command runs in, without hardware: a client on one virtual line, simulated
// sensors at its far end, and lists that record what the command printed, opened and plotted for
// the tests to compare.
struct FakeWorld : World
{
    // The nested name hides the interface of the same name, so the base here and the return type
    // of console() are written with their namespace.
    struct Console : sensortool::Console
    {
        std::vector<std::string> outLines;
        std::vector<std::string> errLines;
        bool out(const std::string &line) override
        {
            outLines.push_back(line);
            return true;
        }
        void err(const std::string &line) override { errLines.push_back(line); }
    } sinkLines;
    // Declared before client and so destroyed after it, because the client is built on this line,
    // its clock and its waiter.
    VirtualLine line;
    // The stations on the bus are 1 and 2. The expected output of read and scan in the tests below
    // rests on these two.
    SensorBus sensors {std::vector<std::uint8_t> {1, 2}};
    std::int32_t sensorRate = 0; // the sensors answer a line at this rate only; 0: at any
    std::unique_ptr<ModbusClient> client;
    // One entry for each openLine call, in order. The last one tells the far end which rate the
    // line is at now.
    std::vector<LineOptions> opened;
    std::vector<PlotOptions> plotted;

    // The far end's function keeps a pointer to this object, so a FakeWorld has to stay where it
    // was built.
    FakeWorld()
    {
        line.farEnd = [this](const Bytes &bytes) -> VirtualLine::Pieces {
            RequestFrame frame {};
            // Eight bytes are copied whatever was written, so a request must be at least that
            // long. A Modbus RTU read is exactly that: address, function, two fields of two bytes
            // and the CRC.
            std::copy_n(bytes.begin(), 8, frame.begin());
            // Sensors at another rate are played by silence, which the client sees as a timeout.
            // The list has an entry by now, since openLine records the options before it makes the
            // client that writes.
            if (sensorRate && opened.back().baud != sensorRate)
                return {};
            if (auto reply = sensors.handle(frame))
                return {{0, *reply}};
            return {};
        };
    }
    sensortool::Console &console() override { return sinkLines; }
    // Making the new client frees the one before it, so a pointer from an earlier call is no
    // longer valid after the next call.
    ModbusClient *openLine(const LineOptions &options) override
    {
        opened.push_back(options);
        client = std::make_unique<ModbusClient>(line, line.clock(), line.waiter());
        // Of the options, the timeout and the retries alone are put into effect. The others,
        // stationTimeouts among them, are merely recorded, so tests check them in opened and not
        // by how the line behaves.
        client->setTimeout(options.timeout);
        client->setRetries(options.retries);
        return client.get();
    }
    TickIo ticks;
    TickIo *tickIo(bool) override { return &ticks; }
    LogOutput *logOutput(const LogTarget &, const std::string &) override { return nullptr; }
    // Nothing is drawn. The options are kept so that a test can see how the command line was
    // turned into them.
    int plot(const PlotOptions &options) override
    {
        plotted.push_back(options);
        return kDone;
    }
    std::vector<SerialPortEntry> ports;
    std::vector<SerialPortEntry> serialPorts() override { return ports; }
    // Takes the failing path of the interface: no sink, and a reason in error.
    Sink *serveMetrics(const std::string &, const WebConfig &, std::string &error) override
    {
        error = "not here";
        return nullptr;
    }
};

} // namespace

class tst_CommandTable : public QObject
{
    Q_OBJECT
private slots:
    void everyListedOptionIsTaken();
    void everyOtherOptionIsRefused();
    void valuesOutsideTheirLimits_data();
    void valuesOutsideTheirLimits();
    void aLineRunsItsCommandWithTheOptionsGiven();
    void helpAndVersionComeBeforeAnythingElse();
    void portsSaysWhatTheSystemKnows();
};

// Goes through the table itself, so a new option is covered without a change here, provided
// sampleValue has a value for it and the option needs no companion on the line.
void tst_CommandTable::everyListedOptionIsTaken()
{
    // A web configuration with a user (one with nothing in it is refused),
    // whose first line is also a password.
    QTemporaryFile webConfig;
    // Opening is what creates the file and gives it the name used below.
    QVERIFY(webConfig.open());
    webConfig.write("basic_auth_users:\n  prometheus: "
                    "$2y$10$abcdefghijklmnopqrstuu2r9OfJnfCsdneAXAGHnS4UpFFP8WIrW\n");
    // The parser reads the file by its name while it is still open here, so the text must have
    // left this object's buffer first.
    webConfig.flush();
    std::vector<Command> names = commandTable();
    for (const Command &c : names) {
        QVERIFY2(commandHelp(c).find("usage: sensorctl " + c.name) == 0, c.name.c_str());
        for (const Option &o : c.options) {
            // A new table for each line, so nothing that parsing one line may leave in it can
            // reach the next.
            std::vector<Command> table = commandTable();
            std::vector<std::string> words = wholeLine(c.name);
            const std::string letter = o.letter ? std::string("-") + o.letter : "";
            // Without this the option would stand on the line twice. The interval of poll is found
            // by its long name, while plot's line has -o and is matched by the letter.
            if (std::find(words.begin(), words.end(), "--" + o.name) != words.end()
                || (o.letter && std::find(words.begin(), words.end(), letter) != words.end()))
                continue; // the line has it already
            // words[1] is the hex argument in raw's line, which grows from 6 bytes to 8. This
            // relies on no-crc belonging to a command whose second word is the request.
            if (o.name == "no-crc")
                words[1] += " 84 0A"; // the request's own CRC
            if (o.name == "append" || o.name == "overwrite")
                words.insert(words.end(), {"--csv", "y.csv"}); // for a file only
            // The prefix has its hyphen, so the option mqtt itself does not match and is not given
            // a second broker. The two discovery options lack the prefix and are named one by one.
            const bool ofMqtt = o.name.rfind("mqtt-", 0) == 0 || o.name == "no-discovery"
                || o.name == "discovery-prefix";
            if (ofMqtt) // with a broker; its TLS and its user for the CA and the password
                words.insert(words.end(), {"--mqtt", "mqtts://serve@broker"});
            words.push_back("--" + o.name);
            // These two options need a file that exists when the line is parsed. An option with an
            // empty placeholder is a switch and gets no word after it.
            if (o.name == "web-config" || o.name == "mqtt-password-file")
                words.push_back(webConfig.fileName().toStdString()); // read at once
            else if (!o.value.empty())
                words.push_back(sampleValue(o));
            const ParsedLine parsed = parseCommandLine(table, words);
            QVERIFY2(parsed.kind == ParsedLine::Kind::Run,
                (c.name + " --" + o.name + ": " + parsed.message).c_str());
            QVERIFY2(commandHelp(c).find("--" + o.name) != std::string::npos, o.name.c_str());
        }
    }
}

// Tries each option known to some command on each command that does not list it. Such a name is
// known to the program, so the refusal must name the command and not call the option unknown.
void tst_CommandTable::everyOtherOptionIsRefused()
{
    std::vector<Command> names = commandTable();
    // One entry for each name; where several commands share one, the last is kept, and it serves
    // just to choose a sample value. The pointers lead into names, which must not change while
    // they are used.
    std::map<std::string, const Option *> all;
    for (const Command &c : names) {
        for (const Option &o : c.options)
            all[o.name] = &o;
    }
    int refusals = 0;
    for (const Command &c : names) {
        for (const auto &[name, option] : all) {
            const bool takes = std::any_of(c.options.begin(), c.options.end(),
                [&](const Option &o) { return o.name == name; });
            if (takes)
                continue;
            std::vector<Command> table = commandTable();
            std::vector<std::string> words = wholeLine(c.name);
            words.push_back("--" + name);
            // A fitting value goes along, so that the refusal is for the option and not for a
            // missing value.
            if (!option->value.empty())
                words.push_back(sampleValue(*option));
            const ParsedLine parsed = parseCommandLine(table, words);
            QCOMPARE(int(parsed.kind), int(ParsedLine::Kind::Error));
            QVERIFY2(
                parsed.message.find(c.name + " takes no --" + name) == 0, parsed.message.c_str());
            const std::string help = commandHelp(c);
            // Cuts out the list of options, as other parts of the help may mention an option
            // without offering it. The second argument of substr is a length, hence the
            // subtraction. A help without "Options:" would make substr throw.
            const std::size_t options = help.find("Options:");
            const std::string listed = help.substr(options, help.find("Exit status:") - options);
            // This is a plain search for text, so a refused name that is the beginning of a listed
            // one would fail here too.
            QVERIFY2(listed.find("--" + name) == std::string::npos, (c.name + " " + name).c_str());
            ++refusals;
        }
    }
    // Without this the test would pass with nothing checked if the loops found no option to
    // refuse.
    QVERIFY(refusals > 0);
}

// Columns: the line, and the message it is refused with.
void tst_CommandTable::valuesOutsideTheirLimits_data()
{
    // The message column holds a fragment, looked for anywhere in the refusal, so the rest of the
    // wording may change.
    QTest::addColumn<QStringList>("words");
    QTest::addColumn<QString>("message");
    // The -1 must be taken as the option's value although it starts with a hyphen. The upper limit
    // is one day: 24 * 3600 * 1000 ms.
    QTest::newRow("a negative interval, said as given") << QStringList {
        "poll", "--interval", "-1"} << "--interval takes milliseconds, 0 to 86400000; not \"-1\"";
    QTest::newRow("--interval=5x") << QStringList {"poll", "--interval=5x"} << "not \"5x\"";
    // One bad end refuses the whole range, although 1 to 247 of it would be good.
    QTest::newRow("a station past 247")
        << QStringList {"read", "--station", "1-248"} << "--station takes stations 1 to 247";
    QTest::newRow("--retries 101") << QStringList {"read", "--retries", "101"} << "0 to 100";
    // The -5 has to get as far as the check of the value itself; read as an option, it would be
    // refused with another message.
    QTest::newRow("a negative VALUE is an argument, not an option")
        << QStringList {"cal", "set", "1", "-5"} << "--force for any other";
    QTest::newRow("--duration 0") << QStringList {"poll", "--interval", "5", "--duration", "0"}
                                  << "--duration takes seconds";
    QTest::newRow("no value") << QStringList {"read", "--port"} << "--port needs a value";
    QTest::newRow("a switch with a value")
        << QStringList {"read", "--json=yes"} << "--json takes no value";
    QTest::newRow("unknown") << QStringList {"read", "--colour"} << "unknown option --colour";
    QTest::newRow("raw of 5 bytes") << QStringList {"raw", "01 03 00 00 00"} << "6 bytes";
    QTest::newRow("--baud to a Modbus TCP gateway")
        << QStringList {"read", "--port", "tcp://gw", "--baud", "9600"}
        << "--baud is the serial line's, which a Modbus TCP gateway (tcp://) runs itself";
    // When --echo is read the port is not known yet, so this rule can be checked only once the
    // whole line has been read.
    QTest::newRow("--echo to a Modbus TCP gateway, the port given last") << QStringList {"poll",
        "--interval", "0", "--echo", "--port", "tcp://gw:1502"} << "--echo is the serial line's";
    QTest::newRow("rtuovertcp:// without a port")
        << QStringList {"read", "--port", "rtuovertcp://gw"} << "rtuovertcp://HOST:PORT";
    QTest::newRow("--listen without an address")
        << QStringList {"serve", "--listen", "9750"} << "--listen takes ADDRESS:PORT";
    QTest::newRow("--listen of two addresses")
        << QStringList {"serve", "--listen", "127.0.0.1:9750,127.0.0.1:9751"} << "one ADDRESS:PORT";
    // Cut to 16 bits, 70000 would become 4464 and pass for a port, so the limit has to be checked
    // on the full number.
    QTest::newRow("--listen past port 65535")
        << QStringList {"serve", "--listen", "127.0.0.1:70000"} << "a port 1 to 65535";
    QTest::newRow("a scheme sensorctl does not speak")
        << QStringList {"read", "--port", "udp://10.0.0.8:502"} << "\"udp://\" is no scheme";
    QTest::newRow("a scheme in capitals")
        << QStringList {"read", "--port", "TCP://gw"} << "\"TCP://\" is no scheme sensorctl speaks";
    QTest::newRow("--baud auto over rtuovertcp://") << QStringList {"scan", "--port",
        "rtuovertcp://gw:4001", "--baud", "auto"} << "--baud auto cannot be had over rtuovertcp://";
    // In turn: no time at all, an empty item after the comma, a station without its time, station
    // 0, a station given twice, the line's own time after a station's, and a station's time of 0.
    for (const char *timeout :
        {"0", "300,", "300,7", "300,0:500", "300,7:500,7:600", "7:500,300", "300,7:0"})
        QTest::addRow("--timeout %s", timeout)
            << QStringList {"read", "--timeout", timeout} << "--timeout takes milliseconds";
    // The same value is taken by scan, as the next test but one shows, so the rule depends on the
    // command and not on the option alone.
    QTest::newRow("--baud auto but for scan")
        << QStringList {"read", "--baud", "auto"} << "--baud takes one of";
}

void tst_CommandTable::valuesOutsideTheirLimits()
{
    QFETCH(QStringList, words);
    QFETCH(QString, message);
    std::vector<std::string> line;
    for (const QString &w : words)
        line.push_back(w.toStdString());
    std::vector<Command> table = commandTable();
    const ParsedLine parsed = parseCommandLine(table, line);
    QCOMPARE(int(parsed.kind), int(ParsedLine::Kind::Error));
    QVERIFY2(
        parsed.message.find(message.toStdString()) != std::string::npos, parsed.message.c_str());
}

void tst_CommandTable::aLineRunsItsCommandWithTheOptionsGiven()
{
    std::vector<Command> table = commandTable();
    // The values differ from the defaults seen further down, such as a timeout of 300, so a value
    // that was dropped on the way would show.
    const ParsedLine parsed = parseCommandLine(table,
        {"read", "--port", "COM7", "--baud", "4800", "--timeout", "120", "--retries", "0",
            "--station", "2,1"});
    QCOMPARE(int(parsed.kind), int(ParsedLine::Kind::Run));
    FakeWorld world;
    QCOMPARE(parsed.command->run(world), int(kDone));
    QCOMPARE(world.opened.size(), std::size_t(1));
    QCOMPARE(world.opened[0].port, std::string("COM7"));
    QCOMPARE(world.opened[0].baud, 4800);
    QCOMPARE(world.opened[0].timeout, 120);
    QVERIFY(world.opened[0].stationTimeouts.empty());
    QCOMPARE(world.opened[0].retries, 0);
    QCOMPARE(world.sinkLines.outLines.size(), std::size_t(2));
    // The search is a test for the beginning of the line. Station 2 comes first because --station
    // 2,1 is read in the order given, not sorted.
    QVERIFY(world.sinkLines.outLines[0].rfind("station 2  ", 0) == 0);

    // A station's own timeout beside the line's; or the line's default kept.
    for (const auto &[given, line, own] :
        {std::tuple {"120,7:1500,9:800", 120, std::map<std::uint8_t, int> {{7, 1500}, {9, 800}}},
            std::tuple {"7:1500", 300, std::map<std::uint8_t, int> {{7, 1500}}}}) {
        std::vector<Command> again = commandTable();
        const ParsedLine timed = parseCommandLine(again, {"read", "--timeout", given});
        QCOMPARE(int(timed.kind), int(ParsedLine::Kind::Run));
        FakeWorld timedWorld;
        timed.command->run(timedWorld);
        // With "7:1500" no time is given for the line itself, so it stays at 300 and station 7
        // alone gets 1500.
        QCOMPARE(timedWorld.opened[0].timeout, line);
        QVERIFY(timedWorld.opened[0].stationTimeouts == own);
    }

    // scan's own defaults; plot opens no line.
    std::vector<Command> again = commandTable();
    const ParsedLine scan = parseCommandLine(again, {"scan", "--to", "3"});
    FakeWorld scanned;
    QCOMPARE(scan.command->run(scanned), int(kDone));
    // A scan waits 100 ms and does not ask again, where read waits 300 ms by default: most of what
    // it asks may be absent, as station 3 is here.
    QCOMPARE(scanned.opened[0].timeout, 100);
    QCOMPARE(scanned.opened[0].retries, 0);
    QCOMPARE(scanned.sinkLines.outLines, (std::vector<std::string> {"station 1", "station 2"}));
    // --baud auto: a line at each rate the sensor supports, each station said
    // with it; only a rate the address query was answered at is scanned.
    const ParsedLine everyRate = parseCommandLine(again, {"scan", "--to", "9", "--baud", "auto"});
    FakeWorld rates;
    // From here the far end is silent unless the line was last opened at 9600 baud.
    rates.sensorRate = 9600;
    QCOMPARE(everyRate.command->run(rates), int(kDone));
    std::vector<std::int32_t> bauds;
    for (const LineOptions &o : rates.opened)
        bauds.push_back(o.baud);
    // Four entries for four rates: 9600 is scanned on the line opened for its query, before 14400
    // is opened, and the rates after it are still tried.
    QCOMPARE(bauds, (std::vector<std::int32_t> {19200, 9600, 14400, 4800}));
    QCOMPARE(rates.sinkLines.outLines,
        (std::vector<std::string> {"station 1 at 9600 baud", "station 2 at 9600 baud"}));
    // The 9 are stations 1 to 9, asked once each at 9600 baud. Scanning at every rate would have
    // written 4 + 4 * 9 = 40 times.
    QCOMPARE(rates.line.written.size(), std::size_t(4 + 9)); // four address queries, one scan
    QCOMPARE(rates.sinkLines.errLines,
        (std::vector<std::string> {"scan: nothing answered the "
                                   "address query at 19200, "
                                   "14400, 4800 baud; those rates "
                                   "were not scanned"}));
    // A serial device server takes the line's rate and framing, for its timing.
    const ParsedLine server = parseCommandLine(again,
        {"read", "--port", "rtuovertcp://10.0.0.8:4001", "--baud", "4800", "--stop-bits", "2"});
    FakeWorld served;
    QCOMPARE(server.command->run(served), int(kDone));
    QCOMPARE(served.opened[0].address.text(), std::string("rtuovertcp://10.0.0.8:4001"));
    QCOMPARE(served.opened[0].baud, 4800);
    // The capital letters in t.PNG are part of the test: the file's ending is accepted in either
    // case.
    const ParsedLine plot = parseCommandLine(
        again, {"plot", "-", "-o", "t.PNG", "--station", "5", "--size", "400x300"});
    FakeWorld drawn;
    QCOMPARE(plot.command->run(drawn), int(kDone));
    QVERIFY(drawn.opened.empty());
    QCOMPARE(drawn.plotted[0].csv, std::string("-"));
    QCOMPARE(drawn.plotted[0].station, 5);
    QCOMPARE(drawn.plotted[0].width, 400);
}

void tst_CommandTable::helpAndVersionComeBeforeAnythingElse()
{
    std::vector<Command> table = commandTable();
    // The station and the value that cal set needs are missing, and help is given all the same.
    const ParsedLine help = parseCommandLine(table, {"cal", "set", "--help"});
    QCOMPARE(int(help.kind), int(ParsedLine::Kind::Help));
    QCOMPARE(help.command->name, std::string("cal set"));
    QCOMPARE(int(parseCommandLine(table, {"--version", "--colour"}).kind),
        int(ParsedLine::Kind::Error)); // an unknown option is refused first
    QCOMPARE(
        int(parseCommandLine(table, {"read", "--version"}).kind), int(ParsedLine::Kind::Version));
    const std::string usage = usageText(table);
    // The space after the name keeps a command from being found merely as the beginning of a
    // longer word.
    for (const Command &c : table)
        QVERIFY(usage.find("sensorctl " + c.name + " ") != std::string::npos);
    // The line break and the two spaces tie the text to the start of its own line in the usage.
    // 130 is the shell's custom for a program ended by SIGINT, 128 + 2.
    QVERIFY(usage.find("\n  130  interrupted by Ctrl-C") != std::string::npos);
}

void tst_CommandTable::portsSaysWhatTheSystemKnows()
{
    FakeWorld world;
    // An empty text or an id of -1 means that the system did not say. The second port has such
    // gaps, to show how both forms of output treat them.
    world.ports = {{"ttyUSB0", "/dev/ttyUSB0", "/dev/serial/by-id/usb-FTDI_FT232R_A10K-if00-port0",
                       "FT232R USB UART", "FTDI", "A10K", 0x0403, 0x6001, {}},
        {"COM1", "\\\\.\\COM1", "", "USB Serial Port", "", "", -1, -1, {}}};
    // dosdevices links: two to the adapter, one to a pseudo-terminal the
    // system does not list, which becomes a port of its own.
    attachComLinks(world.ports, {{5, "/dev/ttyUSB0"}, {7, "/dev/ttyUSB0"}, {33, "/dev/pts/4"}});
    std::vector<Command> table = commandTable();
    const ParsedLine ports = parseCommandLine(table, {"ports"});
    QCOMPARE(ports.command->run(world), int(kDone));
    // What is not known is left out, with no gap in its place. USB ids are written as four hex
    // digits, so 0x0403 keeps its leading zero.
    QCOMPARE(world.sinkLines.outLines,
        (std::vector<std::string> {
            "/dev/ttyUSB0  COM5  COM7  /dev/serial/by-id/usb-FTDI_FT232R_A10K-if00-port0  "
            "FT232R USB UART  FTDI  USB 0403:6001  serial A10K",
            "COM1  USB Serial Port", // on Windows the name --port takes
            "/dev/pts/4  COM33"}));
    std::vector<Command> again = commandTable();
    FakeWorld json;
    // Index 2 is the port that attachComLinks added after the two given above.
    json.ports = {world.ports[1], world.ports[2]};
    QCOMPARE(parseCommandLine(again, {"ports", "--json"}).command->run(json), int(kDone));
    // In JSON the gaps become null, while com_names stays an empty list, so every object has the
    // same keys. The backslashes are escaped twice, once for C++ and once for JSON: the device is
    // \\.\COM1.
    QCOMPARE(json.sinkLines.outLines,
        (std::vector<std::string> {
            "{\"com_names\":[],\"description\":\"USB Serial "
            "Port\",\"device\":\"\\\\\\\\.\\\\COM1\","
            "\"manufacturer\":null,\"name\":\"COM1\",\"product_id\":null,"
            "\"serial_number\":null,\"stable_name\":null,\"vendor_id\":null}",
            "{\"com_names\":[\"COM33\"],\"description\":null,\"device\":\"/dev/pts/4\","
            "\"manufacturer\":null,\"name\":\"4\",\"product_id\":null,"
            "\"serial_number\":null,\"stable_name\":null,\"vendor_id\":null}"}));
    // A description that is no UTF-8 (a Latin-1 maker's name) still gives JSON.
    FakeWorld latin;
    latin.ports = {world.ports[1]};
    // The byte FC is u-umlaut in Latin-1 and cannot occur in UTF-8. The escape ends before the l,
    // which is no hex digit.
    latin.ports[0].manufacturer = "M\xfcller";
    QCOMPARE(parseCommandLine(again, {"ports", "--json"}).command->run(latin), int(kDone));
    QJsonParseError parseError;
    // Qt's parser reads the line back, so the check does not rest on the code that wrote it. A
    // null document means that it was not valid JSON.
    const QJsonDocument line = QJsonDocument::fromJson(
        QByteArray::fromStdString(latin.sinkLines.outLines[0]), &parseError);
    QVERIFY2(!line.isNull(), qPrintable(parseError.errorString()));
    // EF BF BD is U+FFFD, the replacement character: the bad byte is replaced and the letters
    // around it are kept.
    QCOMPARE(line.object()["manufacturer"].toString(), QString::fromUtf8("M\xef\xbf\xbdller"));
    // Finding no port is still status 0. The message goes to the error output, so a script reading
    // the list does not take it for a port.
    FakeWorld none;
    QCOMPARE(parseCommandLine(again, {"ports"}).command->run(none), int(kDone));
    QCOMPARE(none.sinkLines.errLines, std::vector<std::string> {"ports: no serial port found"});
    QCOMPARE(int(parseCommandLine(again, {"ports", "--port", "COM1"}).kind),
        int(ParsedLine::Kind::Error));
}

// Runs the tests with a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_CommandTable)
#include "tst_commandtable.moc"
