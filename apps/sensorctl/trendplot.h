// The trend picture of a CSV that poll wrote: pressure, temperature and
// humidity in three stacked panels against time, with gaps where a tick
// failed and min / mean / max in each panel's title.
#pragma once

#include <QSize>
#include <QString>

namespace sensortool::ctl {

// station -1: the first station in the file. False, with a reason, when the
// file cannot be read or holds no row of that station.
bool plotCsv(
    const QString &csvPath, const QString &pngPath, QSize size, int station, QString &error);

} // namespace sensortool::ctl
