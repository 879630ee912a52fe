/*
 * Builds the tool's main window entirely in code and acts as the screen that MainLogic works on.
 * The builders create each control with an object name, and enter those the logic uses into
 * m_controls or m_lamps; wireEvents() and applyTabOrder() then find buttons and fields by those
 * names, so they have to run after the builders. Clicks do no work here: they are posted to the
 * logic as events, and the logic is handed the form so that it can read and write texts, colours,
 * lamps, lists and the timer by identifier. On the way down the timer and the logic go first,
 * while the port and the controls still exist.
 */
#include "ui/frmmain.h"

#include "protocol/sensormap.h"
#include "ui/lamps.h"
#include "ui/panelcachestyle.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

namespace sensortool {

namespace {

const QColor kGrey(224, 224, 224);
const QColor kRed(255, 0, 0);
const QColor kBlack(0, 0, 0);

// Places and sizes are kept in twips, 15 to a pixel at 96 dpi.
QRect twips(int left, int top, int width, int height)
{
    // Each number is rounded to the nearest pixel on its own: 12510 by 9795 gives a window of 834
    // by 653 pixels, and a label height of 255 gives 17.
    return QRect(
        qRound(left / 15.0), qRound(top / 15.0), qRound(width / 15.0), qRound(height / 15.0));
}

// fromStdString() reads the bytes as UTF-8, and text() goes back with toStdString(), so Chinese
// text survives the round trip.
QString q(const std::string &text)
{
    return QString::fromStdString(text);
}

QFont songti(double points, bool bold)
{
    QFont font;
    // The named face first; a Song-style face with the same glyphs where it is missing.
    font.setFamilies({"宋体", "SimSun", "AR PL SungtiL GB", "AR PL UMing CN", "Noto Serif CJK SC"});
    // The F variant takes fractions of a point, which the polling buttons need for their 14.25.
    font.setPointSizeF(points);
    font.setBold(bold);
    return font;
}

// Sets both roles because a QLabel draws its text with WindowText and a QLineEdit with Text;
// callers need not know which kind they hold. setTextColor() compares the same two roles, so the
// pair must stay in step.
void setForeground(QWidget *widget, const QColor &color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    palette.setColor(QPalette::Text, color);
    widget->setPalette(palette);
}

// The parent owns the widget and `place` is relative to it. The object name is more than a tag:
// other methods look controls up by it, so renaming one means changing those lists as well.
QLabel *label(QWidget *parent, const char *name, const QString &text, const QRect &place,
    bool centred = false)
{
    auto *widget = new QLabel(text, parent);
    widget->setObjectName(name);
    widget->setGeometry(place);
    widget->setAlignment((centred ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignTop);
    return widget;
}

QLineEdit *lineEdit(
    QWidget *parent, const char *name, const QString &text, const QRect &place, bool centred)
{
    auto *widget = new QLineEdit(text, parent);
    widget->setObjectName(name);
    widget->setGeometry(place);
    widget->setAlignment(centred ? Qt::AlignCenter : Qt::AlignLeft | Qt::AlignVCenter);
    widget->setTextMargins(0, 0, 0, 0);
    return widget;
}

QPushButton *button(QWidget *parent, const char *name, const QString &caption, const QRect &place)
{
    auto *widget = new QPushButton(caption, parent);
    widget->setObjectName(name);
    widget->setGeometry(place);
    widget->setAutoDefault(false);
    return widget;
}

QGroupBox *frame(QWidget *parent, const char *name, const QString &caption, const QRect &place)
{
    auto *widget = new QGroupBox(caption, parent);
    widget->setObjectName(name);
    widget->setGeometry(place);
    return widget;
}

// A grey area that holds other controls. A plain QWidget does not fill its own background, hence
// the auto fill with a palette of its own. Tab reaches it but a click does not give it the focus;
// applyTabOrder() has a place for both of these boxes.
QWidget *pictureBox(QWidget *parent, const char *name, const QRect &place)
{
    auto *widget = new QWidget(parent);
    widget->setObjectName(name);
    widget->setGeometry(place);
    widget->setAutoFillBackground(true);
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, kGrey);
    widget->setPalette(palette);
    widget->setFocusPolicy(Qt::TabFocus);
    return widget;
}

// A thin line between two points of its parent.
class LineControl : public QWidget
{
public:
    LineControl(QWidget *parent, QPoint from, QPoint to)
        : QWidget(parent)
    {
        // The two ends may come in any order, as with the one in Frame6 that runs from (144,16)
        // down and left to (136,32); normalized() turns that into a rectangle of positive size,
        // and the extra pixel gives room at the right and bottom.
        const QRect bounds = QRect(from, to).normalized().adjusted(0, 0, 1, 1);
        setGeometry(bounds);
        // Painting uses the widget's own coordinates, so the parent's points are shifted by the
        // corner of the bounds.
        m_from = from - bounds.topLeft();
        m_to = to - bounds.topLeft();
        // Clicks on the line go to the frame beneath it.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawLine(m_from, m_to);
    }

private:
    QPoint m_from;
    QPoint m_to;
};

} // namespace

// The port and the panel style are made in the initialiser list because the body needs both: the
// logic takes a reference to the port, and buildControls() hands the style to the value boxes and
// to Frame6.
frmMain::frmMain(const std::filesystem::path &programDir, QWidget *parent)
    : QWidget(parent)
    , MSComm1(std::make_unique<SerialCommPort>(programDir))
    , m_panelStyle(std::make_unique<PanelCacheStyle>())
{
    setObjectName("frmMain");
    // The logic gets references to the port and to this form, so both must outlive it. The
    // controls do not exist yet here: a call to text() or setText() from the logic's constructor
    // would find no entry in m_controls.
    m_logic = std::make_unique<MainLogic>(*MSComm1, *this, programDir);
    setWindowTitle("TQ4820K温湿度及大气气压一体式传感器工具软件");
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint
        | Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    // Only the size of the rectangle is used; the position is set at the end of the constructor.
    setFixedSize(twips(0, 0, 12510, 9795).size());
    setWindowIcon(QIcon(windowIconPixmap()));
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, kGrey);
    setPalette(palette);

