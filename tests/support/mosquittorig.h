// A real MQTT broker for the tests of serve --mqtt: Debian's mosquitto on a
// loopback port with a configuration of its own (anonymous, or users from a
// password file made by mosquitto_passwd; a TLS listener with certificates
// the test makes), and what its clients see, read with mosquitto_sub.
#pragma once

#include "prometheusrig.h"

#include <QMap>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <pwd.h>
#include <unistd.h>

namespace sensortool {

class MosquittoBroker
{
public:
    struct Users
    {
        QString user;
        QString password;
    };

    ~MosquittoBroker() { stop(); }

    // Anonymous clients allowed unless `users` names one; over TLS with the
    // certificate and key given (their CA's to be trusted by the clients).
    bool start(const Users &users = {}, const QString &certFile = {}, const QString &keyFile = {})
    {
        if (m_port == 0)
            m_port = freeLoopbackPort();
        // Run as root, mosquitto would become the user "mosquitto", who
        // cannot read the test's folder: it stays the user who runs the test.
        const passwd *self = getpwuid(geteuid());
        QByteArray config = "listener " + QByteArray::number(m_port) + " 127.0.0.1\n"
            + "persistence false\nuser " + QByteArray(self ? self->pw_name : "root") + "\n";
        if (users.user.isEmpty()) {
            config += "allow_anonymous true\n";
        } else {
            const QString passwords = m_dir.filePath("passwords");
            QProcess make;
            make.start("mosquitto_passwd", {"-c", "-b", passwords, users.user, users.password});
            if (!make.waitForFinished(10000) || make.exitCode() != 0) {
                qWarning("mosquitto_passwd: %s", make.readAll().constData());
                return false;
            }
            config += "allow_anonymous false\npassword_file " + passwords.toUtf8() + "\n";
        }
        if (!certFile.isEmpty())
            config += "certfile " + certFile.toUtf8() + "\nkeyfile " + keyFile.toUtf8() + "\n";
        QFile file(m_dir.filePath("mosquitto.conf"));
        if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size())
            return false;
        file.close();
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("mosquitto", {"-c", file.fileName()});
        if (!m_process.waitForStarted())
            return false;
        // Listening once a client can connect.
        const bool listening = QTest::qWaitFor(
            [&] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, m_port);
                return probe.waitForConnected(200);
            },
            10000);
        if (!listening)
            qWarning("mosquitto: %s", m_process.readAll().constData());
        return listening;
    }

    // Stopped; started again by start(), on the same port.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished();
    }

    quint16 port() const { return m_port; }
    QString url(const QString &user = {}) const
    {
        return "mqtt://" + (user.isEmpty() ? QString() : user + "@")
            + "127.0.0.1:" + QString::number(m_port);
    }
    QByteArray log() { return m_process.readAll(); }

    // The messages retained under `filter` now, by topic.
    QMap<QString, QByteArray> retained(const QString &filter, const QStringList &login = {}) const
    {
        QProcess sub;
        sub.start("mosquitto_sub",
            QStringList {"-h", "127.0.0.1", "-p", QString::number(m_port), "-t", filter,
                "--retained-only", "-W", "1", "-F", "%t %p"}
                + login);
        sub.waitForFinished(5000);
        QMap<QString, QByteArray> messages;
        for (const QByteArray &line : sub.readAllStandardOutput().split('\n')) {
            const int space = line.indexOf(' ');
            if (space > 0)
                messages[QString::fromUtf8(line.left(space))] = line.mid(space + 1);
        }
        return messages;
    }

    // Waits until the message retained at `topic` satisfies `wanted`; the last one seen.
    template<typename Wanted>
    QByteArray retainedWhen(const QString &topic, Wanted wanted, int ms = 15000) const
    {
        QByteArray seen;
        (void)QTest::qWaitFor(
            [&] {
                seen = retained(topic).value(topic);
                return wanted(seen);
            },
            ms);
        return seen;
    }

    // Publishes one message as another client would.
    bool publish(const QString &topic, const QByteArray &payload) const
    {
        QProcess pub;
        pub.start("mosquitto_pub",
            {"-h", "127.0.0.1", "-p", QString::number(m_port), "-t", topic, "-m",
                QString::fromUtf8(payload)});
        return pub.waitForFinished(5000) && pub.exitCode() == 0;
    }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// A client subscribed for the whole of a test: every message it is given,
// as "RETAIN TOPIC PAYLOAD" lines (RETAIN 1 for a retained message it was
// given on subscribing, 0 for one published while it listened).
class MqttWatch
{
public:
    ~MqttWatch()
    {
        m_process.kill();
        m_process.waitForFinished();
    }
    // `format` as mosquitto_sub's -F takes it ("%U %t %p": each with its
    // Unix time).
    bool start(quint16 port, const QString &filter, const QString &format = "%r %t %p")
    {
        m_process.start("mosquitto_sub",
            {"-h", "127.0.0.1", "-p", QString::number(port), "-t", filter, "-F", format});
        return m_process.waitForStarted();
    }
    // The lines so far.
    QList<QByteArray> lines()
    {
        m_seen += m_process.readAllStandardOutput();
        QList<QByteArray> all = m_seen.split('\n');
        all.removeAll(QByteArray());
        return all;
    }
    // How many lines so far satisfy `wanted`.
    template<typename Wanted> int count(Wanted wanted)
    {
        int n = 0;
        for (const QByteArray &line : lines())
            n += wanted(line) ? 1 : 0;
        return n;
    }

private:
    QProcess m_process;
    QByteArray m_seen;
};

} // namespace sensortool
