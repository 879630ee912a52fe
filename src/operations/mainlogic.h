// The window's state variables and every handler of the main window, in plain
// C++ over two seams: the port control and the window view. Every event
// enters through one gate, so handlers run one at a time; the one nesting is
// start-up calling the port choice directly when it selects the stored port.
#pragma once

#include "operations/mainview.h"
#include "protocol/requestframe.h"
#include "serial/commport.h"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>

namespace sensortool {

struct WindowState
{
    std::int16_t CommNum = 0;
    std::int16_t CommRate = 0;
    std::int32_t HiByte = 0;
    std::uint8_t LoByte = 0;
    bool PortReady = false;
    std::int16_t CmdMode = 0;
    std::int16_t ReplyLength = 0;
    std::string CmdText;
    std::int32_t ErrCount = 0;
    std::int16_t ParamIndex = 0;
};

enum class Event {
    Load,
    Combo1Click,
    cmdComClick,
    comDoOnceClick,
    cmdOneMClick,
    cmdStopOnceClick,
    Command1Click,
    Timer2Timer,
    cmdREADClick,
    cmdSetClick,
    cmdReadAddClick,
    cmdChangeIDClick,
    MSComm1OnComm,
};

class MainLogic
{
public:
    // programDir is the folder that holds comm.set.
    MainLogic(CommPort &port, MainView &view, std::filesystem::path programDir);
    ~MainLogic();
    MainLogic(const MainLogic &) = delete;
    MainLogic &operator=(const MainLogic &) = delete;

    // The one gate: runs the event's handler now, or, while another handler
    // runs, after it. Ticks that wait coalesce into one. `index` is the row of
    // cmdREAD and cmdSet.
    void post(Event event, int index = 0);

    const WindowState &state() const { return m_state; }
    WindowState &state() { return m_state; }

    // The handlers, callable directly (tests, and the nested port choice).
    void frmMainLoad();
    void Combo1Click();
    void cmdComClick();
    void comDoOnceClick();
    void cmdOneMClick();
    void cmdStopOnceClick();
    void timer2Timer();
    void command1Click();
    void cmdREADClick(int row);
    void cmdSetClick(int row);
    void cmdReadAddClick();
    void cmdChangeIDClick();
    // The reply dispatcher, for an event with the given code.
    void MSComm1OnComm(std::int16_t commEvent);

private:
    struct Pending
    {
        Event event;
        int index;
        std::int16_t commEvent;
    };

    void runNow(const Pending &pending);
    void handlePortNotification();

    void decodeMeasurement(const Bytes &bytes);
    void decodeParameter(const Bytes &bytes);
    void decodeAddress(const Bytes &bytes);

    // ErrCount + 1, shown in lblErrCounter: for every port event and for every
    // register value 65535 decoded.
    void addToErrCount();
    void armForReply();
    void OpenOnComm();
    void sealFrame(RequestFrame &frame);
    void send(const RequestFrame &frame);
    void showRequestText(const RequestFrame &frame);
    // Where the port is open: raise the green lamp and send; otherwise raise
    // the red one. The last step of the calibration write and the address
    // requests.
    void sendIfOpen(const RequestFrame &frame);
    // Where the port is closed: the message, the red lamp, PortReady false,
    // and true so the request stops. The first port step of the measurement
    // query and the parameter read.
    bool reportClosedPort();
    bool takeChosenPort();
    void openChosenPort();

    CommPort &m_port;
    MainView &m_view;
    std::filesystem::path m_programDir;
    WindowState m_state;
    std::deque<Pending> m_queue;
    bool m_busy = false;
    bool m_tickQueued = false;
};

} // namespace sensortool
