// sensorctl's front: the command line into a command's options, the line
// opened, the files, and the exit status.
#pragma once

#include <QStringList>

namespace sensortool {

// The command a command line runs ("plot", ...), before any application
// exists; none for a line that asks for help or the version, or is refused.
QString commandOf(const QStringList &arguments);

// Runs one command line (the program's name first); returns the exit status.
int run(const QStringList &arguments);

} // namespace sensortool
