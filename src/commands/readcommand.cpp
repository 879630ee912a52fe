// read, and what every command shares: the status of a transaction and JSON.
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/options.h"

#include "exchange/reading.h"
#include "protocol/registers.h"
#include "protocol/sensormap.h"

namespace sensortool {

using namespace opt;

// The one table of meanings for all commands, which is why some entries name several. It is built
// on the first call, and the reference stays valid afterwards.
const std::vector<StatusMeaning> &exitStatuses()
{
    static const std::vector<StatusMeaning> statuses {
        {kDone, "done (poll: every row was ok)"},
        {kException, "the sensor answered with an exception"},
        {kBadArguments, "bad arguments, or address set onto an address that already answers"},
        {kPortFailed,
            "the port cannot be opened (in use by another program, no access, or absent), or "
            "was lost"},
        {kNoReply, "no valid reply after the retries; scan: no station answered"},
        {kVerifyFailed,
            "--verify read back a different value; address set: the old address still answers; "
            "doctor: it found something wrong"},
        {kFileFailed,
            "a file or standard output cannot be read or written (a full disk, a closed pipe)"},
        {kReadingFlagged, "the sensor reported its error value, or a reading that cannot be"},
        {kInterrupted,
            "interrupted by Ctrl-C or a termination signal before the command ended (a poll "
            "with neither --count nor --duration ends this way and keeps its rows' status)"},
    };
    return statuses;
}

// Worst first. The order is the rule worseStatus applies, so moving an entry changes the exit
// status of runs with mixed results.
const std::vector<int> &pollRanking()
{
    static const std::vector<int> ranking {
        kInterrupted, kPortFailed, kFileFailed, kNoReply, kException, kReadingFlagged};
    return ranking;
}

// Walks the ranking and returns the first status that either argument equals: kReadingFlagged with
// kNoReply gives kNoReply. A status absent from the ranking counts as kDone here, so one that is
// to be combined must be listed there.
int worseStatus(int a, int b)
{
    for (const int s : pollRanking()) {
        if (a == s || b == s)
            return s;
    }
    return kDone;
}

// The default takes in timeouts and damaged replies alike: no valid reply came. Values the sensor
// flags are not seen here, as the transaction itself was Ok; readCommand checks for those.
int statusOf(const Transaction &t)
{
    switch (t.outcome) {
    case Outcome::Ok:
        return kDone;
    case Outcome::Exception:
        return kException;
    case Outcome::PortLost:
        return kPortFailed;
    case Outcome::Interrupted:
        return kInterrupted;
    default:
        return kNoReply;
    }
}

namespace {

// value() only decides whether there is a number to show; the digits are made from the stored
// hundredths. A quantity without a value becomes null, so its key stays in the object.
std::string jsonValue(const Quantity &q)
{
    const auto v = q.value();
    return v ? hundredthsFixed(q.hundredths) : "null";
}

} // namespace

// Asks the stations in the order given. One that fails to answer does not end the run, but an
// interruption, a lost port or a failed write does, since the rest could not be asked or reported.
int readCommand(ModbusClient &client, Console &console, const ReadOptions &options)
{
    int status = kDone;
    const bool several = options.stations.size() > 1;
    for (const std::uint8_t station : options.stations) {
        const Transaction t = client.transact(measurementQuery(station));
        if (t.outcome == Outcome::Interrupted) {
            console.err("read: interrupted");
            return kInterrupted;
        }
        // Taken from the registers even after a failure, but used only where answered is true.
        const Reading reading = readingOf(t.reply.registers);
        const bool answered = t.outcome == Outcome::Ok;
        bool written = true;
        if (options.json) {
            // Pushed in alphabetical order of the keys, which is why the answered test recurs. A
            // station that failed gets only station and status.
            std::vector<std::pair<std::string, std::string>> fields;
            if (answered)
                fields.push_back({"humidity_pct", jsonValue(reading.quantities[2])});
            if (answered)
                fields.push_back({"pressure_kPa", jsonValue(reading.quantities[0])});
            fields.push_back({"station", std::to_string(station)});
            fields.push_back({"status", jsonString(answered ? reading.status() : statusWord(t))});
            if (answered)
                fields.push_back({"temperature_C", jsonValue(reading.quantities[1])});
            written = console.out(jsonObject(fields));
        } else if (answered) {
            // The station is named only when several are asked, so a single reading stays bare.
            std::string line = several ? "station " + std::to_string(station) + "  " : "";
            for (int i = 0; i < 3; ++i)
                line += std::string(i ? "  " : "") + Reading::kNames[i] + " "
                    + quantityText(reading.quantities[std::size_t(i)], i);
            written = console.out(line);
        } else {
            // Silence on a serial line: the rate is the first thing to check.
            const LineTiming &line = client.timing();
            // Bytes received or a gateway's exception show that something was heard, so the rate
            // is then not the first suspect. It is left out too where replies are matched by
            // transaction, as over Modbus TCP.
            const bool silence
                = t.outcome == Outcome::Timeout && t.received.empty() && !t.gatewayException;
            console.err("station " + std::to_string(station) + ": " + describeFailure(t)
                + (silence && !client.answersByTransaction()
                        ? " at " + std::to_string(line.baud) + " baud"
                        : std::string()));
        }
        if (!written)
            return kFileFailed;
        // Tested after the output, so the station at which the port was lost is still reported.
        if (t.outcome == Outcome::PortLost)
            return kPortFailed;
        // An answered station gives kDone here, which a flagged reading then replaces.
        int result = statusOf(t);
        if (answered && !reading.ok())
            result = kReadingFlagged;
        // The worst of the stations' failures decides, as poll ranks them.
        status = worseStatus(status, result);
    }
    return status;
}

Command readCommandEntry()
{
    // Shared by the option parser and the run step, both of which work after this function has
    // returned.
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
    c.line = line;
    c.options = with(lineOptions(*line), {stations(options->stations), json(options->json)});
    c.run = runs(line, options, &readCommand);
    // Added to the line statuses because a reading can be flagged although the exchange succeeded.
    c.statuses = plus(kLineStatuses, {kReadingFlagged});
    return c;
}

} // namespace sensortool
