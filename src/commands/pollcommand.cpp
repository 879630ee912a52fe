/*
 * Polls stations over a line and logs what comes back as CSV or JSON lines. Schedule makes the
 * turns and is run with a group of sinks, in which PollTally counts while one log writes the rows.
 * When the schedule ends, the tally, the log and the schedule together give the summary and the
 * exit status, worseStatus choosing between candidates. The table entry parses the options, opens
 * the line and then the log, and sets up reopening before it starts pollCommand.
 */
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/options.h"

#include "commands/schedule.h"
#include "protocol/sensormap.h"
#include "sinks/csv/csvsink.h"
#include "sinks/json/jsonsink.h"

#include <map>

namespace sensortool {

using namespace opt;

namespace {

// What poll's summary and status say: the rows' words, the statistics of
// the values, and the worst status by poll's ranking.
class PollTally : public Sink
{
public:
    // Takes one turn of one station: its word is counted, its values go to the statistics, and its
    // outcome is ranked against the worst so far. One bad row is thus enough to change the exit
    // status, however many good ones follow.
    void exchanged(const TurnResult &r) override
    {
        ++counts[r.status];
        int result = kDone;
        if (r.asked()) {
            // A reading that arrived but is flagged ranks as kReadingFlagged; in the other cases
            // the transaction's own outcome decides.
            result
                = r.reading && !r.reading->ok() ? int(kReadingFlagged) : statusOf(*r.transaction);
            const auto values = r.values();
            for (std::size_t v = 0; v < values.size(); ++v) {
                // A quantity without a value is left out of the statistics, so a gap does not
                // count as zero.
                if (values[v])
                    stats[r.station][v].add(*values[v]);
            }
        } else {
            // A station at rest has stopped answering: its tick counts as no reply.
            result = r.status == "lost" ? int(kPortFailed) : int(kNoReply);
        }
        status = worseStatus(status, result);
    }

    // The parameter hides the member of the same name: this stores the line's error counts and
    // leaves the tally of words alone.
    void lineErrors(const LineErrors &counts) override { line = counts; }

