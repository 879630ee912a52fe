// sensorctl serve --mqtt as a whole program against sensorsim and a real
// broker (Debian's mosquitto, started by the test on a loopback port), read
// back with mosquitto_sub and mosquitto_pub as any other client would.
#include "mosquittorig.h"
#include "prometheusrig.h"
#include "sensorctlrun.h"
#include "simprocess.h"
#include "version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

using namespace sensortool;

namespace {

QJsonObject jsonOf(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

// A CA, and a certificate it signed for localhost and 127.0.0.1, made by
// the openssl program into `dir`: ca.crt, broker.crt, broker.key.
bool makeBrokerCertificates(const QTemporaryDir &dir)
{
    const auto openssl = [](const QStringList &arguments) {
        QProcess p;
        p.start("openssl", arguments);
        return p.waitForFinished(20000) && p.exitCode() == 0;
    };
    const QString d = dir.path() + "/";
    const QString ca = "ca";
    QFile ext(d + "san.ext");
    if (!ext.open(QIODevice::WriteOnly))
        return false;
    ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    ext.close();
    return openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", d + ca + ".key", "-out", d + ca + ".crt", "-days", "2", "-subj",
               "/CN=test CA " + ca})
        && openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", d + "broker.key", "-out", d + "broker.csr", "-subj", "/CN=localhost"})
        && openssl({"x509", "-req", "-in", d + "broker.csr", "-CA", d + ca + ".crt", "-CAkey",
            d + ca + ".key", "-CAcreateserial", "-out", d + "broker.crt", "-days", "2", "-extfile",
            d + "san.ext"});
}

} // namespace

class tst_Mqtt : public QObject
{
    Q_OBJECT
private slots:
    void publishesTheBusForHomeAssistant();
    void calibrationFromHomeAssistant();
    void theIdsOutliveARepluggedAdapter();
    void aPlantsBusesAreDevicesOfTheirOwn();
    void theLastWillSaysOffline();
    void aConnectionTakenOverEndsServe();
    void publishingGoesOnThroughABrokerRestart();
    void loginsRefusedEndServe_data();
    void loginsRefusedEndServe();
    void thePasswordFromAFileOrTheEnvironment();
    void mqttsChecksTheBroker();
    void refusedBeforeAnythingStarts_data();
    void refusedBeforeAnythingStarts();
};

