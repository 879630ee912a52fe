/*
 * Turns the program's arguments into one command's run and hands that command a world holding the
 * line, the logs, the servers and the clock. run() parses first and installs the signal handlers
 * only for a line that asks for a command to run. Opening a line builds a serial port or a network
 * transport, then a ModbusClient over it that waits through waitForEvent, so Qt's event loop keeps
 * turning during an exchange. The signal handlers set two atomic flags and nothing else; stop
 * tests poll one of them, those on worker threads included, where each worker has a ProgramWorld
 * of its own. The world owns what it returns by raw pointer, and opening a line again destroys the
 * client returned before.
 */
#include "cli.h"

#include "commands/commandtable.h"
#include "line/portline.h"
#include "line/transports.h"
#include "modules.h"
#include "serial/comresolve.h"
#include "serial/portchoice.h"
#include "serial/precisesleep.h"
#include "serial/settingsfolder.h"
#include "serialqt/linestate.h"
#include "serialqt/programfolder.h"
#include "serialqt/serialcommport.h"
#include "terminal.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QSerialPortInfo>
#include <QSysInfo>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>

namespace sensortool {

namespace {

// Never cleared: after a stop signal each ProgramWorld's stop test stays true until the program
// ends.
std::atomic<bool> g_stop {false};
// Unlike g_stop this one is taken: hangUpSeen() resets it as it reads it.
std::atomic<bool> g_hangUp {false};

// The least time a network line's connect is given.
constexpr int kConnectMilliseconds = 3000;

// A signal handler may do very little, so it stores a flag and leaves the printing, closing and
// waiting to the code that polls it.
void onStopSignal(int)
{
    g_stop = true;
}

void onHangUp(int)
{
    g_hangUp = true;
}

std::string s(const QString &text)
{
    return text.toStdString();
}

// Writes a line and flushes it; false with the reason when it could not be
// written whole (a full disk, a closed pipe).
bool writeLine(std::FILE *stream, const std::string &line, std::string &error)
{
    // Joined first, so that one count from fwrite covers the text and its newline together.
    const std::string text = line + "\n";
    // Calls that succeed need not reset errno, so a value left by something earlier would
    // otherwise be given as the reason for this failure.
    errno = 0;
    // The flush is part of the test: a short line usually fits the stream's buffer, and a full
    // disk shows only when the buffer is written out.
    if (std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0)
        return true;
    error = errno ? std::strerror(errno) : "the write failed";
    std::clearerr(stream);
    return false;
}

// Both streams carry UTF-8, whatever the locale's 8-bit encoding. A line that
// cannot be written is said once on standard error, and every later one is
// refused.
class StdioConsole : public Console
{
public:
    bool out(const std::string &line) override
    {
        std::string error;
        if (m_outFailed)
            return false;
        if (writeLine(stdout, line, error))
            return true;
        m_outFailed = true;
        err("sensorctl: cannot write standard output: " + error);
        return false;
    }
    void err(const std::string &line) override
    {
        std::string ignored;
        // Blanks a progress line first, or the message would start on top of it; does nothing when
        // none is shown.
        progress({});
        // A failure here is dropped, as there is no further stream to report it on.
        writeLine(stderr, line, ignored);
    }
    bool interactive() const override { return m_terminal; }
    // The line is rewritten in place: a carriage return, the text, blanks
    // over what is left of the old one (a Windows console knows no erase
    // sequence unless told to), and the cursor back at the start when cleared.
    void progress(const std::string &text) override
    {
        // Where standard error is not a terminal nothing is written, so a redirected log gets no
        // carriage returns. Clearing an already empty line is skipped too.
        if (!m_terminal || (text.empty() && m_progressLength == 0))
            return;
        std::string line = "\r" + text;
        // If the old text had 12 characters and the new one has 9, three blanks cover the rest.
        if (text.size() < m_progressLength)
            line += std::string(m_progressLength - text.size(), ' ');
        if (text.empty())
            line += "\r";
        std::fputs(line.c_str(), stderr);
        std::fflush(stderr);
        // Becomes 0 after a clear, which is what makes a second clear return at once.
        m_progressLength = text.size();
    }
    bool outFailed() const { return m_outFailed; }

private:
    bool m_outFailed = false;
    // Asked of standard error, where the progress goes, so piping standard output elsewhere leaves
    // the progress visible.
    const bool m_terminal = stderrIsTerminal();
    std::size_t m_progressLength = 0;
};

// Runs the event loop until something happened, `micros` passed or a stop
// was asked; a signal does not wake the loop, so it is looked at every 50 ms.
// The last two milliseconds of a wait are slept to the microsecond instead,
// once what has come is handled: the event loop's timers keep whole
// milliseconds and may fire one late, and a line's silence of 1.82 ms at
// 19200 baud would take 3.
void waitForEvent(std::int64_t micros)
{
    constexpr std::int64_t kSlept = 2000;
    if (micros > kSlept) {
        QTimer timer;
        timer.setTimerType(Qt::PreciseTimer);
        timer.setSingleShot(true);
        // A wait of 10000 us gives a timer of 8 ms, one of 2500 us is raised from 0 to 1 ms, and
        // one of a second is cut to 50 ms.
        timer.start(int(std::clamp<std::int64_t>((micros - kSlept) / 1000, 1, 50)));
        // Returns after whatever came first, often well before `micros` is over. The caller has to
        // look at its own condition and clock, and call again with what is left.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return;
    }
    // The deadline is taken before the events are handled, so the time spent on them counts as
    // part of the wait instead of lengthening it.
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    QCoreApplication::processEvents();
    sleepUntil(until);
}

// The client's clock. It does not jump when the system time is set, so differences between two
// readings stay usable as durations; the value itself is no time of day.
std::int64_t steadyMicros()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// ISO 8601 with milliseconds and the offset (local, or UTC's), written out even where it is 0.
std::string isoText(const QDateTime &when)
{
    // In minutes, with the sign written apart from the digits: -12600 s is -210, hence "-03:30".
    // Formatting the hours with their own sign would lose the minus of an offset such as -00:30.
    const int offset = when.offsetFromUtc() / 60;
    return s(when.toString("yyyy-MM-ddTHH:mm:ss.zzz")
        + QString("%1%2:%3")
              .arg(offset < 0 ? '-' : '+')
              .arg(std::abs(offset) / 60, 2, 10, QChar('0'))
              .arg(std::abs(offset) % 60, 2, 10, QChar('0')));
}

// The fields strftime names a file by, with the offset and the zone's name.
LogStamp timeOf(const QDateTime &when)
{
    std::tm t {};
    const QDate d = when.date();
    const QTime clock = when.time();
    // std::tm counts years from 1900, and months and days of the year from 0, where Qt counts the
    // latter two from 1.
    t.tm_year = d.year() - 1900;
    t.tm_mon = d.month() - 1;
    t.tm_mday = d.day();
    t.tm_hour = clock.hour();
    t.tm_min = clock.minute();
    t.tm_sec = clock.second();
    // Qt numbers Monday 1 to Sunday 7 and std::tm has Sunday as 0; the remainder maps 7 to 0 and
    // leaves the others.
    t.tm_wday = d.dayOfWeek() % 7;
    t.tm_yday = d.dayOfYear() - 1;
    // Says that daylight saving is not known; the offset is handed to LogStamp separately.
    t.tm_isdst = -1;
    return LogStamp(t, when.offsetFromUtc(), s(when.timeZoneAbbreviation()));
}

// One line of --verbose output per entry. Which pointers of the entry are read depends on its
// kind: `request` for Sent, `reply` for Received, neither for TakenOff.
void trace(Console &console, const TraceEntry &entry)
{
    // The bytes as they were on the wire where the entry has them, otherwise its plain bytes; one
    // of the two pointers must be set.
    const Bytes &shown = entry.wire ? *entry.wire : *entry.bytes;
    const std::string bytes = ReplyText(shown).substr(1);
    switch (entry.kind) {
    case TraceEntry::Kind::Sent:
        console.err("TX " + bytes + "  " + describeRequest(*entry.request, entry.framed));
        return;
    case TraceEntry::Kind::Received:
        console.err("RX " + bytes + "  " + describeReply(*entry.reply, entry.framed));
        return;
    case TraceEntry::Kind::TakenOff:
        // A negative lateMicros means the delay is not known, and the text then leaves it out.
        // Otherwise it is rounded to the nearest millisecond: 1499 us prints as 1, 1500 us as 2.
        if (entry.stale && entry.lateMicros >= 0)
            console.err("RX " + bytes + "  a reply to an earlier transaction, "
                + std::to_string((entry.lateMicros + 500) / 1000)
                + " ms after its request: taken off the line");
        else if (entry.stale)
            console.err("RX " + bytes + "  a reply to an earlier transaction: taken off the line");
        else if (entry.lateMicros >= 0)
            console.err("RX " + bytes + "  a reply "
                + std::to_string((entry.lateMicros + 500) / 1000)
                + " ms after its request, past its timeout: taken off the line");
        else
            console.err("RX " + bytes + "  not a reply to this request: taken off the line");
        return;
    }
}

// The program around the commands: the real port, the files, the picture.
class ProgramWorld : public World
{
public:
    // Its messages to `console`; a stop is asked when `stop` says so.
    ProgramWorld(Console &console, std::function<bool()> stop)
        : m_console(console)
        , m_stop(std::move(stop))
    { }
    Console &console() override { return m_console; }

