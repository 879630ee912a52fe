#include "commands/commandtable.h"

#include "files/fileaccess.h"
#include "line/transports.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include "protocol/sensormap.h"
#include "serial/portchoice.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>

namespace sensortool {

namespace {

// A whole decimal number, a sign allowed; none for anything else.
std::optional<long long> wholeNumber(const std::string &text)
{
    long long value = 0;
    const char *begin = text.data();
    const char *end = begin + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto result = std::from_chars(begin, end, value);
    if (begin == end || result.ec != std::errc() || result.ptr != end)
        return std::nullopt;
    return value;
}

std::string inQuotes(const std::string &text)
{
    return "\"" + text + "\"";
}

std::string rangeText(long long low, long long high)
{
    return std::to_string(low) + " to " + std::to_string(high);
}

// --NAME VALUE, a whole number from low to high.
template<typename T>
Option number(const std::string &name, const std::string &value, const std::string &help,
    long long low, long long high, const std::string &meaning, T &target)
{
    return {name, 0, value, help, [=, &target](const std::string &text) -> std::string {
                const auto v = wholeNumber(text);
                if (!v || *v < low || *v > high)
                    return "--" + name + " takes " + meaning + ", " + rangeText(low, high)
                        + "; not " + inQuotes(text);
                target = static_cast<T>(*v);
                return {};
            }};
}

Option flag(const std::string &name, char letter, const std::string &help, bool &target)
{
    return {name, letter, "", help, [&target](const std::string &) -> std::string {
                target = true;
                return {};
            }};
}

Option json(bool &target)
{
    return flag("json", 0, "Results as one JSON object a line.", target);
}

// "1,2,5", "1-15", "1-3,7": stations 1 to 247, in the order given.
std::optional<std::vector<std::uint8_t>> stationList(const std::string &text)
{
    std::vector<std::uint8_t> stations;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string part = text.substr(from, comma - from);
        const std::size_t dash = part.find('-', 1);
        const auto first = wholeNumber(part.substr(0, dash));
        const auto last = dash == std::string::npos ? first : wholeNumber(part.substr(dash + 1));
        if (!first || !last || *first < kFirstStation || *last > kLastStation || *first > *last)
            return std::nullopt;
        for (long long st = *first; st <= *last; ++st)
            stations.push_back(static_cast<std::uint8_t>(st));
        if (comma == std::string::npos)
            return stations;
        from = comma + 1;
    }
}

const std::string kStationsText = "stations " + rangeText(kFirstStation, kLastStation);

Option stations(std::vector<std::uint8_t> &target)
{
    return {"station", 0, "LIST", "The stations: 5, 1,2,5 or 1-15, each asked in turn (default 1).",
        [&target](const std::string &text) -> std::string {
            const auto list = stationList(text);
            if (!list)
                return "--station takes " + kStationsText + ": 5, 1,2,5 or 1-15; not "
                    + inQuotes(text);
            target = *list;
            return {};
        }};
}

Option station(const std::string &help, std::uint8_t &target)
{
    return number("station", "S", help, kFirstStation, kLastStation, "a station", target);
}

std::string ratesText()
{
    std::string text;
    for (const std::int32_t rate : kStandardRates)
        text += (text.empty() ? "" : ", ") + std::to_string(rate);
    return text;
}

// An option of the serial line, noted as given when it is.
Option serialOption(LineOptions &line, Option o)
{
    o.take = [&line, name = o.name, take = o.take](const std::string &value) {
        line.serialGiven.push_back(name);
        return take(value);
    };
    return o;
}

// The rates the sensor supports, in the order scan --baud auto tries them.
const std::vector<std::int32_t> kSensorRates {19200, 9600, 14400, 4800};

// Said of a file with a secret in it that others may read.
std::string readableText(const std::string &file)
{
    return file + " can be read by other users of this machine: chmod o-r " + file;
}

// --timeout MS[,STATION:MS]...: the line's timeout, and stations' own.
Option timeoutOption(LineOptions &line, const std::string &help)
{
    return {
        "timeout", 0, "MS[,STATION:MS]...", help, [&line](const std::string &text) -> std::string {
            const std::string takes = "--timeout takes milliseconds, " + rangeText(1, 600000)
                + ", then STATION:MS for stations of their own ("
                + rangeText(kFirstStation, kLastStation) + "); not " + inQuotes(text);
            std::map<std::uint8_t, int> own;
            std::optional<long long> all;
            std::size_t from = 0;
            for (bool first = true; from <= text.size(); first = false) {
                const std::size_t comma = std::min(text.find(',', from), text.size());
                const std::string part = text.substr(from, comma - from);
                from = comma + 1;
                const std::size_t colon = part.find(':');
                const auto ms
                    = wholeNumber(colon == std::string::npos ? part : part.substr(colon + 1));
                if (!ms || *ms < 1 || *ms > 600000)
                    return takes;
                if (colon == std::string::npos) {
                    if (!first)
                        return takes;
                    all = ms;
                    continue;
                }
                const auto station = wholeNumber(part.substr(0, colon));
                if (!station || *station < kFirstStation || *station > kLastStation
                    || !own.emplace(std::uint8_t(*station), int(*ms)).second)
                    return takes;
            }
            if (all)
                line.timeout = int(*all);
            line.stationTimeouts = std::move(own);
            return {};
        }};
}

// The options of every command that talks over a line; scan's --baud also
// takes "auto".
std::vector<Option> lineOptions(LineOptions &line, bool autoBaud = false)
{
    const std::string timeout = "Milliseconds a reply may take to start once the request has "
                                "left (default "
        + std::to_string(line.timeout)
        + "); STATION:MS after it gives a station a timeout of its own (a slow unit among "
          "prompt ones), as in 300,7:1500.";
    const std::string retries
        = "Tries after the first (default " + std::to_string(line.retries) + ").";
    return {
        {"port", 0, "COMn|PATH|URL",
            "The port: COMn, a device path (default: the one comm.set names), "
            "tcp://HOST[:PORT] (Modbus TCP to a gateway, port 502 unless given; the station "
            "is the unit id) or rtuovertcp://HOST:PORT (RTU frames through a serial device "
            "server). A connection may take 3 s, or --timeout when that is longer.",
            [&line](const std::string &text) -> std::string {
                if (text.empty())
                    return "--port takes COMn, a device path or a network address";
                line.port = text;
                line.network.reset();
                if (isNetworkName(text)) {
                    std::string error;
                    line.network = networkLineOf(text, error);
                    if (!line.network)
                        return "--port: " + error;
                } else if (hasScheme(text)) {
                    return "--port: " + inQuotes(text.substr(0, text.find("://") + 3))
                        + " is no scheme sensorctl speaks; it takes " + knownSchemes()
                        + ", in lower case";
                }
                return {};
            }},
        serialOption(line,
            {"baud", 0, autoBaud ? "RATE|auto" : "RATE",
                "The baud rate: " + ratesText() + " (default: comm.set's, else 9600)."
                    + (autoBaud ? " auto: 19200, 9600, 14400 and 4800 in turn, the rates the "
                                  "sensor supports, each station said with its rate."
                                : ""),
                [&line, autoBaud](const std::string &text) -> std::string {
                    if (autoBaud && text == "auto") {
                        line.autoBaud = true;
                        return {};
                    }
                    const auto rate = wholeNumber(text);
                    if (!rate
                        || std::find(kStandardRates.begin(), kStandardRates.end(), *rate)
                            == kStandardRates.end())
                        return "--baud takes one of " + ratesText() + "; not " + inQuotes(text);
                    line.baud = std::int32_t(*rate);
                    return {};
                }}),
        serialOption(line,
            {"parity", 0, "none|even|odd",
                "The parity bit of the line (default none, the sensor's).",
                [&line](const std::string &text) -> std::string {
                    if (text == "none")
                        line.framing.parity = Framing::Parity::None;
                    else if (text == "even")
                        line.framing.parity = Framing::Parity::Even;
                    else if (text == "odd")
                        line.framing.parity = Framing::Parity::Odd;
                    else
                        return "--parity takes none, even or odd; not " + inQuotes(text);
                    return {};
                }}),
        serialOption(line,
            number("stop-bits", "1|2", "Stop bits of the line (default 1).", 1, 2, "stop bits",
                line.framing.stopBits)),
        timeoutOption(line, timeout),
        number("retries", "N", retries, 0, 100, "a number of tries", line.retries),
        number("gap", "MS",
            "Milliseconds of silence before every request beyond the line's 3.5 characters, "
            "for devices that need a longer turnaround (default 0).",
            0, 10000, "milliseconds", line.gap),
        serialOption(line,
            flag("echo", 0,
                "The adapter hands back every byte it sends (half-duplex without echo "
                "suppression): the request's echo is taken off before the reply is read.",
                line.echo)),
        flag("verbose", 'v', "Every frame to standard error, annotated.", line.verbose),
    };
}

std::vector<Option> with(std::vector<Option> options, std::vector<Option> more)
{
    options.insert(options.end(), more.begin(), more.end());
    return options;
}

std::string noArguments(const std::string &command, const std::vector<std::string> &words)
{
    if (words.empty())
        return {};
    std::string text;
    for (const std::string &w : words)
        text += (text.empty() ? "" : " ") + w;
    return command + " takes no arguments; not " + inQuotes(text);
}

// --no-backoff, for poll and serve.
Option noBackoff(bool &backoff)
{
    return {"no-backoff", 0, "",
        "Ask every station every tick, a silent one too (for commissioning); by default a "
        "station silent two ticks in a row rests, asked again after 1, 2, 4 ... ticks (30 s at "
        "most) with one try in the time a tick has left.",
        [&backoff](const std::string &) -> std::string {
            backoff = false;
            return {};
        }};
}

// The status of a command whose line could not be opened.
int noLine(const World &world)
{
    return world.interrupted() ? int(kInterrupted) : int(kPortFailed);
}

// Runs a command over the line its options name, then lets the line settle,
// so that a reply still in flight is not left to whoever speaks next.
template<typename Run>
std::function<int(World &)> onLine(const std::shared_ptr<LineOptions> &line, Run run)
{
    return [line, run](World &world) {
        ModbusClient *client = world.openLine(*line);
        if (!client)
            return noLine(world);
        const int status = run(*client, world);
        client->settle();
        world.finish();
        return status;
    };
}

// A command unit over the line, with the options the table filled.
template<typename Options>
std::function<int(World &)> runs(const std::shared_ptr<LineOptions> &line,
    const std::shared_ptr<Options> &options,
    int (*unit)(ModbusClient &, Console &, const Options &))
{
    return onLine(line, [options, unit](ModbusClient &client, World &world) {
        return unit(client, world.console(), *options);
    });
}

const std::vector<int> kLineStatuses {
    kDone, kException, kBadArguments, kPortFailed, kNoReply, kFileFailed, kInterrupted};

std::vector<int> plus(std::vector<int> statuses, std::vector<int> more)
{
    statuses.insert(statuses.end(), more.begin(), more.end());
    std::sort(statuses.begin(), statuses.end());
    return statuses;
}

Command readCommandEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<ReadOptions>();
    Command c;
    c.name = "read";
    c.synopsis = "[--station LIST] [--json]";
    c.summary = "one measurement query of each station";
    c.details = "One measurement query of each station: pressure, temperature and humidity. A "
                "value the sensor reports as its error value (65535) is printed as \"sensor "
                "error\", one that cannot be (humidity outside 0-100 %RH, a temperature below "
                "absolute zero) as \"impossible (...)\"; either gives status 7.";
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(lineOptions(*line), {stations(options->stations), json(options->json)});
    c.run = runs(line, options, &readCommand);
    c.statuses = plus(kLineStatuses, {kReadingFlagged});
    return c;
}

