// build/sensorctl run as a whole program by the end-to-end tests: its exit
// status, both streams and how long it took. SENSORCTL_PATH names it.
#pragma once

#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>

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

} // namespace sensortool
