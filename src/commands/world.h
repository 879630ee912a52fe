// What the commands need of the program around them: the line, the files,
// the picture and serve's outputs, given by sensorctl (apps/sensorctl) and
// by the tests.
#pragma once

#include "commands/commands.h"
#include "commands/lineoptions.h"
#include "serial/latencytimer.h"
#include "sinks/log/polllog.h"
#include "sinks/mqtt/mqttmessages.h"
#include "sinks/prometheus/webconfig.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sensortool {

class GatewayServer;
struct PlantConfig;

// A bus of serve's plant, watched on a thread of its own.
class BusWorker
{
public:
    // Asks it to stop, and waits until it has.
    virtual ~BusWorker() = default;
    // Asks it to stop: its ticks and its line see a stop asked.
    virtual void stop() = 0;
    virtual bool finished() const = 0;
    // Its work's status, once finished.
    virtual int status() const = 0;
};

// Where a log is written, and how.
struct LogTarget
{
    std::string file; // a file name or strftime pattern; "" or "-": standard output
    LogPolicy policy;
    bool jsonLines = false; // JSON lines, which have no header
    bool utc = false; // its files named, and its rows stamped, in UTC
};

struct PlotOptions
{
    std::string csv; // "-": standard input
    std::string output; // a .png
    int width = 1000;
    int height = 750;
    int station = -1; // -1: the first in the file
};

// A serial port of the machine, as the system describes it.
struct SerialPortEntry
{
    std::string name; // COM5, ttyUSB0
    std::string device; // \\.\COM5, /dev/ttyUSB0
    std::string stableName; // /dev/serial/by-id/... where there is one
    std::string description; // "USB Serial Port", "FT232R USB UART"
    std::string manufacturer;
    std::string serialNumber;
    int vendorId = -1; // USB vendor and product, -1 where unknown
    int productId = -1;
    // The COMn names a dosdevices/comN link gives the device (Linux).
    std::vector<std::string> comNames;
};

// The dosdevices links (port number, the device it leads to, resolved) given
// to the ports they lead to; a link to a device the system does not list (a
// pseudo-terminal) is a port of its own.
void attachComLinks(
    std::vector<SerialPortEntry> &ports, const std::vector<std::pair<int, std::string>> &links);

// What the commands need of the program around them.
class World
{
public:
    virtual ~World() = default;
    virtual Console &console() = 0;
    // A client over the line named, or null once the console was told why
    // (the command then exits kPortFailed).
    virtual ModbusClient *openLine(const LineOptions &line) = 0;
    // The same, once the line was lost: no message when it is not there yet.
    // The client before it is gone.
    virtual ModbusClient *reopenLine(const LineOptions &line) { return openLine(line); }
    // The ticks' time, pauses and stop; time stamps are UTC with `utc`.
    virtual TickIo *tickIo(bool utc) = 0;
    // Where a log's lines go: standard output for "-" or "", else the file
    // (a strftime pattern, under the policy); null once the console was told
    // why (the command then exits kFileFailed). `who` begins what the log
    // says ("poll", "serve").
    virtual LogOutput *logOutput(const LogTarget &target, const std::string &who) = 0;
    // Draws the picture; the status.
    virtual int plot(const PlotOptions &options) = 0;
    // The metrics of serve, served at ADDRESS:PORT's /metrics; null once the
    // console was told why (the command then exits kPortFailed).
    // With users in `web`, /metrics asks for one of them; with a certificate,
    // it is HTTPS.
    virtual Sink *serveMetrics(const std::string &listen, const WebConfig &web, std::string &error)
        = 0;
    // serve's publisher to the broker `options` names; null, with the
    // reason, when the broker refused the login. An empty id is the
    // machine's own name (hostId).
    virtual Sink *serveMqtt(MqttOptions options, const LineOptions &line, std::string &error)
    {
        (void)options;
        (void)line;
        error = "no MQTT here";
        return nullptr;
    }
    // A plant's metrics at ADDRESS:PORT's /metrics (every bus's) and
    // /probe?bus=NAME (one bus's); null, with the reason.
    virtual PlantMetrics *servePlantMetrics(
        const std::string &listen, const WebConfig &web, std::string &error)
    {
        (void)listen;
        (void)web;
        error = "no metrics here";
        return nullptr;
    }
    // Reads serve's plant file (YAML) as readPlantConfig does; false, with the reason.
    virtual bool readPlant(const std::string &text, const std::string &file,
        const std::vector<Option> &top, PlantConfig &config, std::string &error)
    {
        (void)text;
        (void)file;
        (void)top;
        (void)config;
        error = "no plant files here";
        return false;
    }
    // Runs `work` on a thread of its own with a world of its own (its line,
    // its ticks, its MQTT publisher) whose messages go to `console` and
    // whose stop is asked by the program's stop or the worker's own; null
    // where there are no threads.
    virtual std::unique_ptr<BusWorker> startWorker(
        Console &console, std::function<int(World &)> work)
    {
        (void)console;
        (void)work;
        return nullptr;
    }
    // From now on a hang-up (SIGHUP) asks serve to read its file again
    // rather than to stop; whether one came since last asked.
    virtual void reloadOnHangUp() { }
    virtual bool hangUpSeen() { return false; }
    // gateway's Modbus TCP server, listening on ADDRESS:PORT; null with the reason.
    virtual GatewayServer *gatewayServer(const std::string &listen, std::string &error)
    {
        (void)listen;
        error = "no network here";
        return nullptr;
    }
    // The serial ports of the machine.
    virtual std::vector<SerialPortEntry> serialPorts() = 0;
    // The latency timer of the USB adapter under the last line opened, where
    // the system says it.
    virtual std::optional<LatencyTimer> latencyTimer() { return std::nullopt; }
    // The RS-485 settings the last serial line's driver ignored (--rs485).
    virtual std::vector<std::string> rs485Ignored() { return {}; }
    // Called once a command over a line has run and the line has settled.
    virtual void finish() { }
    // The last line was not opened because a stop was asked for (Ctrl-C
    // during a connect): the command exits kInterrupted, not kPortFailed.
    virtual bool interrupted() const { return false; }
    // The last line could not be opened but may yet be there (a device not
    // plugged in, a connection refused), as opposed to none being named.
    virtual bool mayComeBack() const { return false; }
};

} // namespace sensortool
