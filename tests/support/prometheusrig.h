// A real Prometheus server for the tests that scrape sensorctl serve: on a
// loopback port, a 1 s scrape interval, a storage folder of its own; and a
// small HTTP GET for /metrics and the query API.
#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QUrl>

namespace sensortool {

inline quint16 freeLoopbackPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// Whether a server listens on the loopback port within the time given.
inline bool acceptsConnections(quint16 port, int timeoutMs = 10000)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// The body of an HTTP/1.0 GET on the loopback address, or a null array.
inline QByteArray httpGet(quint16 port, const QByteArray &path)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return {};
    socket.write("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray response;
    while (socket.waitForReadyRead(3000))
        response += socket.readAll();
    response += socket.readAll();
    const int body = response.indexOf("\r\n\r\n");
    if (!response.startsWith("HTTP/1.") || !response.contains(" 200 ") || body < 0)
        return {};
    return response.mid(body + 4);
}

// /metrics as served once it holds `wanted`, asked again until timeoutMs;
// the last answer when it never does.
inline QByteArray metricsHolding(quint16 port, const QByteArray &wanted, int timeoutMs)
{
    QByteArray metrics;
    (void)QTest::qWaitFor(
        [&] {
            metrics = httpGet(port, "/metrics");
            return metrics.contains(wanted);
        },
        timeoutMs);
    return metrics;
}

// promtool check metrics on an exposition: empty when it passes, else what it said.
inline QString promtoolComplaint(const QByteArray &metrics)
{
    QProcess promtool;
    promtool.start("promtool", {"check", "metrics"});
    promtool.write(metrics);
    promtool.closeWriteChannel();
    if (!promtool.waitForFinished(10000))
        return "promtool did not finish";
    if (promtool.exitCode() == 0)
        return {};
    return QString::fromUtf8(promtool.readAllStandardOutput() + promtool.readAllStandardError());
}

class PrometheusServer
{
public:
    ~PrometheusServer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }

    // Starts it scraping 127.0.0.1:target every second; over HTTPS with the
    // certificate `caFile` to trust, and as `user` with `password`, when given.
    bool start(quint16 target, const QString &caFile = {}, const QString &user = {},
        const QString &password = {})
    {
        m_port = freeLoopbackPort();
        QFile config(m_dir.filePath("prometheus.yml"));
        if (!config.open(QIODevice::WriteOnly))
            return false;
        QByteArray job = "global:\n  scrape_interval: 1s\nscrape_configs:\n  - job_name: sensors\n";
        if (!caFile.isEmpty())
            job += "    scheme: https\n    tls_config:\n      ca_file: " + caFile.toUtf8() + "\n";
        if (!user.isEmpty())
            job += "    basic_auth:\n      username: " + user.toUtf8()
                + "\n      password: " + password.toUtf8() + "\n";
        config.write(job + "    static_configs:\n      - targets: ['127.0.0.1:"
            + QByteArray::number(target) + "']\n");
        config.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("prometheus",
            {"--config.file=" + config.fileName(), "--storage.tsdb.path=" + m_dir.filePath("data"),
                "--web.listen-address=127.0.0.1:" + QString::number(m_port)});
        return m_process.waitForStarted();
    }

    // An instant query: the value of each series by its station label.
    QMap<QString, double> query(const QString &expression) const
    {
        const QByteArray body
            = httpGet(m_port, "/api/v1/query?query=" + QUrl::toPercentEncoding(expression));
        QMap<QString, double> values;
        const QJsonArray result
            = QJsonDocument::fromJson(body).object()["data"].toObject()["result"].toArray();
        for (const QJsonValue &series : result) {
            const QJsonObject o = series.toObject();
            values[o["metric"].toObject()["station"].toString()]
                = o["value"].toArray()[1].toString().toDouble();
        }
        return values;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

} // namespace sensortool