    buildControls();
    wireEvents();
    applyTabOrder();

    // With no screen reported, the place is left to the window system. availableGeometry() leaves
    // out task bars and the like, so the window is centred in the space that is really free.
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect centred(QPoint(), size());
        centred.moveCenter(screen->availableGeometry().center());
        move(centred.topLeft());
    }
}

frmMain::~frmMain()
{
    // The cached style goes with the members, before the widgets that use it
    // (the value boxes, the counters' frame) do.
    for (QWidget *widget : findChildren<QWidget *>()) {
        // A style set on a widget is neither owned by it nor passed on to its children, so the
        // comparison matches just the widgets that were given it directly: the four value boxes
        // and Frame6. A null style puts them back on the application's.
        if (widget->style() == m_panelStyle.get())
            widget->setStyle(nullptr);
    }
    // The timer stops before the logic goes, and the logic goes before the port and the controls
    // it refers to are destroyed.
    Timer2.setEnabled(false);
    m_logic.reset();
}

// Each builder enters in m_controls what the logic addresses by Ctl. A control left out there
// still shows on the window, but text(), setText() and setTextColor() fail on it in at().
void frmMain::buildControls()
{
    buildModbusFrame();
    buildPortFrame();
    buildMeasurementPanel();
    buildStatusFrame();
    buildCalibrationFrame();
    buildAddressFrame();
    buildQueryFrame();
    buildCommandFrame();
    label(this, "Label4", "技术支持：请与传感器供应商联系", twips(120, 9480, 12375, 255));
}

