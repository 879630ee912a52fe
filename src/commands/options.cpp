/*
 * Holds the parsers, texts and ready-made options that the commands' table entries share. An
 * option's closure checks its text and writes the target only when it is good, returning an empty
 * string or else the refusal. The targets are captured by reference, so whoever builds an option
 * must keep its target alive as long as the option. wholeNumber underlies the numeric options, and
 * reopenWhenLost ties a tick loop to the world that can open its line again.
 */
#include "commands/options.h"

#include "protocol/sensormap.h"
#include "serial/portchoice.h"

#include <algorithm>
#include <charconv>

namespace sensortool::opt {

namespace {

const std::string kStationsText = "stations " + rangeText(kFirstStation, kLastStation);

} // namespace

const std::vector<int> kLineStatuses {
    kDone, kException, kBadArguments, kPortFailed, kNoReply, kFileFailed, kInterrupted};

// A whole decimal number, a sign allowed; none for anything else.
std::optional<long long> wholeNumber(const std::string &text)
{
    long long value = 0;
    const char *begin = text.data();
    const char *end = begin + text.size();
    // std::from_chars accepts a minus but not a plus, so the plus is stepped over by hand.
    if (begin != end && *begin == '+')
        ++begin;
    const auto result = std::from_chars(begin, end, value);
    // An empty text or a lone "+" leaves begin at end; ec reports text without digits or a value
    // beyond long long; ptr short of end means something followed the digits, as in "12x". Leading
    // blanks are refused as well, since from_chars does not skip them.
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
        // Without a comma, npos - from is longer than what remains, and substr cuts it to the
        // rest. After a trailing comma from equals the size, which substr allows; the empty part
        // is then refused below.
        const std::string part = text.substr(from, comma - from);
        // The search starts at the second character so that a leading minus stays with its number:
        // "-5" is read as -5 and fails the range, not as a span with an empty start.
        const std::size_t dash = part.find('-', 1);
        const auto first = wholeNumber(part.substr(0, dash));
        const auto last = dash == std::string::npos ? first : wholeNumber(part.substr(dash + 1));
        // Checking the low end of first, the high end of last and their order bounds both. "5-2"
        // is refused, not counted backwards.
        if (!first || !last || *first < kFirstStation || *last > kLastStation || *first > *last)
            return std::nullopt;
        // The counter is wider than a station, so it cannot wrap at the top of the range. Repeats
        // are kept: "1,1-3" gives 1, 1, 2, 3.
        for (long long st = *first; st <= *last; ++st)
            stations.push_back(static_cast<std::uint8_t>(st));
        if (comma == std::string::npos)
            return stations;
        from = comma + 1;
    }
}

Option stations(std::vector<std::uint8_t> &target)
{
    return {"station", 0, "LIST", "The stations: 5, 1,2,5 or 1-15, each asked in turn (default 1).",
        [&target](const std::string &text) -> std::string {
            const auto list = stationList(text);
            if (!list)
                return "--station takes " + kStationsText + ": 5, 1,2,5 or 1-15; not "
                    + inQuotes(text);
            // The list given replaces the default as a whole.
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

// Said of a file with a secret in it that others may read.
std::string readableText(const std::string &file)
{
    return file + " can be read by other users of this machine: chmod o-r " + file;
}

std::vector<Option> with(std::vector<Option> options, std::vector<Option> more)
{
    // Both lists are taken by value, so the caller's own are left unchanged; the order is options
    // first, then more.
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

Option utcOption(bool &utc)
{
    return flag("utc", 0, "Time stamps in UTC (default: local time with its offset).", utc);
}

std::string checkLogPolicy(
    const std::string &command, const GivenOptions &given, bool logged, const std::string &needed)
{
    // The contradiction comes before the test for a log, so giving both gets this answer whether
    // or not there is a file.
    if (given.has("append") && given.has("overwrite"))
        return command + ": --append adds to a log, --overwrite replaces it; give one of them";
    for (const char *name : {"append", "overwrite"}) {
        if (given.has(name) && !logged)
            return command + ": --" + name + " is for " + needed;
    }
    return {};
}

// --no-backoff, for poll and serve.
Option noBackoff(bool &backoff)
{
    return {"no-backoff", 0, "",
        "Ask every station every tick, a silent one too (for commissioning); by default a "
        "station silent two ticks in a row rests, asked again after 1, 2, 4 ... ticks (30 s at "
        "most) with one try in the time a tick has left.",
        [&backoff](const std::string &) -> std::string {
            // flag can only set its target to true; this switch clears one, hence a closure of its
            // own.
            backoff = false;
            return {};
        }};
}

std::vector<int> plus(std::vector<int> statuses, std::vector<int> more)
{
    statuses.insert(statuses.end(), more.begin(), more.end());
    // Sorted after joining, so callers may name the additions in any order; a status in both lists
    // stays twice.
    std::sort(statuses.begin(), statuses.end());
    return statuses;
}

// A lost line is opened again by the same name; `current` follows the client
// over it (another one each time), so that the last is settled at the end.
void reopenWhenLost(
    World &world, const std::shared_ptr<LineOptions> &line, TickIo &io, ModbusClient *&current)
{
    // line is shared with the closure, but world and current are held by reference and must
    // outlive the last call of io.reopen. Whatever reopenLine returns is stored, so a user of
    // current has to allow for null.
    io.reopen = [&world, line, &current] {
        current = world.reopenLine(*line);
        return current;
    };
}

} // namespace sensortool::opt