// Stations 1 and 2 answer, station 2's humidity holds the error value,
// station 3 is silent; Prometheus is served beside the broker. Then Home
// Assistant announces itself, and a run without station 3 takes it away.
void tst_Mqtt::publishesTheBusForHomeAssistant()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    SimProcess sim;
    QVERIFY(sim.start({"--station", "1,2", "--register", "2:2=65535", "--register", "1:1=-550"}));
    const quint16 metricsPort = freeLoopbackPort();
    const QStringList line {"--port", QString::fromStdString(sim.device()), "--interval", "200",
        "--timeout", "50", "--mqtt", broker.url(), "--mqtt-id", "hall"};
    Serve serve;
    serve.start(line
        + QStringList {
            "--station", "1-3", "--listen", "127.0.0.1:" + QString::number(metricsPort)});

    const QByteArray three = broker.retainedWhen(
        "sensortool/hall/3/availability", [](const QByteArray &p) { return p == "offline"; });
    QCOMPARE(three, QByteArray("offline"));
    const QMap<QString, QByteArray> bus = broker.retained("sensortool/hall/#");
    QCOMPARE(bus.value("sensortool/hall/status"), QByteArray("online"));
    QCOMPARE(bus.value("sensortool/hall/1/availability"), QByteArray("online"));
    QCOMPARE(bus.value("sensortool/hall/2/availability"), QByteArray("online"));
    const QJsonObject one = jsonOf(bus.value("sensortool/hall/1/state"));
    QCOMPARE(one["status"].toString(), "ok");
    QCOMPARE(one["pressure_kPa"].toDouble(), 101.32);
    QCOMPARE(one["temperature_C"].toDouble(), -5.5);
    QCOMPARE(one["humidity_pct"].toDouble(), 50.0);
    QVERIFY2(QDateTime::fromString(one["time"].toString(), Qt::ISODateWithMs).isValid()
            && one["time"].toString().contains(QRegularExpression("[+-]\\d\\d:\\d\\d$")),
        qPrintable(one["time"].toString()));
    const QJsonObject two = jsonOf(bus.value("sensortool/hall/2/state"));
    QCOMPARE(two["status"].toString(), "sensor-error");
    QVERIFY(two["humidity_pct"].isNull());
    QCOMPARE(two["pressure_kPa"].toDouble(), 101.32);
    const QJsonObject silent = jsonOf(bus.value("sensortool/hall/3/state"));
    QCOMPARE(silent["status"].toString(), "timeout");
    for (const char *value : {"pressure_kPa", "temperature_C", "humidity_pct"})
        QVERIFY2(silent[value].isNull() && silent.contains(value), value);
    // The same poll serves the scrapers.
    const QByteArray metrics = metricsHolding(metricsPort, "sensor_up{station=\"1\"} 1", 10000);
    QVERIFY2(metrics.contains("sensor_up{station=\"1\"} 1"), metrics.constData());

    // Home Assistant's discovery: a config per station and quantity.
    const QMap<QString, QByteArray> configs = broker.retained("homeassistant/#");
    QCOMPARE(configs.size(), 9);
    struct Quantity
    {
        const char *name, *unit, *field;
    };
    for (int station = 1; station <= 3; ++station) {
        for (const Quantity &q : {Quantity {"pressure", "kPa", "pressure_kPa"},
                 Quantity {"temperature", "\u00b0C", "temperature_C"},
                 Quantity {"humidity", "%", "humidity_pct"}}) {
            const QString node = QString("sensortool_hall_%1").arg(station);
            const QString topic = "homeassistant/sensor/" + node + "/" + q.name + "/config";
            const QJsonObject c = jsonOf(configs.value(topic));
            QVERIFY2(!c.isEmpty(), qPrintable(topic));
            QCOMPARE(c["unique_id"].toString(), node + "_" + q.name);
            QVERIFY(!c["name"].toString().isEmpty());
            QCOMPARE(c["device_class"].toString(),
                QString(q.name == std::string("pressure") ? "atmospheric_pressure" : q.name));
            QCOMPARE(c["suggested_display_precision"].toInt(), 2);
            QCOMPARE(c["json_attributes_topic"].toString(), c["state_topic"].toString());
            QCOMPARE(c["origin"].toObject()["name"].toString(), "sensorctl");
            QCOMPARE(c["origin"].toObject()["sw_version"].toString(), SENSORTOOL_VERSION);
            QCOMPARE(c["unit_of_measurement"].toString(), QString::fromUtf8(q.unit));
            QCOMPARE(c["state_class"].toString(), "measurement");
            QCOMPARE(c["state_topic"].toString(), QString("sensortool/hall/%1/state").arg(station));
            QCOMPARE(c["value_template"].toString(), QString("{{ value_json.%1 }}").arg(q.field));
            QCOMPARE(c["availability_mode"].toString(), "all");
            const QJsonArray availability = c["availability"].toArray();
            QCOMPARE(availability.size(), 2);
            QCOMPARE(availability[0].toObject()["topic"].toString(), "sensortool/hall/status");
            QCOMPARE(availability[1].toObject()["topic"].toString(),
                QString("sensortool/hall/%1/availability").arg(station));
            const QJsonObject device = c["device"].toObject();
            QCOMPARE(device["identifiers"].toArray().first().toString(), node);
            QVERIFY2(device["name"].toString().contains(QString::number(station))
                    && device["name"].toString().contains("hall"),
                qPrintable(device["name"].toString()));
            QVERIFY(device["model"].toString().contains("humidity sensor"));
            QVERIFY(!device.contains("sw_version")); // sensorctl's version is no firmware's
            QVERIFY(!device.contains("manufacturer"));
        }
    }

    // Home Assistant started again: the configs are sent anew.
    MqttWatch watch;
    QVERIFY(watch.start(broker.port(), "homeassistant/sensor/#"));
    const auto resent = [](const QByteArray &l) { return l.startsWith("0 homeassistant/"); };
    QTest::qWait(500);
    QCOMPARE(watch.count(resent), 0);
    QVERIFY(broker.publish("homeassistant/status", "online"));
    QVERIFY(QTest::qWaitFor([&] { return watch.count(resent) == 9; }, 10000));
    // A flood of "online" from anyone on the broker (it made 4,557 configs of
    // 100), and one of 20 MB: no more than that one round within 10 s.
    QProcess flood;
    flood.start("sh",
        {"-c",
            "for i in $(seq 100); do echo online; done | mosquitto_pub -h 127.0.0.1 -p "
                + QString::number(broker.port()) + " -t homeassistant/status -l"});
    QVERIFY(flood.waitForFinished(10000));
    QTemporaryFile big;
    QVERIFY(big.open());
    big.write(QByteArray(20 << 20, 'x'));
    big.flush();
    QProcess large;
    large.start("mosquitto_pub",
        {"-h", "127.0.0.1", "-p", QString::number(broker.port()), "-t", "homeassistant/status",
            "-f", big.fileName()});
    QVERIFY(large.waitForFinished(10000));
    QTest::qWait(2000);
    QCOMPARE(watch.count(resent), 9);

    // A clean stop says offline; a run without station 3 takes its entities away.
    serve.process().terminate();
    QVERIFY(serve.process().waitForFinished(5000));
    QCOMPARE(serve.process().exitCode(), 0);
    QCOMPARE(broker.retained("sensortool/hall/status").value("sensortool/hall/status"),
        QByteArray("offline"));
    MqttWatch removal;
    QVERIFY(removal.start(broker.port(), "#", "%U %t %p"));
    QTest::qWait(300);
    Serve again;
    again.start(line + QStringList {"--station", "1,2", "--listen", "none"});
    QVERIFY(QTest::qWaitFor([&] { return broker.retained("homeassistant/#").size() == 6; }, 15000));
    // Its state cleared only once its configs were gone, and a moment after.
    const auto clearedAt = [&](const QByteArray &topic) {
        for (const QByteArray &l : removal.lines()) {
            const QList<QByteArray> words = l.trimmed().split(' ');
            if (words.size() == 2 && words[1] == topic)
                return words[0].toDouble();
        }
        return -1.0;
    };
    QVERIFY(QTest::qWaitFor([&] { return clearedAt("sensortool/hall/3/state") > 0; }, 5000));
    const double configGone = clearedAt("homeassistant/sensor/sensortool_hall_3/pressure/config");
    const double stateGone = clearedAt("sensortool/hall/3/state");
    QVERIFY2(configGone > 0 && stateGone - configGone >= 0.5,
        qPrintable(QString("config cleared at %1, state at %2")
                       .arg(configGone, 0, 'f', 3)
                       .arg(stateGone, 0, 'f', 3)));
    QVERIFY(clearedAt("sensortool/hall/3/availability") >= stateGone);
    QVERIFY(!broker.retained("homeassistant/#")
                 .contains("homeassistant/sensor/sensortool_hall_3/pressure/config"));
    const QMap<QString, QByteArray> after = broker.retained("sensortool/hall/#");
    QVERIFY(!after.contains("sensortool/hall/3/state"));
    QVERIFY(!after.contains("sensortool/hall/3/availability"));
    QCOMPARE(after.value("sensortool/hall/status"), QByteArray("online"));
}

