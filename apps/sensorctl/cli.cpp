#include "cli.h"

#include "client/commands.h"
#include "programfolder.h"
#include "protocol/sensormap.h"
#include "serial/portchoice.h"
#include "serial/settingsfolder.h"
#include "serialcommport.h"
#include "terminal.h"
#include "trendplot.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>

namespace sensortool::ctl {

namespace {

std::atomic<bool> g_stop {false};

void onStopSignal(int)
{
    g_stop = true;
}

// Both streams carry UTF-8, whatever the locale's 8-bit encoding.
void writeLine(std::FILE *stream, const std::string &line)
{
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

class StdioSink : public Sink
{
public:
    void out(const std::string &line) override { writeLine(stdout, line); }
    void err(const std::string &line) override { writeLine(stderr, line); }
};

std::string s(const QString &text)
{
    return text.toStdString();
}

const char *kExitText
    = "Exit status: 0 done; 1 the sensor answered with an exception; 2 bad arguments (or, for "
      "address set, a new address already in use); 3 the port cannot be opened, or was lost; 4 "
      "no valid reply after the retries (scan: no station answered; poll: see poll --help); 5 "
      "--verify found a different value; 6 a file cannot be read or written; 7 the sensor "
      "reported its error value, or a reading that cannot be.";

// Every option: the common ones first, then each command's.
const QList<QCommandLineOption> &allOptions()
{
    static const QList<QCommandLineOption> options {
        {"port", "COMn or a device path (default: the port comm.set names).", "port"},
        {"baud", "The baud rate (default: comm.set's, else 9600).", "rate"},
        {"station",
            "The station: 5; or stations, where the command takes several: 1,2,5 or 1-15 "
            "(default 1).",
            "stations"},
        {"timeout", "Milliseconds to wait for a reply (default 300; scan 100).", "ms"},
        {"retries", "Tries after the first (default 1; scan 0).", "n"},
        {{"v", "verbose"}, "Every frame to standard error, annotated."},
        {"json", "Results as one JSON object a line."},
        {{"h", "help"}, "This help; after a command, that command's."},
        {"version", "The version."},
        {"interval", "Milliseconds from one tick's start to the next (0: back to back).", "ms"},
        {"count", "Stop after this many ticks.", "n"},
        {"duration", "Stop after this many seconds.", "s"},
        {"csv", "Write the rows to FILE (- for standard output, the default).", "file"},
        {"from", "The first station (1).", "a"},
        {"to", "The last station (247).", "b"},
        {"verify", "Read the value back and compare."},
        {"force",
            "cal set: any 16-bit value but 65535; address set: move even onto an address "
            "that already answers."},
        {"no-crc", "The bytes already end in their CRC."},
        {{"o", "output"}, "The picture to write (.png).", "file"},
        {"size", "The picture's size (default 1000x750).", "WxH"},
    };
    return options;
}

const QStringList kCommon {"port", "baud", "station", "timeout", "retries", "verbose", "help"};

struct Command
{
    const char *name;
    const char *synopsis;
    const char *description;
    QStringList options; // besides the common ones
};

const Command kCommands[] = {
    {"read", "read",
        "One measurement query of each station: pressure, temperature and humidity. A value the "
        "sensor reports as its error value (65535 in the temperature or humidity register) is "
        "printed as \"sensor error\", one that cannot be (humidity outside 0-100 %RH, a "
        "temperature below absolute zero) as \"impossible (...)\"; either gives status 7.",
        {"json"}},
    {"poll", "poll --interval MS [--count N | --duration S] [--csv FILE|-]",
        "Polls every station given, one row per station per tick, flushed as it goes (JSON lines "
        "with --json). Status: ok, sensor-error, impossible (the flagged values' cells are "
        "empty), timeout, short, crc, station, function, bytecount, exception NN, lost. "
        "Ends after --count or --duration, on Ctrl-C, on a lost port or a write error; the "
        "summary goes to standard error. Exit 0 only when every row was ok; otherwise 3 for a "
        "lost port, 6 for a write error, else 4 when any exchange had no valid reply, else 1 "
        "for an exception, else 7 for a flagged reading.",
        {"json", "interval", "count", "duration", "csv"}},
    {"scan", "scan [--from A --to B]",
        "Prints each station that answers a read of register 0 (an exception counts) as it is "
        "found, 1 to 247 by default; exit 4 when none did.",
        {"json", "from", "to"}},
    {"cal", "cal get [ROW|all] | cal set ROW VALUE [--verify] [--force]",
        "Reads or writes the calibration values of rows 0, 1, 2 (pressure, temperature, "
        "humidity). VALUE is 0 to 2000, the sensor's range; with --force any of -32768 to 65534 "
        "(a negative value is stored as its two's complement). 65535, the sensor's error value, "
        "is never written.",
        {"json", "verify", "force"}},
    {"address", "address get | address set NEW [--station OLD] [--force]",
        "Reads the station address (every sensor on the line answers), or moves station OLD to "
        "NEW (1 to 35). NEW is asked first: a station already there is not hidden unless "
        "--force; afterwards only NEW answering counts as done.",
        {"json", "force"}},
    {"raw", "raw HEX... [--no-crc]",
        "Sends the 6 bytes given with their CRC (8 with --no-crc) and prints the reply "
        "annotated. A broadcast (station 0) is sent once and no reply is awaited.",
        {"no-crc"}},
    {"plot", "plot CSV|- -o FILE.png [--station S] [--size WxH]",
        "Draws a CSV that poll wrote (- reads standard input) as three stacked panels against "
        "time, gaps where a tick gave no value, min / mean / max in each title.",
        {"output", "size"}},
};

const Command *findCommand(const QString &name)
{
    for (const Command &c : kCommands) {
        if (name == c.name)
            return &c;
    }
    return nullptr;
}

// A negative VALUE (cal set 1 -5) is an argument, not an option.
const QString kNegative = QStringLiteral("\x01negative:");

QStringList protectNegatives(QStringList words)
{
    static const QRegularExpression number(QStringLiteral("^-[0-9]+$"));
    for (int i = 1; i < words.size(); ++i) {
        if (number.match(words[i]).hasMatch())
            words[i] = kNegative + words[i].mid(1);
    }
    return words;
}

QStringList positionalsOf(const QCommandLineParser &parser)
{
    QStringList positional = parser.positionalArguments();
    for (QString &word : positional) {
        if (word.startsWith(kNegative))
            word = "-" + word.mid(kNegative.size());
    }
    return positional;
}

QString optionHelp(const QStringList &names)
{
    QString text;
    for (const QCommandLineOption &o : allOptions()) {
        if (!names.contains(o.names().last()))
            continue;
        QString left;
        for (const QString &n : o.names())
            left += (left.isEmpty() ? "" : ", ") + QString(n.size() == 1 ? "-" : "--") + n;
        if (!o.valueName().isEmpty())
            left += " " + o.valueName().toUpper();
        text += QString("  %1 %2\n").arg(left, -22).arg(o.description());
    }
    return text;
}

QString usageText()
{
    QString text = "sensorctl: the headless companion of the sensor service tool: read, log and "
                   "calibrate sensors over Modbus RTU.\n\nCommands:\n";
    for (const Command &c : kCommands)
        text += QString("  sensorctl %1\n").arg(c.synopsis);
    text += "\nCommon options:\n" + optionHelp(kCommon) + optionHelp({"json", "version"})
        + "\n'sensorctl COMMAND --help' tells more of a command.\n\n" + kExitText;
    return text;
}

QString commandHelp(const Command &c)
{
    return QString("usage: sensorctl %1\n\n%2\n\n%3 options:\n%4\nCommon options:\n%5\n%6")
        .arg(c.synopsis, c.description, c.name, optionHelp(c.options), optionHelp(kCommon),
            kExitText);
}

// "1,2,5", "1-15", "1-3,7": stations 1 to 247, in the order given.
std::optional<std::vector<std::uint8_t>> parseStations(const QString &text)
{
    std::vector<std::uint8_t> stations;
    for (const QString &part : text.split(',')) {
        const QStringList range = part.split('-');
        bool ok1 = false;
        bool ok2 = false;
        const int from = range.value(0).toInt(&ok1);
        const int to = range.size() == 2 ? range[1].toInt(&ok2) : from;
        if (!ok1 || (range.size() == 2 && !ok2) || range.size() > 2 || from < 1 || to > 247
            || from > to)
            return std::nullopt;
        for (int st = from; st <= to; ++st)
            stations.push_back(static_cast<std::uint8_t>(st));
    }
    return stations;
}

// Everything a command line asks, checked before any port is opened.
struct Request
{
    const Command *command = nullptr;
    QString port;
    std::int32_t baud = 0;
    int timeout = 300;
    int retries = 1;
    bool verbose = false;
    std::vector<std::uint8_t> stations {1};
    ReadOptions read;
    PollOptions poll;
    QString csv;
    ScanOptions scan;
    QString verb; // cal and address: get or set
    CalGetOptions calGet;
    CalSetOptions calSet;
    AddressGetOptions addressGet;
    AddressSetOptions addressSet;
    RawOptions raw;
    QString plotCsv;
    QString plotOutput;
    QSize plotSize {1000, 750};
    int plotStation = -1;
};

// Fails with the message for `option`.
struct BadArgument
{
    QString message;
};

int intValue(const QCommandLineParser &parser, const QString &name, int low, int high,
    const QString &meaning)
{
    bool ok = false;
    const QString text = parser.value(name);
    const long long value = text.toLongLong(&ok);
    if (!ok || value < low || value > high)
        throw BadArgument {QString("--%1 takes %2, %3 to %4; not \"%5\"")
                               .arg(name, meaning)
                               .arg(low)
                               .arg(high)
                               .arg(text)};
    return int(value);
}

int argumentValue(const QString &text, int low, int high, const QString &what)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < low || value > high)
        throw BadArgument {
            QString("%1 takes %2 to %3; not \"%4\"").arg(what).arg(low).arg(high).arg(text)};
    return value;
}

Request parseRequest(const QCommandLineParser &parser, const Command &c, const QStringList &args)
{
    Request r;
    r.command = &c;
    for (const QString &name : parser.optionNames()) {
        QString full = name;
        for (const QCommandLineOption &o : allOptions()) {
            if (o.names().contains(name))
                full = o.names().last();
        }
        if (!kCommon.contains(full) && !c.options.contains(full))
            throw BadArgument {QString("%1 takes no --%2").arg(c.name, full)};
    }
    r.port = parser.value("port");
    if (parser.isSet("baud")) {
        static const QList<int> kRates {1200, 2400, 4800, 9600, 14400, 19200, 38400, 57600, 115200};
        bool ok = false;
        r.baud = parser.value("baud").toInt(&ok);
        if (!ok || !kRates.contains(r.baud))
            throw BadArgument {QString("--baud takes one of 1200, 2400, 4800, 9600, 14400, 19200, "
                                       "38400, 57600, 115200; not \"%1\"")
                                   .arg(parser.value("baud"))};
    }
    const QString name = c.name;
    if (name == "scan") {
        r.timeout = 100;
        r.retries = 0;
    }
    if (parser.isSet("timeout"))
        r.timeout = intValue(parser, "timeout", 1, 600000, "milliseconds");
    if (parser.isSet("retries"))
        r.retries = intValue(parser, "retries", 0, 100, "a number of tries");
    r.verbose = parser.isSet("verbose");
    if (parser.isSet("station")) {
        const auto stations = parseStations(parser.value("station"));
        if (!stations)
            throw BadArgument {QString("--station takes stations 1 to 247: 5, 1,2,5 or 1-15; "
                                       "not \"%1\"")
                                   .arg(parser.value("station"))};
        r.stations = *stations;
    }
    const bool several = name == "read" || name == "poll";
    if (!several && name != "scan" && r.stations.size() != 1)
        throw BadArgument {name + " works on one station"};
    const bool json = parser.isSet("json");
    const auto noArguments = [&] {
        if (!args.isEmpty())
            throw BadArgument {
                QString("%1 takes no arguments; not \"%2\"").arg(name, args.join(' '))};
    };

    if (name == "read") {
        noArguments();
        r.read = {r.stations, json};
    } else if (name == "poll") {
        noArguments();
        if (!parser.isSet("interval"))
            throw BadArgument {"poll needs --interval MS"};
        r.poll.interval = intValue(parser, "interval", 0, 86400000, "milliseconds");
        if (parser.isSet("count"))
            r.poll.count = intValue(parser, "count", 1, 2147483647, "a number of ticks");
        if (parser.isSet("duration")) {
            bool ok = false;
            r.poll.duration = parser.value("duration").toDouble(&ok);
            if (!ok || r.poll.duration <= 0 || r.poll.duration > 1e9)
                throw BadArgument {
                    QString("--duration takes seconds; not \"%1\"").arg(parser.value("duration"))};
        }
        r.poll.stations = r.stations;
        r.poll.json = json;
        r.csv = parser.value("csv");
    } else if (name == "scan") {
        noArguments();
        if (parser.isSet("from"))
            r.scan.from = intValue(parser, "from", 1, 247, "a station");
        if (parser.isSet("to"))
            r.scan.to = intValue(parser, "to", 1, 247, "a station");
        if (r.scan.from > r.scan.to)
            throw BadArgument {
                QString("scan: --from %1 is after --to %2").arg(r.scan.from).arg(r.scan.to)};
        r.scan.json = json;
    } else if (name == "cal") {
        r.verb = args.value(0);
        if (r.verb == "get") {
            if (args.size() > 2)
                throw BadArgument {"cal get takes ROW (0, 1, 2) or all"};
            const QString which = args.value(1, "all");
            r.calGet = {r.stations.front(),
                which == "all" ? -1 : argumentValue(which, 0, 2, "cal get: ROW"), json};
            if (parser.isSet("verify") || parser.isSet("force"))
                throw BadArgument {"cal get takes no --verify or --force"};
        } else if (r.verb == "set") {
            if (args.size() != 3)
                throw BadArgument {"cal set takes ROW (0, 1, 2) and VALUE"};
            r.calSet.station = r.stations.front();
            r.calSet.row = argumentValue(args[1], 0, 2, "cal set: ROW");
            if (args[2] == "65535")
                throw BadArgument {"cal set: 65535 is the sensor's error value and is never "
                                   "written"};
            r.calSet.value = parser.isSet("force")
                ? argumentValue(args[2], -32768, 65534, "cal set --force: VALUE")
                : argumentValue(args[2], sensor::kCalibrationLow, sensor::kCalibrationHigh,
                    "cal set: VALUE (the sensor's range; --force for any other)");
            r.calSet.verify = parser.isSet("verify");
            r.calSet.json = json;
        } else {
            throw BadArgument {"cal takes get or set"};
        }
    } else if (name == "address") {
        r.verb = args.value(0);
        if (r.verb == "get" && args.size() == 1) {
            if (parser.isSet("station") || parser.isSet("force"))
                throw BadArgument {"address get takes no --station or --force: every sensor "
                                   "answers it"};
            r.addressGet.json = json;
        } else if (r.verb == "set" && args.size() == 2) {
            r.addressSet.station = r.stations.front();
            r.addressSet.target = argumentValue(
                args[1], sensor::kAddressLow, sensor::kAddressHigh, "address set: NEW");
            if (r.addressSet.target == r.addressSet.station)
                throw BadArgument {
                    QString("address set: station %1 is already there").arg(r.addressSet.target)};
            r.addressSet.force = parser.isSet("force");
            r.addressSet.json = json;
        } else {
            throw BadArgument {"address takes get, or set NEW"};
        }
    } else if (name == "raw") {
        Bytes bytes;
        for (const QString &arg : args) {
            for (const QString &piece : arg.split(' ', Qt::SkipEmptyParts)) {
                bool ok = false;
                const uint b = piece.toUInt(&ok, 16);
                if (!ok || b > 255 || piece.size() > 2)
                    throw BadArgument {
                        QString("raw takes hex bytes, such as 01 03 00 00 00 03; not \"%1\"")
                            .arg(piece)};
                bytes.push_back(static_cast<std::uint8_t>(b));
            }
        }
        const bool noCrc = parser.isSet("no-crc");
        if (bytes.size() != (noCrc ? 8u : 6u))
            throw BadArgument {noCrc ? "raw --no-crc takes the 8 bytes of a request, CRC included"
                                     : "raw takes the 6 bytes of a request; the CRC is appended"};
        std::copy(bytes.begin(), bytes.end(), r.raw.frame.begin());
        if (!noCrc)
            r.raw.frame = sealedFrame(bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
    } else if (name == "plot") {
        if (args.size() != 1 || !parser.isSet("output"))
            throw BadArgument {
                "usage: sensorctl plot CSV|- -o FILE.png [--station S] [--size WxH]"};
        for (const char *option : {"port", "baud", "timeout", "retries", "verbose"}) {
            if (parser.isSet(option))
                throw BadArgument {QString("plot takes no --%1: it reads a file").arg(option)};
        }
        r.plotCsv = args[0];
        r.plotOutput = parser.value("output");
        if (!r.plotOutput.endsWith(".png", Qt::CaseInsensitive))
            throw BadArgument {
                QString("plot: -o names a PNG picture (.png); not \"%1\"").arg(r.plotOutput)};
        if (parser.isSet("size")) {
            const QStringList size = parser.value("size").split('x');
            bool okW = false;
            bool okH = false;
            const int width = size.value(0).toInt(&okW);
            const int height = size.value(1).toInt(&okH);
            if (size.size() != 2 || !okW || !okH || width < 200 || height < 200 || width > 10000
                || height > 10000)
                throw BadArgument {QString("--size takes WxH, each 200 to 10000; not \"%1\"")
                                       .arg(parser.value("size"))};
            r.plotSize = QSize(width, height);
        }
        if (parser.isSet("station"))
            r.plotStation = r.stations.front();
    }
    return r;
}

// Runs the event loop until something happened or `ms` passed; returns the
// milliseconds that passed.
int waitForEvent(int ms)
{
    QElapsedTimer clock;
    clock.start();
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return static_cast<int>(clock.elapsed());
}

// ISO 8601 with milliseconds and the local offset, written out even where it is 0.
std::string isoNow()
{
    const QDateTime now = QDateTime::currentDateTime();
    const int offset = now.offsetFromUtc() / 60;
    return s(now.toString("yyyy-MM-ddTHH:mm:ss.zzz")
        + QString("%1%2:%3")
              .arg(offset < 0 ? '-' : '+')
              .arg(std::abs(offset) / 60, 2, 10, QChar('0'))
              .arg(std::abs(offset) % 60, 2, 10, QChar('0')));
}

void trace(
    Sink &sink, const RequestFrame &request, const Bytes *received, const modbus::Reply *reply)
{
    if (!received) {
        sink.err("TX " + ReplyText(Bytes(request.begin(), request.end())).substr(1) + "  "
            + modbus::describeRequest(request));
        return;
    }
    sink.err("RX " + ReplyText(*received).substr(1) + "  " + modbus::describeReply(*reply));
}

int runPoll(ModbusClient &client, Sink &sink, const Request &r)
{
    std::unique_ptr<QFile> file;
    if (!r.csv.isEmpty() && r.csv != "-") {
        // Unbuffered: a failed write is reported at once and never sent again.
        file = std::make_unique<QFile>(r.csv);
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            sink.err("poll: cannot write " + s(r.csv) + ": " + s(file->errorString()));
            return kFileFailed;
        }
    }
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    QElapsedTimer clock;
    clock.start();
    PollIo io;
    io.target = r.csv.isEmpty() || r.csv == "-" ? "standard output" : s(r.csv);
    io.write = [&](const std::string &line, std::string &error) {
        const std::string text = line + "\n";
        if (file) {
            if (file->write(text.data(), qint64(text.size())) == qint64(text.size()))
                return true;
            error = s(file->errorString());
            return false;
        }
        if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size()
            && std::fflush(stdout) == 0)
            return true;
        error = "the write failed";
        std::clearerr(stdout);
        return false;
    };
    io.timestamp = isoNow;
    io.elapsedMs = [&] { return clock.elapsed(); };
    io.pause = [](int ms) { waitForEvent(ms); };
    io.stopRequested = [] { return g_stop.load(); };
    return pollCommand(client, sink, r.poll, io);
}