    // A retry of openLine that keeps its complaints to itself, so repeated attempts do not repeat
    // the same message. mayComeBack() and interrupted() are still set by a failure, and the client
    // returned earlier is gone even if this attempt fails.
    ModbusClient *reopenLine(const LineOptions &line) override
    {
        m_quiet = true;
        ModbusClient *client = openLine(line);
        m_quiet = false;
        return client;
    }

    ModbusClient *openLine(const LineOptions &line) override
    {
        // A line opened again (scan --baud auto) replaces the last one, the
        // client that speaks over it first.
        m_client.reset();
        // PortLine was built on a reference to *m_port, so the line has to go before the port. A
        // null m_port afterwards also marks a network line, which latencyTimer() and finish() rely
        // on.
        m_line.reset();
        m_port.reset();
        if (line.address.overNetwork())
            return openNetworkLine(line);
        const std::filesystem::path folder = settingsFolder(programFolder());
        const auto choice = choosePort(line.port, line.baud, readCommSet(folder));
        // Having no port to choose is not mended by waiting. A port that was chosen but would not
        // open is, and sets this to true below.
        m_mayComeBack = false;
        if (!choice) {
            complain("sensorctl: no port: give --port, or save one in the window (comm.set)");
            return nullptr;
        }
        m_port = std::make_unique<SerialCommPort>(folder);
        std::string named;
        // A positive number means a COMn port, whose device the port object looks up; otherwise
        // the choice names the device itself. `named` is only for messages, in the first case such
        // as "COM3 (/dev/ttyUSB0)".
        if (choice->com > 0) {
            m_port->setCommPort(choice->com);
            named
                = "COM" + std::to_string(choice->com) + " (" + m_port->deviceFor(choice->com) + ")";
        } else {
            m_port->setDevice(choice->device);
            named = choice->device;
        }
        // The rate choosePort settled on, which is also the one the timing below is worked out
        // from, not line.baud.
        m_port->setSettings(settingsText(choice->rate));
        m_port->setFraming(line.framing);
        if (!m_port->setPortOpen(true)) {
            complain("sensorctl: cannot open " + named + ": " + m_port->errorString());
            m_mayComeBack = true;
            return nullptr;
        }
        // Applied to the port once it is open. A refusal closes it again and is final, since
        // trying later would meet the same refusal; flags the driver merely ignored give a warning
        // and the line is used.
        if (line.rs485) {
            const std::string refused = m_port->setRs485(*line.rs485, m_rs485Ignored);
            if (!refused.empty()) {
                complain("sensorctl: --rs485: " + refused);
                m_port.reset();
                m_mayComeBack = false;
                return nullptr;
            }
            for (const std::string &flag : m_rs485Ignored)
                complain("sensorctl: --rs485: the driver of " + named + " ignored " + flag);
        }
        // The silences and waits depend on the actual rate and framing, and on whether isPacedLine
        // holds for the opened path.
        const LineTiming timing
            = line.address.row().timing(choice->rate, line.framing, isPacedLine(m_port->path()));
        m_line = std::make_unique<PortLine>(*m_port, timing);
        if (line.verbose)
            m_port->setOnDropped([this](const Bytes &bytes) {
                m_console.err("RX " + ReplyText(bytes).substr(1) + "  read as the port was lost");
            });
        return makeClient(*m_line, line);
    }

