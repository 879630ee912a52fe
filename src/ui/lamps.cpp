#include "ui/lamps.h"

#include <QPainter>
#include <QRadialGradient>

namespace sensortool {

namespace {

// A 16 x 16 round lamp: body colour, rim, a small highlight at the upper left,
// on an opaque square or with transparent corners.
QPixmap lamp(const QColor &body, const QColor &rim, const QColor &highlight, const QColor *square)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(square ? *square : QColor(Qt::transparent));
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(rim, 1.2));
    painter.setBrush(body);
    painter.drawEllipse(QRectF(1.5, 1.5, 13, 13));
    painter.setPen(Qt::NoPen);
    painter.setBrush(highlight);
    painter.drawEllipse(QRectF(4, 4, 3.5, 3));
    return pixmap;
}

} // namespace

QPixmap greenLampPixmap()
{
    const QColor square(212, 208, 200);
    return lamp(QColor(40, 250, 2), QColor(20, 110, 0), Qt::white, &square);
}

QPixmap yellowLampPixmap()
{
    const QColor square(212, 208, 200);
    return lamp(QColor(250, 238, 2), QColor(90, 80, 0), QColor(255, 255, 210), &square);
}

QPixmap redLampPixmap()
{
    return lamp(QColor(255, 0, 0), Qt::black, Qt::white, nullptr);
}

QPixmap windowIconPixmap()
{
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A dial: the sensor's three readings as three coloured arcs around a needle.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(40, 70, 140));
    painter.drawEllipse(QRectF(1, 1, 30, 30));
    const QColor arcs[] = {QColor(40, 250, 2), QColor(250, 238, 2), QColor(255, 80, 60)};
    for (int i = 0; i < 3; ++i) {
        painter.setPen(QPen(arcs[i], 3, Qt::SolidLine, Qt::FlatCap));
        painter.drawArc(QRectF(5, 5, 22, 22), (200 - i * 75) * 16, 60 * 16);
    }
    painter.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(16, 16), QPointF(23, 10));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QPointF(16, 16), 2.5, 2.5);
    return pixmap;
}

} // namespace sensortool
