// sensorctl: the headless companion for scripts, logging and whole RS-485
// buses, on the window's own port layer and protocol core.
#include "cli.h"
#include "commands/commands.h"
#include "modules.h"
#include "version.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

int main(int argc, char **argv)
{
#ifdef Q_OS_LINUX
    // With TZ unset the C library looks at /etc/localtime afresh for every
    // local time taken: four stats a logged row, a tenth of a back-to-back
    // exchange over Modbus TCP. Named, the zone is read once; its daylight
    // saving rules come with it, and a zone changed under a running poll is
    // taken up at its next start.
    if (!std::getenv("TZ"))
        setenv("TZ", ":/etc/localtime", 0);
#endif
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
