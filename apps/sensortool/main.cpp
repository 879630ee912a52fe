// sensortool: the service tool's window.
#include "serial/settingsfolder.h"
#include "serialqt/programfolder.h"
#include "ui/frmmain.h"

#include <QApplication>
#include <QIcon>

// Loads the window from the settings folder derived from the program folder, shows it, and returns
// the event loop's exit code.
int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("sensortool");
    QIcon icon;
    for (const int size : {16, 32, 48, 256})
        icon.addFile(QString(":/icon/sensortool-%1.png").arg(size));
    QApplication::setWindowIcon(icon);
    // Declared after app, so the window is destroyed while the application still exists.
    sensortool::frmMain window(sensortool::settingsFolder(sensortool::programFolder()));
    window.load();
    window.show();
    window.focusFirst();
    return app.exec();
}
