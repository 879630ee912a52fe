// serve's plant file: what a good one gives each bus, and a bad one refused
// naming its line and its key, unknown keys too.
#include "commands/serve/plantconfig.h"

#include <QtTest>

using namespace sensortool;

namespace {

// The top-level options as serve gives them: they take any value but "bad".
struct Top
{
    // Values the options accepted, keyed by option name. A refused value is never entered here.
    std::map<std::string, std::string> taken;
    // Each Option's callback holds this Top's address, so the Top has to stay alive and in place
    // while the returned options are in use. The name is captured by value: it points to a string
    // literal, which outlives the loop.
    std::vector<Option> options()
    {
        std::vector<Option> all;
        for (const char *name : {"listen", "mqtt", "web-config"})
            all.push_back({name, 0, "X", "", [this, name](const std::string &value) {
                               if (value == "bad")
                                   return "--" + std::string(name) + " refuses " + value;
                               taken[name] = value;
                               // An empty string means the value was taken, other text is the
                               // refusal. It is spelled std::string() because the lambda's return
                               // type is deduced, and both returns must agree on it.
                               return std::string();
                           }});
        return all;
    }
};

bool read(const std::string &text, PlantConfig &config, std::string &error, Top &top)
{
    return readPlantConfig(text, "serve.yml", top.options(), config, error);
}

const char *const kPlant = R"(buses:
  - name: hall
    port: /dev/ttyUSB0
    baud: 19200
    parity: even
    interval: 500
    timeout: 300,2:900
    stations:
      - address: 1
        name: North wall
      - address: 5
        timeout: 800
        writable: true
  - name: cellar
    port: tcp://10.0.0.7:502
    stations: 1-3
listen: 127.0.0.1:9810
mqtt: mqtt://broker
web_config: /etc/sensorctl/web.yml
)";

} // namespace

class tst_PlantConfig : public QObject
{
    Q_OBJECT
private slots:
    void aPlantGivesEachBusItsOwn();
    void aBusReadAgainIsTheSameUnlessChanged();
    // Qt Test pairs this with the slot of the same name without _data and runs that slot once per
    // row, so the two names must change together.
    void aBadFileIsRefusedNamingLineAndKey_data();
    void aBadFileIsRefusedNamingLineAndKey();
};

void tst_PlantConfig::aPlantGivesEachBusItsOwn()
{
    PlantConfig config;
    std::string error;
    Top top;
    QVERIFY2(read(kPlant, config, error, top), error.c_str());
    // A failed check leaves the function, so the indexing of buses below is reached only with two
    // entries there.
    QCOMPARE(config.buses.size(), std::size_t(2));
    const PlantBus &hall = config.buses[0];
    QCOMPARE(hall.name, std::string("hall"));
    QCOMPARE(hall.fileLine, 2);
    QCOMPARE(hall.line.port, std::string("/dev/ttyUSB0"));
    QCOMPARE(hall.line.baud, 19200);
    QVERIFY(hall.line.framing.parity == Framing::Parity::Even);
    QCOMPARE(hall.interval, 500);
    QCOMPARE(hall.line.timeout, 300);
    // The bus's own timeouts, then a station's over them.
    QCOMPARE(hall.line.stationTimeouts, (std::map<std::uint8_t, int> {{2, 900}, {5, 800}}));
    QCOMPARE(hall.addresses(), (std::vector<std::uint8_t> {1, 5}));
    // Station 5 has no name in the file, so it has no entry here, though addresses() lists it.
    QCOMPARE(hall.names(), (std::map<std::uint8_t, std::string> {{1, "North wall"}}));
    QVERIFY(!hall.stations[0].writable);
    QVERIFY(hall.stations[1].writable);
    const PlantBus &cellar = config.buses[1];
    QVERIFY(cellar.line.address.overNetwork());
    QCOMPARE(cellar.addresses(), (std::vector<std::uint8_t> {1, 2, 3}));
    // Cellar sets no interval, so this is the default.
    QCOMPARE(cellar.interval, 1000);
    // The file's key web_config arrives at the option web-config, with an underscore for the
    // hyphen.
    QCOMPARE(top.taken,
        (std::map<std::string, std::string> {{"listen", "127.0.0.1:9810"},
            {"mqtt", "mqtt://broker"}, {"web-config", "/etc/sensorctl/web.yml"}}));
}

