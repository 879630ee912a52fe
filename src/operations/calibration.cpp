// Reading and writing the three calibration values.
#include "operations/mainlogic.h"

#include "operations/messages.h"
#include "protocol/entry.h"
#include "protocol/sensormap.h"

#include <cmath>

namespace sensortool {

void MainLogic::cmdREADClick(int row)
{
    m_state.CmdText.clear();
    m_view.setText(Ctl::txtState, "");
    m_state.ParamIndex = static_cast<std::int16_t>(row);
    if (reportClosedPort())
        return;
    m_view.raise(Lamp::ImgYellow);
    armForReply();

    RequestFrame frame {};
    frame[0] = flooredByte(m_view.text(Ctl::txtStationID)).value_or(0);
    frame[1] = convertedToByte(m_view.text(Ctl::txtFunID)).value_or(0);
    if (const auto start = readNumber(m_view.text(Ctl::txtStartID)))
        frame[3] = byteValue(std::floor(*start + row + kCalibrationRegister)).value_or(0);
    frame[5] = 1;
    sealFrame(frame);

    // One register: station, function, byte count, two data bytes, two CRC bytes.
    m_state.ReplyLength = 7;
    m_port.setRThreshold(m_state.ReplyLength);
    m_state.CmdMode = 2;
    send(frame);
    showRequestText(frame);
}

void MainLogic::cmdSetClick(int row)
{
    const auto box = txtsetValue(row);
    if (!box)
        return; // no such row of the window
    const auto entry = readSingle(m_view.text(*box));
    if (!entry || *entry > 65535.0f || *entry < -65535.0f) {
        m_view.messageBox(kValueInvalid);
        return;
    }
    float v = *entry;
    if (v < 0)
        v = v + 65536.0f;
    // Just below zero rounds up to 65536, which no register holds.
    const double w = roundHalfEven(v);
    if (w > 65535) {
        m_view.messageBox(kValueInvalid);
        return;
    }
    // The station box must hold a whole number 0 to 255; nothing else is sent.
    const auto station = flooredByte(m_view.text(Ctl::txtStationID));
    if (!station) {
        m_view.messageBox(kStationFormat);
        return;
    }

    m_state.CmdMode = 3;
    m_state.CmdText.clear();
    m_view.setText(Ctl::txtState, "");
    armForReply();

    RequestFrame frame
        = calibrationWrite(*station, static_cast<int>(row), static_cast<std::uint16_t>(w));
    sealFrame(frame);

    m_state.ReplyLength = 6;
    m_port.setRThreshold(6);
    showRequestText(frame);
    sendIfOpen(frame);
}

} // namespace sensortool
