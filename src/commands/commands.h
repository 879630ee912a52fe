// sensorctl's commands over the strict client, each a unit: plain options
// (parsed and checked before any port is opened) in, results and messages out
// to a console, an exit status back. The front (apps/sensorctl) parses the
// command line, opens the line and owns the files.
#pragma once

#include "exchange/modbusclient.h"
#include "exchange/reading.h"
#include "protocol/sensormap.h"
#include "sinks/json/jsontext.h"
#include "sinks/log/linelog.h"
#include "sinks/sink.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sensortool {

// Exit statuses. Their meanings, for --help and the README, are exitStatuses().
enum Status {
    kDone = 0,
    kException = 1,
    kBadArguments = 2,
    kPortFailed = 3,
    kNoReply = 4,
    kVerifyFailed = 5,
    kFindings = 5, // doctor: something is wrong with the bus
    kFileFailed = 6,
    kReadingFlagged = 7,
    kInterrupted = 130,
};

struct StatusMeaning
{
    int status;
    const char *meaning;
};
// Every exit status with its meaning, in order.
const std::vector<StatusMeaning> &exitStatuses();
// The order in which a poll's failures decide its status, the worst first.
const std::vector<int> &pollRanking();
// The worse of two statuses by poll's ranking (kDone when neither is in it).
int worseStatus(int a, int b);

// Where results (standard output) and messages (standard error) go, a line
// at a time. out() is false when the line could not be written (a full disk,
// a closed pipe): the console has said so, and the command stops with kFileFailed.
class Console
{
public:
    virtual ~Console() = default;
    virtual bool out(const std::string &line) = 0;
    virtual void err(const std::string &line) = 0;
    // Whether standard error is a terminal someone watches (progress is shown).
    virtual bool interactive() const { return false; }
    // A line that replaces the last one given here, on a terminal; empty clears it.
    virtual void progress(const std::string &) { }
};

// The status a finished transaction gives: 0, 1, 3, 4 or 130.
int statusOf(const Transaction &t);

struct ReadOptions
{
    std::vector<std::uint8_t> stations {1};
    bool json = false;
};
int readCommand(ModbusClient &client, Console &console, const ReadOptions &options);

struct PollOptions
{
    std::vector<std::uint8_t> stations {1};
    int interval = 0; // ms between tick starts
    long long count = -1; // ticks, -1 for no limit
    double duration = -1; // seconds, -1 for no limit
    bool json = false; // JSON lines instead of CSV rows
    bool backoff = true; // a station that stopped answering rests (schedule.h)
};
// What the ticks need of the world: the time, waiting, and the line's
// reopening.
struct TickIo
{
    // The time of day as rows are stamped ("2026-12-18T05:30:00.125+01:00").
    std::function<std::string()> timestamp;
    // The time of day in seconds since 1970, for the metrics; none: 0.
    std::function<double()> unixSeconds;
    std::function<long long()> elapsedMs;
    // Waits up to the milliseconds given (the event loop).
    std::function<void(int ms)> pause;
    // Whether Ctrl-C or a termination signal asked to stop.
    std::function<bool()> stopRequested;
    // Opens the line once more by the name it was opened by, after it was
    // lost: a client over it, or null while it is not there. Without it a
    // lost line ends the run.
    std::function<ModbusClient *()> reopen;
};
// Ticks keep a fixed schedule: tick k is due at start + k x interval, and one
// whose slot has passed before it could start is skipped, not shifted. The run
// ends right after its last tick, at its duration, on a stop request (an
// exchange under way is not logged) or a write error. A lost line goes on
// being logged: each tick while it is gone writes a "lost" row per station
// and tries to open it again (io.reopen). The rows go to `log`, as CSV or
// as JSON lines.
int pollCommand(
    ModbusClient &client, Console &console, const PollOptions &options, TickIo &io, LogOutput &log);
// The same over a line that is not there yet (null): waited for, opened again
// each tick, its rows "lost" meanwhile.
int pollCommand(
    ModbusClient *client, Console &console, const PollOptions &options, TickIo &io, LogOutput &log);

struct ServeOptions
{
    std::vector<std::uint8_t> stations {1};
    int interval = 1000; // ms between tick starts
    bool backoff = true;
};
// Polls the stations on serve's own schedule into its outputs (the metrics,
// MQTT, the logs) until a stop is asked (status 0) or an output fails
// (status 3, its failure said); a lost line is kept "lost" (not up) while it
// is opened again each tick, as poll does.
int serveCommand(
    ModbusClient &client, Console &console, const ServeOptions &options, TickIo &io, Sink &outputs);
int serveCommand(
    ModbusClient *client, Console &console, const ServeOptions &options, TickIo &io, Sink &outputs);

struct ScanOptions
{
    int from = 1;
    int to = kLastStation;
    bool json = false;
    std::int32_t rate = 0; // said beside each station found (--baud auto); 0: not
    bool suggestAutoBaud = false; // a scan that finds nothing says to try --baud auto
};
// The scan over one line's addresses; `report` holds what it found.
// Addresses are first asked with a short wait of their own (from the line's
// rate and the reply times of the stations found so far, never longer than
// the client's timeout); a station too slow for it answers during the next
// address's wait, and every address that could have sent what was heard is
// asked again with the whole timeout.
struct ScanReport
{
    std::set<int> found;
    // Addresses where something answered but nothing could be read.
    std::vector<int> damaged;
    // Stations whose replies were heard (late, or while another was asked)
    // but which never answered in time.
    std::set<int> heardOnly;
};
int scanLine(
    ModbusClient &client, Console &console, const ScanOptions &options, ScanReport &report);
int scanCommand(ModbusClient &client, Console &console, const ScanOptions &options);

struct CalGetOptions
{
    std::uint8_t station = 1;
    int row = -1; // -1: all three
    bool json = false;
};
int calGetCommand(ModbusClient &client, Console &console, const CalGetOptions &options);

struct CalSetOptions
{
    std::uint8_t station = 1;
    int row = 0;
    int value = 0; // -32768 to 65534, but -1 (stored as the error value); the front checks
    bool verify = false;
    bool json = false;
};
int calSetCommand(ModbusClient &client, Console &console, const CalSetOptions &options);
// The word a calibration VALUE is stored as (a negative one as its 16-bit
// two's complement); none for what is no 16-bit value or would be stored as
// 65535, the sensor's error value, which is never written.
std::optional<std::uint16_t> calibrationWord(int value);

struct AddressGetOptions
{
    bool json = false;
};
int addressGetCommand(ModbusClient &client, Console &console, const AddressGetOptions &options);

struct AddressSetOptions
{
    std::uint8_t station = 1;
    int target = 1;
    bool force = false; // move even when the new address already answers
    bool json = false;
};
int addressSetCommand(ModbusClient &client, Console &console, const AddressSetOptions &options);

struct RawOptions
{
    RequestFrame frame {}; // sealed
};
int rawCommand(ModbusClient &client, Console &console, const RawOptions &options);

} // namespace sensortool
