// sensorctl's command line, any words at all, against the whole command
// table: every line parses to help, the version, a command to run or a
// refusal that says why, and never anything else.
#include "commands/commandtable.h"
#include "fuzzinput.h"

#include <cstdlib>

using namespace sensortool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Words parted by NUL bytes; often a real command's name and options
    // first, so that their values are reached.
    static const char *const kStarts[] = {"", "read", "poll", "scan", "serve", "cal get", "cal set",
        "address get", "address set", "raw", "plot", "ports", "--help", "--version"};
    FuzzInput input(data, size);
    std::vector<std::string> words; // after the program's name
    const std::string start = kStarts[input.byte() % (sizeof kStarts / sizeof *kStarts)];
    if (!start.empty()) {
        const std::size_t space = start.find(' ');
        words.push_back(start.substr(0, space));
        if (space != std::string::npos)
            words.push_back(start.substr(space + 1));
    }
    std::string word;
    for (const std::uint8_t byte : input.rest()) {
        if (byte == 0) {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(char(byte));
        }
    }
    if (!word.empty())
        words.push_back(word);

    std::vector<Command> table = commandTable();
    const ParsedLine parsed = parseCommandLine(table, words);
    switch (parsed.kind) {
    case ParsedLine::Kind::Run:
        if (!parsed.command || !parsed.command->run)
            std::abort();
        break;
    case ParsedLine::Kind::Error:
        if (parsed.message.empty())
            std::abort();
        break;
    case ParsedLine::Kind::Help:
        if ((parsed.command ? commandHelp(*parsed.command) : usageText(table)).empty())
            std::abort();
        break;
    case ParsedLine::Kind::Version:
        break;
    }
    return 0;
}