int runOnLine(const Request &r, Sink &sink)
{
    const std::filesystem::path folder = settingsFolder(programFolder());
    const auto choice = choosePort(s(r.port), r.baud, readCommSet(folder));
    if (!choice) {
        sink.err("sensorctl: no port: give --port, or save one in the window (comm.set)");
        return kPortFailed;
    }
    SerialCommPort port(folder);
    std::string named;
    if (choice->com > 0) {
        port.setCommPort(choice->com);
        named = "COM" + std::to_string(choice->com) + " (" + port.deviceFor(choice->com) + ")";
    } else {
        port.setDevice(choice->device);
        named = choice->device;
    }
    port.setSettings(settingsText(choice->rate));
    if (!port.setPortOpen(true)) {
        sink.err("sensorctl: cannot open " + named + ": " + port.errorString());
        return kPortFailed;
    }
    ModbusClient client(port, [](int ms) { return waitForEvent(ms); });
    client.setTimeout(r.timeout);
    client.setRetries(r.retries);
    if (r.verbose)
        client.setTrace([&sink](const RequestFrame &request, const Bytes *received,
                            const modbus::Reply *reply) { trace(sink, request, received, reply); });
    const QString name = r.command->name;
    if (name == "read")
        return readCommand(client, sink, r.read);
    if (name == "poll")
        return runPoll(client, sink, r);
    if (name == "scan")
        return scanCommand(client, sink, r.scan);
    if (name == "cal")
        return r.verb == "get" ? calGetCommand(client, sink, r.calGet)
                               : calSetCommand(client, sink, r.calSet);
    if (name == "address")
        return r.verb == "get" ? addressGetCommand(client, sink, r.addressGet)
                               : addressSetCommand(client, sink, r.addressSet);
    return rawCommand(client, sink, r.raw);
}

