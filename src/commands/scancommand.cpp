#include "commands/command.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "line/transports.h"

#include "protocol/sensormap.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <optional>
#include <set>

namespace sensortool {

using namespace opt;

namespace {

// The station of a sound reply to a read of one register, or of an
// exception reply, found anywhere in bytes taken off the line; 0 for none.
int stationOfSoundReply(const Bytes &bytes)
{
    for (const SoundFrame &f : soundFramesIn(bytes)) {
        const std::uint8_t *b = bytes.data() + f.offset;
        // A gateway's 0A/0B says the unit did not answer: it is nobody's.
        const bool shape = f.length == 7
            ? b[1] == kReadRegisters && b[2] == 2
            : f.length == 5 && b[1] == (kReadRegisters | 0x80) && b[2] != 0x0A && b[2] != 0x0B;
        if (shape && b[0] >= kFirstStation && b[0] <= kLastStation)
            return b[0];
    }
    return 0;
}

std::string seconds(std::int64_t micros)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", double(micros) / 1e6);
    return text;
}

class Scan
{
public:
    Scan(ModbusClient &client, Console &console, const ScanOptions &options)
        : m_client(client)
        , m_console(console)
        , m_options(options)
        , m_timeout(client.timeout())
        , m_start(client.now())
    {
        m_client.setOnDiscarded([this](const Bytes &bytes, std::int64_t at, std::int64_t late) {
            heard(bytes, at, late);
        });
    }
    ~Scan() { m_client.setOnDiscarded({}); }

    int run(ScanReport &report);

private:
    // The short wait: twice the reply start of the quickest station found,
    // no less than the line's floor, no more than the timeout. Sensors of one
    // model answer alike; one slower than that is found on the second look.
    int quickTimeout() const;
    // Asks one address; kDone to go on, or the status to stop with.
    int ask(int station, bool secondLook);
    // The status of a scan cut short by a lost port or a stop, said.
    int stopped(const std::string &where);
    // Bytes taken off the line, the last of them at `at`; `late`: µs after
    // their request, where the ledger knows it.
    void heard(const Bytes &bytes, std::int64_t at, std::int64_t late);
    // Prints the stations found by a reply that came late; kDone or kFileFailed.
    int printFoundLate();
    // Every address whose reply could have started at `start` is asked
    // again; whether one but `station` could have. `noise`: what started
    // there was heard only after its try had ended, so an address already
    // given its second look may have had it destroyed: it gets a third.
    bool lookAgainFrom(std::int64_t start, int station, bool noise = false);
    // How long after an address was asked its reply may be heard, µs.
    std::int64_t lateWindow() const
    {
        return std::int64_t(m_timeout) * 1000 + m_client.timing().wireMicros(16);
    }
    void showProgress(int station, int position, int total);
    std::string stationLine(int station) const;