std::string rankingText()
{
    std::string text;
    for (const int s : pollRanking()) {
        if (s != kInterrupted)
            text += (text.empty() ? "" : ", else ") + std::to_string(s);
    }
    return text;
}

// A lost line is opened again by the same name; `current` follows the client
// over it (another one each time), so that the last is settled at the end.
void reopenWhenLost(
    World &world, const std::shared_ptr<LineOptions> &line, PollIo &io, ModbusClient *&current)
{
    io.reopen = [&world, line, &current] {
        current = world.reopenLine(*line);
        return current;
    };
}

Command pollCommandEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<PollOptions>();
    auto target = std::make_shared<PollTarget>();
    auto given = std::make_shared<std::set<std::string>>();
    Command c;
    c.name = "poll";
    c.synopsis = "--interval MS [--count N | --duration S] [--station LIST] [--csv FILE|- "
                 "[--append | --overwrite] | --json] [--utc]";
    c.summary = "a row per station per tick, as CSV or JSON lines";
    c.details = "Polls every station given, one row per station per tick, flushed as it goes "
                "(JSON lines with --json). Status: ok, sensor-error, impossible (the flagged "
                "values' cells are empty), timeout, gateway-0A, gateway-0B, short, long, crc, "
                "station, function, "
                "bytecount, echo, echoed, echo-differs, exception NN, lost, backoff (a station at "
                "rest). Tick k "
                "is due at start "
                "+ k x interval; a tick "
                "whose time passed while earlier exchanges ran is skipped, not shifted, and "
                "counted in the summary. Ends right after --count ticks or at --duration, on "
                "Ctrl-C (an exchange under way is not logged) or a write error; the summary goes "
                "to standard error. A lost line (an adapter pulled, a connection reset) does not "
                "end it: each tick while it is gone gives a lost row per station and opens it "
                "again by the same name, and standard error says when it went and came back. Exit "
                "0 only when every row was ok; "
                "otherwise, in this order: "
        + rankingText()
        + " (see the exit statuses); a poll with --count or --duration cut short by Ctrl-C "
          "exits 130.";
    const auto note = [given](const char *name, Option o) {
        auto take = o.take;
        o.take = [given, name, take](const std::string &v) {
            given->insert(name);
            return take(v);
        };
        return o;
    };
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(lineOptions(*line),
        {stations(options->stations),
            note("interval",
                number("interval", "MS",
                    "Milliseconds from one tick's start to the next (0: back to back).", 0,
                    86400000, "milliseconds", options->interval)),
            number("count", "N", "Stop after this many ticks.", 1, 2147483647, "a number of ticks",
                options->count),
            {"duration", 0, "S", "Stop after this many seconds (decimals allowed).",
                [options](const std::string &text) -> std::string {
                    char *end = nullptr;
                    const double v = std::strtod(text.c_str(), &end);
                    if (text.empty() || end != text.c_str() + text.size() || !(v > 0) || v > 1e9)
                        return "--duration takes seconds, more than 0; not " + inQuotes(text);
                    options->duration = v;
                    return {};
                }},
            note("csv",
                {"csv", 0, "FILE",
                    "Write the CSV rows to FILE (- for standard output, the default); a "
                    "strftime pattern (bus-%Y-%m-%d.csv) starts a new file, with its header, "
                    "when the name changes. An existing log is refused unless --append or "
                    "--overwrite.",
                    [target](const std::string &text) -> std::string {
                        if (text.empty())
                            return "--csv takes a file name, or - for standard output";
                        target->csv = text;
                        return {};
                    }}),
            note("append",
                flag("append", 0,
                    "Add the rows to an existing log under its header (a file that is not "
                    "poll's log is refused and left as it is).",
                    target->policy.append)),
            note("overwrite",
                flag("overwrite", 0, "Replace an existing file.", target->policy.overwrite)),
            flag(
                "utc", 0, "Time stamps in UTC (default: local time with its offset).", target->utc),
            note("json", json(options->json)), noBackoff(options->backoff)});
    c.check = [given, target]() -> std::string {
        if (!given->count("interval"))
            return "poll needs --interval MS";
        if (given->count("json") && given->count("csv"))
            return "poll: --json writes JSON lines to standard output, --csv writes CSV; give "
                   "one of them";
        if (given->count("append") && given->count("overwrite"))
            return "poll: --append adds to a log, --overwrite replaces it; give one of them";
        for (const char *name : {"append", "overwrite"}) {
            if (given->count(name) && (target->csv.empty() || target->csv == "-"))
                return std::string("poll: --") + name + " is for a file: give --csv FILE";
        }
        return {};
    };
    c.run = [line, options, target](World &world) {
        // A line not there yet (an adapter not yet plugged in, a gateway
        // still booting) is waited for, as a lost one is.
        ModbusClient *client = world.openLine(*line);
        if (!client && (world.interrupted() || !world.mayComeBack()))
            return noLine(world);
        PollIo *io = world.pollOutput(*target);
        if (!io)
            return int(kFileFailed);
        ModbusClient *current = client;
        reopenWhenLost(world, line, *io, current);
        const int status = pollCommand(client, world.console(), *options, *io);
        if (current)
            current->settle();
        world.finish();
        return status;
    };
    c.statuses = plus(kLineStatuses, {kReadingFlagged});
    return c;
}

