// The real window, offscreen: its controls, tab order, lamp stack and message
// boxes.
#include "boxcloser.h"
#include "ui/frmmain.h"

#include <QWheelEvent>

#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace sensortool;

// Builds the real window afresh for each test and data row, then works it from outside: controls
// are found by object name, clicked or typed into, and what the window shows or stores is
// compared. A _data slot fills a table, and its partner runs once per row; in three tables the
// row's tag is the object name to look up. The folder given to the window lasts for the whole run,
// so a comm.set saved by one test is there for later ones. Slots run in declared order, so tests
// of start-up without comm.set must stay ahead of typedTextSelectsNoEntry.
class tst_frmMain : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void window();
    void controls_data();
    void controls();
    void alignment_data();
    void alignment();
    void fonts_data();
    void fonts();
    void tabOrder();
    void lampStack();
    void realMessageBox();
    void timerDoesNotTickBeforePolling();
    void typedTextSelectsNoEntry_data();
    void typedTextSelectsNoEntry();
    void wheelOverAList();
    void valueBoxesLookAsTheStyleDrawsThem_data();
    void valueBoxesLookAsTheStyleDrawsThem();
    void theCountersFrameLooksAsTheStyleDrawsIt();

private:
    // Searches the window's whole tree for an object with this name and this type. A missing name
    // or a wrong type gives null, which most callers dereference at once, so a renamed control
    // shows up as a crash here rather than a failed comparison.
    template<class T = QWidget> T *control(const char *name)
    {
        return m_window->findChild<T *>(name);
    }
    // Made once with the test object and not emptied between tests; only the window is renewed.
    QTemporaryDir m_dir;
    std::unique_ptr<frmMain> m_window;
};

// Runs before each test function and before each data row. load() comes before show(), so start-up
// has finished by the time a test looks at the window, and focusFirst() gives tabOrder its known
// starting point.
void tst_frmMain::init()
{
    m_window = std::make_unique<frmMain>(QDir(m_dir.path()).filesystemAbsolutePath());
    m_window->load();
    m_window->show();
    m_window->focusFirst();
    QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
}

// Destroys the window here and not by the assignment in init(), which would build the new window
// while the old one still lived. Counters, timer state and lamp order thus start over for the next
// row.
void tst_frmMain::cleanup()
{
    m_window.reset();
}

void tst_frmMain::window()
{
    QCOMPARE(m_window->windowTitle(), QString("TQ4820K温湿度及大气气压一体式传感器工具软件"));
    QCOMPARE(m_window->size(), QSize(834, 653));
    // Equal minimum and maximum sizes are what keep the window from being resized.
    QCOMPARE(m_window->minimumSize(), m_window->maximumSize());
    QVERIFY(!(m_window->windowFlags() & Qt::WindowMaximizeButtonHint));
    QCOMPARE(m_window->palette().color(QPalette::Window), QColor(224, 224, 224));
    QVERIFY(m_window->windowIcon().availableSizes().contains(QSize(32, 32)));
    // Start-up ran before the window showed; no comm.set means no port.
    QCOMPARE(control<QLineEdit>("txtStationID")->text(), QString("1"));
    // The folder holds no comm.set yet at this point of the run, so start-up had no port to open.
    QVERIFY(!m_window->port().portOpen());
}

