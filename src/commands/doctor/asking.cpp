// How the doctor asks the line: the address query at the settings given,
// the stations (given, or found as scan finds them), rounds of reads, the
// first ones listened to until the line is quiet so that a late or a second
// reply is heard on its own, the address query at every other rate and
// framing, and a read with a long timeout of a station heard only late.
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/doctor/doctor.h"
#include "commands/options.h"

#include "exchange/ledger.h"
#include "protocol/sensormap.h"

#include <algorithm>
#include <cmath>

namespace sensortool {

using namespace opt;

namespace {

// The address query's wait at each other rate: prompt sensors answer it
// within a few characters.
constexpr int kSweepTimeoutMs = 100;
// A scan through a gateway that would take longer is not begun.
constexpr int kScanBudgetSeconds = 60;
// The scan's second look waits this long at least.
constexpr int kScanLookMs = 1000;
// A station heard only after its timeout is read once more with this long a wait.
constexpr int kLongProbeMs = 5000;
// Reads listened to until the line is quiet, and reads back to back, by default.
constexpr int kListenRounds = 3;
constexpr int kBusyRounds = 8;

const std::vector<Framing> &framings()
{
    static const std::vector<Framing> all {{Framing::Parity::None, 1}, {Framing::Parity::Even, 1},
        {Framing::Parity::Odd, 1}, {Framing::Parity::None, 2}};
    return all;
}

bool strayByte(std::uint8_t b)
{
    return b == 0x00 || b == 0xFF;
}

// A sound reply of `station` among no more than three stray 00 or FF bytes.
bool strayAround(const Bytes &bytes, int station)
{
    const std::vector<SoundFrame> frames = soundFramesIn(bytes);
    if (frames.size() != 1 || frames[0].station != station || bytes.size() == frames[0].length)
        return false;
    if (bytes.size() - frames[0].length > 3)
        return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool inFrame = i >= frames[0].offset && i < frames[0].offset + frames[0].length;
        if (!inFrame && !strayByte(bytes[i]))
            return false;
    }
    return true;
}

// The reading in a station's measurement reply, where it is one, read as
// every reply is.
std::optional<Reading> readingIn(const Bytes &frame)
{
    const Reply reply = readReply(measurementQuery(frame[0]), frame, false);
    if (reply.status != ReplyStatus::Ok)
        return std::nullopt;
    return readingOf(reply.registers);
}

// Said nowhere: the doctor's console for the scan, which prints as it finds.
struct Quiet : Console
{
    bool out(const std::string &) override { return true; }
    void err(const std::string &) override { }
};

class Doctor
{
public:
    Doctor(World &world, const LineOptions &given, const DoctorOptions &options)
        : m_world(world)
        , m_given(given)
        , m_working(given)
        , m_options(options)
    { }

    int run();

private:
    // The line opened as given, and what it is.
    int begin();
    // Opens the line with these settings; the counts of the one before are
    // kept. Null once the world said why.
    ModbusClient *open(const LineOptions &settings, bool quiet = false);
    void closeCounts();
    void heard(const Bytes &bytes, std::int64_t at, std::int64_t late);
    // The status of an exchange that ended the run (a lost line, a stop), or
    // kDone; `ended` says why the run ends with `status`.
    int endedBy(const Transaction &t);
    int ended(int status);
    // The line let settle (settle()), or the status of a run it ended.
    int settled(int quietMs = 0);
    // The address query at the settings open; whether anything answered.
    int probe(bool &answered);
    // The stations (given or scanned), then the rounds of reads.
    int lookAt();
    int findStations(std::vector<std::uint8_t> &stations);
    int readRounds(std::vector<std::uint8_t> stations);
    // How long the gateway takes to give an absent unit up.
    int gatewayGiveUp();
    // The address query at the settings given, the echo taken off from then
    // on once it is seen; the stations at the first other settings that got
    // an answer.
    int probeGiven(bool &answered);
    int lookElsewhere();
    int read(std::uint8_t station, bool listen);
    // The address query at every other rate and framing.
    int sweep(bool all);
    int longProbes();
    void progress(const std::string &text);
    int report();
    bool atGiven() const { return m_countInto == &m_seen.errorsAtGiven; }