Command scanCommandEntry()
{
    auto line = std::make_shared<LineOptions>();
    line->timeout = 100;
    line->retries = 0;
    auto options = std::make_shared<ScanOptions>();
    Command c;
    c.name = "scan";
    c.synopsis = "[--from A] [--to B] [--json]";
    c.summary = "the stations that answer, printed as they are found";
    c.details = "Prints each station that answers a read of register 0 (an exception counts) "
                "as it is found, "
        + rangeText(kFirstStation, kLastStation)
        + " by default; exit 4 when none did. Each address is first given a short wait (from "
          "the rate and the reply times of the stations found, at most --timeout); where "
          "anything was heard, the addresses that could have sent it are asked again with the "
          "whole --timeout, so a slow station is printed after the others. Where something "
          "answered but nothing could be read, standard error says so. On a terminal, standard "
          "error shows the progress and a summary.";
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(lineOptions(*line, true),
        {number("from", "A", "The first station (default 1).", kFirstStation, kLastStation,
             "a station", options->from),
            number("to", "B", "The last station (default " + std::to_string(kLastStation) + ").",
                kFirstStation, kLastStation, "a station", options->to),
            json(options->json)});
    c.check = [options]() -> std::string {
        if (options->from > options->to)
            return "scan: --from " + std::to_string(options->from) + " is after --to "
                + std::to_string(options->to);
        return {};
    };
    c.run = [line, options](World &world) {
        options->suggestAutoBaud = transportOf(line->network).takesAutoBaud;
        if (!line->autoBaud)
            return runs(line, options, &scanCommand)(world);
        // Each rate on a line of its own, asked first with the address query,
        // which every sensor answers whatever its address: only a rate
        // something answered at (several sensors' replies meet as noise) is
        // scanned, each station said with the rate. A failure of the line
        // ends the scan.
        int total = 0;
        std::string silent;
        for (const std::int32_t rate : kSensorRates) {
            auto atRate = std::make_shared<LineOptions>(*line);
            atRate->baud = rate;
            ScanOptions o = *options;
            o.rate = rate;
            o.suggestAutoBaud = false;
            int found = 0;
            bool quiet = false;
            const int status = onLine(atRate, [&](ModbusClient &client, World &w) {
                bool heard = false;
                client.setOnDiscarded(
                    [&heard](const Bytes &, std::int64_t, std::int64_t) { heard = true; });
                const Transaction probe = client.transact(addressQuery());
                client.setOnDiscarded({});
                if (probe.outcome == Outcome::PortLost || probe.outcome == Outcome::Interrupted)
                    return statusOf(probe);
                if (probe.outcome == Outcome::Timeout && probe.received.empty() && !heard) {
                    quiet = true;
                    return int(kNoReply);
                }
                return scanLine(client, w.console(), o, found);
            })(world);
            total += found;
            if (quiet)
                silent += (silent.empty() ? "" : ", ") + std::to_string(rate);
            if (status != kDone && status != kNoReply)
                return status;
        }
        if (!silent.empty())
            world.console().err("scan: nothing answered the address query at " + silent
                + " baud; those rates were not scanned");
        return total > 0 ? int(kDone) : int(kNoReply);
    };
    c.statuses = kLineStatuses;
    return c;
}