    // A gateway or a serial device server, timed as its transport says.
    ModbusClient *openNetworkLine(const LineOptions &line)
    {
        LineRequest request;
        request.address = line.address;
        // No port is chosen for a network line, so line.baud is used as given, and the line counts
        // as not paced.
        request.timing = line.address.row().timing(line.baud, line.framing, false);
        request.framing = line.framing;
        // With a timeout of 500 ms the connect still gets 3000; with 5000 it gets 5000.
        request.connectMs = std::max(kConnectMilliseconds, line.timeout);
        request.stop = m_stop;
        std::string error;
        bool interrupted = false;
        // Kept before the attempt, so that finish() can name the address if the line is lost
        // later.
        m_network = line.address;
        m_line = makeNetworkLine(request, interrupted, error);
        if (!m_line) {
            // Lets the command tell a connect given up because of a stop from one that failed by
            // itself.
            m_interrupted = interrupted;
            m_mayComeBack = true;
            complain("sensorctl: " + error);
            return nullptr;
        }
        return makeClient(*m_line, line);
    }

    // Only a serial port has one; a network line, or no line at all, gives none.
    std::optional<LatencyTimer> latencyTimer() override
    {
        return m_port ? latencyTimerOf(m_port->path()) : std::nullopt;
    }

    std::vector<std::string> rs485Ignored() override { return m_rs485Ignored; }

