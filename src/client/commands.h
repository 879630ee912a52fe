// sensorctl's commands over the strict client, each a unit: plain options
// (parsed and checked before any port is opened) in, results and messages out
// to a sink, an exit status back. The front (apps/sensorctl) parses the
// command line, opens the line and owns the files.
#pragma once

#include "client/modbusclient.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sensortool::ctl {

// Exit statuses, the same in --help and the README.
enum Status {
    kDone = 0,
    kException = 1, // the sensor answered with an exception
    kBadArguments = 2, // or a request this bus cannot take (a new address in use)
    kPortFailed = 3, // the port cannot be opened, or was lost
    kNoReply = 4, // no valid reply after the retries; for scan, no station answered
    kVerifyFailed = 5, // --verify read back another value
    kFileFailed = 6, // a file cannot be read or written
    kReadingFlagged = 7, // the sensor reported its error value, or a reading that cannot be
};

// Where results (standard output) and messages (standard error) go, a line
// at a time.
class Sink
{
public:
    virtual ~Sink() = default;
    virtual void out(const std::string &line) = 0;
    virtual void err(const std::string &line) = 0;
};

// The status a finished transaction gives: 0, 1, 3 or 4.
int statusOf(const Transaction &t);

struct ReadOptions
{
    std::vector<std::uint8_t> stations {1};
    bool json = false;
};
int readCommand(ModbusClient &client, Sink &sink, const ReadOptions &options);

struct PollOptions
{
    std::vector<std::uint8_t> stations {1};
    int interval = 0; // ms between tick starts
    long long count = -1; // ticks, -1 for no limit
    double duration = -1; // seconds, -1 for no limit
    bool json = false; // JSON lines instead of CSV rows
};
// What poll needs of the world: where its rows go, the time, and waiting.
struct PollIo
{
    // Writes one line (a CSV row or a JSON object); false on a write error,
    // with the reason in `error`.
    std::function<bool(const std::string &line, std::string &error)> write;
    std::string target; // the file's name, for messages
    std::function<std::string()> timestamp;
    std::function<long long()> elapsedMs;
    // Waits up to the milliseconds given (the event loop).
    std::function<void(int ms)> pause;
    // Whether Ctrl-C or a termination signal asked to stop.
    std::function<bool()> stopRequested;
};
int pollCommand(ModbusClient &client, Sink &sink, const PollOptions &options, PollIo &io);

struct ScanOptions
{
    int from = 1;
    int to = 247;
    bool json = false;
};
int scanCommand(ModbusClient &client, Sink &sink, const ScanOptions &options);

struct CalGetOptions
{
    std::uint8_t station = 1;
    int row = -1; // -1: all three
    bool json = false;
};
int calGetCommand(ModbusClient &client, Sink &sink, const CalGetOptions &options);

struct CalSetOptions
{
    std::uint8_t station = 1;
    int row = 0;
    int value = 0; // -32768 to 65534; the front checks the range
    bool verify = false;
    bool json = false;
};
int calSetCommand(ModbusClient &client, Sink &sink, const CalSetOptions &options);

struct AddressGetOptions
{
    bool json = false;
};
int addressGetCommand(ModbusClient &client, Sink &sink, const AddressGetOptions &options);

struct AddressSetOptions
{
    std::uint8_t station = 1;
    int target = 1;
    bool force = false; // move even when the new address already answers
    bool json = false;
};
int addressSetCommand(ModbusClient &client, Sink &sink, const AddressSetOptions &options);

struct RawOptions
{
    RequestFrame frame {}; // sealed
};
int rawCommand(ModbusClient &client, Sink &sink, const RawOptions &options);

// JSON text, for the commands' --json lines.
std::string jsonString(const std::string &text);
// {"a":1,"b":"x"} from names and values already in JSON.
std::string jsonObject(const std::vector<std::pair<std::string, std::string>> &fields);

} // namespace sensortool::ctl
