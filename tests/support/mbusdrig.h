// mbusd, a Modbus TCP to RTU gateway nobody here wrote (built by
// scripts/setup from ../shared/peers), run for a test in the foreground on a
// loopback port, in front of a serial device at 19200 baud. MBUSD_PATH names
// it; empty when it was not built.
#pragma once

#include "prometheusrig.h"

#include <QProcess>
#include <QStringList>

#include <string>

namespace sensortool {

class Mbusd
{
public:
    ~Mbusd()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // Started with mbusd's own options (its defaults when none), logging to
    // its standard output; false when it does not take connections.
    bool start(const std::string &device, const QStringList &options = {})
    {
        m_port = freeLoopbackPort();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(MBUSD_PATH,
            QStringList {"-d", "-L", "-", "-v", "2", "-p", QString::fromStdString(device), "-s",
                "19200", "-A", "127.0.0.1", "-P", QString::number(m_port)}
                + options);
        if (!m_process.waitForStarted())
            return false;
        return acceptsConnections(m_port);
    }
    QString url() const { return "tcp://127.0.0.1:" + QString::number(m_port); }

private:
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace sensortool
