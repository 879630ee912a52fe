/*
 * Runs one sensorctl command line against Modbus RTU sensors on a serial port, or draws a picture
 * from a CSV without any port. run() parses the words, checks the values the commands share, opens
 * one Line and hands it to the function for the command's name. Those functions build request
 * frames with sealedFrame, send them through Line::transact and turn each Transaction into text,
 * JSON, CSV rows and an exit status. Line::open must succeed before the first transact. Results go
 * to standard output and messages to standard error, so the results can be piped.
 */
#include "commands.h"

#include "commsettings.h"
#include "modbusclient.h"
#include "programfolder.h"
#include "serialcommport.h"
#include "terminal.h"
#include "trendplot.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

namespace sensortool::ctl {

// Declared ahead because the commands in the unnamed namespace call it, while its definition
// stands after them, outside that namespace.
QString describeFailure(const Transaction &t);

namespace {

// Raised by the signal handler, and by pollCommand itself when the port is lost. Nothing here
// lowers it again, so once raised it holds for the rest of the process.
std::atomic<bool> g_stop {false};

// Stores the flag and does nothing else, since a signal can interrupt the program in the middle of
// stdio or an allocation. The poll loop sees the flag at its next test and still prints its
// summary.
void onStopSignal(int)
{
    g_stop = true;
}

// The numbers are written out by hand, so a change to the exit constants has to be made here too.
const char *kExitText = "Exit status: 0 done; 1 the sensor answered with an exception; 2 bad "
                        "arguments; 3 the port cannot be opened, or was lost; 4 no valid reply "
                        "after the retries; 5 --verify found a different value.";

// One command as the help shows it. The name is also what run() compares with the first positional
// word.
struct Command
{
    const char *name;
    const char *synopsis;
    const char *description;
};

// Feeds the help and the test for an unknown command, but does not dispatch. A new entry also
// needs its own branch in run(): a name found here that matches no branch there ends up in
// rawCommand.
const Command kCommands[] = {
    {"read", "read", "One measurement query: pressure, temperature and humidity."},
    {"poll", "poll --interval MS [--count N | --duration S] [--csv FILE|-]",
        "Polls every station given, one CSV row per station per tick."},
    {"scan", "scan [--from A --to B]", "Lists the stations that answer (1 to 247 by default)."},
    {"cal", "cal get [ROW|all] | cal set ROW VALUE [--verify]",
        "Reads or writes the calibration values of rows 0, 1, 2 (pressure, temperature, "
        "humidity)."},
    {"address", "address get | address set NEW [--station OLD]",
        "Reads the station address (every sensor on the line answers), or changes it."},
    {"raw", "raw HEX... [--no-crc]", "Sends the bytes given and prints the reply annotated."},
    {"plot", "plot CSV -o FILE.png [--station S] [--size WxH]",
        "Renders a CSV that poll wrote as three stacked panels."},
};

// Writes in the locale's 8-bit encoding, whereas out() writes UTF-8, so the results do not change
// with the locale.
void err(const QString &text)
{
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

void out(const QString &text)
{
    std::fprintf(stdout, "%s\n", text.toUtf8().constData());
    // Standard output to a pipe or a file is normally buffered in blocks; without the flush a
    // reader would get the lines late and in bursts.
    std::fflush(stdout);
}

// "01 03 06 ...": the reply text without its leading blank.
QString hexText(const Bytes &bytes)
{
    return QString::fromStdString(ReplyText(bytes)).mid(1);
}

// Runs the event loop until something happened or `ms` passed; returns the
// milliseconds that passed.
int waitForEvent(int ms)
{
    QElapsedTimer clock;
    clock.start();
    // WaitForMoreEvents blocks until some event arrives, so on a silent line this timer is what
    // ends the wait. Another event can end it sooner, so a caller with a deadline has to look at
    // the time and call again.
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return static_cast<int>(clock.elapsed());
}

// "1,2,5", "1-15", "1-3,7": stations 1 to 247, in the order given.
std::optional<std::vector<std::uint8_t>> parseStations(const QString &text)
{
    std::vector<std::uint8_t> stations;
    // "1-3,7" splits into "1-3", which appends 1, 2 and 3, and "7", which has no dash, so `to`
    // takes the value of `from` and 7 is appended. Repeats are kept: "1,1" asks station 1 twice.
    for (const QString &part : text.split(',')) {
        const QStringList range = part.split('-');
        bool ok1 = false;
        bool ok2 = false;
        const int from = range.value(0).toInt(&ok1);
        const int to = range.size() == 2 ? range[1].toInt(&ok2) : from;
        // The three comparisons together keep both ends within 1 to 247, so the cast to a byte
        // below loses nothing. One bad piece refuses the whole list: "1,,2" and "-5" both leave an
        // empty number, which toInt rejects.
        if (!ok1 || (range.size() == 2 && !ok2) || range.size() > 2 || from < 1 || to > 247
            || from > to)
            return std::nullopt;
        for (int s = from; s <= to; ++s)
            stations.push_back(static_cast<std::uint8_t>(s));
    }
    return stations;
}

std::optional<int> intOption(
    const QCommandLineParser &parser, const QString &name, int low, int high)
{
    bool ok = false;
    // An option that is not set gives its default, or an empty string if it has none, and toInt
    // rejects that. A missing --interval is thus refused like a bad one, while a missing --timeout
    // gives 300.
    const int value = parser.value(name).toInt(&ok);
    if (!ok || value < low || value > high)
        return std::nullopt;
    return value;
}

// The word is used in the JSON status, the CSV status column and the poll summary, which counts
// equal words together. Exceptions carry their code, so different codes are counted apart.
QString outcomeStatus(const Transaction &t)
{
    switch (t.outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Exception:
        return QString("exception %1").arg(QString::fromStdString(HexByte(t.reply.exceptionCode)));
    case Outcome::Timeout:
        // Bytes that came without completing a reply are told apart from silence.
        return t.received.empty() ? "timeout" : "short";
    case Outcome::PortLost:
        return "lost";
    case Outcome::Failed:
        switch (t.reply.status) {
        case modbus::ReplyStatus::CrcBad:
            return "crc";
        case modbus::ReplyStatus::WrongStation:
            return "station";
        case modbus::ReplyStatus::WrongFunction:
            return "function";
        case modbus::ReplyStatus::BadByteCount:
            return "bytecount";
        case modbus::ReplyStatus::BadEcho:
            return "echo";
        // A reply status without a word of its own lands here, so a new one reads "failed" until
        // it is given a case.
        default:
            return "failed";
        }
    }
    return "failed";
}

// Timeout and Failed share kNoReply through the default: a silent, short or garbled reply gives
// the same exit status, and outcomeStatus tells them apart.
int exitFor(const Transaction &t)
{
    switch (t.outcome) {
    case Outcome::Ok:
        return kDone;
    case Outcome::Exception:
        return kException;
    case Outcome::PortLost:
        return kPortFailed;
    default:
        return kNoReply;
    }
}

// The open line: the window's own port and the strict client over it.
class Line
{
public:
    // Settles the port's name and the rate but opens nothing. The parser must have parsed already,
    // and run() has checked that a given --baud is above 0.
    Line(const QCommandLineParser &parser, int timeout, int retries)
        : m_port(programFolder())
        , m_client(m_port, [](int ms) { return waitForEvent(ms); })
    {
        m_client.setTimeout(timeout);
        m_client.setRetries(retries);
        if (parser.isSet("verbose"))
            m_client.setTrace([](const RequestFrame &request, const Bytes *received,
                                  const modbus::Reply *reply) { trace(request, received, reply); });
        // Port and rate fall back separately. With --port COM4 and a saved rate of 19200, COM4 is
        // opened at 19200. With no rate given or saved it is 9600; with no port given or saved the
        // name stays empty and open() refuses.
        const CommSettings stored = readCommSet(programFolder());
        m_portName = parser.value("port");
        m_baud = stored.commRate > 0 ? stored.commRate : 9600;
        if (parser.isSet("baud"))
            m_baud = parser.value("baud").toInt();
        if (m_portName.isEmpty() && stored.commNum > 0)
            m_portName = QString("COM%1").arg(stored.commNum);
    }

    bool open(QString &error)
    {
        if (m_portName.isEmpty()) {
            error = "no port: give --port, or save one in the window (comm.set)";
            return false;
        }
        // "COM7", in either letter case, goes to setCommPort as 7. Other text is passed on as a
        // device name, and so are COM0 and COM300, whose numbers fall outside 1 to 255.
        bool isNumber = false;
        const int number = m_portName.startsWith("COM", Qt::CaseInsensitive)
            ? m_portName.mid(3).toInt(&isNumber)
            : 0;
        if (isNumber && number >= 1 && number <= 255)
            m_port.setCommPort(static_cast<std::int16_t>(number));
        else
            m_port.setDevice(m_portName.toStdString());
        m_port.setSettings(settingsText(m_baud));
        if (!m_port.setPortOpen(true)) {
            error = QString("cannot open %1: %2")
                        .arg(m_portName, QString::fromStdString(m_port.errorString()));
            return false;
        }
        return true;
    }

    Transaction transact(const RequestFrame &request) { return m_client.transact(request); }
    // Lets scanCommand replace the timeout and retries that the constructor set.
    ModbusClient &client() { return m_client; }

private:
    static void trace(
        const RequestFrame &request, const Bytes *received, const modbus::Reply *reply)
    {
        // A null `received` marks a frame being sent. Otherwise `reply` is dereferenced without a
        // test, so it must come with the bytes.
        if (!received) {
            err(QString("TX %1  %2")
                    .arg(hexText(Bytes(request.begin(), request.end())),
                        QString::fromStdString(modbus::describeRequest(request))));
            return;
        }
        err(QString("RX %1  %2")
                .arg(hexText(*received), QString::fromStdString(modbus::describeReply(*reply))));
    }

    // Must stay above m_client, whose constructor takes it: members are built in the order of
    // declaration and destroyed in reverse.
    SerialCommPort m_port;
    ModbusClient m_client;
    QString m_portName;
    std::int32_t m_baud = 9600;
};

// In kPa, degrees Celsius and percent relative humidity, the units printed beside the values.
struct Measurement
{
    double pressure = 0;
    double temperature = 0;
    double humidity = 0;
};

Measurement measurementOf(const modbus::Reply &reply)
{
    // The registers hold hundredths, so 10132 is 101.32. Temperature can be negative, so its 16
    // bits are read as signed: 65036 becomes -500 and then -5.00, where without the cast it would
    // be 650.36. The reply must hold three registers, so the callers test for Outcome::Ok first.
    return {reply.registers.at(0) / 100.0, static_cast<std::int16_t>(reply.registers.at(1)) / 100.0,
        reply.registers.at(2) / 100.0};
}

void printJson(const QJsonObject &object)
{
    // Compact keeps an object free of line breaks, which the promise of one object a line depends
    // on.
    out(QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

int readCommand(Line &line, const std::vector<std::uint8_t> &stations, bool json)
{
    // Keeps the status of the first station that failed while the rest are still asked: if station
    // 1 stays silent (4) and station 2 sends an exception (1), the result is 4. A lost port ends
    // the loop at once with its own status.
    int status = kDone;
    for (std::uint8_t station : stations) {
        // Function 3 is Modbus's read of holding registers. The bytes after it are the start
        // address, 0, and the number of registers, 3, each with its high byte first.
        const Transaction t = line.transact(sealedFrame(station, 3, 0, 0, 0, 3));
        if (json) {
            // With --json a failed station still gets its object on standard output, with the
            // status and without the three values. In text its failure goes to standard error.
            QJsonObject o {{"station", station}, {"status", outcomeStatus(t)}};
            if (t.outcome == Outcome::Ok) {
                const Measurement m = measurementOf(t.reply);
                o["pressure_kPa"] = m.pressure;
                o["temperature_C"] = m.temperature;
                o["humidity_pct"] = m.humidity;
            }
            printJson(o);
        } else if (t.outcome == Outcome::Ok) {
            const Measurement m = measurementOf(t.reply);
            out(QString("%1pressure %2 kPa  temperature %3 °C  humidity %4 %RH")
                    .arg(stations.size() > 1 ? QString("station %1  ").arg(station) : QString())
                    .arg(m.pressure, 0, 'f', 2)
                    .arg(m.temperature, 0, 'f', 2)
                    .arg(m.humidity, 0, 'f', 2));
        } else {
            err(QString("station %1: %2").arg(station).arg(describeFailure(t)));
        }
        if (t.outcome == Outcome::PortLost)
            return kPortFailed;
        if (t.outcome != Outcome::Ok && status == kDone)
            status = exitFor(t);
    }
    return status;
}

// Keeps running totals instead of samples, so a long poll takes no more memory than a short one.
struct Stats
{
    // Starting from the opposite extremes lets the first add() set both ends. `high` needs
    // lowest(), because a double's min() is the smallest positive normal value and would win over
    // temperatures below zero.
    double low = std::numeric_limits<double>::max();
    double high = std::numeric_limits<double>::lowest();
    double sum = 0;
    int count = 0;
    void add(double v)
    {
        low = std::min(low, v);
        high = std::max(high, v);
        sum += v;
        ++count;
    }
    QString text() const
    {
        // Keeps the mean below from dividing by zero when no reading succeeded.
        if (count == 0)
            return "none";
        return QString("%1 / %2 / %3")
            .arg(low, 0, 'f', 2)
            .arg(sum / count, 0, 'f', 2)
            .arg(high, 0, 'f', 2);
    }
};

// ISO 8601 with milliseconds and the local offset, written out even where it is 0.
QString isoNow()
{
    const QDateTime now = QDateTime::currentDateTime();
    // The sign is written apart from the digits. At three and a half hours behind UTC the offset
    // is -210 minutes: '-', then 210 / 60 = 3 and 210 % 60 = 30, which gives -03:30.
    const int offset = now.offsetFromUtc() / 60;
    return now.toString("yyyy-MM-ddTHH:mm:ss.zzz")
        + QString("%1%2:%3")
              .arg(offset < 0 ? '-' : '+')
              .arg(std::abs(offset) / 60, 2, 10, QChar('0'))
              .arg(std::abs(offset) % 60, 2, 10, QChar('0'));
}

int pollCommand(
    Line &line, const std::vector<std::uint8_t> &stations, const QCommandLineParser &parser)
{
    const auto interval = intOption(parser, "interval", 0, 86400000);
    if (!interval) {
        err("poll: --interval takes milliseconds, 0 or more");
        return kBadArguments;
    }
    // -1 means no limit, here and for the duration. If both options are given, the limit reached
    // first ends the loop.
    long long count = -1;
    if (parser.isSet("count")) {
        bool ok = false;
        count = parser.value("count").toLongLong(&ok);
        if (!ok || count < 1) {
            err("poll: --count takes a number of ticks, 1 or more");
            return kBadArguments;
        }
    }
    double duration = -1;
    if (parser.isSet("duration")) {
        bool ok = false;
        duration = parser.value("duration").toDouble(&ok);
        if (!ok || duration <= 0) {
            err("poll: --duration takes seconds");
            return kBadArguments;
        }
    }
    std::unique_ptr<QFile> file;
    FILE *csv = nullptr;
    const QString target = parser.value("csv");
    if (!target.isEmpty() && target != "-") {
        file = std::make_unique<QFile>(target);
        // Opening empties an existing file, so it comes after the options have been checked: a
        // mistyped --count must not cost an earlier log.
        if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
            err("poll: cannot write " + target);
            return kBadArguments;
        }
    } else {
        csv = stdout;
    }
    // Flushes after each row, so a log can be followed while it grows and a crash of the program
    // does not take back the rows already written.
    const auto writeRow = [&](const QString &row) {
        const QByteArray bytes = (row + "\n").toUtf8();
        if (file) {
            file->write(bytes);
            file->flush();
        } else {
            std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), csv);
            std::fflush(csv);
        }
    };
    writeRow("time,station,pressure_kPa,temperature_C,humidity_pct,status");

    // From here on Ctrl+C ends the loop and leads to the summary instead of ending the process.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    QElapsedTimer clock;
    clock.start();
    long long ticks = 0;
    long long okCount = 0;
    std::map<QString, long long> failures;
    Stats pressure, temperature, humidity;
    bool toldSlow = false;
    int status = kDone;
    // Due times are counted from the clock's start, not from the end of a round, so the time of
    // the exchanges does not add up: at 1000 ms, rounds that take 300 ms start near 0, 1000 and
    // 2000.
    qint64 nextTick = 0;
    while (!g_stop) {
        if (count >= 0 && ticks >= count)
            break;
        // Looked at between ticks, so a limit does not cut a round short: with --duration 10, a
        // round begun at 9.9 s still asks its remaining stations.
        if (duration > 0 && clock.elapsed() >= duration * 1000)
            break;
        ++ticks;
        for (std::uint8_t station : stations) {
            const Transaction t = line.transact(sealedFrame(station, 3, 0, 0, 0, 3));
            const QString st = outcomeStatus(t);
            // Two commas make three empty fields, so a failed row keeps the header's six columns,
            // as in "...,1,,,,timeout".
            QString values = ",,";
            if (t.outcome == Outcome::Ok) {
                const Measurement m = measurementOf(t.reply);
                values = QString("%1,%2,%3")
                             .arg(m.pressure, 0, 'f', 2)
                             .arg(m.temperature, 0, 'f', 2)
                             .arg(m.humidity, 0, 'f', 2);
                pressure.add(m.pressure);
                temperature.add(m.temperature);
                humidity.add(m.humidity);
                ++okCount;
            } else {
                ++failures[st];
            }
            // Leaves before writeRow, so this exchange gets no row, although the summary counts it
            // as lost. The break ends only the round; raising g_stop ends the outer loop too.
            if (t.outcome == Outcome::PortLost) {
                err("poll: the port was lost");
                status = kPortFailed;
                g_stop = true;
                break;
            }
            writeRow(QString("%1,%2,%3,%4").arg(isoNow()).arg(station).arg(values, st));
            // Tested after the row is written, so a stop asked during an exchange does not lose
            // its result.
            if (g_stop)
                break;
        }
        nextTick += *interval;
        const qint64 now = clock.elapsed();
        // The round overran. At 1000 ms, a first round of 1300 ms finds nextTick at 1000 and moves
        // it to 1300: the second round starts at once and the third is due at 2300. Without the
        // move, rounds would run back to back to make up for the missed time.
        if (now >= nextTick) {
            // Said once, and not for the first round alone. An interval of 0 asks for rounds
            // without a pause, so it is not reported.
            if (!toldSlow && *interval > 0 && ticks > 1) {
                err(QString("poll: an interval of %1 ms is shorter than one round of exchanges; "
                            "each tick starts as soon as the last one ends")
                        .arg(*interval));
                toldSlow = true;
            }
            nextTick = now;
            continue;
        }
        // Waits in pieces of at most 200 ms, so a stop is noticed soon even in a long interval.
        // The loop is needed because waitForEvent can return early.
        while (!g_stop && clock.elapsed() < nextTick)
            waitForEvent(static_cast<int>(std::min<qint64>(nextTick - clock.elapsed(), 200)));
    }
    QString summary = QString("ticks %1, ok %2").arg(ticks).arg(okCount);
    for (const auto &[kind, n] : failures)
        summary += QString(", %1 %2").arg(kind).arg(n);
    err(summary);
    err("pressure kPa min / mean / max: " + pressure.text());
    err("temperature °C min / mean / max: " + temperature.text());
    err("humidity %RH min / mean / max: " + humidity.text());
    // Stations that fail show up in the rows and the summary but leave the status at kDone; a lost
    // port is what changes it.
    return status;
}

int scanCommand(Line &line, const QCommandLineParser &parser, bool json)
{
    const auto from = parser.isSet("from") ? intOption(parser, "from", 1, 247) : 1;
    const auto to = parser.isSet("to") ? intOption(parser, "to", 1, 247) : 247;
    if (!from || !to || *from > *to) {
        err("scan: --from and --to take stations 1-247, from not after to");
        return kBadArguments;
    }
    // A silent address costs the whole timeout for each try. At 100 ms without retries, 247 silent
    // addresses take about 25 s; at the general 300 ms with one retry they would take about 148 s.
    // Both options have defaults, so isSet() is needed to see whether the user chose a value.
    if (!parser.isSet("timeout"))
        line.client().setTimeout(100);
    if (!parser.isSet("retries"))
        line.client().setRetries(0);
    const bool progress = stderrIsTerminal();
    QList<int> present;
    for (int station = *from; station <= *to; ++station) {
        if (progress)
            std::fprintf(stderr, "\rscanning station %d of %d-%d", station, *from, *to);
        const Transaction t = line.transact(sealedFrame(std::uint8_t(station), 3, 0, 0, 0, 1));
        if (t.outcome == Outcome::PortLost) {
            err("\nscan: the port was lost");
            return kPortFailed;
        }
        // An exception counts as present, since a station has to be there to send one.
        if (t.outcome == Outcome::Ok || t.outcome == Outcome::Exception)
            present << station;
    }
    // Blanks out the progress line: 40 columns cover its longest text, "scanning station 247 of
    // 247-247", which has 31 characters.
    if (progress)
        std::fprintf(stderr, "\r%*s\r", 40, "");
    if (json) {
        QJsonArray stations;
        for (int s : present)
            stations.append(s);
        printJson(QJsonObject {{"stations", stations}});
    } else {
        for (int s : present)
            out(QString("station %1").arg(s));
    }
    // Finding no station is a result, not a failure.
    return kDone;
}

// Indexed by calibration row; calCommand has checked that a row is 0 to 2 before it looks one up.
const char *kRowNames[] = {"pressure", "temperature", "humidity"};

int calCommand(Line &line, const QStringList &args, std::uint8_t station,
    const QCommandLineParser &parser, bool json)
{
    const QString verb = args.value(0);
    if (verb == "get") {
        const QString which = args.value(1, "all");
        bool ok = false;
        // -1 stands for all rows. The test below lets it through for the word "all" alone, so a
        // typed -1 is refused.
        const int row = which == "all" ? -1 : which.toInt(&ok);
        if (args.size() > 2 || (which != "all" && (!ok || row < 0 || row > 2))) {
            err("cal get takes ROW (0, 1, 2) or all");
            return kBadArguments;
        }
        // Row r is register 4 + r, and one exchange fetches them all: "all" asks for 3 registers
        // from 4, row 2 for 1 register from 6. The reply counts from 0, hence i for the value and
        // first + i for the row.
        const int first = row < 0 ? 0 : row;
        const int n = row < 0 ? 3 : 1;
        const Transaction t = line.transact(
            sealedFrame(station, 3, 0, std::uint8_t(4 + first), 0, std::uint8_t(n)));
        if (t.outcome != Outcome::Ok) {
            err(QString("cal get: %1").arg(describeFailure(t)));
            return exitFor(t);
        }
        for (int i = 0; i < n; ++i) {
            const int r = first + i;
            if (json)
                printJson(QJsonObject {{"station", station}, {"row", r}, {"name", kRowNames[r]},
                    {"value", int(t.reply.registers.at(std::size_t(i)))}});
            else
                out(QString("row %1 (%2) %3")
                        .arg(r)
                        .arg(kRowNames[r])
                        .arg(t.reply.registers.at(std::size_t(i))));
        }
        return kDone;
    }
    if (verb == "set") {
        bool okRow = false;
        bool okValue = false;
        const int row = args.value(1).toInt(&okRow);
        const int value = args.value(2).toInt(&okValue);
        if (args.size() != 3 || !okRow || row < 0 || row > 2 || !okValue || value < -32768
            || value > 65535) {
            err("cal set takes ROW (0, 1, 2) and VALUE (0 to 65535, or -32768 to -1)");
            return kBadArguments;
        }
        // A register holds 16 bits, so a negative value is sent as two's complement: -5 becomes
        // 65531, sent as 0xFF and 0xFB. The read-back and the output use this unsigned form too,
        // so -5 is reported as 65531.
        const auto word = static_cast<std::uint16_t>(value < 0 ? value + 65536 : value);
        // Function 6 is Modbus's write of a single register. Writing and reading use different
        // addresses: row 2 is written at 0x0A06 and read at 0x0006.
        const Transaction t = line.transact(sealedFrame(station, 6, 0x0A, std::uint8_t(4 + row),
            std::uint8_t(word >> 8), std::uint8_t(word & 0xFF)));
        if (t.outcome != Outcome::Ok) {
            err(QString("cal set: %1").arg(describeFailure(t)));
            return exitFor(t);
        }
        if (parser.isSet("verify")) {
            const Transaction back
                = line.transact(sealedFrame(station, 3, 0, std::uint8_t(4 + row), 0, 1));
            // The write has already been acknowledged, so a failure from here on does not mean
            // that the old value is still in place.
            if (back.outcome != Outcome::Ok) {
                err(QString("cal set --verify: %1").arg(describeFailure(back)));
                return exitFor(back);
            }
            if (back.reply.registers.at(0) != word) {
                err(QString("cal set --verify: row %1 reads %2, not %3")
                        .arg(row)
                        .arg(back.reply.registers.at(0))
                        .arg(word));
                return kVerifyFailed;
            }
        }
        if (json)
            printJson(QJsonObject {{"station", station}, {"row", row}, {"name", kRowNames[row]},
                {"value", int(word)}, {"verified", parser.isSet("verify")}});
        else
            out(QString("row %1 (%2) set to %3").arg(row).arg(kRowNames[row]).arg(word));
        return kDone;
    }
    err("cal takes get or set");
    return kBadArguments;
}

int addressCommand(Line &line, const QStringList &args, std::uint8_t station, bool json)
{
    const QString verb = args.value(0);
    if (verb == "get" && args.size() == 1) {
        err("address get: every sensor on the line answers this query at once; on a bus of "
            "several, use scan");
        // Goes to the fixed address 0xFA instead of --station, because the station is what is
        // being asked for; the answer is the address field of the reply.
        const Transaction t = line.transact(sealedFrame(0xFA, 0x25, 0x02, 0x00, 0x00, 0x01));
        if (t.outcome != Outcome::Ok) {
            err(QString("address get: %1").arg(describeFailure(t)));
            return exitFor(t);
        }
        if (json)
            printJson(QJsonObject {{"station", t.reply.address}});
        else
            out(QString("station %1").arg(t.reply.address));
        return kDone;
    }
    if (verb == "set" && args.size() == 2) {
        bool ok = false;
        const int target = args[1].toInt(&ok);
        if (!ok || target < 1 || target > 247) {
            err("address set takes NEW, 1 to 247");
            return kBadArguments;
        }
        const Transaction t
            = line.transact(sealedFrame(station, 6, 0x0B, 0x00, 0x00, std::uint8_t(target)));
        if (t.outcome != Outcome::Ok) {
            err(QString("address set: %1").arg(describeFailure(t)));
            return exitFor(t);
        }
        // Checks that the sensor answers under its new number: to change 1 to 7, the write goes to
        // station 1 and this read to station 7. An exception will do, as it also comes from the
        // new address.
        const Transaction check = line.transact(sealedFrame(std::uint8_t(target), 3, 0, 0, 0, 1));
        if (check.outcome != Outcome::Ok && check.outcome != Outcome::Exception) {
            err(QString("address set: station %1 does not answer: %2")
                    .arg(target)
                    .arg(describeFailure(check)));
            return exitFor(check);
        }
        if (json)
            printJson(QJsonObject {{"from", station}, {"station", target}});
        else
            out(QString("station %1 is now station %2").arg(station).arg(target));
        return kDone;
    }
    err("address takes get, or set NEW");
    return kBadArguments;
}

int rawCommand(Line &line, const QStringList &args, const QCommandLineParser &parser)
{
    Bytes bytes;
    for (const QString &arg : args) {
        // Splitting at blanks accepts the bytes as separate words or as one quoted argument.
        for (const QString &piece : arg.split(' ', Qt::SkipEmptyParts)) {
            bool ok = false;
            const uint b = piece.toUInt(&ok, 16);
            // The length is tested as well as the value: "001" is within a byte's range but is
            // refused for its three digits.
            if (!ok || b > 255 || piece.size() > 2) {
                err("raw takes hex bytes, such as 01 03 00 00 00 03");
                return kBadArguments;
            }
            bytes.push_back(static_cast<std::uint8_t>(b));
        }
    }
    const bool noCrc = parser.isSet("no-crc");
    // Has to come before the copy below, which does not check the frame's 8 bytes itself. Six
    // bytes leave the last two at zero until sealedFrame rebuilds the frame with its CRC.
    if (bytes.size() != (noCrc ? 8u : 6u)) {
        err(noCrc ? "raw --no-crc takes the 8 bytes of a request, CRC included"
                  : "raw takes the 6 bytes of a request; the CRC is appended");
        return kBadArguments;
    }
    RequestFrame frame {};
    std::copy(bytes.begin(), bytes.end(), frame.begin());
    if (!noCrc)
        frame = sealedFrame(frame[0], frame[1], frame[2], frame[3], frame[4], frame[5]);
    out(QString("TX %1  %2")
            .arg(hexText(Bytes(frame.begin(), frame.end())),
                QString::fromStdString(modbus::describeRequest(frame))));
    const Transaction t = line.transact(frame);
    if (t.received.empty()) {
        out("RX (nothing)");
    } else {
        out(QString("RX %1  %2")
                .arg(hexText(t.received), QString::fromStdString(modbus::describeReply(t.reply))));
    }
    return exitFor(t);
}

} // namespace

QString describeFailure(const Transaction &t)
{
    switch (t.outcome) {
    case Outcome::Ok:
        return "ok";
    case Outcome::Exception:
        return QString::fromStdString(modbus::describeReply(t.reply));
    case Outcome::Timeout:
        return t.received.empty()
            ? QString("no reply after %1 tries").arg(t.tries)
            : QString("a short reply after %1 tries (%2)").arg(t.tries).arg(hexText(t.received));
    case Outcome::Failed:
        return QString("no valid reply after %1 tries: %2")
            .arg(t.tries)
            .arg(QString::fromStdString(modbus::describeReply(t.reply)));
    case Outcome::PortLost:
        return "the port was lost";
    }
    // The switch has no default, so a compiler that checks enum switches can point out an Outcome
    // without a case.
    return {};
}

int run(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        "The headless companion of the sensor service tool: read, log and calibrate sensors "
        "over Modbus RTU.");
    parser.addHelpOption();
    // The commands share one set of options, so an option meant for another command still parses.
    // value() returns the defaults given here for absent options, and isSet() tells the two cases
    // apart.
    parser.addOptions({
        {"port", "COMn or a device path (default: the port comm.set names).", "port"},
        {"baud", "The baud rate (default: comm.set's, else 9600).", "rate"},
        {"station", "Station, or stations: 1,2,5 or 1-15 (default 1).", "stations", "1"},
        {"timeout", "Milliseconds to wait for a reply (default 300).", "ms", "300"},
        {"retries", "Tries after the first (default 1).", "n", "1"},
        {{"v", "verbose"}, "Every frame to standard error, annotated."},
        {"json", "Results as one JSON object a line."},
        {"interval", "poll: milliseconds between ticks.", "ms"},
        {"count", "poll: stop after this many ticks.", "n"},
        {"duration", "poll: stop after this many seconds.", "s"},
        {"csv", "poll: write the rows to FILE (- for standard output, the default).", "file"},
        {"from", "scan: first station (1).", "a"},
        {"to", "scan: last station (247).", "b"},
        {"verify", "cal set: read the value back."},
        {"no-crc", "raw: the bytes already end in their CRC."},
        {{"o", "output"}, "plot: the PNG to write.", "file"},
        {"size", "plot: the picture's size (default 1000x750).", "WxH", "1000x750"},
    });
    parser.addPositionalArgument("command", "read, poll, scan, cal, address, raw or plot.");
    QStringList usage;
    for (const Command &c : kCommands)
        usage << QString("  sensorctl %1").arg(c.synopsis);
    const QString helpText = "Commands:\n" + usage.join('\n') + "\n\n" + kExitText;