    bool interrupted() const override { return m_interrupted; }
    bool mayComeBack() const override { return m_mayComeBack; }

    // The last step of both kinds of opening. `port` has to outlive the client, which is why it is
    // a line that m_line already owns.
    ModbusClient *makeClient(Line &port, const LineOptions &line)
    {
        m_client = std::make_unique<ModbusClient>(port, steadyMicros, waitForEvent);
        m_client->setTimeout(line.timeout);
        // The line's timeout is the general one, and a station listed here gets its own in its
        // place.
        for (const auto &[station, ms] : line.stationTimeouts)
            m_client->setStationTimeout(station, ms);
        m_client->setRetries(line.retries);
        m_client->setGap(line.gap);
        m_client->setEcho(line.echo);
        m_client->setStopRequested(m_stop);
        ModbusClient *client = m_client.get();
        // The callback is stored in the very client it points to, so the raw pointer is not used
        // after a reopening has replaced that client. The timeout is looked up when the late reply
        // comes, station by station.
        m_client->setOnLateReply([this, client](std::uint8_t station, std::int64_t micros) {
            m_console.err(
                "sensorctl: " + lateReplyText(station, micros, client->timeoutFor(station)));
        });
        if (line.verbose)
            m_client->setTrace([this](const TraceEntry &entry) { trace(m_console, entry); });
        return m_client.get();
    }

    // A network line that failed says where and why: the commands only
    // know that the port was lost.
    void finish() override
    {
        // A null m_port with a line present means a network line; one still open has nothing to
        // report.
        if (m_line && !m_port && !m_line->isOpen())
            m_console.err("sensorctl: " + m_network.text() + ": " + m_line->errorString());
    }

