// The doctor's judgement: findings from what it saw, each with its evidence
// and its advice.
#include "commands/commands.h"
#include "commands/doctor/doctor.h"

#include "protocol/replyreader.h"
#include "protocol/sensormap.h"

#include <algorithm>
#include <cstdio>

namespace sensortool {

// Two framings count as the same when parity and stop bits agree, the same two fields
// framingOptions turns into options. rateOrFraming relies on that match: a field added to one
// belongs in the other too.
bool sameFramingAs(const Framing &a, const Framing &b)
{
    return a.parity == b.parity && a.stopBits == b.stopBits;
}

std::string settingsText(std::int32_t baud, const Framing &framing)
{
    return std::to_string(baud) + " baud " + framing.text();
}

// Below 10000 µs one decimal is kept, so 2400 gives "2.4 ms"; from there on 500 is added before
// the division to round to the nearest whole one, so 12500 gives "13 ms".
std::string msText(std::int64_t micros)
{
    char text[32];
    if (micros < 10000)
        std::snprintf(text, sizeof text, "%.1f ms", double(micros) / 1000);
    else
        std::snprintf(text, sizeof text, "%lld ms", (long long)((micros + 500) / 1000));
    return text;
}

std::string plural(long long n, const std::string &one, const std::string &many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The separator goes before each number but the first, and the last one gets " and ": 1, 2, 5
// becomes "1, 2 and 5". An empty list gives an empty text, which is why most callers check for one
// first.
std::string listed(const std::vector<int> &numbers)
{
    std::string text;
    for (std::size_t i = 0; i < numbers.size(); ++i)
        text += (i == 0                           ? ""
                        : i + 1 == numbers.size() ? " and "
                                                  : ", ")
            + std::to_string(numbers[i]);
    return text;
}

// One answer in time is enough to be listed here, even when other reads of that station failed.
// The map keeps the numbers ascending, so the texts built from them are in address order.
std::vector<int> readClean(const BusSeen &seen)
{
    std::vector<int> stations;
    for (const auto &[station, s] : seen.stations) {
        if (s.answered > 0)
            stations.push_back(station);
    }
    return stations;
}

namespace {

// The options that set a framing, as far as it differs from 8N1.
std::string framingOptions(const Framing &framing, const Framing &given)
{
    // The comparison is with the framing given, so only what the operator has to change is named.
    // Given 8N1 and found 8E1 this yields " --parity even", with a leading space so that it can
    // follow --baud; equal framings yield nothing.
    std::string text;
    if (framing.parity != given.parity)
        text += std::string(" --parity ")
            + (framing.parity == Framing::Parity::Even       ? "even"
                    : framing.parity == Framing::Parity::Odd ? "odd"
                                                             : "none");
    if (framing.stopBits != given.stopBits)
        text += " --stop-bits " + std::to_string(framing.stopBits);
    return text;
}

// The first character of ReplyText's text is dropped, as the callers write "RX " before it
// themselves.
std::string bytesText(const Bytes &bytes)
{
    return ReplyText(bytes).substr(1);
}

// Needs both quantities filled in. sharedAddress also compares two readings by this text, so
// values that print alike count as the same reading.
std::string readingText(const Reading &r)
{
    return quantityText(r.quantities[0], 0) + ", " + quantityText(r.quantities[1], 1);
}

// A timeout that covers a reply starting `micros` after its request, with room.
int timeoutCovering(std::int64_t micros)
{
    // A quarter more than the reply took plus 20 ms, then rounded up to a step of 50 ms. A reply
    // after 310000 µs wants 407500 µs, which becomes 450 ms.
    const std::int64_t wanted = micros * 5 / 4 + 20000;
    return int((wanted + 49999) / 50000 * 50);
}

// Timeouts are left out because the sentence this goes into counts replies that arrived but could
// not be read. The others read like "crc 3", joined by commas in the order of their words.
std::string failuresText(const StationSeen &s)
{
    std::string text;
    for (const auto &[word, count] : s.failed) {
        if (word != "timeout")
            text += (text.empty() ? "" : ", ") + word + " " + std::to_string(count);
    }
    return text;
}

void noAnswer(const BusSeen &seen, std::vector<Finding> &out)
{
    // Anything heard rules this finding out, even a late or damaged reply or an answer at another
    // rate: those have findings of their own, with better advice than checking the power. A
    // skipped scan is left to gatewayQueue for the same reason.
    const bool heardAny = seen.anythingAtGiven || !seen.elsewhere.empty()
        || std::any_of(seen.stations.begin(), seen.stations.end(), [](const auto &s) {
               return s.second.answered > 0 || !s.second.late.empty() || s.second.damaged() > 0;
           });
    if (heardAny || seen.scanSkipped)
        return;
    Finding f;
    f.finding = "no-answer";
    if (seen.framed) {
        f.evidence = "no unit answered a read through the gateway";
        for (const auto &[station, s] : seen.stations) {
            if (!s.gatewayGaveUp.empty()) {
                f.evidence += "; it answered 0B (the unit did not answer it) after "
                    + msText(*std::max_element(s.gatewayGaveUp.begin(), s.gatewayGaveUp.end()));
                // One unit's wait is evidence enough. The map is ordered, so this is the lowest
                // address that was given up, quoted with its longest wait.
                break;
            }
        }
        f.advice = "check the gateway's serial side: its rate and framing, the units' power and "
                   "addresses, and A and B (swapped, they harm nothing)";
    } else {
        f.evidence = "nothing answered at " + settingsText(seen.givenBaud, seen.givenFraming);
        if (seen.serial)
            f.evidence += ", nor the address query at 4800, 9600, 14400 or 19200 baud with 8N1, "
                          "8E1, 8O1 or 8N2"
                + std::string(seen.untried.empty() ? "" : " (parity could not be tried here)");
        if (seen.stationsGiven)
            f.evidence += " (stations asked: " + std::to_string(seen.stations.size()) + ")";
        f.advice = "check the sensors' power; A and B (swapped wires are common, and trying "
                   "them the other way round harms nothing); the adapter's direction control "
                   "(one that switches by RTS needs it set); and that the adapter is the one on "
                   "this port";
    }
    if (seen.errorsAtGiven) {
        const LineErrors &e = *seen.errorsAtGiven;
        // Errors counted while nothing could be read show that the wire is not silent, which
        // points away from a missing power supply. Overruns are not part of the sum, since they
        // say nothing about what was sent.
        if (e.frame + e.parity + e.brk > 0)
            f.evidence += "; the UART counted " + plural(e.frame, "framing error", "framing errors")
                + ", " + plural(e.parity, "parity error", "parity errors") + " and "
                + plural(e.brk, "break", "breaks") + ": something sends, at another rate or on "
                + "a line left floating";
    }
    out.push_back(f);
}

void rateOrFraming(const BusSeen &seen, std::vector<Finding> &out)
{
    if (!seen.serial || seen.elsewhere.empty())
        return;
    const std::vector<int> here = readClean(seen);
    // Two cases share this branch: nothing was heard as given, or the rate was left to be found.
    // Both describe the whole bus, so they give at most one finding, taken from the first answer
    // in `elsewhere`.
    if (!seen.anythingAtGiven || seen.autoBaud) {
        // Nothing answered as given: where the bus did is what to set.
        const Answered &at = seen.elsewhere.front();
        // With the rate left to be found there is no given rate to be wrong, so then only a
        // different framing makes a finding.
        const bool rate = !seen.autoBaud && at.baud != seen.givenBaud;
        if (!rate && sameFramingAs(at.framing, seen.givenFraming))
            return;
        Finding f;
        f.finding = rate ? "wrong-rate" : "wrong-framing";
        f.evidence = seen.autoBaud
            ? "the address query was answered only at " + settingsText(at.baud, at.framing)
            : "nothing answered at " + settingsText(seen.givenBaud, seen.givenFraming)
                + "; the address query was answered at " + settingsText(at.baud, at.framing);
        if (at.station)
            f.evidence += ", by station " + std::to_string(at.station);
        if (seen.errorsAtGiven && seen.errorsAtGiven->frame + seen.errorsAtGiven->parity > 0)
            f.evidence += "; at " + settingsText(seen.givenBaud, seen.givenFraming)
                + " the UART counted "
                + plural(seen.errorsAtGiven->frame, "framing error", "framing errors") + " and "
                + plural(seen.errorsAtGiven->parity, "parity error", "parity errors");
        if (!here.empty())
            f.evidence += "; there, " + listed(here) + " read clean";
        f.advice = (rate ? "--baud " + std::to_string(at.baud) : std::string())
            + framingOptions(at.framing, seen.givenFraming);
        // Without a rate change the text begins with the space framingOptions puts first. front()
        // needs a text that is not empty, and the early return above ensures it: past it, either
        // the rate or the framing differs.
        if (f.advice.front() == ' ')
            f.advice.erase(0, 1);
        out.push_back(f);
        return;
    }
    // The bus answered as given: a sensor answering only elsewhere is set apart.
    for (const Answered &at : seen.elsewhere) {
        // A station that also read at the settings given is set right already, so its answer
        // elsewhere is not a finding.
        if (std::find(here.begin(), here.end(), at.station) != here.end())
            continue;
        Finding f;
        // A different rate decides the name even when the framing differs too; the advice below
        // still carries both.
        f.finding = at.baud != seen.givenBaud ? "wrong-rate" : "wrong-framing";
        f.station = at.station;
        // When the address could not be read, the answer cannot be matched against the stations
        // that read clean, so the finding stays a suspicion and is filed under the line.
        f.suspected = at.station == 0;
        f.evidence
            = (at.station ? "station " + std::to_string(at.station) : std::string("a sensor"))
            + " answers the address query at " + settingsText(at.baud, at.framing)
            + "; the rest of the bus (" + listed(here) + ") at "
            + settingsText(seen.givenBaud, seen.givenFraming);
        f.advice = "set " + (at.station ? "station " + std::to_string(at.station) : "it")
            + " to the bus's " + settingsText(seen.givenBaud, seen.givenFraming)
            + " (a setting of the sensor's own), or read it alone with --baud "
            + std::to_string(at.baud) + framingOptions(at.framing, seen.givenFraming);
        out.push_back(f);
    }
}

void echo(const BusSeen &seen, std::vector<Finding> &out)
{
    // With --echo given the request coming back is expected, so it is no finding.
    if (!seen.echoSeen || seen.echoGiven)
        return;
    Finding f;
    f.finding = "echo";
    f.evidence = "the request came back as it was sent: RX " + bytesText(seen.echoExample);
    const std::vector<int> here = readClean(seen);
    if (!here.empty())
        f.evidence += "; with the echo taken off, " + listed(here) + " answered";
    f.advice = "--echo, or the adapter's echo switch off (often marked ECHO, or a jumper that "
               "ties its receiver on)";
    out.push_back(f);
}

void latencyTimer(const BusSeen &seen, std::vector<Finding> &out)
{
    // A timer of 1 ms already is what the advice asks for, so following the advice makes this
    // finding go away. Lines without such a timer have no value here.
    if (!seen.latencyTimer || seen.latencyTimer->ms <= 1)
        return;
    const LatencyTimer &t = *seen.latencyTimer;
    Finding f;
    f.finding = "latency-timer";
    f.evidence = "the USB adapter's latency timer is " + std::to_string(t.ms) + " ms (" + t.file
        + "): it holds each reply back up to that long";
    f.advice = "set it to 1 ms: echo 1 > " + t.file
        + " (as root); to keep it, a udev rule: ACTION==\"add\", SUBSYSTEM==\"usb-serial\", "
          "DRIVER==\"ftdi_sio\", ATTR{latency_timer}=\"1\"";
    out.push_back(f);
}

void rs485Ignored(const BusSeen &seen, std::vector<Finding> &out)
{
    if (seen.rs485Ignored.empty())
        return;
    Finding f;
    f.finding = "rs485-ignored";
    f.evidence = "the port's driver ignored what --rs485 asked: ";
    for (std::size_t i = 0; i < seen.rs485Ignored.size(); ++i)
        f.evidence += (i == 0 ? "" : ", ") + seen.rs485Ignored[i];
    f.advice = "leave out what the driver cannot do (a UART without the receiver switch "
               "hears its own request: then --echo), or use a board whose driver has it";
    out.push_back(f);
}

void overrun(const BusSeen &seen, std::vector<Finding> &out)
{
    // These counts are from the settings the stations were looked at, not from the first try at
    // the settings given. Either kind of loss is enough, and the text then gives both.
    if (!seen.errors || seen.errors->overrun + seen.errors->bufferOverrun == 0)
        return;
    Finding f;
    f.finding = "overrun";
    f.evidence = "the UART lost characters: " + plural(seen.errors->overrun, "overrun", "overruns")
        + " and " + plural(seen.errors->bufferOverrun, "buffer overrun", "buffer overruns") + " in "
        + plural(seen.reads, "read", "reads");
    f.advice = "the machine did not read the port in time: a lower rate, a USB adapter or a "
               "UART with a deeper FIFO, or less load on this machine (on a built-in UART: "
               "setserial PORT low_latency)";
    out.push_back(f);
}

void gatewayQueue(const BusSeen &seen, std::vector<Finding> &out)
{
    if (!seen.framed)
        return;
    // The longest wait over all units is what a timeout has to outlast. -1 means no unit was given
    // up, and stays below any timeout in the comparison that follows.
    std::int64_t gaveUp = -1;
    for (const auto &[station, s] : seen.stations) {
        for (const std::int64_t g : s.gatewayGaveUp)
            gaveUp = std::max(gaveUp, g);
    }
    // The give-up is in µs and the timeout in ms. Widening before the multiplication keeps a long
    // timeout from overflowing an int: 300 ms is compared as 300000 µs.
    const bool pastTimeout = gaveUp > std::int64_t(seen.timeout) * 1000;
    // Without a scan there is little else to judge the queue by, so this finding stands alone and
    // returns before the other evidence is weighed.
    if (seen.scanSkipped) {
        Finding f;
        f.finding = "gateway-queue";
        // The estimate is 246 waits as long as the one measured, in whole minutes plus one so that
        // it never reads 0: a give-up after 1 s makes 246 s, told as 5 min.
        f.evidence = "the gateway took " + msText(seen.gatewayGiveUp) + " to give up the unit at "
            + std::to_string(kLastStation) + " (nobody there): a scan of every address would "
            + "take " + std::to_string(seen.gatewayGiveUp * 246 / 60000000 + 1) + " min, and "
            + "was not begun";
        f.advice = "give --station with the units there; or set the gateway to give a unit up "
                   "sooner (its own timeout and retries)";
        out.push_back(f);
        return;
    }
    if (seen.stale.empty() && !pastTimeout)
        return;
    const std::int64_t latest
        = seen.stale.empty() ? -1 : *std::max_element(seen.stale.begin(), seen.stale.end());
    Finding f;
    f.finding = "gateway-queue";
    std::vector<std::string> parts;
    if (latest >= 0)
        parts.push_back(plural(long(seen.stale.size()), "reply", "replies")
            + " came under earlier transactions, the latest " + msText(latest)
            + " after its request: the gateway still had them queued");
    if (gaveUp >= 0)
        parts.push_back("it answered 0B (it gave a unit up) " + msText(gaveUp)
            + " after the request, past --timeout " + std::to_string(seen.timeout) + " ms");
    for (std::size_t i = 0; i < parts.size(); ++i)
        f.evidence += (i ? "; " : "") + parts[i];
    // One of the two is set by now, as the return above needs either a stale reply or a give-up
    // past the timeout. With the latest at 1200000 µs and a give-up at 900000 µs the larger
    // counts, and the advice is 1550 ms.
    f.advice = "--timeout " + std::to_string(timeoutCovering(std::max(latest, gaveUp)))
        + " --retries 0: wait longer than the gateway does before it gives a unit up, and "
          "leave the trying again to it";
    out.push_back(f);
}

// An address nothing answered at, for the advice.
int freeAddress(const BusSeen &seen, int near)
{
    // The search runs upwards from the shared address and does not wrap round to lower ones: with
    // 1, 2 and 4 seen, 1 gets 3. An address in the record counts as taken whether it read well or
    // not, and 0 means none was left above.
    for (int a = near + 1; a <= kLastStation; ++a) {
        if (!seen.stations.count(a))
            return a;
    }
    return 0;
}

void sharedAddress(const BusSeen &seen, std::vector<Finding> &out)
{
    for (const auto &[station, s] : seen.stations) {
        Finding f;
        f.finding = "shared-address";
        f.station = station;
        const std::string at = std::to_string(station);
        // When the operator named the stations, the other addresses were not looked at, so none
        // may be called free and the advice says NEW instead.
        const int free = seen.stationsGiven ? 0 : freeAddress(seen, station);
        const std::string move = "move the other with sensorctl address set "
            + (free ? std::to_string(free) : std::string("NEW")) + " --station " + at
            + (free ? " (nothing answered at " + std::to_string(free) + ")"
                    : " (NEW an address nothing answers at)")
            + ", and put the first back";
        // Two different readings to one request can hardly be one sensor repeating itself, so a
        // single such pair is proof enough. The last pair is the one compared and quoted.
        const bool twoReadings = !s.twoReplies.empty()
            && readingText(s.twoReplies.back().firstReading)
                != readingText(s.twoReplies.back().secondReading);
        // Otherwise it takes two requests answered twice. A single pair that reads alike falls
        // through to the check of damaged replies.
        if (s.twoReplies.size() >= 2 || twoReadings) {
            const StationSeen::TwoReplies &two = s.twoReplies.back();
            f.evidence = plural(long(s.twoReplies.size()), "request", "requests") + " to " + at
                + " were answered twice: one reply began " + msText(two.first) + " after it ("
                + readingText(two.firstReading) + "), another " + msText(two.second) + " after it ("
                + readingText(two.secondReading) + ")";
            f.advice = "two sensors answer at " + at + ": take one off the bus (the one reading "
                + readingText(two.secondReading) + " answers later), " + move;
            out.push_back(f);
            continue;
        }
        // Replies with stray bytes beside them are taken out here; biasOrTermination counts those.
        const int damaged = s.damaged() - s.stray;
        // At least two damaged replies and at least a quarter of the reads: of 12 reads, 3 damaged
        // go on and 2 do not.
        if (damaged < 2 || damaged * 4 < s.asked)
            continue;
        // Replies that fail only here, while the rest of the bus reads clean.
        std::vector<int> clean;
        bool othersDamaged = false;
        for (const auto &[other, o] : seen.stations) {
            if (other == station)
                continue;
            // Cross-multiplied to avoid division: another station is damaged too when its share
            // reaches a quarter of this one's. With 4 of 12 here, 1 of 12 there is enough (48
            // against 48). The test of `asked` keeps a station with no reads from passing as 0
            // against 0.
            if (o.damaged() * 4 * s.asked >= damaged * o.asked && o.asked > 0)
                othersDamaged = true;
            else if (o.answered > 0)
                clean.push_back(other);
        }
        // Damage at several addresses points to the line rather than to two sensors at one
        // address.
        if (othersDamaged)
            continue;
        f.evidence = std::to_string(damaged) + " of " + std::to_string(s.asked) + " replies at "
            + at + " could not be read (" + failuresText(s) + ")"
            + (clean.empty() ? std::string() : ", while " + listed(clean) + " read clean")
            + ": replies of the right length and station that meet on the wire";
        f.advice = "two sensors probably answer at " + at + ": take one off the bus, " + move;
        out.push_back(f);
    }
}

void slowStation(const BusSeen &seen, std::vector<Finding> &out)
{
    // Behind a gateway the wait includes its queue and its own retries, so lateness is judged by
    // gatewayQueue instead.
    if (seen.framed)
        return;
    std::vector<int> slow;
    // Advice is filled in after the loop, because --timeout takes every slow station in one option
    // and they are not all known until then.
    std::map<int, int> needed;
    for (const auto &[station, s] : seen.stations) {
        const int own = seen.stationTimeouts.count(std::uint8_t(station))
            ? seen.stationTimeouts.at(std::uint8_t(station))
            : seen.timeout;
        std::int64_t latest = s.late.empty() ? -1 : *std::max_element(s.late.begin(), s.late.end());
        // A long probe counts only when it outlasted the station's own timeout; a quicker one is
        // no sign of slowness.
        if (s.longProbe > std::int64_t(own) * 1000)
            latest = std::max(latest, s.longProbe);
        // At an address answered twice, a late reply may be the second sensor's, and a longer
        // timeout would not cure that.
        if (latest < 0 || !s.twoReplies.empty())
            continue;
        slow.push_back(station);
        needed[station] = timeoutCovering(latest);
        Finding f;
        f.finding = "slow-station";
        f.station = station;
        f.evidence = "the replies to " + std::to_string(s.late.size()) + " of "
            + plural(s.tries, "try", "tries") + " at " + std::to_string(station)
            + " came after its timeout of " + std::to_string(own) + " ms, the latest "
            + msText(latest) + " after the request";
        if (s.longProbe >= 0)
            f.evidence += "; a read with a long wait was answered after " + msText(s.longProbe);
        out.push_back(f);
    }
    const bool all = slow.size() == seen.stations.size();
    int highest = 0;
    for (const auto &[station, need] : needed)
        highest = std::max(highest, need);
    // The list also holds findings from earlier checks, so the name picks out the ones added here.
    for (Finding &f : out) {
        if (f.finding != "slow-station")
            continue;
        // When every station is slow, one timeout covering the slowest is enough. Otherwise the
        // general one stays and the slow ones are appended: 300 ms with station 5 needing 450
        // gives "--timeout 300,5:450".
        if (all) {
            f.advice = "--timeout " + std::to_string(highest);
        } else {
            std::string own = "--timeout " + std::to_string(seen.timeout);
            for (const auto &[station, need] : needed)
                own += "," + std::to_string(station) + ":" + std::to_string(need);
            f.advice = own + " (its own timeout; the others keep theirs)";
        }
    }
}

void biasOrTermination(const BusSeen &seen, std::vector<Finding> &out)
{
    int stray = 0;
    Bytes example;
    for (const auto &[station, s] : seen.stations) {
        stray += s.stray;
        if (!s.strayExample.empty())
            example = s.strayExample;
    }
    const long long breaks = seen.errors ? seen.errors->brk : 0;
    const long long characterErrors = seen.errors ? seen.errors->frame + seen.errors->parity : 0;
    const bool answered = !readClean(seen).empty();
    // One stray run can be chance, so two are needed, while a single break is enough. Character
    // errors count only if some station answered: without that, a wrong rate explains them as
    // well.
    if (stray + seen.strayHeard < 2 && breaks == 0 && !(characterErrors > 0 && answered))
        return;
    Finding f;
    f.finding = "bias-or-termination";
    f.suspected = true;
    std::vector<std::string> parts;
    if (stray > 0)
        parts.push_back(plural(stray, "reply", "replies") + " came with stray 00 or FF bytes "
            + "beside them (RX " + bytesText(example) + ")");
    if (seen.strayHeard > 0)
        parts.push_back(plural(seen.strayHeard, "short run", "short runs")
            + " of 00 or FF heard between replies");
    if (breaks > 0)
        parts.push_back("the UART counted " + plural(breaks, "break", "breaks"));
    if (characterErrors > 0 && answered)
        parts.push_back("the UART counted "
            + plural(characterErrors, "character error", "character errors")
            + " while the replies read clean");
    for (std::size_t i = 0; i < parts.size(); ++i)
        f.evidence += (i ? "; " : "") + parts[i];
    f.advice = "check the bus's bias (a pull-up on A and a pull-down on B, often a switch on the "
               "adapter) and its termination (120 ohm at each end of the bus, none between): a "
               "line left floating gives such bytes as drivers turn on and off. Suspected: it "
               "cannot be measured from here";
    out.push_back(f);
}

} // namespace

// Each check reads `seen` and appends to the list, and nothing sorts it afterwards, so the order
// of these calls is the order the operator reads. Checks that would overlap avoid each other by
// testing `seen`, not by looking at earlier findings, so a new one has to do the same. An empty
// list means nothing was found wrong.
std::vector<Finding> judge(const BusSeen &seen)
{
    std::vector<Finding> findings;
    noAnswer(seen, findings);
    rateOrFraming(seen, findings);
    echo(seen, findings);
    latencyTimer(seen, findings);
    rs485Ignored(seen, findings);
    overrun(seen, findings);
    gatewayQueue(seen, findings);
    sharedAddress(seen, findings);
    slowStation(seen, findings);
    biasOrTermination(seen, findings);
    return findings;
}

} // namespace sensortool