// Every control: kind, parent, place and size in twips, initial text, seen.
void tst_frmMain::controls_data()
{
    // The columns must be declared in the order in which row() streams its values, and with the
    // same types that controls() fetches.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("parent");
    QTest::addColumn<QRect>("place");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("shown");
    // The name serves twice: as the tag printed on a failure and as the object name that
    // controls() looks up. shown defaults to true, so only the hidden controls have to say so.
    const auto row = [](const char *name, const char *kind, const char *parent, int x, int y, int w,
                         int h, const QString &text, bool shown = true) {
        QTest::newRow(name) << kind << parent << QRect(x, y, w, h) << text << shown;
    };
    row("Frame10", "QGroupBox", "frmMain", 120, 120, 6015, 735, "MODBUS设置");
    row("Frame5", "QGroupBox", "frmMain", 6360, 120, 5835, 900, "串口设置");
    row("Frame2", "QGroupBox", "frmMain", 120, 1080, 6135, 5055, "观察窗");
    row("Frame6", "QGroupBox", "frmMain", 6360, 1080, 5895, 615, "运行状态指示");
    row("Frame7", "QGroupBox", "frmMain", 6360, 1800, 5895, 2895, "参数");
    row("Frame12", "QGroupBox", "frmMain", 6360, 4800, 5895, 1335, "设备地址修改操作");
    row("Frame11", "QGroupBox", "frmMain", 120, 6360, 12135, 1215, "数据查询操作");
    row("Frame1", "QGroupBox", "frmMain", 120, 7680, 12135, 1695, "二次开发命令观察窗口");
    // The asterisk means any text: controls() then checks the kind, parent, place and visibility
    // only.
    row("Label4", "QLabel", "frmMain", 120, 9480, 12375, 255, "*");
    row("Label8(0)", "QLabel", "Frame10", 120, 360, 855, 255, "设备地址");
    row("txtStationID", "QLineEdit", "Frame10", 840, 360, 495, 270, "1");
    row("Label8(3)", "QLabel", "Frame10", 1560, 360, 855, 255, "功 能 码");
    row("txtFunID", "QLineEdit", "Frame10", 2280, 360, 495, 270, "3");
    row("Label8(1)", "QLabel", "Frame10", 2880, 360, 855, 255, "超始地址");
    row("txtStartID", "QLineEdit", "Frame10", 3600, 360, 495, 270, "0");
    row("Label8(2)", "QLabel", "Frame10", 4320, 360, 735, 255, "数据长度");
    row("txtDataLength", "QLineEdit", "Frame10", 5040, 360, 495, 270, "3");
    row("Label3", "QLabel", "Frame5", 120, 240, 615, 255, "串口号");
    row("Combo1", "QComboBox", "Frame5", 720, 240, 1095, 300, "COM4");
    row("Label5(2)", "QLabel", "Frame5", 2040, 240, 615, 255, "波特率");
    // Without comm.set start-up takes 9600 and selects it.
    row("Combo2", "QComboBox", "Frame5", 2640, 240, 1095, 300, "9600");
    row("cmdCom", "QPushButton", "Frame5", 4080, 240, 1095, 495, "保存设置");
    row("PictureShow", "QWidget", "Frame2", 120, 240, 5895, 4575, "");
    row("lblDanWei(2)", "QLabel", "PictureShow", 240, 720, 1455, 495, "大气气压");
    row("txtValue(0)", "QLineEdit", "PictureShow", 1920, 600, 2895, 780, "0");
    row("lblDanWei(0)", "QLabel", "PictureShow", 5040, 960, 735, 495, "Kpa");
    row("lblDanWei(1)", "QLabel", "PictureShow", 240, 2160, 1455, 495, "温      度");
    row("txtValue(1)", "QLineEdit", "PictureShow", 1920, 1800, 2895, 780, "0");
    row("lblDanWei(5)", "QLabel", "PictureShow", 240, 3480, 1695, 615, "湿      度");
    row("txtValue(2)", "QLineEdit", "PictureShow", 1920, 3360, 2895, 780, "0");
    // This label starts at 6240 in a parent only 5895 wide, so it lies outside what can be seen.
    // It still counts as shown, because isVisible() tells whether a widget is hidden, not whether
    // it is clipped.
    row("lblDanWei(3)", "QLabel", "PictureShow", 6240, 4680, 495, 495, "℃");
    row("lblDanWei(10)", "QLabel", "PictureShow", 6120, 4800, 495, 495, "");
    row("lblDanWei(4)", "QLabel", "PictureShow", 6240, 6000, 495, 495, "");
    row("txtValue(3)", "QLineEdit", "PictureShow", 3120, 6960, 2895, 780, "0");
    row("lblDanWei(7)", "QLabel", "PictureShow", 360, 7080, 2535, 735, "气     压");
    row("Picture2", "QWidget", "Frame6", 480, 240, 900, 255, "");
    // The three lamps share one corner and cover each other, yet all count as shown; which one is
    // in front is checked by lampStack().
    row("imgConnected", "QLabel", "Picture2", 360, 0, 240, 240, "");
    row("ImgYellow", "QLabel", "Picture2", 360, 0, 240, 240, "");
    row("imgNotConnected", "QLabel", "Picture2", 360, 0, 225, 240, "");
    row("lblErrCounter", "QLabel", "Frame6", 1200, 240, 855, 255, "0");
    row("lblCounter", "QLabel", "Frame6", 2280, 240, 735, 255, "0");
    const char *calibration[] = {"气压校准值", "温度校准值", "湿度校准值"};
    // The calibration rows are not evenly laid out, so label, box and button each have their own
    // position. For row 2 the label is at 2160, the box at 2040 and the buttons at 2280.
    const int rowTop[] = {360, 1320, 2160};
    const int boxPlace[][2] = {{1680, 360}, {1320, 1320}, {1320, 2040}};
    const int buttonTop[] = {240, 1200, 2280};
    const int labelWidth[] = {1215, 1095, 1095};
    for (int i = 0; i < 3; ++i) {
        const QByteArray n = QByteArray::number(i);
        // Named arrays keep the names alive while row() reads them through constData(). For i = 1
        // they are lblsetValue(1), txtsetValue(1), cmdREAD(1) and cmdSet(1).
        const QByteArray lbl = "lblsetValue(" + n + ")", box = "txtsetValue(" + n + ")";
        const QByteArray rd = "cmdREAD(" + n + ")", st = "cmdSet(" + n + ")";
        row(lbl.constData(), "QLabel", "Frame7", 240, rowTop[i], labelWidth[i], 255,
            calibration[i]);
        row(box.constData(), "QLineEdit", "Frame7", boxPlace[i][0], boxPlace[i][1], 975, 270,
            "1000");
        row(rd.constData(), "QPushButton", "Frame7", 3120, buttonTop[i], 1215, 495, "读出");
        row(st.constData(), "QPushButton", "Frame7", 4560, buttonTop[i], 1215, 495,
            i == 0 ? "写入" : "设置");
    }
    const QString note = "值范围为：0-2000,默认值为1000";
    row("Label2(1)", "QLabel", "Frame7", 240, 720, 2895, 255, note);
    row("Label2(0)", "QLabel", "Frame7", 240, 1680, 2895, 255, note);
    row("Label2(2)", "QLabel", "Frame7", 120, 2520, 2895, 255, note);
    row("Label2(7)", "QLabel", "Frame12", 360, 480, 1095, 255, "将地址 ");
    row("txtSetID(0)", "QLineEdit", "Frame12", 960, 480, 435, 270, "1");
    row("txtSetID(1)", "QLineEdit", "Frame12", 2280, 480, 555, 270, "1", false);
    row("cmdReadAdd", "QPushButton", "Frame12", 3840, 360, 1215, 495, "读地址");
    row("cmdChangeID", "QPushButton", "Frame12", 3960, 1200, 1215, 495, "执行", false);
    row("Label2(13)", "QLabel", "Frame12", 360, 960, 3615, 255,
        "地址值范围为：1-15,由产品内置拔码决定");
    row("Label8(4)", "QLabel", "Frame11", 960, 480, 1215, 255, "定时时长(ms)");
    row("txtTimerSet", "QLineEdit", "Frame11", 2400, 480, 615, 270, "1000");
    row("comDoOnce", "QPushButton", "Frame11", 4200, 360, 1680, 600, "单次");
    row("cmdOneM", "QPushButton", "Frame11", 6600, 360, 1920, 600, "循环");
    row("cmdStopOnce", "QPushButton", "Frame11", 9120, 360, 1800, 600, "停止");
    row("Command1", "QPushButton", "Frame11", 11640, 360, 2400, 600, "主动上传模式", false);
    row("Label1", "QLabel", "Frame1", 120, 240, 855, 255, "发送命令:");
    row("txtCommand", "QLineEdit", "Frame1", 960, 240, 4575, 315, "");
    row("Label7", "QLabel", "Frame1", 120, 600, 855, 255, "接收命令:");
    row("txtState", "QPlainTextEdit", "Frame1", 960, 600, 10935, 855, "");
}

