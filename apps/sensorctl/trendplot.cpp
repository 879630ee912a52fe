#include "trendplot.h"

#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace sensortool::ctl {

namespace {

struct Sample
{
    qint64 ms = 0;
    std::optional<double> values[3];
};

const char *kTitles[] = {"pressure, kPa", "temperature, °C", "humidity, %RH"};
const QColor kColours[] = {QColor(30, 90, 180), QColor(200, 60, 40), QColor(40, 140, 60)};

void drawPanel(QPainter &p, const QRect &area, const std::vector<Sample> &samples, int which,
    qint64 t0, qint64 t1)
{
    double low = std::numeric_limits<double>::max();
    double high = std::numeric_limits<double>::lowest();
    double sum = 0;
    int count = 0;
    for (const Sample &s : samples) {
        if (const auto v = s.values[which]) {
            low = std::min(low, *v);
            high = std::max(high, *v);
            sum += *v;
            ++count;
        }
    }
    const QFontMetrics metrics(p.font());
    const int line = metrics.height();
    QString title = kTitles[which];
    if (count > 0)
        title += QString("   min %1  mean %2  max %3")
                     .arg(low, 0, 'f', 2)
                     .arg(sum / count, 0, 'f', 2)
                     .arg(high, 0, 'f', 2);
    else
        title += "   no values";
    p.setPen(Qt::black);
    p.drawText(QRect(area.left(), area.top(), area.width(), line), Qt::AlignHCenter, title);

    const QRect plot(
        area.left() + 80, area.top() + line + 4, area.width() - 100, area.height() - 2 * line - 12);
    p.fillRect(plot, Qt::white);
    p.setPen(QColor(120, 120, 120));
    p.drawRect(plot);
    if (count == 0)
        return;
    if (high - low < 0.01) {
        low -= 0.5;
        high += 0.5;
    }
    const double pad = (high - low) * 0.05;
    low -= pad;
    high += pad;
    const auto x = [&](qint64 ms) {
        return plot.left() + (t1 > t0 ? double(ms - t0) / double(t1 - t0) : 0.5) * plot.width();
    };
    const auto y
        = [&](double v) { return plot.bottom() - (v - low) / (high - low) * plot.height(); };

    // Value axis: five labelled lines.
    for (int i = 0; i <= 4; ++i) {
        const double v = low + (high - low) * i / 4;
        const double yy = y(v);
        p.setPen(QColor(225, 225, 225));
        p.drawLine(QPointF(plot.left() + 1, yy), QPointF(plot.right() - 1, yy));
        p.setPen(Qt::black);
        p.drawText(QRectF(area.left(), yy - line / 2.0, 74, line),
            Qt::AlignRight | Qt::AlignVCenter, QString::number(v, 'f', 2));
    }
    // Time axis: start, middle, end.
    for (int i = 0; i <= 2; ++i) {
        const qint64 ms = t0 + (t1 - t0) * i / 2;
        const QString label = QDateTime::fromMSecsSinceEpoch(ms).toString("HH:mm:ss");
        const double xx = x(ms);
        const int w = metrics.horizontalAdvance(label);
        const double left = std::clamp(xx - w / 2.0, double(plot.left()), double(plot.right() - w));
        p.drawText(QPointF(left, plot.bottom() + line), label);
    }
    // The trend, broken where a tick failed.
    QPainterPath path;
    bool drawing = false;
    for (const Sample &s : samples) {
        if (!s.values[which]) {
            drawing = false;
            continue;
        }
        const QPointF point(x(s.ms), y(*s.values[which]));
        if (drawing)
            path.lineTo(point);
        else
            path.moveTo(point);
        drawing = true;
    }
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kColours[which], 2));
    p.drawPath(path);
    for (const Sample &s : samples) {
        if (s.values[which])
            p.drawPoint(QPointF(x(s.ms), y(*s.values[which])));
    }
    p.setRenderHint(QPainter::Antialiasing, false);
}

} // namespace

bool plotCsv(
    const QString &csvPath, const QString &pngPath, QSize size, int station, QString &error)
{
    QFile file(csvPath);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        error = "cannot read " + csvPath;
        return false;
    }
    QTextStream in(&file);
    const QString header = in.readLine().trimmed();
    if (!header.startsWith("time,station,pressure_kPa,temperature_C,humidity_pct,status")) {
        error = csvPath + " is not a CSV that poll wrote";
        return false;
    }
    std::vector<Sample> samples;
    while (!in.atEnd()) {
        const QStringList fields = in.readLine().split(',');
        if (fields.size() < 6)
            continue;
        const QDateTime time = QDateTime::fromString(fields[0], Qt::ISODateWithMs);
        bool ok = false;
        const int rowStation = fields[1].toInt(&ok);
        if (!time.isValid() || !ok)
            continue;
        if (station < 0)
            station = rowStation;
        if (rowStation != station)
            continue;
        Sample s;
        s.ms = time.toMSecsSinceEpoch();
        if (fields[5] == "ok") {
            for (int i = 0; i < 3; ++i) {
                bool valueOk = false;
                const double v = fields[2 + i].toDouble(&valueOk);
                if (valueOk)
                    s.values[i] = v;
            }
        }
        samples.push_back(s);
    }
    if (samples.empty()) {
        error = QString("%1 holds no rows of station %2").arg(csvPath).arg(station);
        return false;
    }
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(245, 245, 245));
    QPainter painter(&image);
    QFont font = painter.font();
    font.setPixelSize(std::max(11, size.height() / 55));
    painter.setFont(font);
    const int panel = size.height() / 3;
    for (int i = 0; i < 3; ++i)
        drawPanel(painter, QRect(10, i * panel + 6, size.width() - 20, panel - 12), samples, i,
            samples.front().ms, samples.back().ms);
    painter.end();
    if (!image.save(pngPath, "PNG")) {
        error = "cannot write " + pngPath;
        return false;
    }
    return true;
}

} // namespace sensortool::ctl
