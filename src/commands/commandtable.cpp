/*
 * Builds a CLI11 tree from the table's entries, reads a command line through it, and prints help
 * from those same entries. CLI11 only splits the words; parseCommandLine() then does the refusing
 * in a fixed order: options unknown to the table, help, version, a missing or misplaced command,
 * leftovers, the options' values, the arguments, the line, the command's own check. Values leave
 * through the entries' take and arguments functions, and the options' names through the shared
 * record in given. ParsedLine points into the caller's table, which must outlive it and not be
 * resized meanwhile.
 */
#include "commands/commandtable.h"

#include "commands/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <map>

namespace sensortool {

using namespace opt;

namespace {

// Splits at single spaces: "cal get" gives "cal" and "get", "read" gives itself. An empty name
// gives one empty word, so the result is not empty.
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
    // "-" alone is too short to be an option and counts as a plain word; "--" does pass this test,
    // so callers that must let it through check for it themselves.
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
        // Help starts at column 26, or two spaces after a longer left side: "  --timeout MS" is 14
        // characters and is padded to 26, while one of 30 becomes 32.
        left.resize(std::max<std::size_t>(left.size() + 2, 26), ' ');
        text += left + o.help + "\n";
    }
    return text;
}

} // namespace

bool GivenOptions::has(const std::string &name) const
{
    return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
}

std::string GivenOptions::firstOf(const std::vector<std::string> &names) const
{
    // The order of the command line decides, not that of `names`: with baud then timeout given,
    // asking for {timeout, baud} returns "baud".
    for (const std::string &name : m_names) {
        if (std::find(names.begin(), names.end(), name) != names.end())
            return name;
    }
    return {};
}

// A new command must be added here as well as declared in command.h; without that neither the help
// nor the parser knows it.
std::vector<Command> commandTable()
{
    std::vector<Command> table;
    table.push_back(readCommandEntry());
    table.push_back(pollCommandEntry());
    table.push_back(scanCommandEntry());
    table.push_back(doctorEntry());
    table.push_back(calGetEntry());
    table.push_back(calSetEntry());
    table.push_back(addressGetEntry());
    table.push_back(addressSetEntry());
    table.push_back(rawEntry());
    table.push_back(serveEntry());
    table.push_back(gatewayEntry());
    table.push_back(plotEntry());
    table.push_back(portsEntry());
    return table;
}