std::string rowOf(const std::string &word, int &row)
{
    const auto v = wholeNumber(word);
    if (!v || *v < 0 || *v >= kCalibrationRows)
        return "ROW takes 0, 1 or 2 (pressure, temperature, humidity); not " + inQuotes(word);
    row = int(*v);
    return {};
}

Command calGetEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<CalGetOptions>();
    Command c;
    c.name = "cal get";
    c.synopsis = "[ROW|all] [--station S] [--json]";
    c.summary = "the calibration values of rows 0, 1, 2";
    c.details = "Reads the calibration values of rows 0, 1, 2 (pressure, temperature, "
                "humidity), or of one row.";
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(lineOptions(*line),
        {station("The station (default 1).", options->station), json(options->json)});
    c.arguments = [options](const std::vector<std::string> &words) -> std::string {
        if (words.size() > 1)
            return "cal get takes ROW (0, 1, 2) or all";
        if (words.empty() || words[0] == "all")
            return {};
        const std::string bad = rowOf(words[0], options->row);
        return bad.empty() ? bad : "cal get: " + bad;
    };
    c.run = runs(line, options, &calGetCommand);
    c.statuses = kLineStatuses;
    return c;
}

Command calSetEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<CalSetOptions>();
    auto force = std::make_shared<bool>(false);
    auto value = std::make_shared<std::string>();
    Command c;
    c.name = "cal set";
    c.synopsis = "ROW VALUE [--verify] [--force] [--station S] [--json]";
    c.summary = "writes a calibration value";
    c.details = "Writes the calibration value of row 0, 1 or 2 (pressure, temperature, "
                "humidity). VALUE is "
        + rangeText(kCalibrationLow, kCalibrationHigh)
        + ", the sensor's range; with --force any of -32768 to 65534 whose 16-bit word is not "
          "65535 (a negative value is stored as its two's complement, so -1 is refused too): "
          "65535, the sensor's error value, is never written.";
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(lineOptions(*line),
        {station("The station (default 1).", options->station),
            flag("verify", 0, "Read the value back and compare.", options->verify),
            flag("force", 0, "Any 16-bit value but the error value, not only the sensor's range.",
                *force),
            json(options->json)});
    c.arguments = [options, value](const std::vector<std::string> &words) -> std::string {
        if (words.size() != 2)
            return "cal set takes ROW (0, 1, 2) and VALUE";
        *value = words[1];
        const std::string bad = rowOf(words[0], options->row);
        return bad.empty() ? bad : "cal set: " + bad;
    };
    c.check = [options, force, value]() -> std::string {
        const auto v = wholeNumber(*value);
        if (v && (*v == -1 || *v == kErrorValue))
            return "cal set: " + *value
                + " would be stored as 65535, the sensor's error value, which is never written";
        const bool inRange = v && *v >= kCalibrationLow && *v <= kCalibrationHigh;
        if (!*force && !inRange)
            return "cal set: VALUE takes " + rangeText(kCalibrationLow, kCalibrationHigh)
                + " (the sensor's range; --force for any other); not " + inQuotes(*value);
        if (!v || !calibrationWord(int(std::clamp<long long>(*v, -40000, 70000))))
            return "cal set --force: VALUE takes -32768 to 65534 (not -1, stored as the "
                   "error value); not "
                + inQuotes(*value);
        options->value = int(*v);
        return {};
    };
    c.run = runs(line, options, &calSetCommand);
    c.statuses = plus(kLineStatuses, {kVerifyFailed});
    return c;
}

Command addressGetEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<AddressGetOptions>();
    Command c;
    c.name = "address get";
    c.synopsis = "[--json]";
    c.summary = "the station address (every sensor on the line answers)";
    c.details = "Sends the address query, which every sensor answers whatever its address: "
                "on a bus of several, use scan.";
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(lineOptions(*line), {json(options->json)});
    c.run = runs(line, options, &addressGetCommand);
    c.statuses = kLineStatuses;
    return c;
}

Command addressSetEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<AddressSetOptions>();
    Command c;
    c.name = "address set";
    c.synopsis = "NEW [--station OLD] [--force] [--json]";
    c.summary = "moves a station to another address";
    c.details = "Moves station OLD to NEW (" + rangeText(kAddressLow, kAddressHigh)
        + "). NEW is asked first: a station already there is not hidden unless --force. "
          "Afterwards the move is done only when NEW answers and OLD no longer does.";
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(lineOptions(*line),
        {station("The station to move (default 1).", options->station),
            flag("force", 0, "Move even onto an address that already answers.", options->force),
            json(options->json)});
    c.arguments = [options](const std::vector<std::string> &words) -> std::string {
        if (words.size() != 1)
            return "address set takes NEW";
        const auto v = wholeNumber(words[0]);
        if (!v || *v < kAddressLow || *v > kAddressHigh)
            return "address set: NEW takes " + rangeText(kAddressLow, kAddressHigh) + "; not "
                + inQuotes(words[0]);
        options->target = int(*v);
        return {};
    };
    c.check = [options]() -> std::string {
        if (options->target == options->station)
            return "address set: station " + std::to_string(options->target) + " is already there";
        return {};
    };
    c.run = runs(line, options, &addressSetCommand);
    c.statuses = plus(kLineStatuses, {kVerifyFailed});
    return c;
}

Command rawEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<RawOptions>();
    auto noCrc = std::make_shared<bool>(false);
    auto bytes = std::make_shared<Bytes>();
    Command c;
    c.name = "raw";
    c.synopsis = "HEX... [--no-crc]";
    c.summary = "any request, with the reply annotated";
    c.details = "Sends the 6 bytes given with their CRC (8 with --no-crc) to the station in "
                "the first byte, and prints the reply annotated. A broadcast (station 0) is "
                "sent once and no reply is awaited.";
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(
        lineOptions(*line), {flag("no-crc", 0, "The bytes already end in their CRC.", *noCrc)});
    c.arguments = [bytes](const std::vector<std::string> &words) -> std::string {
        for (const std::string &word : words) {
            std::size_t from = 0;
            while (from < word.size()) {
                const std::size_t space = word.find(' ', from);
                const std::string piece = word.substr(from, space - from);
                from = space == std::string::npos ? word.size() : space + 1;
                if (piece.empty())
                    continue;
                unsigned b = 0;
                const auto r = std::from_chars(piece.data(), piece.data() + piece.size(), b, 16);
                if (piece.size() > 2 || r.ec != std::errc() || r.ptr != piece.data() + piece.size())
                    return "raw takes hex bytes, such as 01 03 00 00 00 03; not " + inQuotes(piece);
                bytes->push_back(static_cast<std::uint8_t>(b));
            }
        }
        return {};
    };
    c.check = [options, noCrc, bytes]() -> std::string {
        const Bytes &b = *bytes;
        if (b.size() != (*noCrc ? 8u : 6u))
            return *noCrc ? "raw --no-crc takes the 8 bytes of a request, CRC included"
                          : "raw takes the 6 bytes of a request; the CRC is appended";
        std::copy(b.begin(), b.end(), options->frame.begin());
        if (!*noCrc)
            options->frame = sealedFrame(b[0], b[1], b[2], b[3], b[4], b[5]);
        return {};
    };
    c.run = runs(line, options, &rawCommand);
    c.statuses = kLineStatuses;
    return c;
}