// Looks up the control named by the current row and compares it with the row's columns. The lookup
// is verified before use, so a missing control fails its own row and the other rows still run.
void tst_frmMain::controls()
{
    QFETCH(QString, kind);
    QFETCH(QString, parent);
    QFETCH(QRect, place);
    QFETCH(QString, text);
    QFETCH(bool, shown);
    QWidget *widget = control(QTest::currentDataTag());
    QVERIFY(widget);
    // className() gives the most derived class that has Q_OBJECT. A subclass without the macro
    // still reports its Qt base and passes; one with the macro would report its own name and fail.
    QCOMPARE(QString(widget->metaObject()->className()), kind);
    QCOMPARE(widget->parentWidget()->objectName(), parent);
    // There are 15 twips to a pixel at 96 dpi. txtStationID at 840, 360 with 495 by 270 twips must
    // therefore be at 56, 24 with 33 by 18 pixels, relative to its parent.
    QCOMPARE(widget->geometry(),
        QRect(place.x() / 15, place.y() / 15, place.width() / 15, place.height() / 15));
    // True only if the widget and all its parents are shown, which is why init() shows the window
    // first.
    QCOMPARE(widget->isVisible(), shown);
    // Stays a null string for the plain QWidget panels, which match none of the casts below. A
    // null QString compares equal to an empty one, so their rows give "" as text.
    QString actual;
    if (auto *label = qobject_cast<QLabel *>(widget))
        actual = label->text();
    else if (auto *edit = qobject_cast<QLineEdit *>(widget))
        actual = edit->text();
    else if (auto *button = qobject_cast<QPushButton *>(widget))
        actual = button->text();
    else if (auto *group = qobject_cast<QGroupBox *>(widget))
        actual = group->title();
    else if (auto *combo = qobject_cast<QComboBox *>(widget))
        actual = combo->currentText();
    else if (auto *multi = qobject_cast<QPlainTextEdit *>(widget))
        actual = multi->toPlainText();
    if (text != "*")
        QCOMPARE(actual, text);
}