// With --mqtt-writable the calibration is Home Assistant's to set: a value
// written, read back from the sensor and published; one out of range refused
// and published so; without it, nothing is offered and nothing is written.
void tst_Mqtt::calibrationFromHomeAssistant()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    SimProcess sim;
    QVERIFY(sim.start({"--station", "1"}));
    const QStringList line {"--port", QString::fromStdString(sim.device()), "--interval", "200",
        "--mqtt", broker.url(), "--mqtt-id", "hall", "--listen", "none"};
    const QString number = "homeassistant/number/sensortool_hall_1/pressure_calibration/config";
    {
        Serve serve;
        serve.start(line + QStringList {"--mqtt-writable"});
        const QByteArray first = broker.retainedWhen(
            "sensortool/hall/1/calibration", [](const QByteArray &p) { return !p.isEmpty(); });
        QCOMPARE(jsonOf(first)["pressure"].toInt(), 1000);
        const QJsonObject config = jsonOf(broker.retained(number).value(number));
        QCOMPARE(config["command_topic"].toString(), "sensortool/hall/1/calibration/pressure/set");
        QCOMPARE(config["max"].toInt(), 2000);
        QCOMPARE(config["state_topic"].toString(), "sensortool/hall/1/calibration");

        QVERIFY(broker.publish("sensortool/hall/1/calibration/pressure/set", "1010"));
        QJsonObject seen = jsonOf(broker.retainedWhen("sensortool/hall/1/calibration",
            [](const QByteArray &p) { return p.contains("result"); }));
        QCOMPARE(seen["result"].toString(), "written");
        QCOMPARE(seen["pressure"].toInt(), 1010);
        QCOMPARE(seen["temperature"].toInt(), 1000);
        QVERIFY(serve.said("calibration pressure from MQTT set to 1010, read back"));

        QVERIFY(broker.publish("sensortool/hall/1/calibration/temperature/set", "2500"));
        seen = jsonOf(broker.retainedWhen("sensortool/hall/1/calibration",
            [](const QByteArray &p) { return p.contains("refused"); }));
        QCOMPARE(seen["result"].toString(), "refused: 2500 is outside 0 to 2000");
        QCOMPARE(seen["temperature"].toInt(), 1000);
        QVERIFY(serve.said("calibration temperature from MQTT refused: 2500 is outside 0 to 2000"));
        serve.process().terminate();
        QVERIFY(serve.process().waitForFinished(5000));
    }
    // Not offered without --mqtt-writable, the earlier run's numbers taken
    // away; a value sent anyway is not written.
    Serve serve;
    serve.start(line);
    QVERIFY(QTest::qWaitFor([&] { return !broker.retained(number).contains(number); }, 10000));
    const int writesBefore = int(sim.output().count(" 06 0A 04 "));
    QVERIFY(broker.publish("sensortool/hall/1/calibration/pressure/set", "1200"));
    QTest::qWait(1000);
    QCOMPARE(int(sim.output().count(" 06 0A 04 ")), writesBefore);
    QVERIFY(!serve.err().contains("calibration"));
}

