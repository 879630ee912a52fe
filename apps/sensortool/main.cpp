// sensortool: the service tool's window.
#include "frmmain.h"
#include "programfolder.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QApplication::setApplicationName("sensortool");
    sensortool::frmMain window(sensortool::programFolder());
    window.load();
    window.show();
    window.focusFirst();
    return app.exec();
}
