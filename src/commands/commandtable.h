// sensorctl's command line as one table: each command's entry (command.h),
// from which help, parsing, the refusal of an option a command does not
// take, and dispatch all come, so no option can be listed and refused, or
// accepted and ignored.
#pragma once

#include "commands/command.h"
#include "commands/world.h"

#include <string>
#include <vector>

namespace sensortool {

// Every command, each with a fresh set of options of its own.
std::vector<Command> commandTable();

struct ParsedLine
{
    enum class Kind { Run, Help, Version, Error };
    Kind kind = Kind::Error;
    Command *command = nullptr; // the command to run, or whose help to show
    std::string message; // for Error
};
// Reads the words after the program's name against the table.
ParsedLine parseCommandLine(std::vector<Command> &table, const std::vector<std::string> &words);

// The help of the whole program, and of one command.
std::string usageText(const std::vector<Command> &table);
std::string commandHelp(const Command &command);
// The table of exit statuses as --help prints it, one "  N  meaning" a line.
std::string statusText(const std::vector<int> &statuses);

} // namespace sensortool
