// The one tick loop of poll and serve, over sensors on a virtual line: a
// station that stopped answering rests and never pushes a live one's tick
// aside, comes back when it answers, and a line not there at the start is
// waited for.
#include "commands/schedule.h"
#include "sim/sensorbus.h"
#include "virtualline.h"

#include <QtTest>

using namespace sensortool;

namespace {

struct Lines : Console
{
    std::vector<std::string> errLines;
    bool out(const std::string &) override { return true; }
    void err(const std::string &line) override { errLines.push_back(line); }
    bool said(const std::string &part) const
    {
        return std::any_of(errLines.begin(), errLines.end(),
            [&part](const std::string &l) { return l.find(part) != std::string::npos; });
    }
};

// Sensors at the stations that are present, at once; the others silent.
// Each turn is recorded with its time.
struct Bus : Sink
{
    explicit Bus(const std::vector<std::uint8_t> &stations)
        : sensors(stations)
    {
        line.farEnd = [this](const Bytes &bytes) -> VirtualLine::Pieces {
            RequestFrame frame {};
            std::copy_n(bytes.begin(), 8, frame.begin());
            if (absentUntilMs.count(frame[0]) && ms() < absentUntilMs[frame[0]])
                return {};
            if (auto reply = sensors.handle(frame))
                return {{1000, *reply}};
            return {};
        };
        io.timestamp = [this] { return std::to_string(ms()); };
        io.elapsedMs = [this] { return ms(); };
        io.pause = [this](int wait) { line.wait(std::int64_t(wait) * 1000); };
        io.stopRequested = [] { return false; };
    }
    long long ms() const { return line.now / 1000; }
    void exchanged(const TurnResult &r) override { rows.push_back({r.station, r.status, r.time}); }
    std::string failure() const override
    {
        return rows.size() < kMostRows ? std::string() : "too many rows";
    }
    // A run that would never end on the virtual clock is stopped here.
    static constexpr std::size_t kMostRows = 10000;
    long long count(std::uint8_t station, const std::string &word) const
    {
        return std::count_if(rows.begin(), rows.end(),
            [&](const Row &r) { return r.station == station && r.word == word; });
    }

    struct Row
    {
        std::uint8_t station;
        std::string word;
        std::string time;
    };
    VirtualLine line;
    SensorBus sensors;
    std::map<int, long long> absentUntilMs;
    TickIo io;
    Lines console;
    std::vector<Row> rows;
    ModbusClient client {line, line.clock(), line.waiter()};
};

} // namespace

class tst_Schedule : public QObject
{
    Q_OBJECT
private slots:
    void restsDoubleUpTo30Seconds_data();
    void restsDoubleUpTo30Seconds();
    void aLiveStationBesideThreeDeadOnesKeepsItsTicks_data();
    void aLiveStationBesideThreeDeadOnesKeepsItsTicks();
    void aStationThatComesBackIsReadWithin30Seconds();
    void backToBackWithEveryStationAtRestWaitsForTheFirstRestToEnd();
    void aLineNotThereAtTheStartIsWaitedFor();
};

void tst_Schedule::restsDoubleUpTo30Seconds_data()
{
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("interval");
    QTest::addColumn<long long>("rest");
    QTest::newRow("one failure: no rest") << 1 << 500 << 0LL;
    QTest::newRow("the second: two ticks") << 2 << 500 << 1000LL;
    QTest::newRow("the third: four") << 3 << 500 << 2000LL;
    QTest::newRow("many: 30 s at most") << 40 << 500 << 30000LL;
    QTest::newRow("back to back: from 2 ms") << 2 << 0 << 2LL;
    QTest::newRow("a tick longer than 30 s: one tick") << 9 << 60000 << 60000LL;
}

void tst_Schedule::restsDoubleUpTo30Seconds()
{
    QFETCH(int, failures);
    QFETCH(int, interval);
    QFETCH(long long, rest);
    QCOMPARE(Schedule::restMs(failures, interval), rest);
}

// --interval 500 for 45 s, station 1 there beside three or seven that are
// not, the default timeout and retries: each silent station costs some 0.6 s
// a tick, and asked every tick they left station 1 a third of its ticks. At
// rest they are asked only in the time a tick has left (with seven, their
// rests end together often enough that asking them whenever due would push
// station 1's ticks aside: 57 of its ticks, where the two ticks every dead
// station is asked in before it rests cost some 16). One row a station a
// tick either way.
void tst_Schedule::aLiveStationBesideThreeDeadOnesKeepsItsTicks_data()
{
    QTest::addColumn<int>("dead");
    QTest::addColumn<bool>("backoff");
    QTest::addColumn<int>("least"); // of station 1's 90 ticks
    QTest::newRow("three that stopped answering rest") << 3 << true << 84;
    QTest::newRow("seven that stopped answering rest") << 7 << true << 72;
    QTest::newRow("--no-backoff: each asked every tick") << 3 << false << 0;
}

