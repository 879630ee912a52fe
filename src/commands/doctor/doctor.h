// sensorctl doctor: what is wrong with a bus, and what to set. It asks the
// line what it needs to (the address query at the rate given and at the
// others, a scan, rounds of reads with the line listened to after each) and
// keeps what it saw of each station; the findings are judged from that
// record alone, each with its evidence and the option or the wiring to change.
#pragma once

#include "commands/lineoptions.h"
#include "exchange/reading.h"
#include "serial/latencytimer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sensortool {

class Console;
class World;

struct DoctorOptions
{
    std::vector<std::uint8_t> stations; // empty: found as scan finds them
    double duration = -1; // seconds of reads once the stations are known; -1: a few rounds
    bool json = false;
};

// What the doctor saw of one station.
struct StationSeen
{
    int asked = 0; // reads
    int tries = 0;
    int answered = 0; // a sound reply in time
    std::map<std::string, int> failed; // by status word: "timeout", "crc", ...
    std::vector<std::int64_t> replyStarts; // µs after the request left, the answers in time
    std::vector<std::int64_t> late; // µs after the request, replies after the timeout
    // A second sound reply to a request already answered: when each started
    // after the request, and what each read.
    struct TwoReplies
    {
        std::int64_t first = 0;
        std::int64_t second = 0;
        Reading firstReading;
        Reading secondReading;
    };
    std::vector<TwoReplies> twoReplies;
    int stray = 0; // replies with stray 00 or FF bytes beside them
    Bytes strayExample;
    std::vector<std::int64_t> gatewayGaveUp; // µs to a gateway's 0B (or 0A)
    std::int64_t longProbe = -1; // µs to the reply of a read with a long timeout; -1: none
    int damagedInScan = 0;

    int damaged() const;
};

// A rate and framing the address query was answered at, and by whom.
struct Answered
{
    std::int32_t baud = 0;
    Framing framing;
    int station = 0; // the station the answer named; 0 when it could not be read
};

// What the doctor saw of the bus, at the settings given and, when those got
// no answer, at the ones that did.
struct BusSeen
{
    std::int32_t givenBaud = 0;
    Framing givenFraming;
    bool autoBaud = false;
    std::int32_t baud = 0; // where the stations were looked at
    Framing framing;
    bool framed = false; // Modbus TCP
    bool serial = false; // a rate of its own to try (a serial port, RFC 2217)
    int timeout = 300;
    std::map<std::uint8_t, int> stationTimeouts;
    int retries = 1;
    bool echoGiven = false; // --echo
    bool stationsGiven = false;

    bool echoSeen = false; // the request came back as it was sent
    Bytes echoExample;
    bool anythingAtGiven = false; // a reply, sound or not, at the settings given
    std::vector<Answered> elsewhere; // answers at other rates and framings
    std::vector<std::string> untried; // settings the line could not be opened at ("9600 baud 8E1")
    std::optional<LineErrors> errorsAtGiven; // none: the line counts none
    std::optional<LineErrors> errors; // where the stations were looked at
    std::optional<LatencyTimer> latencyTimer;
    std::vector<std::string> rs485Ignored; // what the port's driver left of --rs485
    std::map<int, StationSeen> stations;
    // Over Modbus TCP without --station: µs the gateway took to give the last
    // address up (its 0A or 0B, or the long wait's end when it said nothing),
    // -1 when that unit answered; and whether the scan was left out for it.
    std::int64_t gatewayGiveUp = -1;
    bool scanSkipped = false;
    // Over Modbus TCP: replies under earlier transactions, µs after their request.
    std::vector<std::int64_t> stale;
    int strayHeard = 0; // short runs of 00 or FF heard between replies
    long reads = 0;
    double seconds = 0;
};

struct Finding
{
    std::string finding; // "wrong-rate", "slow-station", ...
    int station = 0; // 0: the line's
    std::string evidence;
    std::string advice;
    bool suspected = false; // a pattern, not a measurement
};

// The findings from what was seen, in the order the operator should act on them.
std::vector<Finding> judge(const BusSeen &seen);
// The findings printed to the console (or one JSON object); kDone when
// there are none, kFindings when there are, kFileFailed when they could
// not be written.
int doctorReport(Console &console, const BusSeen &seen, bool json);
bool sameFramingAs(const Framing &a, const Framing &b);
// The words the findings and the report share: "19200 baud 8N1", "2.4 ms"
// (whole ones from 10 ms), "3 replies", "1, 2 and 5"; the stations that
// answered in time.
std::string settingsText(std::int32_t baud, const Framing &framing);
std::string msText(std::int64_t micros);
std::string plural(long long n, const std::string &one, const std::string &many);
std::string listed(const std::vector<int> &numbers);
std::vector<int> readClean(const BusSeen &seen);

// The doctor over the line given: its findings printed (or one JSON
// object), status 0 when there are none and 5 when there are; 3 when the
// line cannot be opened or is lost, 130 when interrupted.
int doctorCommand(World &world, const LineOptions &line, const DoctorOptions &options);

} // namespace sensortool