void tst_frmMain::alignment_data()
{
    QTest::addColumn<bool>("centred");
    for (const char *name : {"txtValue(0)", "txtValue(1)", "txtValue(2)", "txtValue(3)",
             "txtsetValue(0)", "txtsetValue(1)", "txtsetValue(2)", "txtStationID", "txtFunID",
             "txtStartID", "txtDataLength"})
        QTest::newRow(name) << true;
    for (const char *name : {"txtSetID(0)", "txtTimerSet", "txtCommand"})
        QTest::newRow(name) << false;
}

void tst_frmMain::alignment()
{
    QFETCH(bool, centred);
    auto *edit = control<QLineEdit>(QTest::currentDataTag());
    // The mask leaves out the vertical flags: a line edit is normally AlignLeft with AlignVCenter,
    // and a plain comparison with AlignHCenter would fail even for a centred box.
    QCOMPARE(bool(edit->alignment() & Qt::AlignHCenter), centred);
}

void tst_frmMain::fonts_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<double>("points");
    QTest::addColumn<bool>("bold");
    for (const char *name : {"comDoOnce", "cmdOneM", "cmdStopOnce", "Command1"})
        QTest::newRow(name) << "宋体" << 14.25 << true;
    for (const char *name : {"txtValue(0)", "txtValue(1)", "txtValue(2)", "txtValue(3)"})
        QTest::newRow(name) << "宋体" << 36.0 << false;
    QTest::newRow("lblDanWei(0)") << "OCR A Extended" << 18.0 << false;
    QTest::newRow("lblDanWei(2)") << "Perpetua Titling MT" << 18.0 << false;
}