    // Returns an output that lives as long as the world, or null once the reason has been printed.
    // An empty file name or "-" means standard output, where no file is opened and the header and
    // resume flags keep their defaults.
    LogOutput *logOutput(const LogTarget &target, const std::string &who) override
    {
        // The first file's name is the run's time, in the run's zone.
        m_utc = target.utc;
        // A std::list never moves its elements, so the pointer returned and the reference captured
        // by `write` stay good when further logs are added. A vector would break both as it grew.
        m_outputs.emplace_back();
        LogOutput &output = m_outputs.back();
        if (target.file.empty() || target.file == "-") {
            output.target = "standard output";
            output.write = [](const std::string &line, std::string &error) {
                return writeLine(stdout, line, error);
            };
            return &output;
        }
        // Shared, because std::function needs a callable it can copy; the log closes with the last
        // copy of `write`.
        auto log = std::make_shared<PollLog>(target.file, target.policy,
            target.jsonLines ? PollLog::Kind::JsonLines : PollLog::Kind::Csv);
        log->setOnNote([this, who](const std::string &note) { m_console.err(who + ": " + note); });
        std::string error;
        if (!log->start(timeOf(now()), error)) {
            // Names the file only if the reason does not already do so, which avoids printing the
            // path twice.
            m_console.err(who + ": "
                + (error.find(log->fileName()) == std::string::npos
                        ? "cannot write " + log->fileName() + ": "
                        : std::string())
                + error);
            return nullptr;
        }
        output.target = target.file;
        output.writesHeader = true;
        output.resumesWrites = true;
        output.write = [this, log, &output](const std::string &line, std::string &error) {
            // The row goes into the file its own time stamp names, which is
            // the one a failure names.
            const bool written
                = log->write(line, timeOf(m_stamp.isValid() ? m_stamp : now()), error);
            // With a policy that changes files the name can differ from target.file, so the target
            // is updated to the file that actually failed.
            if (!written)
                output.target = log->fileName();
            return written;
        };
        return &output;
    }

    // Fills and returns the world's single TickIo, so a second call restarts the elapsed time and
    // may change the zone for the first caller as well.
    TickIo *tickIo(bool utc) override
    {
        m_utc = utc;
        m_clock.start();
        // Also remembers the time for logOutput's `write`, so a row's stamp must be taken before
        // the row is written. A row stamped 23:59:59.999 and written just after midnight is then
        // still filed under the day it shows.
        m_ticks.timestamp = [this] {
            m_stamp = now();
            return isoText(m_stamp);
        };
        m_ticks.elapsedMs = [this] { return m_clock.elapsed(); };
        // Widened before multiplying: as an int the product would overflow above 2147483 ms, about
        // 36 minutes. As waitForEvent may return early, one call is not the whole pause.
        m_ticks.pause = [](int ms) { waitForEvent(std::int64_t(ms) * 1000); };
        m_ticks.stopRequested = m_stop;
        return &m_ticks;
    }

    // The world keeps the sink, and the caller gets a pointer to it or null with `error` filled
    // in.
    Sink *serveMetrics(const std::string &listen, const WebConfig &web, std::string &error) override
    {
        m_metrics
            = makePrometheusMetrics(listen, s(QCoreApplication::applicationVersion()), web, error);
        if (!m_metrics)
            return nullptr;
        return m_metrics.get();
    }

    PlantMetrics *servePlantMetrics(
        const std::string &listen, const WebConfig &web, std::string &error) override
    {
        m_plantMetrics
            = makePlantMetrics(listen, s(QCoreApplication::applicationVersion()), web, error);
        return m_plantMetrics.get();
    }

    bool readPlant(const std::string &text, const std::string &file, const std::vector<Option> &top,
        PlantConfig &config, std::string &error) override
    {
        return readPlantFile(text, file, top, config, error);
    }

    std::unique_ptr<BusWorker> startWorker(
        Console &console, std::function<int(World &)> work) override;

    // Replaces the handler run() installed: from here on a hang-up asks for a reload, where before
    // it asked for a stop.
    void reloadOnHangUp() override { stopOnHangUp(onHangUp); }
    // Reads and clears in one step, so a signal arriving in between is not lost. Several hang-ups
    // between two looks count as one.
    bool hangUpSeen() override { return g_hangUp.exchange(false); }

    GatewayServer *gatewayServer(const std::string &listen, std::string &error) override
    {
        m_gateway = makeGatewayServer(listen, error);
        return m_gateway.get();
    }