// MODBUS settings
void frmMain::buildModbusFrame()
{
    // The four boxes have no validator: whatever is typed reaches the logic as text, and the
    // checking of ranges is not done here.
    QGroupBox *frame10 = frame(this, "Frame10", "MODBUS设置", twips(120, 120, 6015, 735));
    label(frame10, "Label8(0)", "设备地址", twips(120, 360, 855, 255));
    m_controls[Ctl::txtStationID]
        = lineEdit(frame10, "txtStationID", "2", twips(840, 360, 495, 270), true);
    label(frame10, "Label8(3)", "功 能 码", twips(1560, 360, 855, 255));
    m_controls[Ctl::txtFunID]
        = lineEdit(frame10, "txtFunID", "3", twips(2280, 360, 495, 270), true);
    label(frame10, "Label8(1)", "超始地址", twips(2880, 360, 855, 255));
    m_controls[Ctl::txtStartID]
        = lineEdit(frame10, "txtStartID", "0", twips(3600, 360, 495, 270), true);
    label(frame10, "Label8(2)", "数据长度", twips(4320, 360, 735, 255));
    m_controls[Ctl::txtDataLength]
        = lineEdit(frame10, "txtDataLength", "3", twips(5040, 360, 495, 270), true);
}

// Serial port settings
void frmMain::buildPortFrame()
{
    QGroupBox *frame5 = frame(this, "Frame5", "串口设置", twips(6360, 120, 5835, 900));
    label(frame5, "Label3", "串口号", twips(120, 240, 615, 255));
    Combo1 = new QComboBox(frame5);
    Combo1->setObjectName("Combo1");
    Combo1->setGeometry(twips(720, 240, 1095, 300));
    Combo1->setEditable(true);
    // A text typed and confirmed with Enter is not added to the entries, so the list keeps its
    // fixed contents and an index keeps its meaning: index 3 is COM4.
    Combo1->setInsertPolicy(QComboBox::NoInsert);
    for (int n = 1; n <= 16; ++n)
        Combo1->addItem(QString("COM%1").arg(n));
    // Adding the first entry to an empty list selects it, so the selection is taken back. The
    // order matters: clearing the index also clears the text, so the starting text has to come
    // after. The list then shows COM4 with no entry selected, and listIndex() gives -1.
    Combo1->setCurrentIndex(-1);
    Combo1->setEditText("COM4");
    label(frame5, "Label5(2)", "波特率", twips(2040, 240, 615, 255));
    Combo2 = new QComboBox(frame5);
    Combo2->setObjectName("Combo2");
    Combo2->setGeometry(twips(2640, 240, 1095, 300));
    Combo2->setEditable(true);
    Combo2->setInsertPolicy(QComboBox::NoInsert);
    for (const std::int32_t rate : kSensorRates)
        Combo2->addItem(QString::number(rate));
    // The same steps as for Combo1: no rate is selected, and 19200 is only shown as text.
    Combo2->setCurrentIndex(-1);
    Combo2->setEditText("19200");
    button(frame5, "cmdCom", "保存设置", twips(4080, 240, 1095, 495));
}