// Compares the font that was asked for, not the face the system found for it, so the rows hold on
// a machine without these fonts.
void tst_frmMain::fonts()
{
    QFETCH(QString, family);
    QFETCH(double, points);
    QFETCH(bool, bold);
    const QFont font = control(QTest::currentDataTag())->font();
    // value(0) gives an empty string for an empty family list, so that case fails the comparison
    // instead of reading past the end.
    QCOMPARE(font.families().value(0), family);
    // A font sized in pixels reports -1 here, so this also checks that the size was set in points.
    QCOMPARE(font.pointSizeF(), points);
    QCOMPARE(font.bold(), bold);
    if (family == "宋体") {
        // Whatever face stands in, it has the Chinese glyphs.
        QVERIFY(QFontMetrics(font).inFont(QChar(0x5355))); // 单
    }
}

// Presses Tab once for each expected name and records where the focus lands. The list ends with
// txtFunID, where the walk began, so it covers one full lap and would show a control that is
// skipped or visited twice.
void tst_frmMain::tabOrder()
{
    // Keyboard focus exists only in the active window; without this focusWidget() may be null and
    // the walk has no start.
    QApplication::setActiveWindow(m_window.get());
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    QCOMPARE(QApplication::focusWidget()->objectName(), QString("txtFunID"));
    // The hidden controls txtSetID(1), cmdChangeID and Command1 are absent, as Tab passes over
    // hidden widgets. PictureShow follows txtState, so Tab has to leave that text box and not be
    // typed into it.
    const QStringList expected {"txtDataLength", "txtStartID", "txtStationID", "cmdStopOnce",
        "cmdOneM", "comDoOnce", "txtTimerSet", "Combo2", "cmdCom", "Combo1", "txtCommand",
        "txtState", "PictureShow", "txtsetValue(0)", "cmdSet(0)", "cmdSet(1)", "cmdSet(2)",
        "txtsetValue(1)", "txtsetValue(2)", "txtValue(1)", "txtValue(2)", "txtValue(3)",
        "cmdREAD(0)", "cmdREAD(1)", "cmdREAD(2)", "cmdReadAdd", "txtSetID(0)", "txtValue(0)",
        "Picture2", "txtFunID"};
    QStringList visited;
    for (int i = 0; i < expected.size(); ++i) {
        // The key goes to whatever holds the focus now, so one wrong step shifts the names after
        // it. The first difference in the list is the one to look at.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget *focus = QApplication::focusWidget();
        // An editable combo box keeps the focus in its line edit.
        while (focus && !qobject_cast<QComboBox *>(focus) && focus->objectName().isEmpty())
            focus = focus->parentWidget();
        visited << (focus ? focus->objectName() : QString("none"));
    }
    QCOMPARE(visited, expected);
}