// Without --mqtt-id the id is the host's, not the port's: the adapter back
// under another device name keeps its devices in Home Assistant.
void tst_Mqtt::theIdsOutliveARepluggedAdapter()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    // The adapter before and after: one sensor under two device names.
    SimProcess before, after;
    QVERIFY(before.start({}));
    QVERIFY(after.start({}));
    QStringList configs[2];
    int run = 0;
    for (const SimProcess *sim : {&before, &after}) {
        Serve serve;
        serve.start({"--port", QString::fromStdString(sim->device()), "--interval", "200",
            "--listen", "none", "--mqtt", broker.url()});
        QVERIFY(
            QTest::qWaitFor([&] { return broker.retained("homeassistant/#").size() == 3; }, 10000));
        configs[run++] = broker.retained("homeassistant/#").keys();
        serve.process().terminate();
        QVERIFY(serve.process().waitForFinished(5000));
    }
    QCOMPARE(configs[1], configs[0]);
    // The host's name in them, not the device's.
    QVERIFY2(!configs[0].join(' ').contains("pts"), qPrintable(configs[0].join(' ')));
}

// serve --config: each bus under its own name (its own client id), each
// named station's device under its name.
void tst_Mqtt::aPlantsBusesAreDevicesOfTheirOwn()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    SimProcess hall, cellar;
    QVERIFY(hall.start({}));
    QVERIFY(cellar.start({"--station", "5"}));
    QTemporaryDir dir;
    QFile file(dir.filePath("serve.yml"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QString("buses:\n"
                       "  - name: hall\n    port: %1\n    interval: 200\n"
                       "    stations: [{address: 1, name: North wall}]\n"
                       "  - name: cellar\n    port: %2\n    interval: 200\n    stations: 5\n"
                       "listen: none\nmqtt: %3\n")
                   .arg(QString::fromStdString(hall.device()),
                       QString::fromStdString(cellar.device()), broker.url())
                   .toUtf8());
    file.close();
    Serve serve;
    serve.start({"--config", file.fileName()});
    QVERIFY(QTest::qWaitFor(
        [&] {
            const QMap<QString, QByteArray> states = broker.retained("sensortool/+/+/state");
            return states.contains("sensortool/hall/1/state")
                && states.contains("sensortool/cellar/5/state");
        },
        15000));
    const QString config = "homeassistant/sensor/sensortool_hall_1/pressure/config";
    const QJsonObject hallConfig = jsonOf(broker.retained(config).value(config));
    QCOMPARE(hallConfig["device"].toObject()["name"].toString(), "North wall");
    const QString other = "homeassistant/sensor/sensortool_cellar_5/pressure/config";
    QCOMPARE(jsonOf(broker.retained(other).value(other))["device"].toObject()["name"].toString(),
        "Sensor 5 on cellar");
    QCOMPARE(broker.retained("sensortool/hall/status").value("sensortool/hall/status"),
        QByteArray("online"));
    QCOMPARE(broker.retained("sensortool/cellar/status").value("sensortool/cellar/status"),
        QByteArray("online"));
    QCOMPARE(serve.stop(), 0);
}