void addOptions(QCommandLineParser &parser)
{
    parser.addOptions(allOptions());
    parser.addPositionalArgument("command", "read, poll, scan, cal, address, raw or plot.");
}

} // namespace

QString commandOf(const QStringList &arguments)
{
    QCommandLineParser parser;
    addOptions(parser);
    parser.parse(protectNegatives(arguments));
    return positionalsOf(parser).value(0);
}

int run(const QStringList &arguments)
{
    prepareConsole();
    StdioSink sink;
    QCommandLineParser parser;
    addOptions(parser);
    if (!parser.parse(protectNegatives(arguments))) {
        sink.err("sensorctl: " + s(parser.errorText()));
        sink.err("'sensorctl --help' lists the commands and options.");
        return kBadArguments;
    }
    const QStringList positional = positionalsOf(parser);
    const Command *command = findCommand(positional.value(0));
    if (parser.isSet("version")) {
        sink.out("sensorctl " + s(QCoreApplication::applicationVersion()));
        return kDone;
    }
    if (parser.isSet("help")) {
        sink.out(s(command ? commandHelp(*command) : usageText()));
        return kDone;
    }
    if (!command) {
        sink.err(positional.isEmpty() ? "sensorctl: no command"
                                      : "sensorctl: unknown command " + s(positional[0]));
        sink.err(s(usageText()));
        return kBadArguments;
    }
    Request request;
    try {
        request = parseRequest(parser, *command, positional.mid(1));
    } catch (const BadArgument &bad) {
        sink.err("sensorctl: " + s(bad.message));
        return kBadArguments;
    }
    if (request.command == findCommand("plot")) {
        QString error;
        std::string note;
        const bool drawn = plotCsv(request.plotCsv, request.plotOutput, request.plotSize,
            request.plotStation, error, note);
        if (!note.empty())
            sink.err("plot: " + note);
        if (!drawn) {
            sink.err("plot: " + s(error));
            return kFileFailed;
        }
        return kDone;
    }
    return runOnLine(request, sink);
}

} // namespace sensortool::ctl