// Finds the front lamp in two ways, by the window's own frontLamp() and by asking Qt which child
// lies on top, so that the stored order and the drawn order are both covered.
void tst_frmMain::lampStack()
{
    QWidget *picture2 = control("Picture2");
    // The lamp covers 24 to 39 across and 0 to 15 down, so its centre is 31, 7. That point is also
    // inside the red lamp, which is one pixel narrower, so all three lamps lie under it.
    const QPoint lampCentre = control("imgConnected")->geometry().center();
    // childAt() returns the topmost child that is not hidden. It is asked afresh at each call, so
    // the result follows every raise() and hide().
    const auto shown = [&] { return picture2->childAt(lampCentre)->objectName(); };
    QCOMPARE(shown(), QString("imgConnected")); // green at start
    QCOMPARE(m_window->frontLamp(), Lamp::imgConnected);
    m_window->raise(Lamp::imgNotConnected);
    QCOMPARE(shown(), QString("imgNotConnected"));
    m_window->raise(Lamp::ImgYellow);
    QCOMPARE(shown(), QString("ImgYellow"));
    // Raising the lamp that is already in front must leave the order as it is.
    m_window->raise(Lamp::ImgYellow);
    QCOMPARE(shown(), QString("ImgYellow"));
    // The others kept their order behind it: red, then green.
    control("ImgYellow")->hide();
    QCOMPARE(shown(), QString("imgNotConnected"));
    // Puts the lamp back, so the rest of the test has the full stack again.
    control("ImgYellow")->show();

    const auto centreColour = [this](const char *name) {
        // Pixel 8, 8 lies beside the middle of a 16 by 16 picture, well inside the coloured disc
        // and away from its blended edge.
        return control<QLabel>(name)->pixmap().toImage().pixelColor(8, 8);
    };
    QCOMPARE(centreColour("imgConnected"), QColor(40, 250, 2));
    QCOMPARE(centreColour("ImgYellow"), QColor(250, 238, 2));
    QCOMPARE(centreColour("imgNotConnected"), QColor(255, 0, 0));
    const QImage green = control<QLabel>("imgConnected")->pixmap().toImage();
    const QImage red = control<QLabel>("imgNotConnected")->pixmap().toImage();
    QCOMPARE(green.size(), QSize(16, 16));
    QCOMPARE(green.pixelColor(0, 0), QColor(212, 208, 200)); // opaque square
    QCOMPARE(red.pixelColor(0, 0).alpha(), 0); // transparent corners
}

// Clicks the polling button with an interval that is refused and checks the message box as Qt
// built it.
void tst_frmMain::realMessageBox()
{
    BoxCloser closer;
    // Must come before the click: by the time mouseClick() returns the box has already come and
    // gone, and closer holds what it saw.
    closer.arm();
    // Lies just under the lower limit of 50. A check made after rounding would take it as 50 and
    // raise no box.
    control<QLineEdit>("txtTimerSet")->setText("49.9");
    QTest::mouseClick(control<QPushButton>("cmdOneM"), Qt::LeftButton);
    QVERIFY(closer.seen);
    QCOMPARE(closer.text, QString("你输入的定时时长格式有误，应该为数字，值范围为50-60000!"));
    QCOMPARE(closer.title, QString());
    QCOMPARE(closer.icon, QMessageBox::NoIcon);
    QCOMPARE(closer.buttons, 1);
    // The click counts as one even though the interval was refused. The polling test against the
    // simulator relies on the same extra count.
    QCOMPARE(control<QLabel>("lblCounter")->text(), QString("1"));
}

void tst_frmMain::timerDoesNotTickBeforePolling()
{
    // Set by hand, since no port is open in this fixture. A count that stays at 0 then cannot be
    // put down to the flag being false.
    m_window->logic().state().PortReady = true;
    QTest::qWait(200);
    QCOMPARE(control<QLabel>("lblCounter")->text(), QString("0"));
    // An interval of 0 never ticks, even enabled.
    m_window->setTimerInterval(0);
    m_window->setTimerEnabled(true);
    QTest::qWait(100);
    QCOMPARE(control<QLabel>("lblCounter")->text(), QString("0"));
}

// Qt keeps a list's current index while the operator types over its text; the
// window then has no entry selected. Columns: the list typed into, what apply
// and save then says, and what it stores.
void tst_frmMain::typedTextSelectsNoEntry_data()
{
    QTest::addColumn<QString>("list");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("stored");
    // This row must stay first: it expects that no comm.set exists, and the next row leaves one in
    // the shared folder.
    QTest::newRow("COM3 typed over as COM3x") << "Combo1"
                                              << "请选择端口" << QByteArray("(none)");
    QTest::newRow("9600 typed over as 96005, stored as 4800")
        << "Combo2"
        << "串口设置保存成功" << QByteArray("3,4800\r\n");
}

