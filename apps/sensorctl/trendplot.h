// The trend picture of a CSV that poll wrote: pressure, temperature and
// humidity in three stacked panels against time, with gaps where a tick
// failed and min / mean / max in each panel's title.
#pragma once

#include <QSize>
#include <QString>

#include <string>

namespace sensortool {

// csvPath "-" reads standard input. station -1: the first station in the
// file, and `note` says which was drawn when it holds several. False, with a
// reason, when the file cannot be read, holds no row of that station, or the
// picture cannot be written.
bool plotCsv(const QString &csvPath, const QString &pngPath, QSize size, int station,
    QString &error, std::string &note);

} // namespace sensortool
