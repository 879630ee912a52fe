/*
 * Makes the Qt application that plotting needs and passes the drawing itself on to plotCsv.
 */
#include "moduleentries.h"
#include "terminal.h"
#include "trendplot.h"

#include <QGuiApplication>

QCoreApplication *sensorctlPlotApplication(int &argc, char **argv)
{
    // Must come before the constructor, which reads QT_QPA_PLATFORM.
    sensortool::chooseHeadlessPlatform();
    return new QGuiApplication(argc, argv);
}

bool sensorctlPlotCsv(const QString &csvPath, const QString &pngPath, QSize size, int station,
    QString &error, std::string &note)
{
    return sensortool::plotCsv(csvPath, pngPath, size, station, error, note);
}