    // Works on its own copy of the options, so the id filled in from the host's name does not
    // reach the caller's.
    Sink *serveMqtt(MqttOptions options, const LineOptions &, std::string &error) override
    {
        if (options.id.empty())
            options.id = hostId(s(QSysInfo::machineHostName()));
        m_mqtt = makeMqttPublisher(options, s(QCoreApplication::applicationVersion()), error);
        return m_mqtt.get();
    }

    int plot(const PlotOptions &options) override
    {
        QString error;
        std::string note;
        const bool drawn = plotCsvFile(QString::fromStdString(options.csv),
            QString::fromStdString(options.output), QSize(options.width, options.height),
            options.station, error, note);
        // The note is printed whether or not the picture was drawn; only `drawn` decides the
        // status.
        if (!note.empty())
            m_console.err("plot: " + note);
        if (!drawn) {
            m_console.err("plot: " + s(error));
            return kFileFailed;
        }
        return kDone;
    }

    std::vector<SerialPortEntry> serialPorts() override
    {
        std::vector<SerialPortEntry> ports;
        for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
            SerialPortEntry p;
            p.name = s(info.portName());
            p.device = s(info.systemLocation());
            p.stableName = stableNameOf(p.device);
            p.description = s(info.description());
            p.manufacturer = s(info.manufacturer());
            p.serialNumber = s(info.serialNumber());
            // An identifier the system does not know stays unset, so that it is not mistaken for
            // an id of 0.
            if (info.hasVendorIdentifier())
                p.vendorId = info.vendorIdentifier();
            if (info.hasProductIdentifier())
                p.productId = info.productIdentifier();
            ports.push_back(p);
        }
        // The COMn links of this machine's dosdevices folder (none on Windows).
        const std::filesystem::path folder = settingsFolder(programFolder());
        std::vector<std::pair<int, std::string>> links;
        for (int n = 1; n <= 255; ++n) {
            const std::filesystem::path link = comLinkPath(std::int16_t(n), folder);
            // The overloads with an error_code do not throw, so a missing or unreadable entry is
            // passed over and the listing goes on.
            std::error_code ec;
            if (link.empty() || !std::filesystem::is_symlink(link, ec))
                continue;
            // Follows the link to the real device, so that it can be compared with the ports found
            // above. A link whose device is unplugged fails here and is left out.
            const std::filesystem::path device = std::filesystem::canonical(link, ec);
            if (!ec)
                links.emplace_back(n, device.string());
        }
        attachComLinks(ports, links);
        return ports;
    }

private:
    // Why a line could not be opened, unless it is being opened again.
    void complain(const std::string &message)
    {
        if (!m_quiet)
            m_console.err(message);
    }

    Console &m_console;
    const std::function<bool()> m_stop;
    std::unique_ptr<GatewayServer> m_gateway;
    std::unique_ptr<PlantMetrics> m_plantMetrics;
    bool m_quiet = false;
    // Port, line and client are declared in this order because members are destroyed in reverse:
    // the client goes first, then the line it speaks over, then the port beneath.
    std::unique_ptr<SerialCommPort> m_port;
    std::unique_ptr<Line> m_line;
    LineAddress m_network;
    bool m_interrupted = false;
    bool m_mayComeBack = false;
    std::vector<std::string> m_rs485Ignored; // by the last serial line's driver
    std::unique_ptr<ModbusClient> m_client;
    std::list<LogOutput> m_outputs; // where each log's lines go

