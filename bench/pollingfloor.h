// The polling floor: what the window shows at each 50 ms tick, written the
// way a good Qt programmer writes it in a page, with no layers. A plain
// QWidget with the controls that change at a tick, at the window's sizes and
// fonts: three value boxes (red when the query goes, the decoded value in
// black when the reply comes), the request as hex text, the reply's emptied
// as the query goes and written when it comes, the two counters, and the lamp
// as a picture swap; a QTimer, and QSerialPort's readyRead. It has the
// window's repaint savings: the value boxes and the lamp are opaque, so
// nothing behind them is painted again; a text or a colour is set only when
// it changes; the lamp's pictures are the label's size, never scaled; and
// the value boxes draw their frame with the window's own cached style.
#pragma once

#include "ui/panelcachestyle.h"

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSerialPort>
#include <QTimer>

#include <cstdint>

namespace pollingfloor {

const QByteArray kQuery = QByteArray::fromHex("01030000000305CB");

inline QPixmap lamp(const QColor &color)
{
    QPixmap pixmap(16, 16);
    pixmap.fill(color);
    return pixmap;
}

inline void setColor(QWidget *widget, const QColor &color)
{
    if (widget->palette().color(QPalette::Text) == color)
        return;
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

inline void setText(QLineEdit *edit, const QString &text)
{
    if (edit->text() != text)
        edit->setText(text);
}

inline void setText(QLabel *label, const QString &text)
{
    if (label->text() != text)
        label->setText(text);
}

class Floor : public QWidget
{
public:
    explicit Floor(const QString &device)
        : m_port(device)
    {
        setWindowTitle("polling floor");
        setFixedSize(835, 680);
        QFont font;
        font.setFamilies({"宋体", "SimSun", "AR PL SungtiL GB", "AR PL UMing CN"});
        font.setPointSize(36);
        for (int i = 0; i < 3; ++i) {
            m_values[i] = new QLineEdit("0", this);
            m_values[i]->setGeometry(136, 112 + 90 * i, 193, 52);
            m_values[i]->setFont(font);
            m_values[i]->setAlignment(Qt::AlignCenter);
            m_values[i]->setStyle(&m_style);
            m_values[i]->setAttribute(Qt::WA_OpaquePaintEvent);
        }
        m_lamp = new QLabel(this);
        m_lamp->setGeometry(480, 88, 16, 16);
        m_lamp->setAttribute(Qt::WA_OpaquePaintEvent);
        m_events = new QLabel("0", this);
        m_events->setGeometry(504, 88, 57, 17);
        m_ticks = new QLabel("0", this);
        m_ticks->setGeometry(576, 88, 49, 17);
        m_request = new QLineEdit(this);
        m_request->setGeometry(72, 528, 305, 21);
        m_reply = new QPlainTextEdit(this);
        m_reply->setGeometry(72, 552, 729, 57);
        connect(&m_timer, &QTimer::timeout, this, [this] { query(); });
        connect(&m_port, &QSerialPort::readyRead, this, [this] { read(); });
    }

    bool open() { return m_port.open(QIODevice::ReadWrite) && m_port.setBaudRate(19200); }
    void poll() { m_timer.start(50); }
    QLineEdit *humidity() const { return m_values[2]; }

    void query()
    {
        setText(m_ticks, QString::number(++ticks));
        for (QLineEdit *box : m_values)
            setColor(box, Qt::red);
        m_lamp->setPixmap(m_yellow);
        m_port.clear(QSerialPort::Input);
        m_replyBytes.clear();
        if (!m_reply->toPlainText().isEmpty())
            m_reply->clear();
        m_port.write(kQuery);
        setText(m_request, kQuery.toHex(' ').toUpper());
    }

    long ticks = 0;
    long replies = 0;

private:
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
            setText(m_values[i], QString::number(raw / 100.0));
            setColor(m_values[i], Qt::black);
        }
        m_reply->setPlainText(m_replyBytes.toHex(' ').toUpper());
        setText(m_events, QString::number(++replies));
        m_lamp->setPixmap(m_green);
        m_replyBytes.clear();
    }

    sensortool::PanelCacheStyle m_style;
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

} // namespace pollingfloor
