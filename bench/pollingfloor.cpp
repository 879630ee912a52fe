// The polling floor: what the window shows at each 50 ms tick, done the
// straightest Qt way, with no layers. A plain QWidget with the controls that
// change at a tick, at the window's sizes and fonts: three value boxes (red
// when the query goes, the decoded value in black when the reply comes), the
// request as hex text, the reply's emptied as the query goes and written when
// it comes, the two counters, and the lamp as a picture swap; a QTimer, and
// QSerialPort's readyRead.
//   bench_pollingfloor DEVICE SECONDS   polls for one second, then measures
#include "pollmeter.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSerialPort>
#include <QTimer>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

const QByteArray kQuery = QByteArray::fromHex("01030000000305CB");

QPixmap lamp(const QColor &color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(color);
    return pixmap;
}

void setColor(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

class Floor : public QWidget
{
public:
    explicit Floor(const QString &device)
        : m_port(device)
    {
        setFixedSize(835, 680);
        QFont font;
        font.setFamilies({"宋体", "SimSun", "AR PL SungtiL GB", "AR PL UMing CN"});
        font.setPointSize(36);
        for (int i = 0; i < 3; ++i) {
            m_values[i] = new QLineEdit("0", this);
            m_values[i]->setGeometry(136, 112 + 90 * i, 193, 52);
            m_values[i]->setFont(font);
            m_values[i]->setAlignment(Qt::AlignCenter);
        }
        m_lamp = new QLabel(this);
        m_lamp->setGeometry(480, 88, 16, 16);
        m_lamp->setScaledContents(true);
        m_events = new QLabel("0", this);
        m_events->setGeometry(504, 88, 57, 17);
        m_ticks = new QLabel("0", this);
        m_ticks->setGeometry(576, 88, 49, 17);
        m_request = new QLineEdit(this);
        m_request->setGeometry(72, 528, 305, 21);
        m_reply = new QPlainTextEdit(this);
        m_reply->setGeometry(72, 552, 729, 57);
        connect(&m_timer, &QTimer::timeout, this, [this] { tick(); });
        connect(&m_port, &QSerialPort::readyRead, this, [this] { read(); });
    }

    bool start()
    {
        if (!m_port.open(QIODevice::ReadWrite) || !m_port.setBaudRate(19200))
            return false;
        m_timer.start(50);
        return true;
    }

    long ticks = 0;
    long replies = 0;

private:
    void tick()
    {
        m_ticks->setText(QString::number(++ticks));
        for (QLineEdit *box : m_values)
            setColor(box, Qt::red);
        m_lamp->setPixmap(m_yellow);
        m_port.clear(QSerialPort::Input);
        m_replyBytes.clear();
        m_reply->clear();
        m_port.write(kQuery);
        m_request->setText(kQuery.toHex(' ').toUpper());
    }

    void read()
    {
        m_replyBytes += m_port.readAll();
        if (m_replyBytes.size() < 11)
            return;
        const auto byte = [&](int i) { return static_cast<std::uint8_t>(m_replyBytes[i]); };
        for (int i = 0; i < 3; ++i) {
            // Pressure unsigned, temperature and humidity signed.
            const int word = byte(3 + 2 * i) << 8 | byte(4 + 2 * i);
            const int raw = i == 0 ? word : static_cast<std::int16_t>(word);
            m_values[i]->setText(QString::number(raw / 100.0));
            setColor(m_values[i], Qt::black);
        }
        m_reply->setPlainText(m_replyBytes.toHex(' ').toUpper());
        m_events->setText(QString::number(++replies));
        m_lamp->setPixmap(m_green);
        m_replyBytes.clear();
    }

    QSerialPort m_port;
    QTimer m_timer;
    QByteArray m_replyBytes;
    QLineEdit *m_values[3];
    QLineEdit *m_request;
    QPlainTextEdit *m_reply;
    QLabel *m_lamp;
    QLabel *m_events;
    QLabel *m_ticks;
    const QPixmap m_yellow = lamp(Qt::yellow);
    const QPixmap m_green = lamp(Qt::green);
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_pollingfloor DEVICE SECONDS\n");
        return 2;
    }
    Floor floor(QString::fromLocal8Bit(argv[1]));
    floor.show();
    if (!floor.start())
        return 2;
    const sensortool::PollMeter meter(
        std::stod(argv[2]), [&] { return floor.ticks; }, [&] { return floor.replies; });
    return QCoreApplication::exec();
}