std::string statusText(const std::vector<int> &statuses)
{
    std::string text;
    // Walks the full list rather than `statuses`, so the lines keep its order whatever order an
    // entry uses. A status with no entry in exitStatuses() prints nothing.
    for (const StatusMeaning &s : exitStatuses()) {
        if (std::find(statuses.begin(), statuses.end(), s.status) == statuses.end())
            continue;
        std::string code = "  " + std::to_string(s.status);
        // Seven columns hold two spaces, up to three digits and a gap: "  130" is five characters
        // and gets two more.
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

namespace {

// The command line as CLI11 reads it: a subcommand a word of each command's
// name, each with its options (a switch, or an option taking one value, each
// kept however often given) and its other words. What CLI11 does not know
// it leaves, for the refusals below.
struct CommandLine
{
    CLI::App app {"sensorctl"};
    bool help = false;
    bool version = false;
    // Keys are CLI11's nodes and values point into the caller's table, so the table's vectors must
    // not grow while this object is in use.
    std::map<const CLI::App *, Command *> commands;
    std::map<const CLI::Option *, const Option *> options;
    // CLI11 keeps a reference to each vector and fills it during the parse. A std::map leaves its
    // elements where they are as it grows, so those references stay good.
    std::map<const CLI::App *, std::vector<std::string>> words;
    std::map<const CLI::App *, const CLI::Option *> wordsOption;

    explicit CommandLine(std::vector<Command> &table)
    {
        prepare(app);
        // Keyed by parent and word, so "cal get" and "cal set" share one "cal" level instead of
        // adding the subcommand twice.
        std::map<std::pair<CLI::App *, std::string>, CLI::App *> made;
        for (Command &c : table) {
            CLI::App *at = &app;
            for (const std::string &word : wordsOf(c.name)) {
                CLI::App *&sub = made[{at, word}];
                if (!sub)
                    sub = prepare(*at->add_subcommand(word));
                at = sub;
            }
            commands[at] = &c;
            for (const Option &o : c.options) {
                const std::string names
                    = (o.letter ? std::string("-") + o.letter + "," : std::string()) + "--"
                    + o.name;
                // Accepting zero values lets a bare option through CLI11, so that
                // parseCommandLine() can answer "needs a value" in its own words.
                CLI::Option *given
                    = o.value.empty() ? at->add_flag(names) : at->add_option(names)->expected(0, 1);
                // Repeats are kept rather than merged or refused by CLI11, which is how the parser
                // can see one and name it.
                given->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
                options[given] = &o;
            }
            wordsOption[at] = at->add_option("words", words[at]);
        }
    }

    CLI::App *prepare(CLI::App &level)
    {
        // CLI11's own help flag throws when met, which parseCommandLine() would report as an
        // error. The plain flag below only sets `help`, shared by all levels, so -h counts at
        // whichever level it stands.
        level.set_help_flag();
        level.add_flag("-h,--help", help);
        level.add_flag("--version", version);
        // Unknown words then stay in remaining() instead of ending the parse with an exception.
        level.allow_extras();
        // A path (/tmp/bus.csv) is a value, on Windows too: no /option forms.
        level.allow_windows_style_options(false);
        return &level;
    }

    // The deepest level the line reached: a command, or a word of one.
    CLI::App *reached()
    {
        CLI::App *at = &app;
        while (!at->get_subcommands().empty())
            at = at->get_subcommands().front();
        return at;
    }
};

// Why a line that names no command is refused.
std::string noCommandText(
    const std::vector<Command> &table, CLI::App &app, CLI::App *reached, bool anyOption)
{
    // The line stopped at the first word of a longer name: "sensorctl cal" gives "cal takes get or
    // set".
    if (reached != &app) {
        std::string verbs;
        for (const Command &c : table) {
            const std::vector<std::string> name = wordsOf(c.name);
            if (name.size() > 1 && name[0] == reached->get_name())
                verbs += (verbs.empty() ? "" : " or ") + name[1];
        }
        return reached->get_name() + " takes " + verbs;
    }
    for (const std::string &word : app.remaining()) {
        if (isOptionWord(word))
            return anyOption ? word + " goes after the command: sensorctl COMMAND " + word
                             : "unknown option " + word;
        if (word != "--")
            return "unknown command " + word;
    }
    return "no command";
}

// Whether any command takes the option a word names.
bool anyCommandTakes(const std::vector<Command> &table, const std::string &word)
{
    // Cuts off an attached value: "--timeout=50" is compared as "--timeout". Without '=', find
    // gives npos and the whole word is kept.
    const std::string name = word.substr(0, word.find('='));
    for (const Command &c : table) {
        for (const Option &o : c.options) {
            if (name == "--" + o.name || (o.letter && name == std::string("-") + o.letter))
                return true;
        }
    }
    return false;
}

} // namespace

// Options are taken as they are read, so a refused line may already have changed some values and
// the given record. Parse each line against a fresh table.
ParsedLine parseCommandLine(std::vector<Command> &table, const std::vector<std::string> &words)
{
    ParsedLine parsed;
    const auto fail = [&parsed](std::string message) {
        parsed.kind = ParsedLine::Kind::Error;
        parsed.message = std::move(message);
        return parsed;
    };
    CommandLine line(table);
    try {
        // CLI11 takes its vector of words back to front, hence the reverse iterators.
        line.app.parse(std::vector<std::string>(words.rbegin(), words.rend()));
    } catch (const CLI::ParseError &e) {
        return fail(e.what());
    }
    CLI::App *at = line.reached();
    // Null when the line stopped at the top or at a level such as "cal". The count() test keeps
    // the lookup from adding a null entry.
    Command *command = line.commands.count(at) ? line.commands[at] : nullptr;
    parsed.command = command;
    // An option no command takes is refused first, help or not.
    for (const CLI::App *level :
        {static_cast<const CLI::App *>(&line.app), static_cast<const CLI::App *>(at)}) {
        for (const std::string &word : level->remaining()) {
            if (isOptionWord(word) && word != "--" && !anyCommandTakes(table, word))
                return fail("unknown option " + word.substr(0, word.find('=')));
        }
    }
    if (line.help) {
        parsed.kind = ParsedLine::Kind::Help;
        return parsed;
    }
    if (line.version) {
        parsed.kind = ParsedLine::Kind::Version;
        return parsed;
    }
    // Leftovers at the top level stood before the command. For "--timeout 50 read", passing the
    // top as the level reached skips the "takes" message and gives "--timeout goes after the
    // command", provided some command takes it.
    if (!command || !line.app.remaining().empty()) {
        const bool named
            = !line.app.remaining().empty() && anyCommandTakes(table, line.app.remaining().front());
        return fail(noCommandText(table, line.app, command ? &line.app : at, named));
    }
    for (const std::string &word : at->remaining()) {
        if (word == "--")
            continue;
        if (anyCommandTakes(table, word))
            return fail(command->name + " takes no " + word.substr(0, word.find('='))
                + " ('sensorctl " + command->name + " --help' lists its options)");
        return fail("unknown option " + word.substr(0, word.find('=')));
    }
    // The options in the order given, each taken by its own parser.
    std::map<const CLI::Option *, std::size_t> taken;
    // Holds an entry for each use, so a repeated option comes round again with index 1 and is
    // refused. Plain words appear too, but have no entry in `options`, where the lookup would
    // yield null.
    for (const CLI::Option *given : at->parse_order()) {
        if (given == line.wordsOption[at])
            continue;
        const Option &o = *line.options[given];
        const std::size_t index = taken[given]++;
        if (index > 0)
            return fail("--" + o.name + " is given twice");
        const auto &results = given->results();
        if (!o.value.empty() && (results.empty() || results.front().empty()))
            return fail("--" + o.name + " needs a value");
        // A bare switch arrives as "true"; "--json=false" arrives as "false" and is refused rather
        // than taken as on.
        if (o.value.empty() && !results.empty() && results.front() != "true")
            return fail("--" + o.name + " takes no value");
        command->given->add(o.name);
        if (std::string bad = o.take(o.value.empty() ? "" : results.front()); !bad.empty())
            return fail(bad);
    }
    const std::vector<std::string> &rest = line.words[at];
    // These checks run after the options are taken, since they judge the values and the given
    // record together. The first complaint stops the rest.
    std::string bad
        = command->arguments ? command->arguments(rest) : noArguments(command->name, rest);
    if (bad.empty() && command->line)
        bad = checkLine(*command->line, *command->given);
    if (bad.empty() && command->check)
        bad = command->check();
    if (!bad.empty())
        return fail(bad);
    parsed.kind = ParsedLine::Kind::Run;
    return parsed;
}

} // namespace sensortool
