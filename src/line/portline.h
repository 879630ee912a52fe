// A serial line: the port control beneath the client's line. Every byte the
// port buffers is taken as it arrives and stamped; nothing is discarded here.
#pragma once

#include "line/line.h"
#include "serial/commport.h"

#include <vector>

namespace sensortool {

class PortLine : public Line
{
public:
    // The port open or not; `timing` as the device carries it (paced on a
    // UART, at once on a pseudo-terminal).
    PortLine(CommPort &port, LineTiming timing);
    ~PortLine() override;
    PortLine(const PortLine &) = delete;
    PortLine &operator=(const PortLine &) = delete;

    const LineTiming &timing() const override { return m_timing; }
    bool isOpen() const override { return m_port.portOpen(); }
    bool send(const Bytes &frame) override;
    std::vector<Arrival> take() override;
    std::string errorString() const override { return m_port.errorString(); }
    std::optional<LineErrors> errorCounts() const override { return m_port.errorCounts(); }

private:
    void onComm();
    void readBuffered();

    CommPort &m_port;
    LineTiming m_timing;
    std::vector<Arrival> m_arrived;
};

} // namespace sensortool