// A serve killed outright: the broker publishes its last will.
void tst_Mqtt::theLastWillSaysOffline()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    SimProcess sim;
    QVERIFY(sim.start({}));
    Serve serve;
    serve.start({"--port", QString::fromStdString(sim.device()), "--interval", "200", "--mqtt",
        broker.url(), "--mqtt-id", "killed", "--listen", "none", "--no-discovery"});
    QCOMPARE(broker.retainedWhen(
                 "sensortool/killed/status", [](const QByteArray &p) { return p == "online"; }),
        QByteArray("online"));
    QVERIFY(broker.retained("homeassistant/#").isEmpty());
    serve.process().kill();
    serve.process().waitForFinished();
    QCOMPARE(broker.retainedWhen(
                 "sensortool/killed/status", [](const QByteArray &p) { return p == "offline"; }),
        QByteArray("offline"));
}

// Two serves under one --mqtt-id: the second takes the connection over, and
// one of them says so, naming the id, and ends with 3 rather than go on
// taking it back (two of them made the broker see 69 status flips in 12 s,
// and mixed two buses' values in one entity, with "lost the MQTT broker"
// alone said). Debian's mosquitto closes the old connection without MQTT 5's
// reason: three connections closed just after they were accepted tell.
void tst_Mqtt::aConnectionTakenOverEndsServe()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    SimProcess first, second;
    QVERIFY(first.start({}));
    QVERIFY(second.start({}));
    const auto args = [&broker](const SimProcess &sim) {
        return QStringList {"--port", QString::fromStdString(sim.device()), "--interval", "200",
            "--mqtt", broker.url(), "--mqtt-id", "dup", "--listen", "none", "--no-discovery"};
    };
    Serve a, b;
    a.start(args(first));
    QCOMPARE(broker.retainedWhen(
                 "sensortool/dup/status", [](const QByteArray &p) { return p == "online"; }),
        QByteArray("online"));
    b.start(args(second));
    // Which of the two takes the third loss first depends on the machine's
    // timing: one ends with 3 and says so, the other goes on.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return a.process().state() == QProcess::NotRunning
                || b.process().state() == QProcess::NotRunning;
        },
        20000));
    Serve &ended = a.process().state() == QProcess::NotRunning ? a : b;
    Serve &going = &ended == &a ? b : a;
    QCOMPARE(ended.process().exitCode(), 3);
    QVERIFY2(ended.err().contains("client id (sensorctl-dup)")
            && ended.err().contains("give each serve its own --mqtt-id"),
        qPrintable(ended.err()));
    QTest::qWait(1000);
    QCOMPARE(going.process().state(), QProcess::Running);
    QVERIFY(!going.err().contains("client id (sensorctl-dup)"));
}

