// The doctor over the simulated field on its virtual clock: each fault of a
// field made in the fixture (sensors at another rate or framing, an echoing
// adapter, two sensors at one address, stray bytes, a slow station, an
// adapter's latency timer, a UART that loses characters, a gateway slower to
// give a unit up than the timeout, a dead line) is named with its advice, at
// 9600 and at 19200 baud, and healthy buses stay healthy.
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/doctor/doctor.h"
#include "commands/world.h"
#include "gatewayfield.h"
#include "simulatedfield.h"

#include <nlohmann/json.hpp>

#include <QtTest>

#include <functional>

using namespace sensortool;

namespace {

struct Lines : Console
{
    std::vector<std::string> outLines;
    std::vector<std::string> errLines;
    std::vector<std::string> steps; // the progress, each with the clock's second
    std::function<std::int64_t()> clock;
    bool interactive() const override { return true; }
    void progress(const std::string &text) override
    {
        if (!text.empty() && clock)
            steps.push_back(std::to_string(clock() / 1000) + " ms " + text);
    }
    bool out(const std::string &line) override
    {
        outLines.push_back(line);
        return true;
    }
    void err(const std::string &line) override { errLines.push_back(line); }
    std::string all() const
    {
        std::string text;
        for (const std::string &l : outLines)
            text += l + "\n";
        for (const std::string &l : errLines)
            text += "! " + l + "\n";
        for (const std::string &l : steps)
            text += "  " + l + "\n";
        return text;
    }
};

// The program around the doctor, over a fixture: each line opened is the
// fixture set to the options' rate and framing, with a new client.
template<typename Field> struct FieldWorld : World
{
    explicit FieldWorld(Field &field)
        : field(field)
    {
        lines.clock = [&field] { return field.now; };
    }
    Field &field;
    Lines lines;
    std::unique_ptr<ModbusClient> client;
    std::vector<LineOptions> opened;
    std::optional<LatencyTimer> timer;
    std::vector<std::string> ignored; // the RS-485 flags its driver left
    bool opens = true;

    sensortool::Console &console() override { return lines; }
    ModbusClient *openLine(const LineOptions &options) override
    {
        client.reset();
        if (!opens) {
            lines.err("sensorctl: cannot open the port: no such device");
            return nullptr;
        }
        opened.push_back(options);
        if constexpr (std::is_same_v<Field, SimulatedField>)
            field.setLine(options.baud ? options.baud : 19200, options.framing);
        client = std::make_unique<ModbusClient>(field, field.clock(), field.waiter());
        client->setTimeout(options.timeout);
        for (const auto &[station, ms] : options.stationTimeouts)
            client->setStationTimeout(station, ms);
        client->setRetries(options.retries);
        client->setEcho(options.echo);
        return client.get();
    }
    TickIo ticks;
    TickIo *tickIo(bool) override { return &ticks; }
    LogOutput *logOutput(const LogTarget &, const std::string &) override { return nullptr; }
    int plot(const PlotOptions &) override { return kDone; }
    std::vector<SerialPortEntry> serialPorts() override { return {}; }
    Sink *serveMetrics(const std::string &, const WebConfig &, std::string &error) override
    {
        error = "not here";
        return nullptr;
    }
    std::optional<LatencyTimer> latencyTimer() override { return timer; }
    std::vector<std::string> rs485Ignored() override { return ignored; }
};

// One run of the doctor: its status, its JSON and its text.
struct Verdict
{
    int status = -1;
    nlohmann::json json;
    std::string text;
    double seconds = 0; // on the fixture's clock
};

template<typename Field>
Verdict doctorOver(Field &field, const std::function<void(FieldWorld<Field> &)> &setUp,
    std::int32_t baud, std::vector<std::uint8_t> stations = {}, bool tcp = false)
{
    Verdict v;
    for (const bool json : {true, false}) {
        FieldWorld<Field> world(field);
        if (setUp)
            setUp(world);
        LineOptions line;
        line.baud = baud;
        std::string error;
        if (tcp)
            line.address = lineAddressOf("tcp://127.0.0.1:502", error).value();
        DoctorOptions options;
        options.stations = stations;
        options.json = json;
        const std::int64_t start = field.now;
        const int status = doctorCommand(world, line, options);
        if (json) {
            v.status = status;
            v.seconds = double(field.now - start) / 1e6;
            if (!world.lines.outLines.empty())
                v.json = nlohmann::json::parse(world.lines.outLines.back(), nullptr, false);
        } else {
            QTest::qCompare(status, v.status, "text status", "json status", __FILE__, __LINE__);
            v.text = world.lines.all();
        }
        field.now += 10000000; // the next run on a quiet line
    }
    return v;
}

// The findings' words, in order, each with its station where it has one.
QStringList findingsOf(const Verdict &v)
{
    QStringList words;
    if (!v.json.is_object() || !v.json.contains("findings"))
        return {"(no JSON)"};
    for (const auto &f : v.json["findings"]) {
        QString word = QString::fromStdString(f["finding"].get<std::string>());
        if (!f["station"].is_null())
            word += "@" + QString::number(f["station"].get<int>());
        words << word;
    }
    return words;
}

std::string adviceOf(const Verdict &v, const std::string &finding)
{
    for (const auto &f : v.json["findings"]) {
        if (f["finding"] == finding)
            return f["advice"].get<std::string>();
    }
    return {};
}

using FieldSetUp = std::function<void(SimulatedField &)>;
using WorldSetUp = std::function<void(FieldWorld<SimulatedField> &)>;

struct FaultCase
{
    const char *name;
    std::vector<std::uint8_t> sensors;
    std::vector<std::uint8_t> asked; // --station; empty: the whole bus
    FieldSetUp setUp;
    QStringList findings;
    const char *advice; // in the first finding's advice
    WorldSetUp worldSetUp = nullptr; // for each run
    const char *evidence = nullptr; // in the first finding's evidence, where given
};

// Each built at the line's rate: `other` is the rate the line is not at.
std::vector<FaultCase> faultCases(std::int32_t other)
{
    return {
        {"wrong rate", {1, 2}, {}, [other](SimulatedField &f) { f.sensorBaud = other; },
            {"wrong-rate"}, nullptr},
        {"wrong framing, counted", {1, 2}, {1, 2},
            [](SimulatedField &f) {
                f.sensorFraming = "8E1";
                f.errors = LineErrors {};
                f.errorsWhenSetOtherwise.parity = 2;
            },
            // The UART's counts at the settings given are part of the evidence.
            {"wrong-framing"}, "--parity even", nullptr, "4 parity errors"},
        {"wrong stop bits", {1}, {1}, [](SimulatedField &f) { f.sensorFraming = "8N2"; },
            {"wrong-framing"}, "--stop-bits 2"},
        {"an echoing adapter", {1, 2}, {}, [](SimulatedField &f) { f.echo = true; }, {"echo"},
            "--echo"},
        {"twins whose replies meet", {1, 2, 5}, {},
            [](SimulatedField &f) {
                f.bus.addTwin(5);
                f.twinLatencyMs[5] = 1;
            },
            {"shared-address@5"}, "address set 6 --station 5"},
        {"twins apart", {1, 2, 5}, {1, 2, 5},
            [](SimulatedField &f) {
                f.bus.addTwin(5);
                f.twinLatencyMs[5] = 40;
            },
            {"shared-address@5"}, "99.82 kPa"},
        {"a stray 00 before replies", {1, 2}, {}, [](SimulatedField &f) { f.strayBefore = {0x00}; },
            {"bias-or-termination"}, "termination"},
        {"a slow station", {1, 2, 3}, {}, [](SimulatedField &f) { f.latencyMs[2] = 700; },
            {"slow-station@2"}, "--timeout 300,2:"},
        {"a slow station asked", {1, 2}, {1, 2}, [](SimulatedField &f) { f.latencyMs[2] = 700; },
            {"slow-station@2"}, "--timeout 300,2:"},
        {"every station slow", {1, 2}, {1, 2},
            [](SimulatedField &f) {
                f.latencyMs[1] = 450;
                f.latencyMs[2] = 500;
            },
            {"slow-station@1", "slow-station@2"}, "--timeout 650"},
        {"a latency timer of 16 ms", {1}, {1}, nullptr, {"latency-timer"},
            "echo 1 > /sys/class/tty/ttyUSB0/device/latency_timer",
            [](FieldWorld<SimulatedField> &w) {
                w.timer = LatencyTimer {"/sys/class/tty/ttyUSB0/device/latency_timer", 16};
            }},
        {"an RS-485 flag the driver ignored", {1}, {1}, nullptr, {"rs485-ignored"}, "--echo",
            [](FieldWorld<SimulatedField> &w) { w.ignored = {"rx-during-tx"}; }},
        {"a UART that loses characters", {1}, {1},
            [](SimulatedField &f) {
                f.errors = LineErrors {};
                f.errorsEachRequest.overrun = 1;
            },
            {"overrun"}, "lower rate"},
        {"nothing on the line", {}, {}, nullptr, {"no-answer"}, "A and B"},
    };
}

} // namespace

