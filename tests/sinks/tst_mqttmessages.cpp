// What serve --mqtt takes and names: the broker's URL (a password in it
// refused), the bus's default name, the topic levels, and the topics an
// earlier run's stations are found by.
#include "sinks/mqtt/mqttmessages.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

using namespace sensortool;

class tst_MqttMessages : public QObject
{
    Q_OBJECT
private slots:
    void urls_data();
    void urls();
    void busNames_data();
    void busNames();
    void topicLevels_data();
    void topicLevels();
    void stationsOfAvailabilityTopics();
    void discoveryNodesTakeTheBase_data();
    void discoveryNodesTakeTheBase();
};

void tst_MqttMessages::urls_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("host"); // empty: refused, with `said` in the error
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("tls");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("said");
    QTest::newRow("host alone") << "mqtt://broker"
                                << "broker" << 1883 << false << ""
                                << "";
    QTest::newRow("mqtts, its own port") << "mqtts://broker.plant"
                                         << "broker.plant" << 8883 << true << ""
                                         << "";
    QTest::newRow("user and port") << "mqtt://serve@10.0.0.5:1884/"
                                   << "10.0.0.5" << 1884 << false << "serve"
                                   << "";
    QTest::newRow("IPv6") << "mqtt://[::1]:1883"
                          << "::1" << 1883 << false << ""
                          << "";
    QTest::newRow("a password in the URL") << "mqtt://serve:s3cret@broker"
                                           << "" << 0 << false << ""
                                           << "password in the URL";
    QTest::newRow("another scheme") << "tcp://broker"
                                    << "" << 0 << false << ""
                                    << "mqtt://";
    QTest::newRow("a port out of range") << "mqtt://broker:70000"
                                         << "" << 0 << false << ""
                                         << "1 to 65535";
    QTest::newRow("an empty port") << "mqtt://broker:"
                                   << "" << 0 << false << ""
                                   << "1 to 65535";
    QTest::newRow("a path") << "mqtt://broker/topic"
                            << "" << 0 << false << ""
                            << "a path";
    QTest::newRow("no host") << "mqtt://user@"
                             << "" << 0 << false << ""
                             << "no host";
}

void tst_MqttMessages::urls()
{
    QFETCH(QString, url);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(bool, tls);
    QFETCH(QString, user);
    QFETCH(QString, said);
    MqttOptions options;
    const std::string error = parseMqttUrl(url.toStdString(), options);
    if (host.isEmpty()) {
        QVERIFY2(QString::fromStdString(error).contains(said), error.c_str());
        return;
    }
    QVERIFY2(error.empty(), error.c_str());
    QCOMPARE(QString::fromStdString(options.host), host);
    QCOMPARE(options.port, port);
    QCOMPARE(options.tls, tls);
    QCOMPARE(QString::fromStdString(options.user), user);
}

// The default id is the host's alone: an adapter plugged in again as
// ttyUSB1 keeps its devices (the port's name was in it, and made new ones).
void tst_MqttMessages::busNames_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("id");
    QTest::newRow("a host") << "plant-pc"
                            << "plant-pc";
    QTest::newRow("a Windows host") << "PLANT-PC"
                                    << "PLANT-PC";
    QTest::newRow("a host in a domain") << "pc.plant.example"
                                        << "pc";
    QTest::newRow("a name of other characters") << "my pc+1"
                                                << "my_pc_1";
    QTest::newRow("no name") << ""
                             << "sensorctl";
}

void tst_MqttMessages::busNames()
{
    QFETCH(QString, host);
    QFETCH(QString, id);
    QCOMPARE(QString::fromStdString(hostId(host.toStdString())), id);
}

void tst_MqttMessages::topicLevels_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("several");
    QTest::addColumn<bool>("taken");
    QTest::newRow("one level") << "line_2" << false << true;
    QTest::newRow("levels for a base") << "plant/hall-3" << true << true;
    QTest::newRow("levels for an id") << "plant/hall-3" << false << false;
    QTest::newRow("a wildcard") << "plant/#" << true << false;
    QTest::newRow("a plus") << "a+b" << false << false;
    QTest::newRow("an empty level") << "plant//hall" << true << false;
    QTest::newRow("a leading slash") << "/plant" << true << false;
    QTest::newRow("a space") << "hall 3" << false << false;
    QTest::newRow("nothing") << "" << true << false;
}

