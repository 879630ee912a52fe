// The measurement query, polling and the active-upload arming.
#include "operations/mainlogic.h"

#include "operations/messages.h"
#include "protocol/entry.h"

namespace sensortool {

void MainLogic::comDoOnceClick()
{
    m_view.showPanel();
    m_state.CmdText.clear();

    const std::string station = m_view.text(Ctl::txtStationID);
    const std::string function = m_view.text(Ctl::txtFunID);
    const std::string length = m_view.text(Ctl::txtDataLength);
    const std::string start = m_view.text(Ctl::txtStartID);
    // The first failing box decides the message. The range test comes last because its dereference
    // relies on isNumeric(length) having passed.
    const char *refusal = nullptr;
    if (!isNumeric(station))
        refusal = kStationFormat;
    else if (!isNumeric(function))
        refusal = kFunctionFormat;
    else if (!isNumeric(length))
        refusal = kLengthFormat;
    else if (!isNumeric(start))
        refusal = kStartFormat;
    else if (const double n = *wholeNumber(length); n < 1 || n > 24)
        refusal = kLengthRange;
    if (refusal) {
        m_view.messageBox(refusal);
        return;
    }

    m_view.setText(Ctl::txtState, "");
    // Red marks values still waiting for a reply; decodeMeasurement turns a box black when it
    // writes a new value into it.
    for (Ctl box : {Ctl::txtValue0, Ctl::txtValue1, Ctl::txtValue2})
        m_view.setTextColor(box, TextColor::Red);

    if (reportClosedPort())
        return;
    m_view.raise(Lamp::ImgYellow);
    armForReply();

    // A value outside 0..255 leaves its byte 0.
    RequestFrame frame {};
    // Station, start and length are floored but the function is rounded: 3.5 gives station 3 and
    // function 4.
    frame[0] = flooredByte(station).value_or(0);
    frame[1] = convertedToByte(function).value_or(0);
    frame[3] = flooredByte(start).value_or(0);
    frame[5] = flooredByte(length).value_or(0);
    sealFrame(frame);

    // Two bytes a register plus station, function, byte count and two CRC bytes: 3 registers make
    // 11, the limit of 24 makes 53.
    m_state.ReplyLength = static_cast<std::int16_t>(2 * frame[5] + 5);
    m_port.setRThreshold(m_state.ReplyLength);
    m_state.CmdMode = 1;
    send(frame);
    showRequestText(frame);
}

void MainLogic::cmdOneMClick()
{
    m_view.showPanel();
    m_view.setText(Ctl::lblCounter, "1");
    m_state.ErrCount = 1;
    m_view.setText(Ctl::lblErrCounter, "1");

    const std::string entry = m_view.text(Ctl::txtTimerSet);
    const auto whole = wholeNumber(entry);
    // The limits apply to the floored entry, so 49.9 is refused as 49. The interval itself is
    // rounded: 120.6 gives 121 ms.
    if (!whole || *whole < 50 || *whole > 60000) {
        m_view.messageBox(kIntervalFormat);
        return;
    }
    m_view.setTimerInterval(static_cast<int>(roundHalfEven(*readNumber(entry))));
    m_view.setTimerEnabled(true);
}

void MainLogic::cmdStopOnceClick()
{
    m_view.showPanel();
    m_view.setTimerEnabled(false);
}

void MainLogic::timer2Timer()
{
    // A length that is no number is replaced by 1, so that an unattended poll does not stop at the
    // length format message.
    if (!isNumeric(m_view.text(Ctl::txtDataLength)))
        m_view.setText(Ctl::txtDataLength, "1");
    // The caption is only ever written by this program, as a whole number.
    double tests = readNumber(m_view.text(Ctl::lblCounter)).value_or(0);
    // The count wraps on the tick after it passes the limit: 65535 goes on to 65536, and the next
    // tick starts again from 0 and shows 1.
    if (tests > 65535) {
        m_view.setText(Ctl::lblCounter, "0");
        tests = 0;
    }
    if (!m_state.PortReady)
        return;
    m_view.setText(Ctl::lblCounter, std::to_string(static_cast<long long>(tests) + 1));
    comDoOnceClick();
}

// Sends no request. Mode 1 with a threshold of 11, the length of a three-register reply, lets data
// that arrives unasked reach decodeMeasurement.
void MainLogic::command1Click()
{
    m_port.setInBufferCount(0);
    m_port.setInputLen(0);
    m_port.setInputMode(1);
    m_port.setRThreshold(11);
    m_state.CmdMode = 1;
}

} // namespace sensortool
