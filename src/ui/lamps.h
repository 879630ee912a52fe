// The pictures of the link indicator's three lamps and of the window icon.
#pragma once

#include <QPixmap>

namespace sensortool {

QPixmap greenLampPixmap();
QPixmap yellowLampPixmap();
QPixmap redLampPixmap();
QPixmap windowIconPixmap();

} // namespace sensortool
