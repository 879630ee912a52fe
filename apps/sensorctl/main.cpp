// sensorctl: the headless companion for scripts, logging and whole RS-485
// buses, on the window's own port layer and protocol core.
#include "cli.h"
#include "commands/commands.h"
#include "modules.h"
#include "timezone.h"
#include "version.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char **argv)
{
    sensortool::nameTheTimeZone();
    // Only the picture needs QtGui's fonts (and its platform's warnings);
    // everything else, plot's help and refusals included, runs without them.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    std::unique_ptr<QCoreApplication> app;
    if (sensortool::commandOf(arguments) == "plot") {
        QString error;
        app = sensortool::makePlotApplication(argc, argv, error);
        if (!app) {
            std::fprintf(stderr, "sensorctl: plot: %s\n", error.toLocal8Bit().constData());
            return sensortool::kFileFailed;
        }
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName("sensorctl");
    QCoreApplication::setApplicationVersion(SENSORTOOL_VERSION);
    return sensortool::run(QCoreApplication::arguments());
}