void tst_Schedule::aLiveStationBesideThreeDeadOnesKeepsItsTicks()
{
    QFETCH(int, dead);
    QFETCH(bool, backoff);
    QFETCH(int, least);
    Bus bus({1});
    bus.client.setTimeout(300);
    bus.client.setRetries(1);
    ScheduleOptions options;
    options.stations = {1};
    for (int station = 2; station <= dead + 1; ++station)
        options.stations.push_back(std::uint8_t(station));
    options.interval = 500;
    options.duration = 45;
    options.backoff = backoff;
    Schedule schedule(options, bus.io, bus.console, "poll");
    schedule.run(&bus.client, bus);
    QCOMPARE(long(bus.rows.size()), long(options.stations.size() * schedule.ticks()));
    const long long ok = bus.count(1, "ok");
    QVERIFY2(ok >= least, qPrintable(QString::number(ok)));
    if (backoff) {
        QVERIFY(bus.count(2, "backoff") > 0);
    } else {
        QVERIFY2(ok < 40, qPrintable(QString::number(ok)));
        QCOMPARE(bus.count(2, "backoff"), 0LL);
    }
}

// Station 2 is not there for the first minute of a 2-minute poll, then is:
// once at rest, it is read again within 30 s of coming back.
void tst_Schedule::aStationThatComesBackIsReadWithin30Seconds()
{
    Bus bus({1, 2});
    bus.absentUntilMs[2] = 60000;
    ScheduleOptions options;
    options.stations = {1, 2};
    options.interval = 500;
    options.duration = 120;
    Schedule schedule(options, bus.io, bus.console, "poll");
    schedule.run(&bus.client, bus);
    const auto back = std::find_if(bus.rows.begin(), bus.rows.end(),
        [](const Bus::Row &r) { return r.station == 2 && r.word == "ok"; });
    QVERIFY(back != bus.rows.end());
    QVERIFY2(std::stoll(back->time) <= 90000, back->time.c_str());
    // From then on it is asked, and answers, every tick.
    for (auto row = back; row != bus.rows.end(); ++row) {
        if (row->station == 2)
            QCOMPARE(row->word, std::string("ok"));
    }
    QVERIFY(bus.count(2, "backoff") > 0); // it did rest while it was away
}

// --interval 0 with its only station at rest: it waits for the rest to end
// instead of writing "backoff" rows as fast as it can (66,503 in 5 s).
void tst_Schedule::backToBackWithEveryStationAtRestWaitsForTheFirstRestToEnd()
{
    Bus bus({1});
    ScheduleOptions options;
    options.stations = {2};
    options.interval = 0;
    options.duration = 5;
    Schedule schedule(options, bus.io, bus.console, "poll");
    schedule.run(&bus.client, bus);
    QVERIFY2(bus.rows.size() < 100, qPrintable(QString::number(bus.rows.size())));
    QVERIFY(bus.count(2, "backoff") > 0);
    QVERIFY(bus.ms() >= 5000);
}

// The adapter is plugged in at the third tick: the first two give "lost"
// rows, standard error says the run waits, then that the line is back.
void tst_Schedule::aLineNotThereAtTheStartIsWaitedFor()
{
    Bus bus({1});
    int opens = 0;
    bus.io.reopen = [&]() -> ModbusClient * { return ++opens < 3 ? nullptr : &bus.client; };
    ScheduleOptions options;
    options.interval = 1000;
    options.count = 4;
    Schedule schedule(options, bus.io, bus.console, "poll");
    schedule.run(nullptr, bus);
    std::vector<std::string> words;
    for (const auto &r : bus.rows)
        words.push_back(r.word);
    QCOMPARE(words, (std::vector<std::string> {"lost", "lost", "ok", "ok"}));
    QVERIFY(bus.console.said("poll: waiting for the line; it is opened again each tick"));
    QVERIFY(bus.console.said("poll: the line is back at 2000, after 2 ticks lost"));
    QCOMPARE(schedule.lostTicks(), 2LL);
}

QTEST_GUILESS_MAIN(tst_Schedule)
#include "tst_schedule.moc"