    std::map<std::string, long long> counts;
    // By station, then by quantity; the index is the one used for Reading::kNames and kUnits in
    // summarize.
    std::map<int, std::array<Stats, 3>> stats;
    int status = kDone;
    std::optional<LineErrors> line; // where the line counts its characters' errors
};

// The summary on standard error: the ticks, the rows' words, the rows lost,
// and each quantity's min / mean / max.
void summarize(Console &console, const PollOptions &options, const Schedule &ticks,
    PollTally &tally, const LineLog &log)
{
    // A poll is limited when it has an end of its own, by count or by duration. A negative count
    // means none was set.
    const bool limited = options.count >= 0 || options.duration > 0;
    std::string summary = "ticks " + std::to_string(ticks.ticks());
    if (ticks.skipped() > 0)
        summary += " (skipped " + std::to_string(ticks.skipped()) + ")";
    // operator[] adds the word when no row had it, so "ok 0" is printed. This is why the tally is
    // not const.
    summary += ", ok " + std::to_string(tally.counts["ok"]);
    for (const auto &[word, n] : tally.counts) {
        if (word != "ok" && n > 0)
            summary += ", " + word + " " + std::to_string(n);
    }
    if (log.lost() > 0)
        summary += "; rows written " + std::to_string(log.written()) + ", lost "
            + std::to_string(log.lost());
    // An interruption cuts a limited poll short, but is the ordinary end of an unlimited one, so
    // the words differ.
    if (ticks.interrupted())
        summary += limited ? "; interrupted before its end" : "; stopped";
    console.err(summary);
    if (tally.line) {
        std::string errors;
        for (const auto &[kind, n] : tally.line->kinds())
            errors += (errors.empty() ? "" : ", ") + std::string(kind) + " " + std::to_string(n);
        console.err("line errors (the UART's counts): " + errors);
    }
    const bool several = options.stations.size() > 1;
    for (const std::uint8_t station : options.stations) {
        // A station that never gave a value gets an empty entry here, so each station listed still
        // has its three lines.
        const auto &s = tally.stats[station];
        for (std::size_t i = 0; i < 3; ++i)
            console.err((several ? "station " + std::to_string(station) + " " : std::string())
                + Reading::kNames[i] + " " + Reading::kUnits[i]
                + " min / mean / max: " + s[i].text());
    }
}

} // namespace

int pollCommand(ModbusClient *client, Console &console, const PollOptions &options, TickIo &io,
    LogOutput &output)
{
    CsvSink csv(output);
    JsonSink json(output);
    // The cast gives both branches the type LineLog&, so log refers to the chosen sink rather than
    // a copy. Only that one is added to the group.
    LineLog &log = options.json ? static_cast<LineLog &>(json) : csv;
    PollTally tally;
    Sinks sinks;
    sinks.add(&tally);
    sinks.add(&log);
    // Declared after both sinks have joined and before the first turn. The failure is looked at
    // right away, so that a log that cannot be used ends the command before any station is asked.
    sinks.declare(options.stations);
    if (!log.failure().empty()) {
        console.err("poll: " + log.failure());
        return kFileFailed;
    }
    ScheduleOptions schedule;
    schedule.stations = options.stations;
    schedule.interval = options.interval;
    schedule.count = options.count;
    schedule.duration = options.duration;
    schedule.backoff = options.backoff;
    Schedule ticks(schedule, io, console, "poll");
    ticks.run(client, sinks);
    // A failure of the schedule is reported, but the summary still follows, as the rows up to then
    // count.
    if (!ticks.failure().empty())
        console.err("poll: " + ticks.failure());
    summarize(console, options, ticks, tally, log);
    int status = tally.status;
    // Lost rows are ranked with the stations' outcomes instead of replacing them, so a worse
    // status from the line is kept.
    if (log.lost() > 0 || !log.failure().empty())
        status = worseStatus(status, kFileFailed);
    // Ctrl-C is how a poll with no end of its own ends.
    if (ticks.interrupted() && (options.count >= 0 || options.duration > 0))
        status = worseStatus(status, kInterrupted);
    return status;
}

// For callers that have an open client; the pointer form also takes null, for a line that is not
// there yet.
int pollCommand(ModbusClient &client, Console &console, const PollOptions &options, TickIo &io,
    LogOutput &output)
{
    return pollCommand(&client, console, options, io, output);
}

namespace {

std::string rankingText()
{
    std::string text;
    for (const int s : pollRanking()) {
        // kInterrupted is left out of the list because the help text gives it a sentence of its
        // own, right after the ranking.
        if (s != kInterrupted)
            text += (text.empty() ? "" : ", else ") + std::to_string(s);
    }
    return text;
}

// poll's own options, beside the line's.
std::vector<Option> pollOptions(PollOptions &options, LogTarget &target)
{
    return {stations(options.stations),
        number("interval", "MS",
            "Milliseconds from one tick's start to the next (0: back to back).", 0, 86400000,
            "milliseconds", options.interval),
        number("count", "N", "Stop after this many ticks.", 1, 2147483647, "a number of ticks",
            options.count),
        {"duration", 0, "S", "Stop after this many seconds (decimals allowed).",
            [&options](const std::string &text) -> std::string {
                char *end = nullptr;
                const double v = std::strtod(text.c_str(), &end);
                // end must reach the end of the text, so "2.5" passes and "2.5s" does not. Writing
                // !(v > 0) rather than v <= 0 also refuses NaN, for which every comparison is
                // false; the upper bound refuses infinity.
                if (text.empty() || end != text.c_str() + text.size() || !(v > 0) || v > 1e9)
                    return "--duration takes seconds, more than 0; not " + inQuotes(text);
                options.duration = v;
                return {};
            }},
        {"csv", 0, "FILE",
            "Write the CSV rows to FILE (- for standard output, the default); a "
            "strftime pattern (bus-%Y-%m-%d.csv) starts a new file, with its header, "
            "when the name changes. An existing log is refused unless --append or "
            "--overwrite.",
            [&target](const std::string &text) -> std::string {
                if (text.empty())
                    return "--csv takes a file name, or - for standard output";
                target.file = text;
                return {};
            }},
        flag("append", 0,
            "Add the rows to an existing log under its header (a file that is not "
            "poll's log is refused and left as it is).",
            target.policy.append),
        flag("overwrite", 0, "Replace an existing file.", target.policy.overwrite),
        utcOption(target.utc), json(options.json), noBackoff(options.backoff)};
}

// What does not go together among them.
std::string checkPoll(const GivenOptions &given, const LogTarget &target)
{
    // The interval must be given even when it is 0, so the test asks whether the option was
    // present, not what its value is.
    if (!given.has("interval"))
        return "poll needs --interval MS";
    if (given.has("json") && given.has("csv"))
        return "poll: --json writes JSON lines to standard output, --csv writes CSV; give "
               "one of them";
    // An empty name and "-" both stand for standard output, where there is no file to append to or
    // overwrite.
    return checkLogPolicy(
        "poll", given, !target.file.empty() && target.file != "-", "a file: give --csv FILE");
}

} // namespace

Command pollCommandEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<PollOptions>();
    auto target = std::make_shared<LogTarget>();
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
    c.line = line;
    c.options = with(lineOptions(*line), pollOptions(*options, *target));
    // given is captured now but followed only when check runs, so checkPoll sees the options
    // parsed in between.
    c.check = [given = c.given, target] { return checkPoll(*given, *target); };
    c.run = [line, options, target](World &world) {
        // A line not there yet (an adapter not yet plugged in, a gateway
        // still booting) is waited for, as a lost one is.
        ModbusClient *client = world.openLine(*line);
        // A null client is passed on when the line may still come; the loop then starts without
        // one.
        if (!client && (world.interrupted() || !world.mayComeBack()))
            return noLine(world);
        // The log is opened only after the line has been settled on, so a poll that gives up on
        // its line leaves an existing file alone.
        LogOutput *log = world.logOutput(*target, "poll");
        if (!log)
            return int(kFileFailed);
        TickIo *io = world.tickIo(target->utc);
        // Referred to by io's reopen closure, so it must live through pollCommand.
        ModbusClient *current = client;
        reopenWhenLost(world, line, *io, current);
        const int status = pollCommand(client, world.console(), *options, *io, *log);
        // After a reopening client may no longer be the one in use, so the last one is settled; it
        // is null if the line was never there or is still gone.
        if (current)
            current->settle();
        world.finish();
        return status;
    };
    // A flagged reading is an outcome that the shared list for line commands does not include;
    // plus puts it in its sorted place.
    c.statuses = plus(kLineStatuses, {kReadingFlagged});
    return c;
}

} // namespace sensortool