    ModbusClient &m_client;
    Console &m_console;
    const ScanOptions &m_options;
    const int m_timeout;
    const std::int64_t m_start;
    std::optional<std::int64_t> m_quickest; // µs, the quickest reply start of the stations found
    std::set<int> m_found;
    std::vector<int> m_damagedAt;
    std::set<int> m_heard; // stations whose sound replies were heard
    std::set<int> m_lookAgain;
    std::set<int> m_looked; // asked a second time
    std::set<int> m_againAfterCollision; // asked a third time, a collision being likely
    int m_damaged = 0;
    long m_asks = 0; // requests sent
    int m_highestAsked = 0;
    std::vector<int> m_foundLate; // found while another was asked, not yet printed
};

int Scan::quickTimeout() const
{
    const LineTiming &line = m_client.timing();
    // Time enough for a prompt sensor and a reply's worth of characters; an
    // adapter that holds bytes back (a USB one's latency timer) shows in the
    // reply times of the stations found.
    const std::int64_t floor = std::max<std::int64_t>(15000, line.wireMicros(20));
    const std::int64_t quick = std::max(floor, 2 * m_quickest.value_or(0) + 2000);
    return int(std::min<std::int64_t>(m_timeout, (quick + 999) / 1000));
}

void Scan::heard(const Bytes &bytes, std::int64_t at, std::int64_t late)
{
    if (const int station = stationOfSoundReply(bytes)) {
        m_heard.insert(station);
        // Over Modbus TCP a reply comes under the transaction of the request
        // it answers: one answering an address this scan has asked is that
        // unit's, however late (a gateway's serial line may hold a queue of
        // requests before it). On a serial line only asking again tells.
        const bool asked = station >= m_options.from && station <= m_highestAsked;
        if (m_client.answersByTransaction() && asked) {
            if (m_found.insert(station).second)
                m_foundLate.push_back(station);
            // Its time after its request is a reply time too, the queue's
            // included: the first look waits long enough from now on,
            // instead of filling the queue further.
            if (late >= 0)
                m_quickest = std::min(m_quickest.value_or(late), late);
            m_lookAgain.erase(station);
            return;
        }
        m_lookAgain.insert(station);
        return;
    }
    lookAgainFrom(at - m_client.timing().wireMicros(bytes.size()), 0, true);
}

bool Scan::lookAgainFrom(std::int64_t start, int station, bool noise)
{
    // A reply starts once its request has left, and at most the timeout
    // after; noise over replies that met starts where the first of them did.
    bool others = false;
    for (const int asked : m_client.ledger().askedBetween(start - lateWindow(), start)) {
        if (asked < m_options.from || asked > m_options.to || m_found.count(asked))
            continue;
        m_lookAgain.insert(asked);
        others |= asked != station && !m_looked.count(asked);
        if (noise && m_looked.count(asked) && m_againAfterCollision.insert(asked).second)
            m_looked.erase(asked);
    }
    return others;
}

std::string Scan::stationLine(int station) const
{
    if (m_options.json) {
        std::vector<std::pair<std::string, std::string>> fields {
            {"station", std::to_string(station)}};
        if (m_options.rate)
            fields.push_back({"baud", std::to_string(m_options.rate)});
        return jsonObject(fields);
    }
    return "station " + std::to_string(station)
        + (m_options.rate ? " at " + std::to_string(m_options.rate) + " baud" : std::string());
}

void Scan::showProgress(int station, int position, int total)
{
    if (!m_console.interactive())
        return;
    std::string text = "scan: " + std::to_string(station) + " (" + std::to_string(position) + " of "
        + std::to_string(total) + "), " + std::to_string(m_found.size()) + " found";
    if (m_options.rate)
        text += " at " + std::to_string(m_options.rate) + " baud";
    const std::int64_t spent = m_client.now() - m_start;
    if (position > 1)
        text += ", about " + seconds(spent * (total - position + 1) / (position - 1)) + " left";
    m_console.progress(text);
}

int Scan::stopped(const std::string &where)
{
    m_console.progress({});
    if (m_client.stopped()) {
        m_console.err("scan: interrupted at " + where + " of " + std::to_string(m_options.from)
            + " to " + std::to_string(m_options.to) + "; " + std::to_string(m_found.size())
            + " found before it");
        return kInterrupted;
    }
    m_console.err("scan: the port was lost at " + where);
    return kPortFailed;
}

int Scan::printFoundLate()
{
    const std::vector<int> found = std::move(m_foundLate);
    m_foundLate.clear();
    for (const int station : found) {
        m_console.progress({});
        if (!m_console.out(stationLine(station)))
            return kFileFailed;
    }
    return kDone;
}

int Scan::ask(int station, bool secondLook)
{
    ++m_asks;
    m_highestAsked = std::max(m_highestAsked, station);
    const Transaction t = m_client.transact(
        readRegisters(static_cast<std::uint8_t>(station), kMeasurementRegister, 1),
        secondLook ? m_timeout : quickTimeout());
    if (t.outcome == Outcome::PortLost || t.outcome == Outcome::Interrupted)
        return stopped("station " + std::to_string(station));
    if (const int status = printFoundLate(); status != kDone)
        return status;
    if (t.outcome == Outcome::Ok || t.outcome == Outcome::Exception) {
        m_found.insert(station);
        m_lookAgain.erase(station);
        if (t.replyStartMicros >= 0)
            m_quickest = std::min(m_quickest.value_or(t.replyStartMicros), t.replyStartMicros);
        m_console.progress({});
        if (!m_console.out(stationLine(station)))
            return kFileFailed;
        return kDone;
    }
    const bool somethingCame = t.outcome == Outcome::Failed || !t.received.empty();
    if (!somethingCame)
        return kDone;
    if (const int other = stationOfSoundReply(t.received); other && other != station) {
        // Another station's late reply: that one is looked at, and this one,
        // if it has not been, with the whole timeout.
        m_lookAgain.insert(other);
        if (!secondLook)
            m_lookAgain.insert(station);
        return kDone;
    }
    // A damaged frame: this station's reply, or replies of several that met
    // on the wire. Every address whose reply could have started in it is
    // asked again with the whole timeout.
    const LineTiming &line = m_client.timing();
    m_lookAgain.insert(station);
    const bool othersMayHaveMet = lookAgainFrom(
        m_client.now() - line.silenceMicros() - line.wireMicros(t.received.size()), station);
    if (!secondLook)
        return kDone;
    if (othersMayHaveMet && m_againAfterCollision.insert(station).second) {
        // Its second look may have met another's late reply: once more,
        // after those have been asked.
        m_looked.erase(station);
        return kDone;
    }
    ++m_damaged;
    m_damagedAt.push_back(station);
    m_console.progress({});
    m_console.err("scan: something answered at " + std::to_string(station)
        + ", but nothing could be read: " + describeFailure(t)
        + (m_client.answersByTransaction() ? " (two units at one address?)"
                                           : " (a wrong rate, or two sensors at one address?)"));
    return kDone;
}

int Scan::run(ScanReport &report)
{
    const int total = m_options.to - m_options.from + 1;
    // The second look, slower, at once where anything was heard: its reply
    // times shorten the first look from then on, and the stations come out
    // nearly in order.
    const auto lookAgain = [this]() -> int {
        while (!m_lookAgain.empty()) {
            const int station = *m_lookAgain.begin();
            m_lookAgain.erase(m_lookAgain.begin());
            if (station < m_options.from || station > m_options.to || m_found.count(station)
                || !m_looked.insert(station).second)
                continue;
            if (const int status = ask(station, true); status != kDone)
                return status;
        }
        return kDone;
    };
    for (int station = m_options.from; station <= m_options.to; ++station) {
        showProgress(station, station - m_options.from + 1, total);
        if (const int status = ask(station, false); status != kDone)
            return status;
        if (const int status = lookAgain(); status != kDone)
            return status;
    }
    // A slow station among the last addresses answers after them, and a
    // second look may be answered later still.
    for (long asks = -1; asks != m_asks;) {
        if (!m_client.settle(m_timeout))
            return stopped("the end of the scan");
        if (const int status = printFoundLate(); status != kDone)
            return status;
        asks = m_asks;
        if (const int status = lookAgain(); status != kDone)
            return status;
    }
    report.found = m_found;
    report.damaged = m_damagedAt;
    for (const int station : m_heard) {
        if (!m_found.count(station) && station >= m_options.from && station <= m_options.to)
            report.heardOnly.insert(station);
    }
    const int found = int(m_found.size());
    const std::string at
        = m_options.rate ? " at " + std::to_string(m_options.rate) + " baud" : std::string();
    if (m_console.interactive()) {
        const long late = m_client.lateReplies();
        m_console.progress({});
        m_console.err("scan: " + std::to_string(found) + (found == 1 ? " station" : " stations")
            + at + ", " + std::to_string(m_damaged) + " addresses with damaged replies, "
            + std::to_string(late) + (late == 1 ? " late reply" : " late replies") + " heard, "
            + seconds(m_client.now() - m_start));
    }
    if (found == 0) {
        const LineTiming &line = m_client.timing();
        m_console.err("scan: no station answered from " + std::to_string(m_options.from) + " to "
            + std::to_string(m_options.to)
            + (m_options.rate || m_client.answersByTransaction()
                    ? at
                    : " at " + std::to_string(line.baud) + " baud")
            + (m_damaged > 0
                    ? "; " + std::to_string(m_damaged) + " gave replies that could not be read"
                    : std::string())
            + (m_options.suggestAutoBaud ? " (try --baud auto)" : std::string()));
        return kNoReply;
    }
    return kDone;
}

} // namespace

int scanLine(ModbusClient &client, Console &console, const ScanOptions &options, ScanReport &report)
{
    report = {};
    Scan scan(client, console, options);
    return scan.run(report);
}

int scanCommand(ModbusClient &client, Console &console, const ScanOptions &options)
{
    ScanReport report;
    return scanLine(client, console, options, report);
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
    c.line = line;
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
        options->suggestAutoBaud = line->address.row().setsItsOwnRate;
        if (!line->autoBaud)
            return runs(line, options, &scanCommand)(world);
        // Each rate on a line of its own, asked first with the address query,
        // which every sensor answers whatever its address: only a rate
        // something answered at (several sensors' replies meet as noise) is
        // scanned, each station said with the rate. A failure of the line
        // ends the scan.
        int total = 0;
        std::string silent;
        for (const std::int32_t rate : kAutoBaudRates) {
            auto atRate = std::make_shared<LineOptions>(*line);
            atRate->baud = rate;
            ScanOptions o = *options;
            o.rate = rate;
            o.suggestAutoBaud = false;
            ScanReport found;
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
            total += int(found.found.size());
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

} // namespace sensortool
