// sensorctl: the headless companion for scripts, logging and whole RS-485
// buses, on the window's own port layer and protocol core.
#include "cli.h"
#include "terminal.h"
#include "version.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <memory>

int main(int argc, char **argv)
{
    // Only the picture needs QtGui's fonts; everything else runs without them.
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    std::unique_ptr<QCoreApplication> app;
    if (sensortool::commandOf(arguments) == "plot") {
        sensortool::chooseHeadlessPlatform();
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName("sensorctl");
    QCoreApplication::setApplicationVersion(SENSORTOOL_VERSION);
    return sensortool::run(QCoreApplication::arguments());
}