// The measurement panel
void frmMain::buildMeasurementPanel()
{
    QGroupBox *frame2 = frame(this, "Frame2", "观察窗", twips(120, 1080, 6135, 5055));
    PictureShow = pictureBox(frame2, "PictureShow", twips(120, 240, 5895, 4575));
    // `ocr` chooses the font for the "Kpa" unit; every other caption on the panel takes the light
    // title face. In both lists the later families stand in where the first is not installed.
    const auto unitLabel = [&](const char *name, const QString &text, const QRect &place,
                               const QColor &color, bool ocr) {
        QLabel *unit = label(PictureShow, name, text, place);
        QFont font;
        if (ocr) {
            font.setFamilies({"OCR A Extended", "OCR A", "DejaVu Sans Mono"});
            font.setPointSizeF(18);
        } else {
            font.setFamilies({"Perpetua Titling MT", "AR PL SungtiL GB", "DejaVu Serif"});
            font.setPointSizeF(18);
            font.setWeight(QFont::Light);
        }
        unit->setFont(font);
        setForeground(unit, color);
        unit->setAttribute(Qt::WA_TranslucentBackground);
    };
    const auto valueBox = [&](Ctl control, const char *name, const QRect &place) {
        QLineEdit *box = lineEdit(PictureShow, name, "0", place, true);
        box->setFont(songti(36, false));
        box->setStyle(m_panelStyle.get());
        // Promises Qt that the box paints every one of its pixels, so the panel behind is not
        // repainted with each new value. This holds only while the style fills the whole
        // rectangle; one that left gaps would show stale pixels there.
        box->setAttribute(Qt::WA_OpaquePaintEvent);
        m_controls[control] = box;
    };
    unitLabel("lblDanWei(2)", "大气气压", twips(240, 720, 1455, 495), kBlack, false);
    valueBox(Ctl::txtValue0, "txtValue(0)", twips(1920, 600, 2895, 780));
    unitLabel("lblDanWei(0)", "Kpa", twips(5040, 960, 735, 495), kRed, true);
    unitLabel("lblDanWei(1)", "温      度", twips(240, 2160, 1455, 495), kBlack, false);
    valueBox(Ctl::txtValue1, "txtValue(1)", twips(1920, 1800, 2895, 780));
    unitLabel("lblDanWei(5)", "湿      度", twips(240, 3480, 1695, 615), kBlack, false);
    valueBox(Ctl::txtValue2, "txtValue(2)", twips(1920, 3360, 2895, 780));
    // Beyond the panel's edge: they exist, and are never seen.
    unitLabel("lblDanWei(3)", "℃", twips(6240, 4680, 495, 495), kRed, false);
    unitLabel("lblDanWei(10)", "", twips(6120, 4800, 495, 495), kRed, false);
    unitLabel("lblDanWei(4)", "", twips(6240, 6000, 495, 495), kRed, false);
    // The panel is 5895 by 4575 twips and clips its children, so a top of 6960 lies below its
    // bottom edge. The box is still entered in m_controls, so reading or writing txtValue3 works
    // like any other.
    valueBox(Ctl::txtValue3, "txtValue(3)", twips(3120, 6960, 2895, 780));
    unitLabel("lblDanWei(7)", "气     压", twips(360, 7080, 2535, 735), kBlack, false);
}

// Link indicator and counters
void frmMain::buildStatusFrame()
{
    QGroupBox *frame6 = frame(this, "Frame6", "运行状态指示", twips(6360, 1080, 5895, 615));
    // The counters inside change at every polling tick and repaint the frame
    // behind them: it is drawn once and copied.
    frame6->setStyle(m_panelStyle.get());
    QWidget *picture2 = pictureBox(frame6, "Picture2", twips(480, 240, 900, 255));
    // The three lamps lie at the same place in Picture2 and none is hidden: the one in front is
    // the one seen. raise() and frontLamp() work on that stacking, so the lamps must keep one
    // common parent.
    const auto lampImage = [&](Lamp lamp, const char *name, const QPixmap &pixmap, int width) {
        auto *image = new QLabel(picture2);
        // The green and yellow pictures are opaque squares that fill their
        // image: nothing beneath them need be painted while they are in front.
        image->setAttribute(Qt::WA_OpaquePaintEvent, !pixmap.hasAlphaChannel());
        image->setObjectName(name);
        // The widths of 225 and 240 twips come to 15 and 16 pixels; setScaledContents() fits the
        // picture to that, whatever its own size.
        image->setGeometry(twips(360, 0, width, 240));
        image->setPixmap(pixmap);
        image->setScaledContents(true);
        image->setToolTip("数据采集通讯状态指示");
        m_lamps[lamp] = image;
    };
    // A new child is stacked above its elder siblings, so the last one made, imgConnected, is in
    // front until the logic raises another.
    lampImage(Lamp::imgNotConnected, "imgNotConnected", redLampPixmap(), 225);
    lampImage(Lamp::ImgYellow, "ImgYellow", yellowLampPixmap(), 240);
    lampImage(Lamp::imgConnected, "imgConnected", greenLampPixmap(), 240);
    QLabel *errCounter = label(frame6, "lblErrCounter", "0", twips(1200, 240, 855, 255), true);
    errCounter->setToolTip("误码率");
    m_controls[Ctl::lblErrCounter] = errCounter;
    // twips() serves here only to convert points; the zero sizes are not used.
    auto *line = new LineControl(
        frame6, twips(2160, 240, 0, 0).topLeft(), twips(2040, 480, 0, 0).topLeft());
    line->setObjectName("Line1");
    QLabel *counter = label(frame6, "lblCounter", "0", twips(2280, 240, 735, 255), true);
    counter->setToolTip("测试统计");
    m_controls[Ctl::lblCounter] = counter;
}

