// The pieces the commands' table entries are made of: the options every
// command shares, their parsers and texts, and how a command runs over its
// line.
#pragma once

#include "commands/command.h"
#include "commands/world.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sensortool::opt {

// A whole decimal number, a sign allowed; none for anything else.
std::optional<long long> wholeNumber(const std::string &text);

// The text in double quotes, as messages give what was refused.
std::string inQuotes(const std::string &text);

// "LOW to HIGH".
std::string rangeText(long long low, long long high);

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

// A switch that sets `target`.
Option flag(const std::string &name, char letter, const std::string &help, bool &target);

// --json.
Option json(bool &target);

// "1,2,5", "1-15", "1-3,7": stations 1 to 247, in the order given.
std::optional<std::vector<std::uint8_t>> stationList(const std::string &text);

// --station LIST.
Option stations(std::vector<std::uint8_t> &target);

// --station S, one station.
Option station(const std::string &help, std::uint8_t &target);

// The standard rates, for messages and help.
std::string ratesText();

// Said of a file with a secret in it that others may read.
std::string readableText(const std::string &file);

// The options, then more.
std::vector<Option> with(std::vector<Option> options, std::vector<Option> more);

// The refusal of any argument, for a command that takes none.
std::string noArguments(const std::string &command, const std::vector<std::string> &words);

// --utc, for poll's and serve's logs.
Option utcOption(bool &utc);
// --append and --overwrite, given together or without a file to log to
// (`logged` false): the refusal, beginning "COMMAND: ", naming `needed` (the
// words that would give one, "a file: give --csv FILE"); empty otherwise.
std::string checkLogPolicy(
    const std::string &command, const GivenOptions &given, bool logged, const std::string &needed);

// --no-backoff, for poll and serve.
Option noBackoff(bool &backoff);

std::vector<int> plus(std::vector<int> statuses, std::vector<int> more);

// A lost line is opened again by the same name; `current` follows the client
// over it (another one each time), so that the last is settled at the end.
void reopenWhenLost(
    World &world, const std::shared_ptr<LineOptions> &line, TickIo &io, ModbusClient *&current);

// The exit statuses of every command over a line.
extern const std::vector<int> kLineStatuses;

// The status of a command whose line could not be opened.
inline int noLine(const World &world)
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

} // namespace sensortool::opt