void tst_MqttMessages::topicLevels()
{
    QFETCH(QString, text);
    QFETCH(bool, several);
    QFETCH(bool, taken);
    QCOMPARE(checkTopicLevels(text.toStdString(), several).empty(), taken);
}

// The subscription that finds an earlier run's stations, and what it finds.
void tst_MqttMessages::stationsOfAvailabilityTopics()
{
    MqttOptions options;
    options.base = "plant/a";
    options.id = "bus1";
    const MqttTopics topics(options);
    QCOMPARE(QString::fromStdString(topics.everyAvailability()), "plant/a/bus1/+/availability");
    QCOMPARE(topics.stationOfAvailability(topics.availability(17)), 17);
    QCOMPARE(topics.stationOfAvailability("plant/a/bus1/247/availability"), 247);
    for (const char *other : {"plant/a/bus1/248/availability", "plant/a/bus1/x/availability",
             "plant/a/bus2/3/availability", "plant/a/bus1/3/state", "plant/a/bus1//availability",
             "plant/a/bus1/0/availability"})
        QCOMPARE(topics.stationOfAvailability(other), -1);
}

// Two serves with one --mqtt-id and two bases: their entities are two sets
// (before, both were sensortool_dup_1 and overwrote each other). The
// version is sensorctl's, the origin's, not the device's.
void tst_MqttMessages::discoveryNodesTakeTheBase_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("node");
    QTest::newRow("the default base") << "sensortool"
                                      << "sensortool_dup_5";
    QTest::newRow("a base of its own") << "plant"
                                       << "sensortool_plant_dup_5";
    QTest::newRow("a base of two levels") << "plant/hall"
                                          << "sensortool_plant_hall_dup_5";
}

void tst_MqttMessages::discoveryNodesTakeTheBase()
{
    QFETCH(QString, base);
    QFETCH(QString, node);
    MqttOptions options;
    options.base = base.toStdString();
    options.id = "dup";
    const MqttTopics topics(options);
    std::vector<MqttMessage> configs = topics.discovery(5, "9.9.9");
    // The three sensors, and the calibration's numbers emptied: not writable.
    QCOMPARE(int(configs.size()), 6);
    for (std::size_t i = 3; i < 6; ++i) {
        QVERIFY2(QString::fromStdString(configs[i].topic)
                     .startsWith("homeassistant/number/" + node + "/"),
            configs[i].topic.c_str());
        QVERIFY(configs[i].payload.empty());
    }
    // Writable, the numbers are offered, each with its command topic.
    options.writable = {5};
    const std::vector<MqttMessage> writable = MqttTopics(options).discovery(5, "9.9.9");
    const QJsonObject number
        = QJsonDocument::fromJson(QByteArray::fromStdString(writable[3].payload)).object();
    QCOMPARE(number["command_topic"].toString(), base + "/dup/5/calibration/pressure/set");
    QCOMPARE(number["min"].toInt(), 0);
    QCOMPARE(number["max"].toInt(), 2000);
    configs.resize(3);
    configs.insert(configs.end(), writable.begin() + 3, writable.end());
    for (const MqttMessage &m : configs) {
        QVERIFY2(QString::fromStdString(m.topic).startsWith("homeassistant/sensor/" + node + "/")
                || QString::fromStdString(m.topic).startsWith("homeassistant/number/" + node + "/"),
            m.topic.c_str());
        const QJsonObject c
            = QJsonDocument::fromJson(QByteArray::fromStdString(m.payload)).object();
        QVERIFY(c["unique_id"].toString().startsWith(node + "_"));
        if (m.topic.find("/sensor/") != std::string::npos)
            QCOMPARE(c["suggested_display_precision"].toInt(), 2);
        QCOMPARE(c["origin"].toObject()["sw_version"].toString(), QString("9.9.9"));
        QVERIFY(!c["device"].toObject().contains("sw_version"));
        QCOMPARE(
            c["device"].toObject()["identifiers"].toVariant().toStringList(), QStringList {node});
    }
}

QTEST_APPLESS_MAIN(tst_MqttMessages)
#include "tst_mqttmessages.moc"
