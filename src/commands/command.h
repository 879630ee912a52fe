// A command of sensorctl's as its table entry: the options it takes (each
// with its parser and limits), its arguments, its runner and the exit
// statuses it can give. Each command's entry is in the command's own file.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sensortool {

class World;
struct LineOptions;

// The options a command line gave, by name, in the order given: the one
// record of what was given, for the checks of what goes together.
class GivenOptions
{
public:
    void add(const std::string &name) { m_names.push_back(name); }
    bool has(const std::string &name) const;
    // The first of `names` that was given, or empty.
    std::string firstOf(const std::vector<std::string> &names) const;

private:
    std::vector<std::string> m_names;
};

struct Option
{
    std::string name; // without the dashes: "timeout"
    char letter = 0; // a one-letter form ('v' for -v), or 0
    std::string value; // what the value is called ("MS"); empty for a switch
    std::string help;
    // Takes the value (empty for a switch); an error message, or empty.
    std::function<std::string(const std::string &value)> take;
};

struct Command
{
    std::string name; // "read", "cal get"
    std::string synopsis; // what follows the name in a usage line
    std::string summary; // one line, for the list of commands
    std::string details; // the command's help
    std::vector<Option> options;
    // Takes the words after the name; an error message, or empty.
    std::function<std::string(const std::vector<std::string> &words)> arguments;
    // Once everything is taken: what is missing or does not go together.
    std::function<std::string()> check;
    // The line the command talks over (null for none), checked once its
    // options are taken.
    std::shared_ptr<LineOptions> line;
    // Filled in as the command line is read.
    std::shared_ptr<GivenOptions> given = std::make_shared<GivenOptions>();
    std::function<int(World &world)> run;
    std::vector<int> statuses; // the exit statuses it can give
};

// The entries, each in its command's file, in the order the help lists them.
Command readCommandEntry();
Command pollCommandEntry();
Command scanCommandEntry();
Command doctorEntry();
Command calGetEntry();
Command calSetEntry();
Command addressGetEntry();
Command addressSetEntry();
Command rawEntry();
Command serveEntry();
Command gatewayEntry();
Command plotEntry();
Command portsEntry();

} // namespace sensortool
