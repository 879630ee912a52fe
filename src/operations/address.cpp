// Reading the station address and changing it.
#include "operations/mainlogic.h"

#include "operations/messages.h"
#include "protocol/entry.h"
#include "protocol/sensormap.h"

namespace sensortool {

// Sends the address query. Its reply arrives later through MSComm1OnComm, where CmdMode 5 selects
// decodeAddress to fill the address boxes.
void MainLogic::cmdReadAddClick()
{
    m_view.setText(Ctl::txtState, "");
    m_state.CmdMode = 5;
    m_state.CmdText.clear();
    // armForReply sets the receive threshold to 0, so the threshold for this reply has to be set
    // after it.
    armForReply();
    RequestFrame frame = addressQuery();
    sealFrame(frame);
    m_state.ReplyLength = 7;
    m_port.setRThreshold(6);
    showRequestText(frame);
    sendIfOpen(frame);
}

void MainLogic::cmdChangeIDClick()
{
    const std::string oldText = m_view.text(Ctl::txtSetID0);
    const std::string newText = m_view.text(Ctl::txtSetID1);
    if (!isNumeric(oldText)) {
        m_view.messageBox(kOldAddressFormat);
        return;
    }
    if (!isNumeric(newText)) {
        m_view.messageBox(kNewAddressFormat);
        return;
    }
    m_state.CmdText.clear();
    // Both texts passed isNumeric, so wholeNumber has a value to dereference. It floors: 0.5
    // becomes 0 and gets the zero message, -0.5 becomes -1 and gets the range message.
    const double oldAddress = *wholeNumber(oldText);
    const double newAddress = *wholeNumber(newText);
    if (oldAddress == 0 || newAddress == 0) {
        m_view.messageBox(kAddressZero);
        return;
    }
    // No frame can carry a negative address or an old one above 255.
    if (newAddress > kAddressHigh || newAddress < 0 || oldAddress < 0 || oldAddress > 255) {
        m_view.messageBox(kAddressRange);
        return;
    }

    m_state.CmdMode = 5;
    m_view.setText(Ctl::txtState, "");
    armForReply();
    // The checks above leave both addresses positive whole numbers, with the old one at most 255,
    // so the old one fits its byte unchanged.
    RequestFrame frame = addressChange(
        static_cast<std::uint8_t>(oldAddress), static_cast<std::uint8_t>(newAddress));
    sealFrame(frame);
    m_state.ReplyLength = 6;
    m_port.setRThreshold(m_state.ReplyLength);
    showRequestText(frame);
    sendIfOpen(frame);
}

} // namespace sensortool