void tst_PlantConfig::aBusReadAgainIsTheSameUnlessChanged()
{
    PlantConfig before, after, changed;
    std::string error;
    Top top;
    QVERIFY(read(kPlant, before, error, top));
    // Comments and spacing are no change; a value is.
    QVERIFY(read("# the plant\n" + std::string(kPlant), after, error, top));
    std::string other = kPlant;
    // "interval: 500" is 13 characters long. If kPlant lost that text, find would give npos and
    // replace would throw.
    other.replace(other.find("interval: 500"), 13, "interval: 600");
    QVERIFY(read(other, changed, error, top));
    QCOMPARE(after.buses[0].identity, before.buses[0].identity);
    QCOMPARE(after.buses[1].identity, before.buses[1].identity);
    QVERIFY(changed.buses[0].identity != before.buses[0].identity);
    // Hall's new interval leaves cellar's identity alone: each bus is compared by itself.
    QCOMPARE(changed.buses[1].identity, before.buses[1].identity);
}

void tst_PlantConfig::aBadFileIsRefusedNamingLineAndKey_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("said");
    const QString bus = "buses:\n  - name: hall\n    port: /dev/ttyUSB0\n";
    // With no key to name yet, the message goes straight from the line to the reason.
    QTest::newRow("not YAML") << "buses: [\n"
                              << "serve.yml line 2: ";
    QTest::newRow("no buses") << "listen: 127.0.0.1:9810\n"
                              << "serve.yml line 1, buses: ";
    QTest::newRow("an unknown top key") << bus + "lisen: 127.0.0.1:9810\n"
                                        << "serve.yml line 4, lisen: is no key of the file's";
    QTest::newRow("an unknown bus key") << bus + "    bauds: 9600\n"
                                        << "serve.yml line 4, bauds: is no key of a bus's";
    QTest::newRow("a command-line option that is no bus key")
        << bus + "    verbose: true\n"
        << "serve.yml line 4, verbose: is no key of a bus's";
    QTest::newRow("an unknown station key")
        << bus + "    stations:\n      - address: 1\n        nme: North\n"
        << "serve.yml line 6, nme: is no key of a station's";
    QTest::newRow("a rate the sensor does not have") << bus + "    baud: 96000\n"
                                                     << "serve.yml line 4, baud: takes one of";
    QTest::newRow("an interval too short") << bus + "    interval: 10\n"
                                           << "serve.yml line 4, interval: ";
    QTest::newRow("a serial option over tcp://")
        << "buses:\n  - name: hall\n    port: tcp://10.0.0.7:502\n    baud: 9600\n"
        << "serve.yml line 2, port: baud";
    QTest::newRow("a switch that is no boolean") << bus + "    echo: sometimes\n"
                                                 << "serve.yml line 4, echo: takes true or false";
    QTest::newRow("a value that is a list") << bus + "    baud: [9600]\n"
                                            << "serve.yml line 4, baud: takes one value";
    // Top's callback says "--listen refuses bad"; the expected text has the file's key in place of
    // the option's name.
    QTest::newRow("a top value its option refuses") << bus + "listen: bad\n"
                                                    << "serve.yml line 4, listen: refuses bad";
    // A missing key has no line of its own, so the bus's first line stands in.
    QTest::newRow("a bus without a port") << "buses:\n  - name: hall\n    baud: 9600\n"
                                          << "serve.yml line 2, port: bus hall has no port";
    QTest::newRow("a bus name with a space")
        << "buses:\n  - name: main hall\n    port: /dev/ttyUSB0\n"
        << "serve.yml line 2, name: ";
    QTest::newRow("two buses of one name") << bus + "  - name: hall\n    port: /dev/ttyUSB1\n"
                                           << "serve.yml line 4, name: bus hall is named twice";
    QTest::newRow("a station without its address")
        << bus + "    stations:\n      - name: North\n"
        << "serve.yml line 5, stations: a station without its address";
    QTest::newRow("a station there twice")
        << bus + "    stations:\n      - address: 1\n      - address: 1\n"
        << "serve.yml line 6, address: station 1 is on this bus twice";
    // 248 is the first value past the Modbus range of unit addresses, 1 to 247.
    QTest::newRow("an address out of range") << bus + "    stations:\n      - address: 248\n"
                                             << "serve.yml line 5, address: ";
    QTest::newRow("a station's timeout out of range")
        << bus + "    stations:\n      - address: 1\n        timeout: 0\n"
        << "serve.yml line 6, timeout: ";
}

void tst_PlantConfig::aBadFileIsRefusedNamingLineAndKey()
{
    QFETCH(QString, text);
    QFETCH(QString, said);
    PlantConfig config;
    std::string error;
    Top top;
    QVERIFY(!read(text.toStdString(), config, error, top));
    // Only the start is compared, so rows ending in a colon and a space fix the line and key but
    // leave the reason's wording free.
    QVERIFY2(QString::fromStdString(error).startsWith(said), error.c_str());
}

QTEST_GUILESS_MAIN(tst_PlantConfig)
#include "tst_plantconfig.moc"
