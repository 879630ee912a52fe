// Draws the tool's icon, a pressure gauge, at the sizes Windows and the Linux
// desktop use, into PNG files and one ICO that holds them all.
//
//   drawicon DIR           writes DIR/sensortool-{16,32,48,256}.png and DIR/sensortool.ico
//   drawicon --check DIR   whether the pictures in DIR are what this draws (exit 0 or 1)
#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

#include <cstdio>

namespace {

const int kSizes[] = {16, 32, 48, 256};

QImage draw(int size)
{
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 256.0, size / 256.0);
    const QPointF centre(128, 128);
    // Rim and face.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(32, 78, 140));
    p.drawEllipse(centre, 122, 122);
    p.setBrush(QColor(246, 248, 250));
    p.drawEllipse(centre, 100, 100);
    // A scale over 270 degrees, its last quarter red; fewer ticks when small.
    const int ticks = size >= 48 ? 10 : 4;
    for (int i = 0; i <= ticks; ++i) {
        const double angle = qDegreesToRadians(225.0 - 270.0 * i / ticks);
        const QPointF dir(std::cos(angle), -std::sin(angle));
        p.setPen(QPen(i * 4 >= ticks * 3 ? QColor(200, 40, 30) : QColor(40, 40, 40),
            size >= 48 ? 9 : 16, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(centre + dir * 70, centre + dir * 88);
    }
    // The needle, pointing up and to the right, and its hub.
    const double needle = qDegreesToRadians(45.0);
    const QPointF tip = centre + QPointF(std::cos(needle), -std::sin(needle)) * 80;
    const QPointF side(std::sin(needle) * 11, std::cos(needle) * 11);
    QPainterPath path;
    path.moveTo(tip);
    path.lineTo(centre + side);
    path.lineTo(centre - side);
    path.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(210, 40, 30));
    p.drawPath(path);
    p.setBrush(QColor(32, 78, 140));
    p.drawEllipse(centre, 18, 18);
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

QByteArray png(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void put16(QByteArray &out, int v)
{
    out.append(char(v & 0xFF)).append(char((v >> 8) & 0xFF));
}

void put32(QByteArray &out, qint64 v)
{
    put16(out, int(v & 0xFFFF));
    put16(out, int((v >> 16) & 0xFFFF));
}

// An ICO of PNG images: the directory, then each image's PNG as it stands.
QByteArray ico(const QList<QImage> &images)
{
    QByteArray out;
    put16(out, 0);
    put16(out, 1);
    put16(out, int(images.size()));
    qint64 offset = 6 + 16 * images.size();
    QList<QByteArray> data;
    for (const QImage &image : images) {
        data << png(image);
        out.append(char(image.width() >= 256 ? 0 : image.width()));
        out.append(char(image.height() >= 256 ? 0 : image.height()));
        out.append(char(0)).append(char(0));
        put16(out, 1);
        put16(out, 32);
        put32(out, data.last().size());
        put32(out, offset);
        offset += data.last().size();
    }
    for (const QByteArray &d : data)
        out.append(d);
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const bool check = args.size() == 3 && args[1] == "--check";
    if (args.size() != (check ? 3 : 2)) {
        std::fprintf(stderr, "usage: drawicon [--check] DIR\n");
        return 2;
    }
    const QDir dir(args.last());
    QList<QImage> images;
    for (const int size : kSizes) {
        const QImage image = draw(size);
        images << image;
        const QString name = dir.filePath(QString("sensortool-%1.png").arg(size));
        if (check) {
            if (QImage(name).convertToFormat(QImage::Format_ARGB32) != image) {
                std::fprintf(stderr, "drawicon: %s is not what drawicon draws; run drawicon %s\n",
                    qPrintable(name), qPrintable(dir.path()));
                return 1;
            }
        } else if (!image.save(name, "PNG")) {
            std::fprintf(stderr, "drawicon: cannot write %s\n", qPrintable(name));
            return 1;
        }
    }
    QFile file(dir.filePath("sensortool.ico"));
    if (check) {
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != ico(images)) {
            std::fprintf(
                stderr, "drawicon: %s is not what drawicon draws\n", qPrintable(file.fileName()));
            return 1;
        }
        return 0;
    }
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(ico(images)) < 0)
        return 1;
    return 0;
}
