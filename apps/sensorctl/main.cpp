// sensorctl: the headless companion for scripts, logging and whole RS-485
// buses, on the window's own port layer and protocol core.
#include "commands.h"
#include "terminal.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstring>
#include <memory>

int main(int argc, char **argv)
{
    // Only the picture needs QtGui's fonts; everything else runs without them.
    const bool plot = argc > 1 && std::strcmp(argv[1], "plot") == 0;
    std::unique_ptr<QCoreApplication> app;
    if (plot) {
        sensortool::ctl::chooseHeadlessPlatform();
        app = std::make_unique<QGuiApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    QCoreApplication::setApplicationName("sensorctl");
    return sensortool::ctl::run(QCoreApplication::arguments());
}