// Calibration values
void frmMain::buildCalibrationFrame()
{
    QGroupBox *frame7 = frame(this, "Frame7", "参数", twips(6360, 1800, 5895, 2895));
    struct Row
    {
        // The captions of the second button and the names of the notes differ from row to row
        // without following the index (the notes run 1, 0, 2), so they are written out here, while
        // the other names are built from the index.
        const char *caption;
        QRect label, box, read, set, note;
        const char *setCaption;
        const char *noteName;
    };
    const Row rows[] = {
        {"气压校准值", twips(240, 360, 1215, 255), twips(1680, 360, 975, 270),
            twips(3120, 240, 1215, 495), twips(4560, 240, 1215, 495), twips(240, 720, 2895, 255),
            "写入", "Label2(1)"},
        {"温度校准值", twips(240, 1320, 1095, 255), twips(1320, 1320, 975, 270),
            twips(3120, 1200, 1215, 495), twips(4560, 1200, 1215, 495), twips(240, 1680, 2895, 255),
            "设置", "Label2(0)"},
        {"湿度校准值", twips(240, 2160, 1095, 255), twips(1320, 2040, 975, 270),
            twips(3120, 2280, 1215, 495), twips(4560, 2280, 1215, 495), twips(120, 2520, 2895, 255),
            "设置", "Label2(2)"},
    };
    // The row number is the index in the controls' names and also the argument posted with the
    // click, which tells the logic which of the three values is meant: 0 is pressure, 1
    // temperature, 2 humidity.
    for (int i = 0; i < 3; ++i) {
        const QString index = QString("(%1)").arg(i);
        // The pointer from qPrintable() lasts only to the end of the statement. That is enough, as
        // setObjectName() makes a QString of its own from it.
        label(frame7, qPrintable("lblsetValue" + index), rows[i].caption, rows[i].label);
        // txtsetValue() is dereferenced without a test, so the loop must stay within the indexes
        // it has a control for.
        m_controls[*txtsetValue(i)]
            = lineEdit(frame7, qPrintable("txtsetValue" + index), "1000", rows[i].box, true);
        QPushButton *read = button(frame7, qPrintable("cmdREAD" + index), "读出", rows[i].read);
        // The index is captured by value: the lambda runs long after the loop has ended.
        connect(read, &QPushButton::clicked, this,
            [this, i] { m_logic->post(Event::cmdREADClick, i); });
        QPushButton *set
            = button(frame7, qPrintable("cmdSet" + index), rows[i].setCaption, rows[i].set);
        connect(
            set, &QPushButton::clicked, this, [this, i] { m_logic->post(Event::cmdSetClick, i); });
        QLabel *note
            = label(frame7, rows[i].noteName, "值范围为：0-2000,默认值为1000", rows[i].note);
        setForeground(note, kRed);
    }
}

