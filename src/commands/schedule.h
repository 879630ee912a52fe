// The one tick loop of poll and serve. Tick k is due at start + k x interval;
// one whose slot passed while earlier exchanges ran is skipped, counted and
// said once, and the schedule is kept. The stop is looked at while waiting.
// A line that is gone (or not there yet at the start) is opened again each
// tick, its stations given "lost". A station that has failed two ticks in a
// row rests: it is asked again only after a rest that doubles up to 30 s,
// with one try, and only in the time the tick has left once the stations that
// answer have been asked, so it never pushes one of them aside; as soon as it
// answers it is asked every tick again. Time, waiting and the line's
// reopening are the caller's (TickIo), so this is plain C++.
#pragma once

#include "commands/commands.h"

#include <map>
#include <string>
#include <vector>

namespace sensortool {

struct ScheduleOptions
{
    std::vector<std::uint8_t> stations {1};
    int interval = 0; // ms between tick starts
    long long count = -1; // ticks, -1 for no limit
    double duration = -1; // seconds, -1 for no limit
    bool backoff = true; // a station that stopped answering rests (--no-backoff: never)
};

class Schedule
{
public:
    // Messages go to `console` beginning "NAME: " (poll, serve).
    Schedule(const ScheduleOptions &options, TickIo &io, Console &console, std::string name);

    // Runs the ticks over `line` (null: not there yet, waited for) until the
    // count, the duration, a stop, or an output fails. Each turn's result
    // goes to `sink`; what it has to say goes to the console after each.
    void run(ModbusClient *line, Sink &sink);

    // The client at the end (null while the line is gone), to be settled.
    ModbusClient *client() const { return m_line; }
    // Why an output ended the run; empty when none did.
    const std::string &failure() const { return m_failure; }
    long long ticks() const { return m_ticks; }
    long long skipped() const { return m_skipped; }
    // A stop was asked for before the run's own end.
    bool interrupted() const { return m_interrupted; }
    // Ticks on which the line was gone.
    long long lostTicks() const { return m_lostTicksTotal; }

    // The ticks a station rests after `failures` failed ticks in a row at
    // `interval` ms: none after one, then doubling from two ticks, never more
    // than 30 s (or one tick, where that is longer).
    static long long restMs(int failures, int interval);
    static constexpr int kFailuresBeforeRest = 2;
    static constexpr long long kLongestRestMs = 30000;

private:
    struct Station
    {
        int failures = 0; // failed ticks in a row
        long long nextAskMs = 0; // resting until then
        bool resting() const { return failures >= kFailuresBeforeRest; }
    };
    struct Turn
    {
        std::uint8_t station = 0;
        bool asked = false;
        Transaction t;
        std::string word; // not asked: why
        std::string time;
    };
    // One tick's turns, the stations that answer first; false stops the run.
    bool tick(Sink &sink, long long nextDueMs);
    // One turn to the sink; false once an output failed.
    bool give(Sink &sink, const TurnResult &result);
    // A turn's result: one not asked (its word), or an exchange's, whose
    // reply's reading goes into `reading`.
    TurnResult resultOf(
        std::uint8_t station, const std::string &word, const std::string &time) const;
    TurnResult exchangeResult(std::uint8_t station, const Transaction &t, const std::string &time,
        Reading &reading) const;
    // Back to back with every station at rest: waits until the first rest
    // ends (or the run's end, or a stop), rather than tick on asking nobody.
    void waitForARestToEnd(long long endMs);
    bool reopen();
    std::string ticksLostText() const;

    const ScheduleOptions &m_options;
    TickIo &m_io;
    Console &m_console;
    std::string m_name;
    ModbusClient *m_line = nullptr;
    std::map<std::uint8_t, Station> m_stations;
    long long m_ticks = 0;
    long long m_skipped = 0;
    long long m_lostTicks = 0; // of the outage under way
    long long m_lostTicksTotal = 0;
    bool m_interrupted = false;
    bool m_stop = false;
    std::string m_failure;
    bool m_askedInTick = false; // the last tick asked a station
};

} // namespace sensortool
