#include "trendplot.h"

#include "sinks/csv/csvlog.h"

#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace sensortool {

namespace {

struct Sample
{
    qint64 ms = 0;
    std::optional<double> values[3];
};

const QColor kColours[] = {QColor(30, 90, 180), QColor(200, 60, 40), QColor(40, 140, 60)};

// "pressure, kPa   min 101.30  mean 101.40  max 101.50"
QString titleOf(int which, const Stats &stats)
{
    const QString title
        = QString("%1, %2").arg(Reading::kNames[which], QString::fromUtf8(Reading::kUnits[which]));
    if (stats.count == 0)
        return title + "   no values";
    return title
        + QString("   min %1  mean %2  max %3")
              .arg(QString::fromStdString(csvNumber(stats.low)),
                  QString::fromStdString(csvNumber(stats.mean())),
                  QString::fromStdString(csvNumber(stats.high)));
}

// 1, 2 or 5 times a power of ten, at least `rough`.
double niceStep(double rough)
{
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (const double m : {1.0, 2.0, 5.0, 10.0}) {
        if (m * power >= rough)
            return m * power;
    }
    return 10 * power;
}

// The times are drawn at the log's own offset from UTC, whatever the zone of
// the machine that draws them.
void drawPanel(QPainter &p, const QRect &area, const std::vector<Sample> &samples, int which,
    const Stats &stats, qint64 t0, qint64 t1, int offset)
{
    const QFontMetrics metrics(p.font());
    const int line = metrics.height();
    const QString title = titleOf(which, stats);
    double low = stats.low;
    double high = stats.high;
    const long long count = stats.count;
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
    // The axis runs between round values a round step apart.
    // As many lines as the panel has room for labels, four at most.
    const int room = std::clamp(int(plot.height() / (1.5 * line)), 1, 4);
    // Readings are in hundredths: no step finer than one.
    const double step = std::max(0.01, niceStep((high - low) / room));
    low = std::floor(low / step) * step;
    high = std::ceil(high / step) * step;
    const int steps = int(std::lround((high - low) / step));
    const int decimals = std::clamp(int(std::ceil(-std::log10(step))), 0, 2);
    const auto x = [&](qint64 ms) {
        return plot.left() + (t1 > t0 ? double(ms - t0) / double(t1 - t0) : 0.5) * plot.width();
    };
    const auto y
        = [&](double v) { return plot.bottom() - (v - low) / (high - low) * plot.height(); };

    // Value axis: a labelled line at every step.
    for (int i = 0; i <= steps; ++i) {
        const double v = low + step * i;
        const double yy = y(v);
        p.setPen(QColor(225, 225, 225));
        p.drawLine(QPointF(plot.left() + 1, yy), QPointF(plot.right() - 1, yy));
        p.setPen(Qt::black);
        p.drawText(QRectF(area.left(), yy - line / 2.0, 74, line),
            Qt::AlignRight | Qt::AlignVCenter, QString::number(v, 'f', decimals));
    }
    // Time axis: start, middle, end; with milliseconds for a run under ten seconds.
    const QString format = t1 - t0 < 10000 ? "HH:mm:ss.zzz" : "HH:mm:ss";
    // Start, middle and end where three labels fit the width; else start and end.
    const int labels = 3 * metrics.horizontalAdvance(format + "  ") <= plot.width() ? 2 : 1;
    for (int i = 0; i <= labels; ++i) {
        const qint64 ms = t0 + (t1 - t0) * i / labels;
        const QString label
            = QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, offset).toString(format);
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

// A station's rows of a log poll wrote, and what else the log held.
struct Log
{
    std::vector<Sample> samples;
    std::vector<int> stations; // every station of the file, in order of first row
    int station = -1; // the one drawn
    int offset = 0; // the log's offset from UTC, seconds
};

// Reads the log's rows of `station` (-1: the first in the file); false, with
// the reason, for a file that cannot be read or is no log of poll's.
bool readLog(const QString &csvPath, int station, Log &log, QString &error)
{
    QFile file;
    const bool fromStdin = csvPath == "-";
    if (fromStdin ? !file.open(stdin, QIODevice::ReadOnly)
                  : (file.setFileName(csvPath), !file.open(QIODevice::ReadOnly))) {
        error = "cannot read " + csvPath + ": " + file.errorString();
        return false;
    }
    const QString name = fromStdin ? QString("standard input") : csvPath;
    QByteArray header = file.readLine().trimmed();
    // A spreadsheet that saves the file again puts a byte-order mark first.
    if (header.startsWith("\xEF\xBB\xBF"))
        header.remove(0, 3);
    if (header != kCsvHeader) {
        error = name + " is not a CSV that poll wrote";
        return false;
    }
    log.station = station;
    while (!file.atEnd()) {
        const auto row = parseCsvLine(file.readLine().toStdString());
        if (!row)
            continue;
        const QDateTime time
            = QDateTime::fromString(QString::fromStdString(row->time), Qt::ISODateWithMs);
        if (!time.isValid())
            continue;
        if (std::find(log.stations.begin(), log.stations.end(), row->station) == log.stations.end())
            log.stations.push_back(row->station);
        if (log.station < 0)
            log.station = row->station;
        if (row->station != log.station)
            continue;
        Sample s;
        s.ms = time.toMSecsSinceEpoch();
        if (log.samples.empty())
            log.offset = time.offsetFromUtc();
        for (int i = 0; i < 3; ++i)
            s.values[i] = row->values[std::size_t(i)];
        log.samples.push_back(s);
    }
    if (log.samples.empty()) {
        error = log.station < 0
            ? name + " holds no rows"
            : QString("%1 holds no rows of station %2").arg(name).arg(log.station);
        return false;
    }
    return true;
}

// Rows out of time order (a clock stepped back, rows sorted another way) are
// put in time order, never drawn with the line run back over itself; what
// the picture leaves out is said in `note`.
void orderAndNote(Log &log, bool chosen, std::string &note)
{
    const auto earlier = [](const Sample &a, const Sample &b) { return a.ms < b.ms; };
    if (!std::is_sorted(log.samples.begin(), log.samples.end(), earlier)) {
        std::stable_sort(log.samples.begin(), log.samples.end(), earlier);
        note += std::string(note.empty() ? "" : "; ")
            + "the rows are not in time order (a clock stepped back?): drawn in time order";
    }
    if (!chosen && log.stations.size() > 1) {
        std::string others;
        for (const int st : log.stations) {
            if (st != log.station)
                others += (others.empty() ? "" : ", ") + std::to_string(st);
        }
        note += std::string(note.empty() ? "" : "; ") + "drew station "
            + std::to_string(log.station) + "; the file also holds station"
            + (log.stations.size() > 2 ? "s " : " ") + others + " (choose one with --station)";
    }
}

// The largest font, up to a 55th of the height, whose titles fit the width.
QFont fittingFont(QPainter &painter, QSize size, const std::array<Stats, 3> &stats)
{
    QFont font = painter.font();
    int pixels = std::max(11, size.height() / 55);
    for (; pixels > 7; --pixels) {
        font.setPixelSize(pixels);
        const QFontMetrics metrics(font);
        int widest = 0;
        for (int i = 0; i < 3; ++i)
            widest = std::max(widest, metrics.horizontalAdvance(titleOf(i, stats[std::size_t(i)])));
        if (widest <= size.width() - 20)
            break;
    }
    return font;
}

// The caption, whose readings, which day, at which offset from UTC, over
// the three panels.
QImage picture(const Log &log, QSize size)
{
    std::array<Stats, 3> stats;
    for (const Sample &s : log.samples) {
        for (std::size_t i = 0; i < stats.size(); ++i) {
            if (s.values[i])
                stats[i].add(*s.values[i]);
        }
    }
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(245, 245, 245));
    QPainter painter(&image);
    const QFont font = fittingFont(painter, size, stats);
    painter.setFont(font);
    const int band = QFontMetrics(font).height() + 8;
    const qint64 from = log.samples.front().ms;
    const qint64 to = log.samples.back().ms;
    const QDateTime first = QDateTime::fromMSecsSinceEpoch(from, Qt::OffsetFromUTC, log.offset);
    const QDateTime last = QDateTime::fromMSecsSinceEpoch(to, Qt::OffsetFromUTC, log.offset);
    QString day = first.toString("yyyy-MM-dd");
    if (last.date() != first.date())
        day += " to " + last.toString("yyyy-MM-dd");
    const QString zone = log.offset == 0 ? QString("UTC") : first.toString("t"); // UTC+01:00
    painter.setPen(Qt::black);
    painter.drawText(QRect(10, 4, size.width() - 20, band - 4), Qt::AlignLeft | Qt::AlignVCenter,
        QString("station %1    %2    times in %3").arg(log.station).arg(day, zone));
    const int panel = (size.height() - band) / 3;
    for (int i = 0; i < 3; ++i)
        drawPanel(painter, QRect(10, band + i * panel + 6, size.width() - 20, panel - 12),
            log.samples, i, stats[std::size_t(i)], from, to, log.offset);
    painter.end();
    return image;
}

} // namespace

bool plotCsv(const QString &csvPath, const QString &pngPath, QSize size, int station,
    QString &error, std::string &note)
{
    Log log;
    if (!readLog(csvPath, station, log, error))
        return false;
    orderAndNote(log, station >= 0, note);
    const QImage image = picture(log, size);
    // Written beside and renamed over: an earlier picture is never left cut short.
    QSaveFile file(pngPath);
    if (!file.open(QIODevice::WriteOnly) || !image.save(&file, "PNG") || !file.commit()) {
        error = "cannot write " + pngPath + ": " + file.errorString();
        return false;
    }
    return true;
}

} // namespace sensortool