    // A negative VALUE (cal set 1 -5) is an argument, not an option.
    QStringList words = arguments;
    // The parser would take "-5" for an option, so it is passed in as this marker followed by "5"
    // and turned back after parsing. The pattern accepts digits only, which leaves -o and -v
    // alone.
    const QString negative = QStringLiteral("\x01negative:");
    static const QRegularExpression number(QStringLiteral("^-[0-9]+$"));
    for (int i = 1; i < words.size(); ++i) {
        if (number.match(words[i]).hasMatch())
            words[i] = negative + words[i].mid(1);
    }
    // parse() reports an error and returns, where process() would end the program itself. It does
    // not act on --help either, so that is looked for below.
    if (!parser.parse(words)) {
        err("sensorctl: " + parser.errorText());
        err(helpText);
        return kBadArguments;
    }
    QStringList positional = parser.positionalArguments();
    // Restores positional words only. A negative number given to an option such as --retries keeps
    // its marker and fails the number check.
    for (QString &word : positional) {
        if (word.startsWith(negative))
            word = "-" + word.mid(negative.size());
    }
    const QString name = positional.value(0);
    const Command *command = nullptr;
    for (const Command &c : kCommands) {
        if (name == c.name)
            command = &c;
    }
    // Comes before the test for a missing command, so --help alone succeeds.
    if (parser.isSet("help")) {
        if (command)
            out(QString("usage: sensorctl %1\n%2\n").arg(command->synopsis, command->description));
        out(parser.helpText() + "\n" + helpText);
        return kDone;
    }
    if (!command) {
        err(name.isEmpty() ? "sensorctl: no command" : "sensorctl: unknown command " + name);
        err(helpText);
        return kBadArguments;
    }
    const QStringList args = positional.mid(1);