class tst_Doctor : public QObject
{
    Q_OBJECT
private slots:
    void eachFaultIsNamedWithItsAdvice_data();
    void eachFaultIsNamedWithItsAdvice();
    void aHealthyBusStaysHealthy_data();
    void aHealthyBusStaysHealthy();
    void aGatewaySlowerToGiveUpThanTheTimeout();
    void aLineThatCannotBeOpenedIsStatus3();
};

void tst_Doctor::eachFaultIsNamedWithItsAdvice_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("index");
    for (const int baud : {9600, 19200}) {
        const std::vector<FaultCase> cases = faultCases(baud == 9600 ? 19200 : 9600);
        for (std::size_t i = 0; i < cases.size(); ++i)
            QTest::newRow((std::string(cases[i].name) + " at " + std::to_string(baud)).c_str())
                << baud << int(i);
    }
}

void tst_Doctor::eachFaultIsNamedWithItsAdvice()
{
    QFETCH(int, baud);
    QFETCH(int, index);
    const std::int32_t other = baud == 9600 ? 19200 : 9600;
    const FaultCase c = faultCases(other)[std::size_t(index)];
    SimulatedField field(c.sensors, baud);
    if (c.setUp)
        c.setUp(field);
    const Verdict v = doctorOver<SimulatedField>(field, c.worldSetUp, baud, c.asked);
    qInfo("%s: %.1f s to the verdict", QTest::currentDataTag(), v.seconds);
    if (qEnvironmentVariableIsSet("DOCTOR_STEPS"))
        qInfo("%s", v.text.c_str());
    QVERIFY2(findingsOf(v) == c.findings, v.text.c_str());
    QCOMPARE(v.status, int(kFindings));
    const std::string advice = c.advice ? c.advice : "--baud " + std::to_string(other);
    QVERIFY2(adviceOf(v, c.findings.front().section('@', 0, 0).toStdString()).find(advice)
            != std::string::npos,
        v.text.c_str());
    for (const auto &f : v.json["findings"])
        QVERIFY(!f["evidence"].get<std::string>().empty());
    if (c.evidence)
        QVERIFY2(v.json["findings"][0]["evidence"].get<std::string>().find(c.evidence)
                != std::string::npos,
            v.text.c_str());
    // A whole bus within 60 s at 9600 and 30 s at 19200; a few stations asked at once.
    QVERIFY2(v.seconds < (c.asked.empty() ? (baud == 9600 ? 60 : 30) : 10), v.text.c_str());
}

