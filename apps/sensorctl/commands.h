// The subcommands of sensorctl.
#pragma once

#include <QStringList>

namespace sensortool::ctl {

// Exit statuses, the same in --help and the README.
enum Exit {
    kDone = 0,
    kException = 1, // the sensor answered with an exception
    kBadArguments = 2,
    kPortFailed = 3, // the port cannot be opened, or was lost
    kNoReply = 4, // no valid reply after the retries
    kVerifyFailed = 5, // --verify read back another value
};

// Runs one command line (the program's name first); returns the exit status.
int run(const QStringList &arguments);

} // namespace sensortool::ctl
