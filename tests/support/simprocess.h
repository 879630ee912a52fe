// Runs build/sensorsim for a test and tells which device it serves.
#pragma once

#include <QProcess>
#include <QStringList>

#include <string>

namespace sensortool {

class SimProcess
{
public:
    ~SimProcess() { stop(); }

    // Starts sensorsim with the arguments; false when it printed no device line in time.
    bool start(const QStringList &arguments, int timeoutMs = 10000);
    void stop();
    const std::string &device() const { return m_device; }
    // Everything it printed after the device line so far.
    QString output();
    qint64 pid() const { return m_process.processId(); }

private:
    QProcess m_process;
    std::string m_device;
    QString m_output;
};

} // namespace sensortool