// Selects a known port and rate, types one character over one of them, then applies and saves.
// With no port selected nothing is stored; with no rate selected the save goes through with 4800.
void tst_frmMain::typedTextSelectsNoEntry()
{
    QFETCH(QString, list);
    QFETCH(QString, message);
    QFETCH(QByteArray, stored);
    auto *ports = control<QComboBox>("Combo1");
    auto *rates = control<QComboBox>("Combo2");
    // Index 2 is COM3 and index 1 is 9600, the texts that the row names speak of.
    ports->setCurrentIndex(2);
    rates->setCurrentIndex(1);
    // Shows that the window's index agrees with Qt's before typing, so that the -1 further down
    // can only come from the typed character.
    QCOMPARE(m_window->listIndex(List::Combo1), 2);
    QCOMPARE(m_window->listIndex(List::Combo2), 1);

    auto *typedInto = control<QComboBox>(list.toLatin1().constData());
    typedInto->lineEdit()->setFocus();
    // Moves the cursor behind the text and drops any selection, so the character is appended: COM3
    // becomes COM3x and 9600 becomes 96005, neither of which is an entry.
    QTest::keyClick(typedInto->lineEdit(), Qt::Key_End);
    QTest::keyClicks(typedInto->lineEdit(), list == "Combo1" ? "x" : "5");
    QVERIFY(typedInto->currentIndex() >= 0); // Qt's own index stays
    QCOMPARE(m_window->listIndex(list == "Combo1" ? List::Combo1 : List::Combo2), -1);

    BoxCloser closer;
    closer.arm();
    QTest::mouseClick(control<QPushButton>("cmdCom"), Qt::LeftButton);
    QVERIFY(closer.seen);
    QCOMPARE(closer.text, message);
    QFile commSet(m_dir.filePath("comm.set"));
    // A file that cannot be opened reads as (none), which tells "nothing saved" apart from an
    // empty file.
    QCOMPARE(commSet.open(QIODevice::ReadOnly) ? commSet.readAll() : QByteArray("(none)"), stored);
}

// Turned over a list without the focus, the wheel changes nothing; with the
// focus it steps the list, which counts as picking the entry.
void tst_frmMain::wheelOverAList()
{
    auto *ports = control<QComboBox>("Combo1");
    auto *rates = control<QComboBox>("Combo2");
    ports->setCurrentIndex(2);
    rates->setCurrentIndex(1);
    const auto turn = [](QComboBox *box) {
        // An angle of -120 is one notch of a common wheel, turned towards the user, which moves a
        // list one entry down.
        QWheelEvent wheel(QPointF(5, 5), box->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, -120),
            Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(box, &wheel);
    };
    // Read after the indexes are set, so the later comparison covers the wheel alone.
    const int commNum = m_window->logic().state().CommNum;
    // The first half of the test means nothing if a list already has the focus; init() left it on
    // another control.
    QVERIFY(!ports->hasFocus() && !rates->hasFocus());
    turn(ports);
    turn(rates);
    QCOMPARE(ports->currentIndex(), 2);
    QCOMPARE(rates->currentIndex(), 1);
    // A combo box normally takes the focus from the wheel. If it did so here, the first notch
    // would change nothing but the second would step the list.
    QVERIFY(!ports->hasFocus());
    QCOMPARE(int(m_window->logic().state().CommNum), commNum); // no port choice ran

    ports->setFocus();
    turn(ports);
    QCOMPARE(ports->currentIndex(), 3);
    // Index 3 is the fourth entry, COM4. The cast gives both sides of QCOMPARE the same type.
    QCOMPARE(int(m_window->logic().state().CommNum), 4);
}

namespace {

// The largest difference of one colour channel between two pictures of one size.
int worstChannelDifference(const QImage &one, const QImage &other)
{
    // Takes the maximum and not an average, so a single wrong pixel is enough to show. Grey 224,
    // 224, 224 against 223, 224, 226 gives 2. The loops follow the first picture's size, so
    // callers compare the sizes before calling; alpha is not looked at.
    int worst = 0;
    for (int y = 0; y < one.height(); ++y) {
        for (int x = 0; x < one.width(); ++x) {
            const QRgb a = one.pixel(x, y);
            const QRgb b = other.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                std::abs(qBlue(a) - qBlue(b))});
        }
    }
    return worst;
}

} // namespace

