// sensorctl's command line as one table: each command with the options it
// takes (each with its parser and limits), its arguments, its runner and the
// exit statuses it can give. Help, parsing, the refusal of an option a
// command does not take, and dispatch all come from the table, so no option
// can be listed and refused, or accepted and ignored.
#pragma once

#include "commands/commands.h"
#include "serial/commport.h"
#include "serial/portchoice.h"
#include "sinks/log/polllog.h"
#include "sinks/mqtt/mqttmessages.h"
#include "sinks/prometheus/webconfig.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sensortool {

// The line a command talks over; checked before any port is opened.
struct LineOptions
{
    std::string port; // COMn, a device path or a network address; empty: comm.set's
    std::optional<NetworkLine> network; // when `port` is a network address
    std::int32_t baud = 0; // 0: comm.set's, else 9600
    bool autoBaud = false; // scan --baud auto: each rate the sensor supports in turn
    int timeout = 300; // ms a reply may take to start
    std::map<std::uint8_t, int> stationTimeouts; // a station's own, in place of `timeout`
    int retries = 1;
    bool verbose = false; // every frame to standard error
    Framing framing; // 8N1 unless asked
    int gap = 0; // ms of silence before a request beyond the line's own
    bool echo = false; // the adapter echoes what it sends
    // The serial line's options given (--baud, --parity, ...), which a
    // Modbus TCP gateway, running its serial line itself, does not take.
    std::vector<std::string> serialGiven;
};

// What does not go together on the line (a serial option with tcp://), or empty.
std::string checkLine(const LineOptions &line);

// Where poll writes, and how.
struct PollTarget
{
    std::string csv; // a file name or strftime pattern; "" or "-": standard output
    LogPolicy policy;
    bool utc = false;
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
    // Where poll's rows go: standard output for "-" or "", else the file
    // (a strftime pattern, under the policy); null once the console was told why
    // (the command then exits kFileFailed). Time stamps are UTC with `utc`.
    virtual PollIo *pollOutput(const PollTarget &target) = 0;
    // Draws the picture; the status.
    virtual int plot(const PlotOptions &options) = 0;
    // The metrics of serve, served at ADDRESS:PORT's /metrics; null once the
    // console was told why (the command then exits kPortFailed).
    // With users in `web`, /metrics asks for one of them; with a certificate,
    // it is HTTPS.
    virtual Sink *serveMetrics(const std::string &listen, const WebConfig &web, std::string &error)
        = 0;
    // serve's publisher to the broker `options` names; null, with the
    // reason, when the broker refused the login. An empty id is made from
    // the machine's name and the name of `line`'s port.
    virtual Sink *serveMqtt(MqttOptions options, const LineOptions &line, std::string &error)
    {
        (void)options;
        (void)line;
        error = "no MQTT here";
        return nullptr;
    }
    // The serial ports of the machine.
    virtual std::vector<SerialPortEntry> serialPorts() = 0;
    // Called once a command over a line has run and the line has settled.
    virtual void finish() { }
    // The last line was not opened because a stop was asked for (Ctrl-C
    // during a connect): the command exits kInterrupted, not kPortFailed.
    virtual bool interrupted() const { return false; }
    // The last line could not be opened but may yet be there (a device not
    // plugged in, a connection refused), as opposed to none being named.
    virtual bool mayComeBack() const { return false; }
};

struct Option
{
    std::string name; // without the dashes: "timeout"
    char letter = 0; // a one-letter form ('v' for -v), or 0
    std::string value; // what the value is called ("MS"); empty for a switch
    std::string help;
    // Takes the value (empty for a switch); an error message, or empty.
    std::function<std::string(const std::string &value)> take;
};

struct Command
{
    std::string name; // "read", "cal get"
    std::string synopsis; // what follows the name in a usage line
    std::string summary; // one line, for the list of commands
    std::string details; // the command's help
    std::vector<Option> options;
    // Takes the words after the name; an error message, or empty.
    std::function<std::string(const std::vector<std::string> &words)> arguments;
    // Once everything is taken: what is missing or does not go together.
    std::function<std::string()> check;
    // The line's own check, for the commands that talk over one.
    std::function<std::string()> checkLine;
    std::function<int(World &world)> run;
    std::vector<int> statuses; // the exit statuses it can give
};

// Every command, each with a fresh set of options of its own.
std::vector<Command> commandTable();

struct ParsedLine
{
    enum class Kind { Run, Help, Version, Error };
    Kind kind = Kind::Error;
    Command *command = nullptr; // the command to run, or whose help to show
    std::string message; // for Error
};
// Reads the words after the program's name against the table.
ParsedLine parseCommandLine(std::vector<Command> &table, const std::vector<std::string> &words);

// The help of the whole program, and of one command.
std::string usageText(const std::vector<Command> &table);
std::string commandHelp(const Command &command);
// The table of exit statuses as --help prints it, one "  N  meaning" a line.
std::string statusText(const std::vector<int> &statuses);

} // namespace sensortool