// ADDRESS:PORT, an IPv6 address in brackets; the address is checked by the
// system when it binds.
std::string checkListen(const std::string &text)
{
    if (text.find(',') != std::string::npos)
        return "--listen takes one ADDRESS:PORT; not a list: " + inQuotes(text);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return "--listen takes ADDRESS:PORT (127.0.0.1:9750, [::1]:9750, 0.0.0.0:9750); not "
            + inQuotes(text);
    const auto port = wholeNumber(text.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535)
        return "--listen takes a port 1 to 65535; not " + inQuotes(text.substr(colon + 1));
    return {};
}

// An MQTT option that names topic levels (one, or several parted by '/')
// into `field`; noted as given, for the check that it goes with --mqtt.
Option topicLevels(const char *name, const char *value, const char *help, bool severalLevels,
    std::string MqttOptions::*field, std::shared_ptr<MqttOptions> settings,
    std::shared_ptr<std::vector<std::string>> given)
{
    return {name, 0, value, help, [=](const std::string &text) -> std::string {
                if (std::string bad = checkTopicLevels(text, severalLevels); !bad.empty())
                    return "--" + std::string(name) + " " + bad + ": " + inQuotes(text);
                (*settings).*field = text;
                given->push_back("--" + std::string(name));
                return {};
            }};
}

