// The tool's one window: every control at its fixed place, the link
// indicator, and the wiring of each event into the operations' gate.
#pragma once

#include "operations/mainlogic.h"
#include "operations/mainview.h"
#include "serialqt/serialcommport.h"
#include "ui/pollingtimer.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <filesystem>
#include <map>
#include <memory>

class QComboBox;
class QStyle;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace sensortool {

class frmMain : public QWidget, public MainView
{
    Q_OBJECT
public:
    // programDir is the program's folder: it holds comm.set and dosdevices/.
    explicit frmMain(const std::filesystem::path &programDir, QWidget *parent = nullptr);
    ~frmMain() override;

    // The Load event: runs start-up. Call before show().
    void load();
    // Puts the keyboard focus where the window starts it.
    void focusFirst();

    MainLogic &logic() { return *m_logic; }
    SerialCommPort &port() { return *MSComm1; }

    std::string text(Ctl control) const override;
    void setText(Ctl control, const std::string &text) override;
    void setTextColor(Ctl control, TextColor color) override;
    void raise(Lamp lamp) override;
    void messageBox(const std::string &text, const std::string &title, MessageIcon icon) override;
    void setTimerInterval(int milliseconds) override;
    void setTimerEnabled(bool enabled) override;
    int listIndex(List list) const override;
    void setListIndex(List list, int index) override;
    int listCount(List list) const override;
    std::string listText(List list, int index) const override;
    void showPanel() override;

    // The image of the link indicator now in front, read from the widgets' stack.
    Lamp frontLamp() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildControls();
    void buildModbusFrame();
    void buildPortFrame();
    void buildMeasurementPanel();
    void buildStatusFrame();
    void buildCalibrationFrame();
    void buildAddressFrame();
    void buildQueryFrame();
    void buildCommandFrame();
    void wireEvents();
    void applyTabOrder();
    QComboBox *combo(List list) const;

    std::unique_ptr<SerialCommPort> MSComm1;
    // Before the controls that use it, so it outlives them.
    std::unique_ptr<QStyle> m_panelStyle;
    std::unique_ptr<MainLogic> m_logic;
    std::map<Ctl, QWidget *> m_controls;
    std::map<Lamp, QLabel *> m_lamps;
    QComboBox *Combo1 = nullptr;
    QComboBox *Combo2 = nullptr;
    QWidget *PictureShow = nullptr;
    PollingTimer Timer2 {[this] { m_logic->post(Event::Timer2Timer); }};
};

} // namespace sensortool