// Device address
void frmMain::buildAddressFrame()
{
    QGroupBox *frame12 = frame(this, "Frame12", "设备地址修改操作", twips(6360, 4800, 5895, 1335));
    label(frame12, "Label2(7)", "将地址 ", twips(360, 480, 1095, 255));
    m_controls[*txtSetID(0)]
        = lineEdit(frame12, "txtSetID(0)", "1", twips(960, 480, 435, 270), false);
    // Made but not shown, like the cmdChangeID button below. It stays in m_controls so that the
    // logic can go on using txtSetID(1) by its identifier.
    QLineEdit *newAddress
        = lineEdit(frame12, "txtSetID(1)", "1", twips(2280, 480, 555, 270), false);
    newAddress->setVisible(false);
    m_controls[*txtSetID(1)] = newAddress;
    button(frame12, "cmdReadAdd", "读地址", twips(3840, 360, 1215, 495));
    button(frame12, "cmdChangeID", "执行", twips(3960, 1200, 1215, 495))->setVisible(false);
    setForeground(label(frame12, "Label2(13)", "地址值范围为：1-15,由产品内置拔码决定",
                      twips(360, 960, 3615, 255)),
        kRed);
}

// Query and polling
void frmMain::buildQueryFrame()
{
    QGroupBox *frame11 = frame(this, "Frame11", "数据查询操作", twips(120, 6360, 12135, 1215));
    label(frame11, "Label8(4)", "定时时长(ms)", twips(960, 480, 1215, 255));
    m_controls[Ctl::txtTimerSet]
        = lineEdit(frame11, "txtTimerSet", "1000", twips(2400, 480, 615, 270), false);
    // The entries of a braced list must all have one type: literals for the name and caption, and
    // a QRect for the place, give the same tuple each time. A QString in one entry alone would not
    // compile.
    for (auto [name, caption, place] :
        {std::tuple {"comDoOnce", "单次", twips(4200, 360, 1680, 600)},
            std::tuple {"cmdOneM", "循环", twips(6600, 360, 1920, 600)},
            std::tuple {"cmdStopOnce", "停止", twips(9120, 360, 1800, 600)},
            std::tuple {"Command1", "主动上传模式", twips(11640, 360, 2400, 600)}})
        button(frame11, name, caption, place)->setFont(songti(14.25, true));
    // The loop keeps no pointers, so the button to hide is found again by name.
    findChild<QPushButton *>("Command1")->setVisible(false);
}

// Request and reply as hex text
void frmMain::buildCommandFrame()
{
    QGroupBox *frame1
        = frame(this, "Frame1", "二次开发命令观察窗口", twips(120, 7680, 12135, 1695));
    label(frame1, "Label1", "发送命令:", twips(120, 240, 855, 255));
    m_controls[Ctl::txtCommand]
        = lineEdit(frame1, "txtCommand", "", twips(960, 240, 4575, 315), false);
    label(frame1, "Label7", "接收命令:", twips(120, 600, 855, 255));
    auto *state = new QPlainTextEdit(frame1);
    state->setObjectName("txtState");
    state->setGeometry(twips(960, 600, 10935, 855));
    state->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    state->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Otherwise the box would take Tab as a character to type, and the tab order would end here.
    state->setTabChangesFocus(true);
    // The one multi-line control among m_controls, and the reason text() and setText() have a
    // branch for QPlainTextEdit.
    m_controls[Ctl::txtState] = state;
}

