// Start-up, the port choice and apply and save, with comm.set.
#include "operations/mainlogic.h"

#include "operations/messages.h"
#include "protocol/entry.h"
#include "serial/commsettings.h"
#include "serial/portchoice.h"

namespace sensortool {

void MainLogic::frmMainLoad()
{
    m_view.showPanel();
    const CommSettings stored = readCommSet(m_programDir);
    m_state.CommNum = stored.commNum;
    m_state.CommRate = stored.commRate;
    m_view.setText(Ctl::txtStationID, "1");
    m_port.setCommPort(m_state.CommNum);

    m_port.setInputMode(1);
    m_port.setInputLen(0);
    m_port.setInBufferCount(0);
    m_port.setOutBufferCount(0);
    m_port.setSThreshold(0);
    m_port.setRThreshold(1);
    m_port.setInputMode(1);

    // CommRate is 16 bits wide, so it holds no rate above 32767.
    m_state.CommRate = static_cast<std::int16_t>(rateOrDefault(m_state.CommRate));
    m_port.setSettings(settingsText(m_state.CommRate));

    // Looks at the first four rates at most; without a match the selection stays as it was.
    for (int i = 0; i <= 3 && i < m_view.listCount(List::Combo2); ++i) {
        const auto rate = readNumber(m_view.listText(List::Combo2, i));
        if (rate && *rate == m_state.CommRate)
            m_view.setListIndex(List::Combo2, i);
    }
    const std::string wanted = "COM" + std::to_string(m_state.CommNum);
    for (int i = 0; i <= 24 && i < m_view.listCount(List::Combo1); ++i) {
        if (m_view.listText(List::Combo1, i) == wanted) {
            // Setting the index does not run the Click handler, so it is called directly. Through
            // post it would wait until this handler had ended, and OpenOnComm would then replace
            // the threshold of 11 set below with 1.
            m_view.setListIndex(List::Combo1, i);
            Combo1Click(); // selecting the entry is the operator's choice
            break;
        }
    }

    m_state.ReplyLength = 11;
    m_port.setRThreshold(11);
}

bool MainLogic::takeChosenPort()
{
    // The port is closed before its number changes, and it stays closed when nothing is selected.
    if (m_port.portOpen())
        m_port.setPortOpen(false);
    const int selected = m_view.listIndex(List::Combo1);
    if (selected < 0) {
        m_view.messageBox(kSelectPort);
        return false;
    }
    // The list position stands for the port number: index 2 selects COM3, so Combo1 has to list
    // the ports from COM1 up without gaps.
    m_port.setCommPort(static_cast<std::int16_t>(selected + 1));
    m_state.CommNum = m_port.commPort();
    return true;
}

// Whether or not the port opened: the next request finds out.
void MainLogic::openChosenPort()
{
    m_port.setPortOpen(true);
    OpenOnComm();
    m_state.PortReady = true;
}

void MainLogic::Combo1Click()
{
    if (!takeChosenPort())
        return;
    m_port.setSettings(settingsText(m_state.CommRate));
    // takeChosenPort has just closed the port, so one that is still open here did not close, and
    // it is left alone.
    if (m_port.portOpen())
        return;
    openChosenPort();
}

void MainLogic::cmdComClick()
{
    if (!takeChosenPort())
        return;
    const int rateIndex = m_view.listIndex(List::Combo2);
    // With no rate selected the first entry counts. A text that is no number, or a rate beyond 16
    // bits, leaves CommRate unchanged.
    const auto rate
        = toInt16(wholeNumber(m_view.listText(List::Combo2, rateIndex < 0 ? 0 : rateIndex)));
    if (rate)
        m_state.CommRate = *rate;
    m_port.setSettings(settingsText(m_state.CommRate));
    if (m_port.portOpen()) {
        m_view.messageBox(kPortInUse, kPortInUseTitle, MessageIcon::Warning);
        return;
    }
    openChosenPort();
    if (writeCommSet(m_programDir, m_state.CommNum, m_state.CommRate))
        m_view.messageBox(kSaved, kSavedTitle);
    else
        m_view.messageBox(kSaveFailed, kSavedTitle, MessageIcon::Warning);
}

} // namespace sensortool