    World &m_world;
    const LineOptions m_given;
    LineOptions m_working;
    const DoctorOptions m_options;
    BusSeen m_seen;
    ModbusClient *m_client = nullptr;
    std::optional<LineErrors> m_errorsAtOpen;
    // Where the line's counts since it was opened go; none while they are no
    // evidence (the other rates tried).
    std::optional<LineErrors> *m_countInto = nullptr;
    std::int64_t m_start = 0;
    // The exchange before: its station, whether it was answered, when it
    // was sent and when its reply started.
    int m_lastStation = 0;
    bool m_lastAnswered = false;
    int m_lastTries = 0;
    std::int64_t m_lastSent = 0;
    std::int64_t m_lastStart = 0;
    Reading m_lastReading;
};

ModbusClient *Doctor::open(const LineOptions &settings, bool quiet)
{
    closeCounts();
    m_client = quiet ? m_world.reopenLine(settings) : m_world.openLine(settings);
    if (!m_client)
        return nullptr;
    m_errorsAtOpen = m_client->lineErrors();
    m_client->setOnDiscarded(
        [this](const Bytes &bytes, std::int64_t at, std::int64_t late) { heard(bytes, at, late); });
    // Every late reply is kept as heard; none is said on its own.
    m_client->setOnLateReply([](std::uint8_t, std::int64_t) {});
    return m_client;
}

void Doctor::closeCounts()
{
    if (!m_client || !m_errorsAtOpen)
        return;
    if (const auto now = m_client->lineErrors(); now && m_countInto)
        *m_countInto = m_countInto->value_or(LineErrors {}) + (*now - *m_errorsAtOpen);
    m_errorsAtOpen = m_client->lineErrors();
}

void Doctor::heard(const Bytes &bytes, std::int64_t at, std::int64_t late)
{
    const std::vector<SoundFrame> frames = soundFramesIn(bytes);
    if (frames.empty()) {
        if (bytes.size() <= 3 && std::all_of(bytes.begin(), bytes.end(), strayByte))
            ++m_seen.strayHeard;
        return;
    }
    if (m_seen.framed && late >= 0) {
        m_seen.stale.push_back(late);
        return;
    }
    const LineTiming &line = m_client->timing();
    for (const SoundFrame &f : frames) {
        if (f.station < kFirstStation || f.station > kLastStation)
            continue;
        StationSeen &s = m_seen.stations[f.station];
        const Bytes frame(bytes.begin() + std::ptrdiff_t(f.offset),
            bytes.begin() + std::ptrdiff_t(f.offset + f.length));
        const std::int64_t start
            = at - line.wireMicros(bytes.size() - f.offset) - m_lastSent - line.wireMicros(8);
        if (late >= 0) {
            s.late.push_back(late);
        } else if (f.station == m_lastStation && m_lastAnswered && m_lastTries == 1) {
            // (After several tries the answer may be an earlier try's, and
            // this the last one's.)
            const auto second = readingIn(frame);
            s.twoReplies.push_back(
                {m_lastStart, start, m_lastReading, second.value_or(Reading {})});
        }
        if (bytes.size() != f.length && strayAround(bytes, f.station)) {
            ++s.stray;
            s.strayExample = bytes;
        }
    }
}

int Doctor::ended(int status)
{
    if (status == kInterrupted)
        m_world.console().err("doctor: interrupted");
    else if (status == kPortFailed)
        m_world.console().err("doctor: the port was lost");
    return status;
}

int Doctor::endedBy(const Transaction &t)
{
    if (t.outcome == Outcome::Interrupted || t.outcome == Outcome::PortLost)
        return ended(statusOf(t));
    return kDone;
}

int Doctor::settled(int quietMs)
{
    if (m_client->settle(quietMs))
        return kDone;
    return ended(m_client->stopped() ? int(kInterrupted) : int(kPortFailed));
}

bool echoed(const Transaction &t, const RequestFrame &request)
{
    return t.received.size() >= request.size()
        && std::equal(request.begin(), request.end(), t.received.begin());
}

// Whether anything answered the address query: its answer, or noise (several
// answers meeting); not the request's own echo alone, nor a sound frame of
// another kind (a reply still on its way from before).
bool answersTheQuery(const Transaction &t, bool echoTakenOff)
{
    const RequestFrame query = addressQuery();
    const bool echo = !echoTakenOff && echoed(t, query);
    const std::vector<SoundFrame> frames = soundFramesIn(t.received);
    const bool other = std::any_of(frames.begin(), frames.end(),
        [](const SoundFrame &f) { return f.station != kAddressQueryStation; });
    return t.outcome == Outcome::Ok
        || (!other && !t.received.empty() && (!echo || t.received.size() > query.size()));
}

int Doctor::probe(bool &answered)
{
    const RequestFrame query = addressQuery();
    m_lastStation = 0;
    const Transaction t = m_client->transact(query);
    if (const int status = endedBy(t))
        return status;
    if (!m_working.echo && echoed(t, query) && !m_seen.echoSeen) {
        m_seen.echoSeen = true;
        m_seen.echoExample = t.received;
    }
    answered = answersTheQuery(t, m_working.echo);
    return kDone;
}

int Doctor::read(std::uint8_t station, bool listen)
{
    const RequestFrame request = measurementQuery(station);
    const Transaction t = m_client->transact(request);
    if (const int status = endedBy(t))
        return status;
    ++m_seen.reads;
    StationSeen &s = m_seen.stations[station];
    ++s.asked;
    s.tries += t.tries;
    const bool inTime = answered(t);
    if (inTime) {
        ++s.answered;
        if (t.replyStartMicros >= 0)
            s.replyStarts.push_back(t.replyStartMicros);
    } else {
        ++s.failed[statusWord(t)];
    }
    if (!m_working.echo && echoed(t, request) && !m_seen.echoSeen) {
        m_seen.echoSeen = true;
        m_seen.echoExample = t.received;
    }
    if (!inTime && strayAround(t.received, station)) {
        ++s.stray;
        s.strayExample = t.received;
    }
    if (t.gatewayException && t.replyEndMicros >= 0)
        s.gatewayGaveUp.push_back(t.replyEndMicros);
    m_lastStation = station;
    m_lastAnswered = inTime;
    m_lastTries = t.tries;
    m_lastSent = m_client->lastSentAt();
    m_lastStart = t.replyStartMicros;
    m_lastReading = inTime ? readingOf(t.reply.registers) : Reading {};
    return listen ? settled(m_client->timeoutFor(station)) : int(kDone);
}

int Doctor::gatewayGiveUp()
{
    m_lastStation = 0;
    const std::int64_t asked = m_client->now();
    const Transaction t = [this] {
        const ScopedWaits longLook(*m_client, kLongProbeMs, 0);
        return m_client->transact(measurementQuery(kLastStation));
    }();
    if (const int status = endedBy(t))
        return status;
    if (t.outcome == Outcome::Timeout && !t.gatewayException)
        m_seen.gatewayGiveUp = kLongProbeMs * std::int64_t(1000);
    else if (t.gatewayException)
        m_seen.gatewayGiveUp = m_client->now() - asked;
    // A whole scan that would take longer than the doctor may is not begun.
    const std::int64_t whole = m_seen.gatewayGiveUp * (kLastStation - kFirstStation);
    m_seen.scanSkipped = whole > std::int64_t(kScanBudgetSeconds) * 1000000;
    return kDone;
}

int Doctor::lookAt()
{
    std::vector<std::uint8_t> stations = m_options.stations;
    if (stations.empty() && m_seen.framed) {
        // Through a gateway every absent unit costs what the gateway spends
        // on it: known first, from the last address.
        if (const int status = gatewayGiveUp(); status != kDone)
            return status;
        if (m_seen.scanSkipped)
            return kDone;
    }
    if (stations.empty()) {
        if (const int status = findStations(stations); status != kDone)
            return status;
    }
    if (stations.empty())
        return kDone;
    if (const int status = readRounds(stations); status != kDone)
        return status;
    if (atGiven()) {
        for (const std::uint8_t station : stations) {
            const StationSeen &s = m_seen.stations[station];
            m_seen.anythingAtGiven |= s.answered > 0 || s.damaged() > 0 || !s.late.empty();
        }
    }
    return kDone;
}

int Doctor::findStations(std::vector<std::uint8_t> &stations)
{
    progress(
        "doctor: looking for the stations at " + std::to_string(m_client->timing().baud) + " baud");
    Quiet quiet;
    ScanOptions scan;
    ScanReport found;
    // Each address asked once, as scan does: a second look follows wherever
    // anything was heard. It waits at least a second, so that a station
    // slower than the timeout is found, and then shown slow by the reads.
    const int status = [&] {
        const ScopedWaits once(*m_client, std::max(m_client->timeout(), kScanLookMs), 0);
        return scanLine(*m_client, quiet, scan, found);
    }();
    m_client->setOnDiscarded(
        [this](const Bytes &b, std::int64_t at, std::int64_t late) { heard(b, at, late); });
    if (status == kPortFailed || status == kInterrupted)
        return ended(status);
    for (const int station : found.found)
        stations.push_back(std::uint8_t(station));
    // Where something answered but nothing could be read, or a station was
    // heard only late, the reads tell more.
    for (const int station : found.damaged) {
        ++m_seen.stations[station].damagedInScan;
        stations.push_back(std::uint8_t(station));
    }
    for (const int station : found.heardOnly) {
        if (std::find(stations.begin(), stations.end(), station) == stations.end())
            stations.push_back(std::uint8_t(station));
    }
    std::sort(stations.begin(), stations.end());
    if (atGiven())
        m_seen.anythingAtGiven |= !found.found.empty() || !found.damaged.empty();
    return kDone;
}

int Doctor::readRounds(std::vector<std::uint8_t> stations)
{
    progress("doctor: reading " + std::to_string(stations.size()) + " stations");
    const int listenRounds = stations.size() > 10 ? 1 : kListenRounds;
    const std::int64_t until
        = m_options.duration > 0 ? m_client->now() + std::int64_t(m_options.duration * 1e6) : -1;
    for (int round = 0;; ++round) {
        const bool listen = round < listenRounds;
        if (until < 0 ? round >= listenRounds + kBusyRounds
                      : round >= listenRounds && m_client->now() >= until)
            return kDone;
        for (const std::uint8_t station : stations) {
            if (const int status = read(station, listen); status != kDone)
                return status;
        }
        // A station that gave nothing in a round listened to is silent: it
        // is not asked again, and the others go on. One that answers after
        // its timeout is known from those rounds, and is read once more with
        // a long wait, not in the rounds after.
        const bool listensNext = round + 1 < listenRounds;
        const auto known = [this, listensNext](std::uint8_t station) {
            const StationSeen &s = m_seen.stations[station];
            return (s.answered == 0 && s.damaged() == 0 && s.twoReplies.empty())
                || (!listensNext && !s.late.empty());
        };
        stations.erase(std::remove_if(stations.begin(), stations.end(), known), stations.end());
        if (stations.empty())
            return kDone;
    }
}

int Doctor::sweep(bool all)
{
    // A reply still owed (a slow station's) is let in first: at another
    // rate it would pass for an answer.
    if (const int status = settled(); status != kDone)
        return status;
    // What a UART counts at the wrong settings is no evidence of anything;
    // what it counted so far is kept.
    closeCounts();
    m_countInto = nullptr;
    for (const std::int32_t rate : kAutoBaudRates) {
        for (const Framing &framing : framings()) {
            const bool given
                = rate == m_seen.givenBaud && sameFramingAs(framing, m_seen.givenFraming);
            if (given && !all)
                continue;
            progress(
                "doctor: the address query at " + std::to_string(rate) + " baud " + framing.text());
            LineOptions at = m_working;
            at.baud = rate;
            at.framing = framing;
            at.timeout = std::max(kSweepTimeoutMs, m_given.timeout / 3);
            at.stationTimeouts.clear();
            at.retries = 0;
            if (!open(at, true)) {
                // A framing the line cannot carry (a pseudo-terminal's parity).
                if (m_world.interrupted())
                    return kInterrupted;
                m_seen.untried.push_back(settingsText(rate, framing));
                continue;
            }
            const Transaction t = m_client->transact(addressQuery());
            if (const int status = endedBy(t))
                return status;
            if (answersTheQuery(t, at.echo))
                m_seen.elsewhere.push_back(
                    {rate, framing, t.outcome == Outcome::Ok ? int(t.reply.address) : 0});
        }
    }
    closeCounts();
    m_countInto = &m_seen.errorsAtGiven;
    return kDone;
}

int Doctor::longProbes()
{
    // A station heard only late, or damaged in the scan: asked once with a
    // long wait, which tells its reply time.
    for (auto &[station, s] : m_seen.stations) {
        const bool slow = !s.late.empty() || (s.asked == 0 && s.damagedInScan == 0);
        if (!slow || m_seen.framed)
            continue;
        const int before = m_client->timeout();
        const int longWait = std::max(kLongProbeMs, before);
        m_client->setStationTimeout(std::uint8_t(station), longWait);
        m_lastStation = 0;
        // (A structured binding is no lambda's to take before C++20.)
        const RequestFrame request = measurementQuery(std::uint8_t(station));
        const Transaction t = [&] {
            const ScopedWaits longLook(*m_client, longWait, m_client->retries());
            return m_client->transact(request);
        }();
        m_client->setStationTimeout(std::uint8_t(station),
            m_working.stationTimeouts.count(station) ? m_working.stationTimeouts.at(station)
                                                     : before);
        if (const int status = endedBy(t))
            return status;
        if (answered(t) && t.replyStartMicros >= 0)
            s.longProbe = t.replyStartMicros;
    }
    return kDone;
}

void Doctor::progress(const std::string &text)
{
    m_world.console().progress(text);
}

int Doctor::probeGiven(bool &answered)
{
    answered = !m_seen.serial;
    if (m_seen.serial) {
        if (const int status = probe(answered); status != kDone)
            return status;
    }
    m_seen.anythingAtGiven = m_seen.serial && answered;
    if (m_seen.echoSeen) {
        // The adapter hands the request back: from here on its echo is taken off.
        m_working.echo = true;
        if (!open(m_working))
            return noLine(m_world);
    }
    return kDone;
}

int Doctor::lookElsewhere()
{
    const Answered &at = m_seen.elsewhere.front();
    m_working.baud = at.baud;
    m_working.framing = at.framing;
    m_seen.baud = at.baud;
    m_seen.framing = at.framing;
    m_countInto = &m_seen.errors;
    m_seen.stations.clear();
    m_seen.strayHeard = 0;
    if (!open(m_working))
        return noLine(m_world);
    bool answered = false;
    if (const int status = probe(answered); status != kDone)
        return status;
    if (m_seen.echoSeen && !m_working.echo) {
        m_working.echo = true;
        if (!open(m_working))
            return noLine(m_world);
    }
    return lookAt();
}

int Doctor::begin()
{
    m_seen.givenFraming = m_given.framing;
    m_seen.autoBaud = m_given.autoBaud;
    m_seen.timeout = m_given.timeout;
    m_seen.stationTimeouts = m_given.stationTimeouts;
    m_seen.retries = m_given.retries;
    m_seen.echoGiven = m_given.echo;
    m_seen.stationsGiven = !m_options.stations.empty();
    m_countInto = &m_seen.errorsAtGiven;
    if (!open(m_given))
        return noLine(m_world);
    m_start = m_client->now();
    m_seen.givenBaud = m_client->timing().baud;
    m_seen.baud = m_seen.givenBaud;
    m_seen.framing = m_given.framing;
    m_seen.framed = m_client->answersByTransaction();
    m_seen.serial = m_given.address.row().setsItsOwnRate && !m_seen.framed;
    m_seen.latencyTimer = m_world.latencyTimer();
    m_seen.rs485Ignored = m_world.rs485Ignored();
    return kDone;
}

int Doctor::run()
{
    if (const int status = begin(); status != kDone)
        return status;
    bool elsewhere = false;
    int status = kDone;
    if (m_given.autoBaud && m_seen.serial) {
        status = sweep(true);
        elsewhere = !m_seen.elsewhere.empty();
    } else {
        bool answered = false;
        bool swept = false;
        status = probeGiven(answered);
        if (status == kDone && !answered) {
            // Not even the address query, which every sensor answers: the
            // other rates and framings first.
            status = sweep(false);
            swept = true;
            elsewhere = !m_seen.elsewhere.empty();
            if (status == kDone && !elsewhere && !open(m_working, false))
                return noLine(m_world);
        }
        if (status == kDone && !elsewhere)
            status = lookAt();
        const auto answeredAt = [this](int station) {
            const auto s = m_seen.stations.find(station);
            return s != m_seen.stations.end() && s->second.answered > 0;
        };
        bool silent = m_seen.stations.empty();
        for (const auto &[station, s] : m_seen.stations)
            silent |= s.answered == 0 && (m_options.stations.empty() || s.asked > 0);
        bool answeredHere = false;
        for (const auto &[station, s] : m_seen.stations)
            answeredHere |= answeredAt(station);
        if (status == kDone && !swept && m_seen.serial && (m_options.stations.empty() || silent)) {
            status = sweep(false);
            elsewhere = !answeredHere && !m_seen.elsewhere.empty();
            // Back to the settings given, for what follows.
            if (status == kDone && !elsewhere && !open(m_working, false))
                return noLine(m_world);
        }
    }
    if (status == kDone && elsewhere)
        status = lookElsewhere();
    if (status == kDone)
        status = longProbes();
    if (status != kDone)
        return status;
    m_client->settle();
    closeCounts();
    if (!elsewhere)
        m_seen.errors = m_seen.errorsAtGiven;
    m_seen.seconds = double(m_client->now() - m_start) / 1e6;
    m_world.console().progress({});
    return report();
}

} // namespace

int StationSeen::damaged() const
{
    int n = 0;
    for (const auto &[word, count] : failed) {
        if (word != "timeout" && word != "gateway-0A" && word != "gateway-0B")
            n += count;
    }
    return n;
}

int Doctor::report()
{
    return doctorReport(m_world.console(), m_seen, m_options.json);
}

int doctorCommand(World &world, const LineOptions &line, const DoctorOptions &options)
{
    Doctor doctor(world, line, options);
    const int status = doctor.run();
    world.finish();
    return status;
}

} // namespace sensortool