void frmMain::wireEvents()
{
    // The name is checked only at run time: a misspelt one compiles, connects nothing and leaves a
    // button without effect. The cmdREAD and cmdSet buttons are not in this list, as they were
    // connected where they were made, with their row number.
    const auto onClick = [this](const char *name, Event event) {
        connect(findChild<QPushButton *>(name), &QPushButton::clicked, this,
            [this, event] { m_logic->post(event); });
    };
    onClick("cmdCom", Event::cmdComClick);
    onClick("comDoOnce", Event::comDoOnceClick);
    onClick("cmdOneM", Event::cmdOneMClick);
    onClick("cmdStopOnce", Event::cmdStopOnceClick);
    onClick("Command1", Event::Command1Click);
    onClick("cmdReadAdd", Event::cmdReadAddClick);
    onClick("cmdChangeID", Event::cmdChangeIDClick);
    // Picking an entry, even the one already selected, by mouse or keyboard;
    // selecting from code does not count.
    connect(Combo1, &QComboBox::activated, this, [this] { m_logic->post(Event::Combo1Click); });
    // Qt also steps a list under a wheel turned over it, giving it the focus
    // first; a wheel over a list without the focus does nothing.
    for (QComboBox *list : {Combo1, Combo2}) {
        // StrongFocus takes the focus by Tab and by click but not by wheel, which a combo box
        // otherwise does. Without it the list would already have the focus when eventFilter()
        // looks, and the wheel would get through.
        list->setFocusPolicy(Qt::StrongFocus);
        list->installEventFilter(this);
    }
}

void frmMain::applyTabOrder()
{
    // The order is given by object name and starts at the field focusFirst() chooses. Each name
    // must belong to a control built before this runs.
    const char *order[] = {"txtFunID", "txtDataLength", "txtStartID", "txtStationID", "cmdStopOnce",
        "cmdOneM", "comDoOnce", "txtTimerSet", "Combo2", "cmdCom", "Combo1", "txtCommand",
        "txtState", "PictureShow", "txtsetValue(0)", "cmdSet(0)", "cmdSet(1)", "cmdSet(2)",
        "txtsetValue(1)", "txtsetValue(2)", "txtValue(1)", "txtValue(2)", "txtValue(3)",
        "cmdREAD(0)", "cmdREAD(1)", "cmdREAD(2)", "cmdReadAdd", "txtSetID(0)", "txtValue(0)",
        "Picture2"};
    QWidget *previous = nullptr;
    // setTabOrder() places the second widget after the first, so the pairs have to be linked from
    // the front of the list to its end.
    for (const char *name : order) {
        QWidget *widget = findChild<QWidget *>(name);
        if (previous)
            setTabOrder(previous, widget);
        previous = widget;
    }
    // Joins the last control to the first, so that Tab goes round.
    setTabOrder(previous, findChild<QWidget *>(order[0]));
    // The hidden controls take no focus, so Tab never stops on them.
    for (QWidget *hidden : {findChild<QWidget *>("txtSetID(1)"),
             findChild<QWidget *>("cmdChangeID"), findChild<QWidget *>("Command1")})
        hidden->setFocusPolicy(Qt::NoFocus);
}

bool frmMain::eventFilter(QObject *watched, QEvent *event)
{
    // Returning true swallows the event before the list sees it. A list that has the focus still
    // steps under the wheel, and all other events pass on.
    if (event->type() == QEvent::Wheel && (watched == Combo1 || watched == Combo2)
        && !static_cast<QWidget *>(watched)->hasFocus())
        return true;
    return QWidget::eventFilter(watched, event);
}

void frmMain::load()
{
    // Goes to the logic by the same way as the clicks; the constructor does not post it, so the
    // caller decides when loading starts.
    m_logic->post(Event::Load);
}

void frmMain::focusFirst()
{
    m_controls.at(Ctl::txtFunID)->setFocus(Qt::OtherFocusReason);
}

std::string frmMain::text(Ctl control) const
{
    QWidget *widget = m_controls.at(control);
    if (auto *edit = qobject_cast<QLineEdit *>(widget))
        return edit->text().toStdString();
    if (auto *multi = qobject_cast<QPlainTextEdit *>(widget))
        return multi->toPlainText().toStdString();
    // The cast is unchecked: what is neither of the two edit types is taken to be a QLabel.
    // Another kind of widget entered in m_controls would need a branch of its own here and in
    // setText().
    return static_cast<QLabel *>(widget)->text().toStdString();
}