void tst_Doctor::aHealthyBusStaysHealthy_data()
{
    QTest::addColumn<int>("baud");
    QTest::addColumn<QList<int>>("stations");
    QTest::addColumn<QList<int>>("latencies"); // ms, one a station
    QTest::addColumn<bool>("asked");
    QTest::newRow("one sensor, 19200") << 19200 << QList<int> {1} << QList<int> {0} << false;
    QTest::newRow("three, varied, 19200")
        << 19200 << QList<int> {1, 2, 5} << QList<int> {2, 20, 80} << false;
    QTest::newRow("five, 9600") << 9600 << QList<int> {1, 3, 4, 9, 247}
                                << QList<int> {3, 3, 40, 5, 150} << false;
    QTest::newRow("asked, 9600") << 9600 << QList<int> {1, 2} << QList<int> {5, 250} << true;
}

// Repeated runs over one field, each a new line as the program opens: no
// finding, the stations all read, status 0, and a line that says so.
void tst_Doctor::aHealthyBusStaysHealthy()
{
    QFETCH(int, baud);
    QFETCH(QList<int>, stations);
    QFETCH(QList<int>, latencies);
    QFETCH(bool, asked);
    std::vector<std::uint8_t> sensors(stations.begin(), stations.end());
    SimulatedField field(sensors, baud);
    for (int i = 0; i < stations.size(); ++i)
        field.latencyMs[stations[i]] = latencies[i];
    for (int run = 0; run < 3; ++run) {
        const Verdict v = doctorOver<SimulatedField>(
            field, nullptr, baud, asked ? sensors : std::vector<std::uint8_t> {});
        QVERIFY2(findingsOf(v).isEmpty(), v.text.c_str());
        QCOMPARE(v.status, int(kDone));
        const nlohmann::json expected = std::vector<int>(stations.begin(), stations.end());
        QVERIFY2(v.json["stations"] == expected, v.json.dump().c_str());
        QVERIFY2(v.text.find("doctor: nothing wrong found") != std::string::npos, v.text.c_str());
    }
}