Command serveEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<ServeOptions>();
    auto listen = std::make_shared<std::string>("127.0.0.1:9750");
    auto webConfigFile = std::make_shared<std::string>();
    auto web = std::make_shared<WebConfig>();
    auto mqtt = std::make_shared<std::optional<MqttOptions>>();
    auto mqttGiven = std::make_shared<std::vector<std::string>>(); // its other options
    auto mqttSettings = std::make_shared<MqttOptions>();
    auto passwordFile = std::make_shared<std::string>();
    Command c;
    c.name = "serve";
    c.synopsis = "[--listen ADDRESS:PORT|none] [--mqtt URL] [--station LIST] [--interval MS] "
                 "[--web-config FILE]";
    c.summary = "the stations' latest readings for Prometheus, at /metrics";
    c.details = "Polls the stations every --interval ms and serves the latest results at "
                "http://ADDRESS:PORT/metrics in Prometheus' text format: "
                "sensor_pressure_pascals, sensor_temperature_celsius, sensor_humidity_ratio "
                "(no sample where the sensor reported its error value or an impossible reading, "
                "or the last exchange failed), sensor_up, sensor_exchanges_total by status, "
                "sensor_reply_seconds, sensor_last_reading_timestamp_seconds and "
                "sensor_build_info. A scrape reads the last results and never waits for the "
                "bus. It listens on 127.0.0.1:9750 unless --listen names another address; the "
                "endpoint has no authentication unless --web-config gives users. A lost line is "
                "served as sensor_up 0 while it "
                "is opened again each tick. With --mqtt the same exchanges are published to an "
                "MQTT broker, with Home Assistant's discovery. Ctrl-C or SIGTERM ends it.";
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(lineOptions(*line),
        {stations(options->stations),
            number("interval", "MS",
                "Milliseconds from one poll of the stations to the next "
                "(default 1000).",
                50, 86400000, "milliseconds", options->interval),
            {"listen", 0, "ADDRESS:PORT",
                "Where /metrics is served (default 127.0.0.1:9750, this machine only); none "
                "serves no metrics (with --mqtt).",
                [listen](const std::string &text) -> std::string {
                    if (text == "none") {
                        *listen = text;
                        return {};
                    }
                    if (std::string bad = checkListen(text); !bad.empty())
                        return bad;
                    *listen = text;
                    return {};
                }},
            {"listen-allow", 0, "CIDR[,CIDR]...",
                "Serve only these addresses (192.0.2.7, 10.0.0.0/8, fd00::/8): a connection "
                "from any other is closed as it comes, so that only the Prometheus server is "
                "served.",
                [web](const std::string &text) -> std::string {
                    web->allow.clear();
                    std::size_t from = 0;
                    while (from <= text.size()) {
                        const std::size_t comma = std::min(text.find(',', from), text.size());
                        const std::string part = text.substr(from, comma - from);
                        from = comma + 1;
                        if (part.empty()
                            || part.find_first_not_of("0123456789abcdefABCDEF.:/")
                                != std::string::npos)
                            return "--listen-allow takes addresses or ADDRESS/PREFIX, parted by "
                                   "commas (10.0.0.0/8,192.0.2.7); not "
                                + inQuotes(text);
                        web->allow.push_back(part);
                    }
                    return {};
                }},
            noBackoff(options->backoff),
            {"web-config", 0, "FILE",
                "Basic authentication and HTTPS, in the Prometheus exporter toolkit's "
                "format: basic_auth_users, each with a bcrypt hash; tls_server_config with "
                "cert_file and key_file (not in the Windows build).",
                [webConfigFile](const std::string &text) -> std::string {
                    if (text.empty())
                        return "--web-config takes a file";
                    *webConfigFile = text;
                    return {};
                }},
            {"mqtt", 0, "URL",
                "Publish to the MQTT broker at mqtt://[USER@]HOST[:PORT] (1883) or mqtts://... "
                "(8883, TLS): the bus's status, each station's state and availability, and Home "
                "Assistant's discovery configs, all retained. The password comes from "
                "--mqtt-password-file or SENSORCTL_MQTT_PASSWORD, never the URL.",
                [mqtt, mqttSettings](const std::string &text) -> std::string {
                    if (std::string bad = parseMqttUrl(text, *mqttSettings); !bad.empty())
                        return bad;
                    *mqtt = MqttOptions {}; // given; filled in once everything is taken
                    return {};
                }},
            {"mqtt-ca", 0, "FILE",
                "The certificate (PEM) of the authority that signed the broker's, for mqtts:// "
                "(default: the system's); the broker's name is checked against it.",
                [mqttSettings, mqttGiven](const std::string &text) -> std::string {
                    if (text.empty())
                        return "--mqtt-ca takes a file";
                    mqttSettings->caFile = text;
                    mqttGiven->push_back("--mqtt-ca");
                    return {};
                }},
            {"mqtt-password-file", 0, "FILE",
                "The file whose first line is the MQTT user's password.",
                [passwordFile, mqttGiven](const std::string &text) -> std::string {
                    if (text.empty())
                        return "--mqtt-password-file takes a file";
                    *passwordFile = text;
                    mqttGiven->push_back("--mqtt-password-file");
                    return {};
                }},
            topicLevels("mqtt-topic", "BASE", "The topics' first levels (default sensortool).",
                true, &MqttOptions::base, mqttSettings, mqttGiven),
            topicLevels("mqtt-id", "ID",
                "This bus's name in the topics (default: the machine's name and the port's, "
                "so two buses on one broker never clash).",
                false, &MqttOptions::id, mqttSettings, mqttGiven),
            {"no-discovery", 0, "", "Publish no Home Assistant discovery configs.",
                [mqttSettings, mqttGiven](const std::string &) -> std::string {
                    mqttSettings->discovery = false;
                    mqttGiven->push_back("--no-discovery");
                    return {};
                }},
            topicLevels("discovery-prefix", "PREFIX",
                "Home Assistant's discovery prefix (default homeassistant).", true,
                &MqttOptions::prefix, mqttSettings, mqttGiven)});
    // The file is read before anything is opened: a setting it cannot take
    // is refused, never left unapplied.
    c.check = [webConfigFile, web, listen, mqtt, mqttGiven, mqttSettings, passwordFile,
                  options]() -> std::string {
        if (!*mqtt && !mqttGiven->empty())
            return mqttGiven->front() + " goes with --mqtt";
        if (!*mqtt && *listen == "none")
            return "--listen none leaves nothing to serve: add --mqtt URL";
        if (*mqtt) {
            MqttOptions &o = **mqtt;
            o = *mqttSettings;
            o.stations = options->stations;
            if (!o.caFile.empty() && !o.tls)
                return "--mqtt-ca goes with mqtts://";
            if (!passwordFile->empty()) {
                if (o.user.empty())
                    return "--mqtt-password-file needs a user in the URL (mqtt://USER@HOST)";
                const auto file = std::filesystem::u8path(*passwordFile);
                if (const std::string why = notARegularFile(file); !why.empty())
                    return "--mqtt-password-file " + *passwordFile + " " + why;
                if (othersCanRead(file))
                    web->notes.push_back(readableText(*passwordFile));
                std::ifstream in(file, std::ios::binary);
                if (!in)
                    return "--mqtt-password-file: cannot read " + *passwordFile;
                // The first line, however long the file (a device that never ends).
                char c = 0;
                while (o.password.size() <= 4096 && in.get(c) && c != '\n')
                    o.password.push_back(c);
                if (o.password.size() > 4096)
                    return "--mqtt-password-file: the first line of " + *passwordFile
                        + " is longer than a password";
                if (!o.password.empty() && o.password.back() == '\r')
                    o.password.pop_back();
            } else if (const char *password = std::getenv("SENSORCTL_MQTT_PASSWORD");
                       password && !o.user.empty()) {
                o.password = password;
            }
        }
        if (webConfigFile->empty())
            return {};
        const auto file = std::filesystem::u8path(*webConfigFile);
        // A directory, /dev/null or a FIFO is no configuration: refused, not
        // read as an empty one (which would serve /metrics open).
        if (const std::string why = notARegularFile(file); !why.empty())
            return "--web-config " + *webConfigFile + " " + why;
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return "--web-config: cannot read " + *webConfigFile;
        // A few lines; a file (or a device) far longer is no web configuration.
        std::string text(1 << 20, '\0');
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(std::size_t(in.gcount()));
        if (in.gcount() == std::streamsize(1 << 20))
            return "--web-config " + *webConfigFile + " is over 1 MiB: not a web configuration";
        std::string error;
        const std::size_t noted = web->notes.size();
        if (!parseWebConfig(text, file.parent_path().u8string(), *web, error))
            return "--web-config " + *webConfigFile + ": " + error;
        for (std::size_t i = noted; i < web->notes.size(); ++i)
            web->notes[i] = "--web-config " + *webConfigFile + ", " + web->notes[i];
        for (const auto &[setting, name] :
            {std::pair {"cert_file", web->certFile}, std::pair {"key_file", web->keyFile}}) {
            // One that is not there is said by the TLS library, naming it.
            if (name.empty() || !std::filesystem::exists(std::filesystem::u8path(name)))
                continue;
            if (const std::string why = notARegularFile(std::filesystem::u8path(name));
                !why.empty())
                return "--web-config " + *webConfigFile + ": tls_server_config." + setting + " "
                    + name + " " + why;
        }
        if (othersCanRead(file))
            web->notes.push_back(readableText(*webConfigFile));
        if (!web->keyFile.empty() && othersCanRead(std::filesystem::u8path(web->keyFile)))
            web->notes.push_back(readableText(web->keyFile));
        return {};
    };
    c.run = [line, options, listen, web, mqtt](World &world) {
        std::string error;
        Sinks outputs;
        if (*listen != "none") {
            Sink *metrics = world.serveMetrics(*listen, *web, error);
            if (!metrics) {
                world.console().err("serve: cannot listen on " + *listen + ": " + error);
                return int(kPortFailed);
            }
            outputs.add(metrics);
        }
        if (*mqtt) {
            Sink *publisher = world.serveMqtt(**mqtt, *line, error);
            if (!publisher) {
                world.console().err("serve: " + error);
                return int(kPortFailed);
            }
            outputs.add(publisher);
        }
        // Every station is there from the first scrape, before the line is.
        outputs.declare(options->stations);
        // A line not there yet (an adapter not yet plugged in, a gateway
        // still booting) is waited for, as a lost one is.
        ModbusClient *client = world.openLine(*line);
        if (!client && (world.interrupted() || !world.mayComeBack()))
            return noLine(world);
        PollIo *io = world.pollOutput({});
        if (!io)
            return int(kFileFailed);
        ModbusClient *current = client;
        reopenWhenLost(world, line, *io, current);
        if (*listen != "none")
            world.console().err(std::string("serve: ") + (web->tls() ? "https://" : "http://")
                + *listen + "/metrics" + (web->users.empty() ? "" : " (basic authentication)"));
        for (const std::string &note : web->notes)
            world.console().err("serve: " + note);
        for (const std::string &note : outputs.takeNotes())
            world.console().err("serve: " + note);
        const int status = serveCommand(client, world.console(), *options, *io, outputs,
            [] { return double(std::time(nullptr)); });
        world.finish();
        return status;
    };
    c.statuses = {kDone, kBadArguments, kPortFailed};
    return c;
}