    std::unique_ptr<Sink> m_metrics;
    std::unique_ptr<Sink> m_mqtt;
    bool m_utc = false;
    QDateTime m_stamp; // the last row's time
    // The zone is whatever logOutput() or tickIo() set last, and local time before either was
    // called.
    QDateTime now() const
    {
        return m_utc ? QDateTime::currentDateTimeUtc() : QDateTime::currentDateTime();
    }
    QElapsedTimer m_clock;
    TickIo m_ticks;
};

// A bus of serve's plant on a QThread (whose event loop its line and its
// timers need), with a world of its own.
class ThreadWorker : public BusWorker
{
public:
    // The thread is made in the body, not in the initialiser list: by then the atomics declared
    // after m_thread exist, and the new thread may use them at once.
    ThreadWorker(Console &console, std::function<int(World &)> work)
    {
        m_thread.reset(QThread::create([this, &console, work] {
            // Built inside the thread, so the Qt objects it creates belong to that thread's event
            // loop. It stops on the program's stop or on this worker's alone.
            ProgramWorld world(console, [this] { return g_stop.load() || m_stop.load(); });
            // The status is stored before the finished flag, so whoever sees finished() true reads
            // the final status. The world is destroyed only after that; a finished worker may
            // still be closing its line.
            m_status = work(world);
            m_finished = true;
        }));
        m_thread->start();
    }
    // Blocks until the work has returned. Without the stop first, work that runs until told
    // otherwise would keep it waiting forever.
    ~ThreadWorker() override
    {
        stop();
        m_thread->wait();
    }
    // Only asks; the work ends when it next looks at its stop test.
    void stop() override { m_stop = true; }
    bool finished() const override { return m_finished; }
    int status() const override { return m_status; }

private:
    std::unique_ptr<QThread> m_thread;
    std::atomic<bool> m_stop {false};
    std::atomic<bool> m_finished {false};
    // Reads as kDone while the work is still running, so it means something only once finished()
    // is true.
    std::atomic<int> m_status {kDone};
};

// Defined down here because ThreadWorker, which itself holds a ProgramWorld, has to be complete
// first.
std::unique_ptr<BusWorker> ProgramWorld::startWorker(
    Console &console, std::function<int(World &)> work)
{
    return std::make_unique<ThreadWorker>(console, std::move(work));
}

std::vector<std::string> wordsOf(const QStringList &arguments)
{
    std::vector<std::string> words;
    // Starts at 1 to leave out the program's name; an empty list gives no words.
    for (int i = 1; i < arguments.size(); ++i)
        words.push_back(s(arguments[i]));
    return words;
}

} // namespace

// Parses and runs nothing, so it can be called before there is an application; run() parses the
// arguments again.
QString commandOf(const QStringList &arguments)
{
    std::vector<Command> table = commandTable();
    const ParsedLine parsed = parseCommandLine(table, wordsOf(arguments));
    return parsed.command && parsed.kind == ParsedLine::Kind::Run
        ? QString::fromStdString(parsed.command->name)
        : QString();
}

// Help, version and refused lines return from the switch, so parsed.command is used below only for
// a line that is to be run.
int run(const QStringList &arguments)
{
    prepareConsole();
    StdioConsole stdio;
    ProgramWorld world(stdio, [] { return g_stop.load(); });
    Console &console = world.console();
    std::vector<Command> table = commandTable();
    const ParsedLine parsed = parseCommandLine(table, wordsOf(arguments));
    switch (parsed.kind) {
    case ParsedLine::Kind::Version:
        return console.out("sensorctl " + s(QCoreApplication::applicationVersion())) ? kDone
                                                                                     : kFileFailed;
    case ParsedLine::Kind::Help: {
        std::string text = parsed.command ? commandHelp(*parsed.command) : usageText(table);
        // The help text must end in a newline and not be empty, as pop_back on an empty string is
        // undefined.
        text.pop_back(); // the console ends the line
        return console.out(text) ? kDone : kFileFailed;
    }
    case ParsedLine::Kind::Error:
        console.err("sensorctl: " + parsed.message);
        console.err(parsed.command
                ? "'sensorctl " + parsed.command->name + " --help' lists its options."
                : "'sensorctl --help' lists the commands and options.");
        return kBadArguments;
    case ParsedLine::Kind::Run:
        break;
    }
    // Installed only now: up to here an interrupt ends the program in the system's default way,
    // and from here it is up to the command to notice the flag.
    std::signal(SIGINT, onStopSignal);
    std::signal(SIGTERM, onStopSignal);
    // A hang-up stops the command like the other two signals, unless it calls reloadOnHangUp().
    stopOnHangUp(onStopSignal);
    const int status = parsed.command->run(world);
    // A result that never reached standard output is no success.
    return stdio.outFailed() ? worseStatus(status, kFileFailed) : status;
}

} // namespace sensortool