// serve started before its broker waits for it, polling meanwhile; the
// broker stopped and started again (its retained messages gone with it) is
// connected to again and given everything anew.
void tst_Mqtt::publishingGoesOnThroughABrokerRestart()
{
    MosquittoBroker broker;
    QVERIFY(broker.start());
    broker.stop();
    SimProcess sim;
    QVERIFY(sim.start({}));
    Serve serve;
    serve.start({"--port", QString::fromStdString(sim.device()), "--interval", "200", "--mqtt",
        broker.url(), "--mqtt-id", "restart", "--listen", "none"});
    QVERIFY2(serve.said("cannot connect to the MQTT broker at " + broker.url() + " ("),
        qPrintable(serve.err()));
    QCOMPARE(serve.process().state(), QProcess::Running);
    QVERIFY(broker.start());
    const auto fresh = [](const QByteArray &p) { return jsonOf(p)["status"] == "ok"; };
    QVERIFY(fresh(broker.retainedWhen("sensortool/restart/1/state", fresh)));

    broker.stop();
    QVERIFY2(serve.said("lost the MQTT broker at " + broker.url()), qPrintable(serve.err()));
    QTest::qWait(1500);
    QVERIFY(broker.start());
    QVERIFY2(serve.said("connected to the MQTT broker at " + broker.url() + " again"),
        qPrintable(serve.err()));
    QCOMPARE(broker.retainedWhen(
                 "sensortool/restart/status", [](const QByteArray &p) { return p == "online"; }),
        QByteArray("online"));
    // The configs follow the status, and may reach the broker a moment after it.
    QVERIFY(QTest::qWaitFor([&] { return broker.retained("homeassistant/#").size() == 3; }, 5000));
    // And the states go on: a newer one than the broker was given first.
    const QByteArray first
        = broker.retained("sensortool/restart/1/state").value("sensortool/restart/1/state");
    QVERIFY(QTest::qWaitFor(
        [&] {
            return broker.retained("sensortool/restart/1/state").value("sensortool/restart/1/state")
                != first;
        },
        5000));
    QCOMPARE(serve.process().state(), QProcess::Running);
}

// A login the broker refuses cannot be mended by trying again: serve ends at
// once, status 3, naming the broker and its reason.
void tst_Mqtt::loginsRefusedEndServe_data()
{
    QTest::addColumn<QString>("user"); // in the URL; empty: none
    QTest::addColumn<QString>("password"); // in SENSORCTL_MQTT_PASSWORD
    QTest::newRow("a wrong password") << "serve"
                                      << "wrong";
    QTest::newRow("an unknown user") << "someone"
                                     << "s3cret";
    QTest::newRow("no user") << ""
                             << "";
}

void tst_Mqtt::loginsRefusedEndServe()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    MosquittoBroker broker;
    QVERIFY(broker.start({"serve", "s3cret"}));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SENSORCTL_MQTT_PASSWORD", password);
    Serve serve;
    QElapsedTimer clock;
    clock.start();
    serve.start({"--port", "/dev/null/none", "--mqtt", broker.url(user), "--listen", "none"}, env);
    QVERIFY(serve.process().waitForFinished(10000));
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(serve.process().exitCode(), 3);
    const QString err = serve.err();
    QVERIFY2(err.contains("the MQTT broker at " + broker.url(user) + " refused the login: "),
        qPrintable(err));
    QVERIFY2(!err.contains(password) || password.isEmpty(), qPrintable(err));
}