Command plotEntry()
{
    auto options = std::make_shared<PlotOptions>();
    Command c;
    c.name = "plot";
    c.synopsis = "CSV|- -o FILE.png [--station S] [--size WxH]";
    c.summary = "draws a CSV that poll wrote";
    c.details = "Draws a CSV that poll wrote (- reads standard input) as three stacked panels "
                "against time, in time order, gaps where a tick gave no value, min / mean / max "
                "in each title; the picture names the station, the date and the time zone. "
                "Without --station the first station in the file.";
    c.options = {
        {"output", 'o', "FILE", "The picture to write (.png).",
            [options](const std::string &text) -> std::string {
                const std::string tail = text.size() >= 4 ? text.substr(text.size() - 4) : "";
                std::string lower = tail;
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                if (lower != ".png")
                    return "plot: -o names a PNG picture (.png); not " + inQuotes(text);
                options->output = text;
                return {};
            }},
        {"size", 0, "WxH", "The picture's size (default 1000x750).",
            [options](const std::string &text) -> std::string {
                const std::size_t x = text.find('x');
                const auto w = wholeNumber(text.substr(0, x));
                const auto h
                    = x == std::string::npos ? std::nullopt : wholeNumber(text.substr(x + 1));
                if (!w || !h || *w < 200 || *h < 200 || *w > 10000 || *h > 10000)
                    return "--size takes WxH, each 200 to 10000; not " + inQuotes(text);
                options->width = int(*w);
                options->height = int(*h);
                return {};
            }},
        {"station", 0, "S", "Draw this station (default: the first in the file).",
            [options](const std::string &text) -> std::string {
                const auto v = wholeNumber(text);
                if (!v || *v < kFirstStation || *v > kLastStation)
                    return "--station takes a station, " + rangeText(kFirstStation, kLastStation)
                        + "; not " + inQuotes(text);
                options->station = int(*v);
                return {};
            }},
    };
    c.arguments = [options](const std::vector<std::string> &words) -> std::string {
        if (words.size() != 1)
            return "plot takes one CSV (or - for standard input)";
        options->csv = words[0];
        return {};
    };
    c.check = [options]() -> std::string {
        if (options->output.empty())
            return "plot needs -o FILE.png";
        return {};
    };
    c.run = [options](World &world) { return world.plot(*options); };
    c.statuses = {kDone, kBadArguments, kFileFailed};
    return c;
}

std::string hex4(int value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text(4, '0');
    for (int i = 3; i >= 0; --i, value >>= 4)
        text[std::size_t(i)] = digits[value & 0xF];
    return text;
}

// One line a port: its name, the stable name to use for long runs, and what
// the system knows of the device.
std::string portLine(const SerialPortEntry &p)
{
    // First what --port takes: COMn on Windows, the device path elsewhere,
    // and beside it the COMn names its links give it.
    std::string line = comNumberOf(p.name) || p.device.empty() ? p.name : p.device;
    for (const std::string &name : p.comNames)
        line += "  " + name;
    for (const std::string &part : {p.stableName, p.description, p.manufacturer}) {
        if (!part.empty())
            line += "  " + part;
    }
    if (p.vendorId >= 0 && p.productId >= 0)
        line += "  USB " + hex4(p.vendorId) + ":" + hex4(p.productId);
    if (!p.serialNumber.empty())
        line += "  serial " + p.serialNumber;
    return line;
}

std::string portJson(const SerialPortEntry &p)
{
    const auto text = [](const std::string &t) { return t.empty() ? "null" : jsonString(t); };
    std::string names;
    for (const std::string &name : p.comNames)
        names += (names.empty() ? "" : ",") + jsonString(name);
    return jsonObject({{"com_names", "[" + names + "]"}, {"description", text(p.description)},
        {"device", text(p.device)}, {"manufacturer", text(p.manufacturer)}, {"name", text(p.name)},
        {"product_id", p.productId >= 0 ? std::to_string(p.productId) : "null"},
        {"serial_number", text(p.serialNumber)}, {"stable_name", text(p.stableName)},
        {"vendor_id", p.vendorId >= 0 ? std::to_string(p.vendorId) : "null"}});
}

Command portsEntry()
{
    auto json = std::make_shared<bool>(false);
    Command c;
    c.name = "ports";
    c.synopsis = "[--json]";
    c.summary = "the serial ports of this machine, and what the system knows of each";
    c.details = "Lists the serial ports of this machine: the device (on Linux with the COMn "
                "names its dosdevices links give it), on Linux the stable "
                "/dev/serial/by-id/ name (use it with --port for long runs: ttyUSB numbers "
                "change when an adapter is plugged in again), the description (on Windows the "
                "name Device Manager shows), the maker, the USB vendor and product, and the "
                "serial number.";
    c.options = {flag("json", 0, "One JSON object a port.", *json)};
    c.run = [json](World &world) {
        const std::vector<SerialPortEntry> ports = world.serialPorts();
        if (ports.empty())
            world.console().err("ports: no serial port found");
        for (const SerialPortEntry &p : ports) {
            if (!world.console().out(*json ? portJson(p) : portLine(p)))
                return int(kFileFailed);
        }
        return int(kDone);
    };
    c.statuses = {kDone, kBadArguments, kFileFailed};
    return c;
}

std::vector<std::string> wordsOf(const std::string &name)
{
    std::vector<std::string> words;
    std::size_t from = 0;
    while (from <= name.size()) {
        const std::size_t space = name.find(' ', from);
        words.push_back(name.substr(from, space - from));
        if (space == std::string::npos)
            break;
        from = space + 1;
    }
    return words;
}

// A negative number (cal set 1 -5) is an argument, not an option: no option
// is a digit.
bool isOptionWord(const std::string &word)
{
    return word.size() > 1 && word[0] == '-' && !(word[1] >= '0' && word[1] <= '9');
}

std::string optionLeft(const Option &o)
{
    std::string left = o.letter ? std::string("-") + o.letter + ", " : std::string();
    left += "--" + o.name;
    if (!o.value.empty())
        left += " " + o.value;
    return left;
}

std::string optionLines(const std::vector<Option> &options)
{
    std::string text;
    for (const Option &o : options) {
        std::string left = "  " + optionLeft(o);
        left.resize(std::max<std::size_t>(left.size() + 2, 26), ' ');
        text += left + o.help + "\n";
    }
    return text;
}

} // namespace

void attachComLinks(
    std::vector<SerialPortEntry> &ports, const std::vector<std::pair<int, std::string>> &links)
{
    for (const auto &[number, device] : links) {
        const std::string name = "COM" + std::to_string(number);
        auto port = std::find_if(ports.begin(), ports.end(),
            [&device = device](const SerialPortEntry &p) { return p.device == device; });
        if (port == ports.end()) {
            SerialPortEntry linked;
            linked.name = device.substr(device.find_last_of('/') + 1);
            linked.device = device;
            ports.push_back(linked);
            port = ports.end() - 1;
        }
        port->comNames.push_back(name);
    }
}

