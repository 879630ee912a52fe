/*
 * Runs the simulator as a child process and takes its first line of standard output, trimmed, as
 * the device. Later output is gathered on request.
 */
#include "simprocess.h"

#include <QElapsedTimer>

namespace sensortool {

bool SimProcess::start(const QStringList &arguments, int timeoutMs)
{
    m_process.setProgram(QStringLiteral(SENSORSIM_PATH));
    m_process.setArguments(arguments);
    // Keeps error messages from being taken for the device line.
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    m_process.start();
    if (!m_process.waitForStarted(timeoutMs))
        return false;
    QElapsedTimer timer;
    timer.start();
    // Output may arrive without its newline, so the loop waits for a whole line.
    while (!m_process.canReadLine() && timer.elapsed() < timeoutMs)
        m_process.waitForReadyRead(100);
    // The child may still be running here; stop() ends it.
    if (!m_process.canReadLine())
        return false;
    m_device = QString::fromLocal8Bit(m_process.readLine()).trimmed().toStdString();
    return !m_device.empty();
}

void SimProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString SimProcess::output()
{
    m_output += QString::fromLocal8Bit(m_process.readAllStandardOutput());
    return m_output;
}

} // namespace sensortool
