#include "terminal.h"

#include <QByteArray>
#include <QtGlobal>

namespace sensortool::ctl {

void prepareConsole() { }

void chooseHeadlessPlatform()
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", QByteArray("offscreen"));
}

} // namespace sensortool::ctl