// Through a gateway that waits 2 s (queued, as its one serial line is)
// before it answers 0B for an absent unit: asked for units 1 and 4 with a
// 300 ms timeout, its 0B comes past the timeout, and the advice covers it;
// asked for the whole bus, the scan is not begun, and says why.
void tst_Doctor::aGatewaySlowerToGiveUpThanTheTimeout()
{
    GatewayField gateway({1, 2});
    gateway.queued = true;
    gateway.giveUpMs = 2000;
    Verdict v = doctorOver<GatewayField>(gateway, nullptr, 0, {1, 4}, true);
    QVERIFY2(findingsOf(v) == QStringList {"gateway-queue"}, v.text.c_str());
    QVERIFY2(adviceOf(v, "gateway-queue").find("--timeout 2550 --retries 0") != std::string::npos,
        v.text.c_str());

    v = doctorOver<GatewayField>(gateway, nullptr, 0, {}, true);
    QVERIFY2(findingsOf(v) == QStringList {"gateway-queue"}, v.text.c_str());
    QVERIFY2(v.text.find("was not begun") != std::string::npos, v.text.c_str());
    QVERIFY(v.seconds < 10);

    // One that gives a unit up at once is no fault: its units are found.
    GatewayField prompt({1, 2});
    v = doctorOver<GatewayField>(prompt, nullptr, 0, {}, true);
    QVERIFY2(findingsOf(v).isEmpty(), v.text.c_str());
    QVERIFY2(v.json["stations"] == nlohmann::json({1, 2}), v.json.dump().c_str());
}

void tst_Doctor::aLineThatCannotBeOpenedIsStatus3()
{
    SimulatedField field({1});
    FieldWorld<SimulatedField> world(field);
    world.opens = false;
    QCOMPARE(doctorCommand(world, LineOptions {}, DoctorOptions {}), int(kPortFailed));
    QVERIFY(world.lines.outLines.empty());
}

QTEST_GUILESS_MAIN(tst_Doctor)
#include "tst_doctor.moc"
