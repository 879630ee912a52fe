/*
 * Runs the window's events one at a time and turns port replies into text in the boxes. Events
 * that come in while a handler runs wait in m_queue, and runNow works through them in order of
 * arrival before it returns. A request handler leaves CmdMode, ReplyLength or ParamIndex in
 * m_state, and MSComm1OnComm reads them later to choose and steer the decoder, so they must
 * describe the request whose reply is awaited. Nothing here locks, so the calls have to come from
 * one thread.
 */
#include "operations/mainlogic.h"

#include "operations/messages.h"
#include "protocol/entry.h"
#include "protocol/registers.h"

#include <algorithm>
#include <limits>

namespace sensortool {

MainLogic::MainLogic(CommPort &port, MainView &view, std::filesystem::path programDir)
    : m_port(port)
    , m_view(view)
    , m_programDir(std::move(programDir))
{
    // The callback captures this, so the object must stay at its address for as long as the
    // callback is registered.
    m_port.setOnComm([this] { handlePortNotification(); });
}

MainLogic::~MainLogic()
{
    // The port is only referenced and may outlive this object; a callback left in place would then
    // run on a destroyed one.
    m_port.setOnComm({});
}

void MainLogic::handlePortNotification()
{
    // The code is taken now: by the time a waiting event runs, the port may
    // already be delivering the next one.
    m_queue.push_back({Event::MSComm1OnComm, 0, m_port.commEvent()});
    // runNow leaves the queue empty when it returns, so in the idle case back() is the event just
    // pushed. In the busy case it stays queued for the running loop.
    if (!m_busy) {
        const Pending pending = m_queue.back();
        m_queue.pop_back();
        runNow(pending);
    }
}

void MainLogic::post(Event event, int index)
{
    if (event == Event::MSComm1OnComm) {
        handlePortNotification();
        return;
    }
    if (m_busy) {
        // One waiting tick stands for all later ones. With a 50 ms interval and a handler held up
        // for a second, about twenty queries would otherwise run back to back.
        if (event == Event::Timer2Timer) {
            if (m_tickQueued)
                return;
            m_tickQueued = true;
        }
        m_queue.push_back({event, index, 0});
        return;
    }
    runNow({event, index, 0});
}

void MainLogic::runNow(const Pending &first)
{
    // Reopens the gate however the handler ends: a gate left shut would hold
    // back every later event.
    struct GateGuard
    {
        bool &busy;
        ~GateGuard() { busy = false; }
    } guard {m_busy};
    m_busy = true;
    Pending pending = first;
    // Events posted by or during a handler are picked up by this same loop rather than by a nested
    // call, so no handler starts before the previous one has returned.
    for (;;) {
        switch (pending.event) {
        case Event::Load:
            frmMainLoad();
            break;
        case Event::Combo1Click:
            Combo1Click();
            break;
        case Event::cmdComClick:
            cmdComClick();
            break;
        case Event::comDoOnceClick:
            comDoOnceClick();
            break;
        case Event::cmdOneMClick:
            cmdOneMClick();
            break;
        case Event::cmdStopOnceClick:
            cmdStopOnceClick();
            break;
        case Event::Command1Click:
            command1Click();
            break;
        case Event::Timer2Timer:
            timer2Timer();
            break;
        case Event::cmdREADClick:
            cmdREADClick(pending.index);
            break;
        case Event::cmdSetClick:
            cmdSetClick(pending.index);
            break;
        case Event::cmdReadAddClick:
            cmdReadAddClick();
            break;
        case Event::cmdChangeIDClick:
            cmdChangeIDClick();
            break;
        case Event::MSComm1OnComm:
            MSComm1OnComm(pending.commEvent);
            break;
        }
        if (m_queue.empty())
            break;
        pending = m_queue.front();
        m_queue.pop_front();
        // Cleared before the tick's handler runs, so a tick that arrives during that handler can
        // be queued again.
        if (pending.event == Event::Timer2Timer)
            m_tickQueued = false;
    }
}

void MainLogic::addToErrCount()
{
    // The count stays at the maximum, since incrementing past it would be signed overflow, which
    // is undefined.
    if (m_state.ErrCount < std::numeric_limits<std::int32_t>::max())
        ++m_state.ErrCount;
    m_view.setText(Ctl::lblErrCounter, std::to_string(m_state.ErrCount));
}

void MainLogic::MSComm1OnComm(std::int16_t commEvent)
{
    addToErrCount();
    if (commEvent != comEvReceive)
        return;
    // Input fails when the port closed after the event was raised (while a
    // message box held the event back, say): bytes never read are no reply,
    // so nothing is decoded; the other steps run as usual.
    const std::optional<Bytes> bytes = m_port.input();
    m_port.setInBufferCount(0);
    m_view.setText(Ctl::txtState, ReplyText(bytes.value_or(Bytes {})));
    if (bytes) {
        // Mode 3, set by the calibration write, has no decoder: its reply is shown in txtState and
        // nothing else is taken from it.
        switch (m_state.CmdMode) {
        case 1:
            decodeMeasurement(*bytes);
            break;
        case 2:
            decodeParameter(*bytes);
            break;
        case 5:
            decodeAddress(*bytes);
            break;
        default:
            break;
        }
    }
    m_view.raise(Lamp::imgConnected);
}

void MainLogic::decodeMeasurement(const Bytes &bytes)
{
    // Registers land in consecutive slots from the one the start address
    // names now, at reply time.
    std::int64_t k = 0;
    if (const auto start = wholeNumber(m_view.text(Ctl::txtStartID)); start && *start != 0) {
        // Far beyond every box either way: clamped so the integer stays in range.
        const double clamped = std::clamp(*start, -100000.0, 100000.0);
        // Each start address is two slots further on: start 1 gives slot 0, start 2 gives slot 2.
        // A start of 0, or a text that is no number, also gives slot 0.
        k = 2 * (static_cast<std::int64_t>(clamped) - 1);
    }
    // Start 13 gives slot 24 and so falls back to slot 0. A negative slot is kept, and its
    // registers find no box until k reaches 0.
    if (k > 23)
        k = 0;
    // Data begins after station, function and byte count. For a ReplyLength of 11 the pairs start
    // at bytes 3, 5 and 7, and the two CRC bytes at the end are left out.
    for (std::int64_t i = 3; i <= m_state.ReplyLength - 3; i += 2, ++k) {
        if (static_cast<std::size_t>(i + 1) >= bytes.size())
            continue; // a pair that was never received writes and counts nothing
        // The high byte comes first: 0x01 0x2C reads as 256 + 44 = 300.
        const auto v = static_cast<std::uint16_t>(256 * bytes[i] + bytes[i + 1]);
        if (isErrorValue(k, v))
            addToErrCount();
        if (const auto box = txtValue(k)) {
            m_view.setText(*box, measurementText(k, v));
            m_view.setTextColor(*box, TextColor::Black);
        }
    }
    m_port.setInBufferCount(0);
    m_port.setInputLen(0);
    m_port.setInputMode(1);
}

void MainLogic::decodeParameter(const Bytes &bytes)
{
    // Bytes missing from a short reply count as 0, so this decoder writes its box whatever the
    // length.
    const auto at = [&bytes](std::size_t i) -> unsigned { return i < bytes.size() ? bytes[i] : 0; };
    // The value is shown unsigned: 0xFF 0xFF appears as 65535, the same word cmdSetClick sends for
    // an entry of -1.
    const unsigned value = at(3) * 256 + at(4);
    if (const auto box = txtsetValue(m_state.ParamIndex))
        m_view.setText(*box, std::to_string(value));
}

void MainLogic::decodeAddress(const Bytes &bytes)
{
    // Too short a reply leaves both boxes as they were. Otherwise byte 3 also becomes the station
    // of later requests.
    if (bytes.size() < 4)
        return;
    const std::string address = std::to_string(bytes[3]);
    m_view.setText(Ctl::txtSetID0, address);
    m_view.setText(Ctl::txtStationID, address);
}

// Has to come before the caller's own setRThreshold, because it sets the threshold to 0.
void MainLogic::armForReply()
{
    m_port.setInBufferCount(0);
    m_port.setInputLen(0);
    m_port.setInputMode(1);
    m_port.setRThreshold(0);
}

void MainLogic::OpenOnComm()
{
    m_port.setRThreshold(1);
    m_port.setInputMode(1);
}

void MainLogic::sealFrame(RequestFrame &frame)
{
    // The qualified name is needed: inside the class, a plain sealFrame finds the one-argument
    // member, which hides the free function.
    sensortool::sealFrame(frame, m_state.HiByte, m_state.LoByte);
}

void MainLogic::send(const RequestFrame &frame)
{
    m_port.output(Bytes(frame.begin(), frame.end()));
}

void MainLogic::sendIfOpen(const RequestFrame &frame)
{
    if (m_port.portOpen()) {
        m_view.raise(Lamp::imgConnected);
        send(frame);
    } else {
        m_view.raise(Lamp::imgNotConnected);
    }
}

bool MainLogic::reportClosedPort()
{
    if (m_port.portOpen())
        return false;
    m_view.messageBox(kPortClosed);
    m_view.raise(Lamp::imgNotConnected);
    // With PortReady false, timer2Timer returns before its query, so polling does not bring up
    // this message on each tick. openChosenPort sets it again.
    m_state.PortReady = false;
    return true;
}

void MainLogic::showRequestText(const RequestFrame &frame)
{
    m_state.CmdText = requestText(frame);
    m_view.setText(Ctl::txtCommand, m_state.CmdText);
}

} // namespace sensortool