// The value boxes draw their panel from a cache, composed onto the panel's
// grey: each must look exactly like a plain line edit of the application's
// style on the same grey, in every state polling puts it in.
void tst_frmMain::valueBoxesLookAsTheStyleDrawsThem_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("red");
    QTest::addColumn<bool>("focus");
    QTest::newRow("0, black") << "0" << false << false;
    QTest::newRow("101.32, red") << "101.32" << true << false;
    QTest::newRow("101.32, black, with the focus") << "101.32" << false << true;
}

// Puts the real box into the row's state, builds an ordinary QLineEdit with the same properties on
// the same ground, and compares the two pictures pixel by pixel.
void tst_frmMain::valueBoxesLookAsTheStyleDrawsThem()
{
    QFETCH(QString, text);
    QFETCH(bool, red);
    QFETCH(bool, focus);
    m_window->setText(Ctl::txtValue0, text.toStdString());
    m_window->setTextColor(Ctl::txtValue0, red ? TextColor::Red : TextColor::Black);
    auto *box = control<QLineEdit>("txtValue(0)");
    if (focus) {
        QApplication::setActiveWindow(m_window.get());
        box->setFocus();
        // Focus arrives through the event loop, so the picture is taken only once the box really
        // has it.
        QVERIFY(QTest::qWaitFor([&] { return box->hasFocus(); }));
    }

    // Stands in for the panel: it fills itself with the parent's palette, so whatever the edit
    // leaves transparent shows the same grey.
    QWidget ground;
    ground.setAutoFillBackground(true);
    ground.setPalette(box->parentWidget()->palette());
    ground.resize(box->size());
    // Declared after ground, so it is destroyed first and takes itself out of its parent. In the
    // other order ground would delete a child that lives on the stack.
    QLineEdit plain(&ground);
    plain.setGeometry(QRect(QPoint(), box->size()));
    plain.setFont(box->font());
    plain.setPalette(box->palette());
    plain.setAlignment(box->alignment());
    plain.setTextMargins(box->textMargins());
    plain.setText(box->text());
    // Keeps the text cursor, which is drawn while the box has the focus, at the same place in both
    // pictures.
    plain.setCursorPosition(box->cursorPosition());
    // Taken before ground is activated, since that takes the focus away from the real box and
    // would change its look.
    const QImage shown = box->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (focus) {
        ground.show();
        QApplication::setActiveWindow(&ground);
        plain.setFocus();
        QVERIFY(QTest::qWaitFor([&] { return plain.hasFocus(); }));
    }
    const QImage reference = ground.grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(shown.size(), reference.size());
    const int worst = worstChannelDifference(shown, reference);
    // A difference of 1 in 255 passes, which leaves room for rounding when the cached panel is
    // blended; 2 fails.
    QVERIFY2(worst <= 1, qPrintable(QString("a channel differs by %1").arg(worst)));
}

// The frame around the lamp and the counters is drawn from a cache as well:
// it must look as the application's style draws it, with the counters at
// any count.
void tst_frmMain::theCountersFrameLooksAsTheStyleDrawsIt()
{
    auto *frame = control<QGroupBox>("Frame6");
    m_window->setText(Ctl::lblCounter, "123");
    m_window->setText(Ctl::lblErrCounter, "45");
    const QImage cached = frame->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Kept so that it can be put back: setStyle() does not take ownership, so the pointer stays
    // good while the frame uses another style.
    QStyle *const style = frame->style();
    // Without a style of its own the frame falls back to the application's, so the second picture
    // is drawn without the cache.
    frame->setStyle(nullptr);
    const QImage drawn = frame->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Put back before the comparisons, because a failing QCOMPARE returns from the function at
    // once.
    frame->setStyle(style);
    QCOMPARE(cached.size(), drawn.size());
    const int worst = worstChannelDifference(cached, drawn);
    QVERIFY2(worst <= 1, qPrintable(QString("a channel differs by %1").arg(worst)));
}

QTEST_MAIN(tst_frmMain)
#include "tst_frmmain.moc"
