#include "commands/commandtable.h"

#include "commands/options.h"

#include <algorithm>

namespace sensortool {

using namespace opt;

namespace {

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

// The command whose name the words begin with, the longest; none when they
// begin with an option or no command's name.
const Command *leadingCommand(
    const std::vector<Command> &table, const std::vector<std::string> &words)
{
    const Command *found = nullptr;
    std::size_t longest = 0;
    for (const Command &c : table) {
        const std::vector<std::string> name = wordsOf(c.name);
        if (name.size() > longest && words.size() >= name.size()
            && std::equal(name.begin(), name.end(), words.begin())) {
            found = &c;
            longest = name.size();
        }
    }
    return found;
}

} // namespace

bool GivenOptions::has(const std::string &name) const
{
    return std::find(m_names.begin(), m_names.end(), name) != m_names.end();
}

std::string GivenOptions::firstOf(const std::vector<std::string> &names) const
{
    for (const std::string &name : m_names) {
        if (std::find(names.begin(), names.end(), name) != names.end())
            return name;
    }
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
    // Whether each option takes a value, and the long name of each letter,
    // from every command in the table: enough to read a line before its
    // command is known. Where the line begins with a command, its own
    // options have the last word (serve's --json takes a file, poll's is a
    // switch).
    std::map<std::string, bool> takesValue {{"help", false}, {"version", false}};
    std::map<char, std::string> letters {{'h', "help"}};
    const auto learn = [&](const Command &c) {
        for (const Option &o : c.options) {
            takesValue[o.name] = !o.value.empty();
            if (o.letter)
                letters[o.letter] = o.name;
        }
    };
    for (const Command &c : table)
        learn(c);
    if (const Command *first = leadingCommand(table, words))
        learn(*first);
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
        command->given->add(g.name);
        if (std::string bad = option->take(g.value); !bad.empty())
            return fail(bad);
    }
    const std::vector<std::string> rest(
        positional.begin() + std::ptrdiff_t(used), positional.end());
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