    // Handled before the line's options and the port, since drawing from a file needs neither.
    if (name == "plot") {
        if (args.size() != 1 || !parser.isSet("output")) {
            err("usage: sensorctl plot CSV -o FILE.png [--station S] [--size WxH]");
            return kBadArguments;
        }
        const QStringList size = parser.value("size").split('x');
        // A missing or unreadable number becomes 0, which the lower limit of 200 refuses, so toInt
        // needs no separate check.
        const int width = size.value(0).toInt();
        const int height = size.value(1).toInt();
        if (size.size() != 2 || width < 200 || height < 200 || width > 10000 || height > 10000) {
            err("plot: --size takes WxH, each 200 to 10000");
            return kBadArguments;
        }
        const auto stations = parseStations(parser.value("station"));
        // value() gives "1" even without --station, so isSet() decides: absent passes -1 to
        // plotCsv, while --station 1 passes 1.
        if (parser.isSet("station") && (!stations || stations->size() != 1)) {
            err("plot: --station takes one station");
            return kBadArguments;
        }
        QString error;
        if (!plotCsv(args[0], parser.value("output"), QSize(width, height),
                parser.isSet("station") ? int(stations->front()) : -1, error)) {
            err("plot: " + error);
            return kBadArguments;
        }
        return kDone;
    }

