#include "terminal.h"

#include <QByteArray>
#include <QtGlobal>

#include <csignal>
#include <cstdio>
#include <unistd.h>

namespace sensortool {

// A closed pipe (sensorctl poll | head) is a write error like any other, with
// its message and status, not a death by SIGPIPE.
void prepareConsole()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void chooseHeadlessPlatform()
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
}

void stopOnHangUp(void (*handler)(int))
{
    std::signal(SIGHUP, handler);
}

bool stderrIsTerminal()
{
    return ::isatty(fileno(stderr)) == 1;
}

} // namespace sensortool
