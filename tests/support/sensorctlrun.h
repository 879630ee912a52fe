// build/sensorctl run as a whole program by the end-to-end tests: its exit
// status, both streams and how long it took. SENSORCTL_PATH names it.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QtTest>

#include <csignal>

namespace sensortool {

struct Run
{
    int status = -1; // -1: killed after the time allowed, or crashed
    QString out;
    QString err;
    qint64 ms = 0;
};

inline Run sensorctl(const QStringList &arguments, int timeoutMs = 30000)
{
    QProcess process;
    QElapsedTimer clock;
    clock.start();
    process.start(QStringLiteral(SENSORCTL_PATH), arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromUtf8(process.readAllStandardOutput()),
        QString::fromUtf8(process.readAllStandardError()), clock.elapsed()};
}

// sensorctl serve running beside a test: its standard error as it comes,
// killed at the end if the test left it running.
class Serve
{
public:
    ~Serve()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    void start(const QStringList &arguments,
        const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(env);
        m_process.start(QStringLiteral(SENSORCTL_PATH), QStringList {"serve"} + arguments);
    }
    QProcess &process() { return m_process; }
    QString err()
    {
        m_err += QString::fromUtf8(m_process.readAllStandardError());
        return m_err;
    }
    // Whether standard error says `text` within `ms`.
    bool said(const QString &text, int ms = 15000)
    {
        return QTest::qWaitFor([&] { return err().contains(text); }, ms);
    }
    void hangUp() { ::kill(pid_t(m_process.processId()), SIGHUP); }
    // SIGTERM, and its exit status.
    int stop()
    {
        m_process.terminate();
        m_process.waitForFinished(10000);
        return m_process.exitCode();
    }

private:
    QProcess m_process;
    QString m_err;
};

} // namespace sensortool