std::string checkLine(const LineOptions &line)
{
    const Transport &transport = transportOf(line.network);
    if (line.autoBaud && !transport.takesAutoBaud)
        return "--baud auto " + transport.refusal;
    if (!transport.takesSerialOptions && !line.serialGiven.empty())
        return "--" + line.serialGiven.front() + " " + transport.refusal;
    return {};
}

std::vector<Command> commandTable()
{
    std::vector<Command> table;
    table.push_back(readCommandEntry());
    table.push_back(pollCommandEntry());
    table.push_back(scanCommandEntry());
    table.push_back(calGetEntry());
    table.push_back(calSetEntry());
    table.push_back(addressGetEntry());
    table.push_back(addressSetEntry());
    table.push_back(rawEntry());
    table.push_back(serveEntry());
    table.push_back(plotEntry());
    table.push_back(portsEntry());
    return table;
}

std::string statusText(const std::vector<int> &statuses)
{
    std::string text;
    for (const StatusMeaning &s : exitStatuses()) {
        if (std::find(statuses.begin(), statuses.end(), s.status) == statuses.end())
            continue;
        std::string code = "  " + std::to_string(s.status);
        code.resize(7, ' ');
        text += code + s.meaning + "\n";
    }
    return text;
}

std::string usageText(const std::vector<Command> &table)
{
    std::string text = "sensorctl: the headless companion of the sensor service tool: read, log "
                       "and calibrate sensors over Modbus RTU.\n\nCommands:\n";
    for (const Command &c : table)
        text += "  sensorctl " + c.name + " " + c.synopsis + "\n      " + c.summary + "\n";
    // Only the options' names and help are read here.
    static LineOptions defaults;
    const std::vector<Option> lineOnes = lineOptions(defaults);
    text += "\nEvery command but plot and ports also takes:\n" + optionLines(lineOnes)
        + "  -h, --help              This help; after a command, that command's.\n"
          "  --version               The version.\n"
          "\n'sensorctl COMMAND --help' lists the options of a command.\n\nExit status:\n";
    std::vector<int> all;
    for (const StatusMeaning &s : exitStatuses())
        all.push_back(s.status);
    return text + statusText(all);
}

std::string commandHelp(const Command &c)
{
    return "usage: sensorctl " + c.name + " " + c.synopsis + "\n\n" + c.details + "\n\nOptions:\n"
        + optionLines(c.options) + "  -h, --help              This help.\n\nExit status:\n"
        + statusText(c.statuses);
}

ParsedLine parseCommandLine(std::vector<Command> &table, const std::vector<std::string> &words)
{
    Command *command = nullptr;
    const auto fail = [&command](std::string message) {
        ParsedLine p;
        p.kind = ParsedLine::Kind::Error;
        p.command = command;
        p.message = std::move(message);
        return p;
    };
    // Whether each option anywhere in the table takes a value, and the long
    // name of each letter: enough to read a line before its command is known.
    std::map<std::string, bool> takesValue {{"help", false}, {"version", false}};
    std::map<char, std::string> letters {{'h', "help"}};
    for (const Command &c : table) {
        for (const Option &o : c.options) {
            takesValue[o.name] = !o.value.empty();
            if (o.letter)
                letters[o.letter] = o.name;
        }
    }
    struct Given
    {
        std::string name;
        std::string value;
    };
    std::vector<Given> given;
    std::vector<std::string> positional;
    bool help = false;
    bool version = false;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string &word = words[i];
        if (optionsEnded || !isOptionWord(word)) {
            positional.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name;
        std::string value;
        bool inlineValue = false;
        if (word.rfind("--", 0) == 0) {
            name = word.substr(2);
            if (const std::size_t eq = name.find('='); eq != std::string::npos) {
                value = name.substr(eq + 1);
                name.resize(eq);
                inlineValue = true;
            }
        } else if (word.size() == 2 && letters.count(word[1])) {
            name = letters[word[1]];
        } else {
            return fail("unknown option " + word);
        }
        const auto known = takesValue.find(name);
        if (known == takesValue.end())
            return fail("unknown option --" + name);
        if (known->second && !inlineValue) {
            if (i + 1 >= words.size())
                return fail("--" + name + " needs a value");
            value = words[++i];
        } else if (!known->second && inlineValue) {
            return fail("--" + name + " takes no value");
        }
        help = help || name == "help";
        version = version || name == "version";
        if (name != "help" && name != "version")
            given.push_back({name, value});
    }

    std::size_t used = 0;
    for (Command &c : table) {
        const std::vector<std::string> name = wordsOf(c.name);
        if (name.size() > used && positional.size() >= name.size()
            && std::equal(name.begin(), name.end(), positional.begin())) {
            command = &c;
            used = name.size();
        }
    }
    ParsedLine parsed;
    parsed.command = command;
    if (help) {
        parsed.kind = ParsedLine::Kind::Help;
        return parsed;
    }
    if (version) {
        parsed.kind = ParsedLine::Kind::Version;
        return parsed;
    }
    if (!command) {
        if (positional.empty())
            return fail("no command");
        std::string verbs;
        for (const Command &c : table) {
            const std::vector<std::string> name = wordsOf(c.name);
            if (name.size() > 1 && name[0] == positional[0])
                verbs += (verbs.empty() ? "" : " or ") + name[1];
        }
        if (!verbs.empty())
            return fail(positional[0] + " takes " + verbs);
        return fail("unknown command " + positional[0]);
    }
    std::set<std::string> seen;
    for (const Given &g : given) {
        const auto option = std::find_if(command->options.begin(), command->options.end(),
            [&](const Option &o) { return o.name == g.name; });
        if (option == command->options.end())
            return fail(command->name + " takes no --" + g.name + " ('sensorctl " + command->name
                + " --help' lists its options)");
        if (!seen.insert(g.name).second)
            return fail("--" + g.name + " is given twice");
        if (std::string bad = option->take(g.value); !bad.empty())
            return fail(bad);
    }
    const std::vector<std::string> rest(
        positional.begin() + std::ptrdiff_t(used), positional.end());
    std::string bad
        = command->arguments ? command->arguments(rest) : noArguments(command->name, rest);
    if (bad.empty() && command->checkLine)
        bad = command->checkLine();
    if (bad.empty() && command->check)
        bad = command->check();
    if (!bad.empty())
        return fail(bad);
    parsed.kind = ParsedLine::Kind::Run;
    return parsed;
}

} // namespace sensortool