    const auto stations = parseStations(parser.value("station"));
    const auto timeout = intOption(parser, "timeout", 1, 600000);
    const auto retries = intOption(parser, "retries", 0, 100);
    bool baudOk = true;
    if (parser.isSet("baud"))
        baudOk = parser.value("baud").toInt() > 0;
    // Comes before the Line is made, so bad values return without touching the port. Past this
    // test the optionals can be dereferenced and the station list has at least one entry.
    if (!stations || !timeout || !retries || !baudOk) {
        err("sensorctl: --station takes 1-247 (1,2,5 or 1-15), --timeout milliseconds, "
            "--retries 0 or more, --baud a rate");
        return kBadArguments;
    }
    // cal and address use stations->front(), so a longer list would silently change the first
    // station alone.
    if ((name == "cal" || name == "address" || name == "raw") && stations->size() != 1) {
        err("sensorctl: " + name + " works on one station");
        return kBadArguments;
    }
    Line line(parser, *timeout, *retries);
    QString error;
    if (!line.open(error)) {
        err("sensorctl: " + error);
        return kPortFailed;
    }
    const bool json = parser.isSet("json");
    if (name == "read")
        return args.isEmpty() ? readCommand(line, *stations, json) : kBadArguments;
    if (name == "poll")
        return pollCommand(line, *stations, parser);
    if (name == "scan")
        return scanCommand(line, parser, json);
    if (name == "cal")
        return calCommand(line, args, stations->front(), parser, json);
    if (name == "address")
        return addressCommand(line, args, stations->front(), json);
    return rawCommand(line, args, parser);
}

} // namespace sensortool::ctl
