#include "commands/schedule.h"

#include "protocol/sensormap.h"

#include <algorithm>

namespace sensortool {

namespace {

// While the line is lost, how far apart back-to-back ticks try to open it.
constexpr int kReopenSpacingMs = 100;

} // namespace

Schedule::Schedule(const ScheduleOptions &options, TickIo &io, Console &console, std::string name)
    : m_options(options)
    , m_io(io)
    , m_console(console)
    , m_name(std::move(name))
{ }

long long Schedule::restMs(int failures, int interval)
{
    if (failures < kFailuresBeforeRest)
        return 0;
    const long long tick = std::max(interval, 1);
    const long long longest = std::max(kLongestRestMs, tick);
    long long rest = 2 * tick;
    for (int f = kFailuresBeforeRest; f < failures && rest < longest; ++f)
        rest *= 2;
    return std::min(rest, longest);
}

std::string Schedule::ticksLostText() const
{
    return std::to_string(m_lostTicks) + (m_lostTicks == 1 ? " tick" : " ticks") + " lost";
}

bool Schedule::reopen()
{
    m_line = m_io.reopen ? m_io.reopen() : nullptr;
    if (!m_line)
        return false;
    m_console.err(
        m_name + ": the line is back at " + m_io.timestamp() + ", after " + ticksLostText());
    m_lostTicks = 0;
    return true;
}

bool Schedule::tick(Sink &sink, long long nextDueMs)
{
    std::vector<Turn> turns;
    for (const std::uint8_t station : m_options.stations)
        turns.push_back({station, false, {}, "", ""});
    bool ended = !m_line; // the line was lost, or a stop asked: no more asked
    m_askedInTick = false;
    const auto ask = [&](Turn &turn, bool once) {
        ModbusClient &line = *m_line;
        const int retries = line.retries();
        if (once)
            line.setRetries(0);
        turn.t = line.transact(measurementQuery(turn.station));
        line.setRetries(retries);
        turn.time = m_io.timestamp();
        turn.asked = true;
        m_askedInTick = true;
        Station &s = m_stations[turn.station];
        if (answered(turn.t)) {
            s = Station {};
        } else if (turn.t.outcome == Outcome::PortLost || turn.t.outcome == Outcome::Interrupted) {
            ended = true;
        } else {
            ++s.failures;
            if (m_options.backoff)
                s.nextAskMs = m_io.elapsedMs() + restMs(s.failures, m_options.interval);
        }
    };
    // The stations that answer, or have not yet failed often, first.
    for (Turn &turn : turns) {
        if (ended)
            break;
        if (!m_options.backoff || !m_stations[turn.station].resting())
            ask(turn, false);
    }
    // Then those that rest and are due, with one try each, while the tick has
    // time left for one (back to back, a tick always has).
    for (Turn &turn : turns) {
        if (turn.asked || ended)
            continue;
        const Station &s = m_stations[turn.station];
        const long long now = m_io.elapsedMs();
        const long long oneTry = (m_line->tryMicros(turn.station) + 999) / 1000;
        // A try longer than a whole tick never fits: such a station is asked
        // once it has rested the longest rest past its time, at a tick's cost.
        const bool fits = m_options.interval == 0 || now + oneTry <= nextDueMs
            || (oneTry > m_options.interval && now >= s.nextAskMs + kLongestRestMs);
        if (now >= s.nextAskMs && fits)
            ask(turn, true);
    }
    for (Turn &turn : turns) {
        if (turn.asked && turn.t.outcome == Outcome::Interrupted) {
            // An exchange cut short is not given to the owner.
            m_interrupted = true;
            return false;
        }
        // Not asked: at rest, or after the line was lost in this tick.
        if (!turn.asked) {
            if (!give(sink, resultOf(turn.station, m_line ? "backoff" : "lost", m_io.timestamp())))
                return false;
            continue;
        }
        Reading reading;
        if (!give(sink, exchangeResult(turn.station, turn.t, turn.time, reading)))
            return false;
        if (turn.t.outcome == Outcome::PortLost) {
            m_line = nullptr;
            m_lostTicks = 1;
            ++m_lostTicksTotal;
            if (!m_io.reopen) {
                m_console.err(m_name + ": the port was lost");
                return false;
            }
            m_console.err(m_name + ": the line was lost at " + turn.time + " (tick "
                + std::to_string(m_ticks) + "); it is opened again each tick");
        }
    }
    return true;
}

void Schedule::waitForARestToEnd(long long endMs)
{
    long long until = -1;
    for (const std::uint8_t station : m_options.stations) {
        const long long next = m_stations[station].nextAskMs;
        until = until < 0 ? next : std::min(until, next);
    }
    if (endMs >= 0)
        until = std::min(until, endMs);
    while (!m_io.stopRequested() && m_io.elapsedMs() < until)
        m_io.pause(int(std::min<long long>(until - m_io.elapsedMs(), 200)));
}

TurnResult Schedule::resultOf(
    std::uint8_t station, const std::string &word, const std::string &time) const
{
    TurnResult r;
    r.station = station;
    r.status = word;
    r.time = time;
    r.unixSeconds = m_io.unixSeconds ? m_io.unixSeconds() : 0;
    return r;
}

TurnResult Schedule::exchangeResult(
    std::uint8_t station, const Transaction &t, const std::string &time, Reading &reading) const
{
    TurnResult result = resultOf(station, "", time);
    result.transaction = &t;
    // The answered try's own time, from its request to its reply: not the
    // silence before it, nor the tries that failed.
    result.replySeconds = double(std::max<std::int64_t>(0, t.replyEndMicros)) / 1e6;
    result.failedTries = t.outcome == Outcome::Ok ? t.tries - 1 : t.tries;
    if (t.outcome == Outcome::Ok) {
        reading = readingOf(t.reply.registers);
        result.reading = &reading;
        result.status = reading.status();
    } else {
        result.status = statusWord(t);
    }
    return result;
}

bool Schedule::give(Sink &sink, const TurnResult &result)
{
    sink.exchanged(result);
    for (const std::string &note : sink.takeNotes())
        m_console.err(m_name + ": " + note);
    m_failure = sink.failure();
    return m_failure.empty();
}

void Schedule::run(ModbusClient *line, Sink &sink)
{
    m_line = line;
    const long long start = m_io.elapsedMs();
    const long long end
        = m_options.duration > 0 ? start + static_cast<long long>(m_options.duration * 1000) : -1;
    long long slot = 0; // the schedule's next tick, skipped ones included
    if (!m_line) {
        m_lostTicks = 0;
        m_console.err(m_name + ": waiting for the line; it is opened again each tick");
    }
    while (!m_stop) {
        if (m_options.count >= 0 && m_ticks >= m_options.count)
            break;
        const long long due = start + slot * m_options.interval;
        // Back to back (interval 0) every tick is due at once: the clock ends the run.
        if (end >= 0 && (m_options.interval > 0 ? due : m_io.elapsedMs()) >= end)
            break;
        while (!m_io.stopRequested() && m_io.elapsedMs() < due)
            m_io.pause(int(std::min<long long>(due - m_io.elapsedMs(), 200)));
        if (m_io.stopRequested()) {
            m_interrupted = true;
            break;
        }
        // A round that ran past the next tick's time has cost that tick: it
        // is skipped, and the schedule is kept.
        const long long late = m_io.elapsedMs() - due;
        if (m_options.interval > 0 && late >= m_options.interval) {
            const long long missed = late / m_options.interval;
            if (m_skipped == 0)
                m_console.err(m_name + ": tick " + std::to_string(slot + 1)
                    + " skipped: the exchanges before it took longer than the interval of "
                    + std::to_string(m_options.interval)
                    + " ms (ticks keep their schedule; the summary counts the skipped ones)");
            m_skipped += missed;
            slot += missed;
            continue;
        }
        ++slot;
        ++m_ticks;
        if (!m_line && !reopen()) {
            ++m_lostTicks;
            ++m_lostTicksTotal;
            for (const std::uint8_t station : m_options.stations) {
                if (!give(sink, resultOf(station, "lost", m_io.timestamp()))) {
                    m_stop = true;
                    break;
                }
            }
            // Back to back, the tries to open it again are spaced.
            if (m_options.interval == 0)
                m_io.pause(kReopenSpacingMs);
            continue;
        }
        const bool goOn = tick(sink, start + slot * m_options.interval);
        if (m_line) {
            if (const auto counts = m_line->lineErrors())
                sink.lineErrors(*counts);
        }
        if (!goOn)
            m_stop = true;
        else if (m_options.interval == 0 && m_line && !m_askedInTick)
            waitForARestToEnd(end);
    }
    if (!m_line && !m_interrupted && m_io.reopen)
        m_console.err(m_name + ": the line was still lost at the end, after " + ticksLostText());
}

} // namespace sensortool
