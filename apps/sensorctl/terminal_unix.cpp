#include "terminal.h"

#include <QByteArray>
#include <QtGlobal>

#include <unistd.h>

namespace sensortool::ctl {

bool stderrIsTerminal()
{
    return ::isatty(STDERR_FILENO) == 1;
}

void chooseHeadlessPlatform()
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
}

} // namespace sensortool::ctl