// Polling rewrites most texts, colours and the lamp with what they already
// hold; each setter leaves a control that would look the same alone, so it is
// not repainted.
void frmMain::setText(Ctl control, const std::string &text)
{
    QWidget *widget = m_controls.at(control);
    const QString value = q(text);
    if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        if (edit->text() != value)
            edit->setText(value);
        // setText() leaves the cursor at the end, which scrolls a long text so that its beginning
        // is out of sight. Moving it to 0 shows the start, and is done even when the text was the
        // same, since the operator may have moved it.
        edit->setCursorPosition(0);
    } else if (auto *multi = qobject_cast<QPlainTextEdit *>(widget)) {
        // Setting the text again would also throw away the operator's scroll position and
        // selection.
        if (multi->toPlainText() != value)
            multi->setPlainText(value);
    } else {
        // No comparison is needed: QLabel returns early itself when the text is the same.
        static_cast<QLabel *>(widget)->setText(value);
    }
}

void frmMain::setTextColor(Ctl control, TextColor color)
{
    QWidget *widget = m_controls.at(control);
    // Every colour but Red comes out black.
    const QColor &wanted = color == TextColor::Red ? kRed : kBlack;
    if (widget->palette().color(QPalette::Text) != wanted
        || widget->palette().color(QPalette::WindowText) != wanted)
        setForeground(widget, wanted);
}

void frmMain::raise(Lamp lamp)
{
    // Raising moves the lamp to the end of its parent's children, which is the order frontLamp()
    // reads.
    if (frontLamp() != lamp)
        m_lamps.at(lamp)->raise();
}

Lamp frmMain::frontLamp() const
{
    // The stack is the lamps' parent's list of children, topmost last.
    const QObjectList &stack = m_lamps.begin()->second->parentWidget()->children();
    // Walks from the topmost child down; the first that is one of the lamps is the one in front,
    // and any other child is passed over. m_lamps must not be empty, so this works only after
    // buildStatusFrame().
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        for (const auto &[lamp, image] : m_lamps) {
            if (*it == image)
                return lamp;
        }
    }
    return Lamp::imgConnected; // not reached: the lamps are always in the stack
}

void frmMain::messageBox(const std::string &text, const std::string &title, MessageIcon icon)
{
    // Any icon but Warning is shown as none.
    QMessageBox box(icon == MessageIcon::Warning ? QMessageBox::Warning : QMessageBox::NoIcon,
        q(title), q(text), QMessageBox::Ok, this);
    box.setObjectName("messageBox");
    box.setWindowModality(Qt::WindowModal);
    // Does not return until the box is closed, but runs an event loop of its own meanwhile: input
    // to this window is blocked, while timers and other events go on, so the caller's state can
    // change before this returns.
    box.exec();
}

void frmMain::setTimerInterval(int milliseconds)
{
    Timer2.setInterval(milliseconds);
}

void frmMain::setTimerEnabled(bool enabled)
{
    Timer2.setEnabled(enabled);
}

QComboBox *frmMain::combo(List list) const
{
    return list == List::Combo1 ? Combo1 : Combo2;
}

int frmMain::listIndex(List list) const
{
    // An editable list keeps its current index while the operator types a text
    // of its own; only the entry's own text shown counts as that entry selected.
    const QComboBox *box = combo(list);
    const int index = box->currentIndex();
    // After start-up the list shows COM4 and gives -1, as nothing was selected; once the operator
    // picks that entry it gives 3. If COM40 is then typed over it the index may still be 3, but
    // the texts differ and the answer is -1.
    return index >= 0 && box->currentText() == box->itemText(index) ? index : -1;
}

void frmMain::setListIndex(List list, int index)
{
    // An index of -1 clears the selection and the text. A change from code does not emit
    // activated(), so no Combo1Click follows.
    combo(list)->setCurrentIndex(index);
}

int frmMain::listCount(List list) const
{
    return combo(list)->count();
}

std::string frmMain::listText(List list, int index) const
{
    // An index outside the list gives an empty string.
    return combo(list)->itemText(index).toStdString();
}

void frmMain::showPanel()
{
    PictureShow->setVisible(true);
}

} // namespace sensortool