// The password given in a file, or in the environment, is the one the broker checks.
void tst_Mqtt::thePasswordFromAFileOrTheEnvironment()
{
    MosquittoBroker broker;
    QVERIFY(broker.start({"serve", "s3cret"}));
    SimProcess sim;
    QVERIFY(sim.start({}));
    QTemporaryDir dir;
    QFile file(dir.filePath("mqtt.password"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("s3cret\n");
    file.close();
    const QStringList login {"-u", "serve", "-P", "s3cret"};
    {
        Serve serve;
        serve.start({"--port", QString::fromStdString(sim.device()), "--mqtt", broker.url("serve"),
            "--mqtt-password-file", file.fileName(), "--mqtt-id", "file", "--listen", "none"});
        QVERIFY(QTest::qWaitFor(
            [&] {
                return broker.retained("sensortool/file/status", login)
                           .value("sensortool/file/status")
                    == "online";
            },
            10000));
    }
    sim.stop();
    QVERIFY(sim.start({}));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("SENSORCTL_MQTT_PASSWORD", "s3cret");
    Serve serve;
    serve.start({"--port", QString::fromStdString(sim.device()), "--mqtt", broker.url("serve"),
                    "--mqtt-id", "env", "--listen", "none"},
        env);
    QVERIFY(QTest::qWaitFor(
        [&] {
            return broker.retained("sensortool/env/status", login).value("sensortool/env/status")
                == "online";
        },
        10000));
}

// mqtts:// with the CA given: published; with a CA that did not sign the
// broker's certificate, nothing is, and serve stops (status 3) saying why, as
// for a refused login: it said only "A TLS error occurred." and tried again
// for ever.
void tst_Mqtt::mqttsChecksTheBroker()
{
    QTemporaryDir dir;
    QVERIFY(makeBrokerCertificates(dir)); // its CA did not sign the broker's certificate
    QTemporaryDir mine;
    QVERIFY(makeBrokerCertificates(mine));
    MosquittoBroker broker;
    QVERIFY(broker.start({}, mine.filePath("broker.crt"), mine.filePath("broker.key")));
    SimProcess sim;
    QVERIFY(sim.start({}));
    const QString url = "mqtts://localhost:" + QString::number(broker.port());
    const QStringList tls {"--cafile", mine.filePath("ca.crt")};
    {
        Serve serve;
        serve.start({"--port", QString::fromStdString(sim.device()), "--mqtt", url, "--mqtt-ca",
            mine.filePath("ca.crt"), "--mqtt-id", "tls", "--listen", "none"});
        QVERIFY(QTest::qWaitFor(
            [&] {
                return broker.retained("sensortool/tls/status", tls).value("sensortool/tls/status")
                    == "online";
            },
            10000));
    }
    Serve untrusted;
    untrusted.start({"--port", QString::fromStdString(sim.device()), "--mqtt", url, "--mqtt-ca",
        dir.filePath("ca.crt"), "--mqtt-id", "untrusted", "--listen", "none"});
    QVERIFY(untrusted.process().waitForFinished(15000));
    QCOMPARE(untrusted.process().exitCode(), 3);
    QVERIFY2(untrusted.said(
                 "the MQTT broker at " + url + " could not be verified (certificate verify failed"),
        qPrintable(untrusted.err()));
    QVERIFY(broker.retained("sensortool/untrusted/#", tls).isEmpty());
}

void tst_Mqtt::refusedBeforeAnythingStarts_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("said");
    QTest::newRow("a password in the URL")
        << QStringList {"--mqtt", "mqtt://serve:s3cret@127.0.0.1"} << "a password in the URL";
    QTest::newRow("--mqtt-ca without TLS") << QStringList {"--mqtt", "mqtt://127.0.0.1",
        "--mqtt-ca", "ca.crt"} << "--mqtt-ca goes with mqtts://";
    QTest::newRow("an MQTT option without --mqtt")
        << QStringList {"--mqtt-id", "hall"} << "--mqtt-id goes with --mqtt";
    QTest::newRow("nothing to serve")
        << QStringList {"--listen", "none"} << "--listen none leaves nothing to serve";
    QTest::newRow("a wildcard in the base") << QStringList {"--mqtt", "mqtt://127.0.0.1",
        "--mqtt-topic", "plant/#"} << "--mqtt-topic takes letters";
    // It went into the client id and every topic: "Bad file descriptor" at
    // 70,000 characters, the discovery configs silently dropped at 65,495.
    for (const int length : {70000, 65495, 129})
        QTest::addRow("an --mqtt-id of %d characters", length)
            << QStringList {"--mqtt", "mqtt://127.0.0.1", "--mqtt-id", QString(length, 'a')}
            << "--mqtt-id is longer than 128 characters";
    // serve's files are read before anything starts, and one that never ends
    // (a device) is refused, not read until memory runs out.
    QTest::newRow("a password file that never ends")
        << QStringList {"--mqtt", "mqtt://serve@127.0.0.1", "--mqtt-password-file", "/dev/zero"}
        << "/dev/zero is a device, not a file";
    QTest::newRow("a web configuration that never ends")
        << QStringList {"--web-config", "/dev/zero"} << "/dev/zero is a device, not a file";
    QTest::newRow("a password file without a user") << QStringList {"--mqtt", "mqtt://127.0.0.1",
        "--mqtt-password-file", "/etc/hostname"} << "needs a user in the URL";
}

void tst_Mqtt::refusedBeforeAnythingStarts()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, said);
    QProcess serve;
    serve.start(SENSORCTL_PATH, QStringList {"serve", "--port", "/dev/null/none"} + arguments);
    QVERIFY(serve.waitForFinished(10000));
    QCOMPARE(serve.exitCode(), 2);
    const QString err = QString::fromUtf8(serve.readAllStandardError());
    QVERIFY2(err.contains(said), qPrintable(err));
}

QTEST_GUILESS_MAIN(tst_Mqtt)
#include "tst_mqtt.moc"
