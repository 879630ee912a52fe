// Serves the simulated sensor on a pseudo-terminal or a serial device.
#pragma once

#include "sim/faults.h"
#include "sim/halfduplexwire.h"
#include "sim/sensorbus.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace sensortool {

struct SimOptions
{
    int com = 0; // publish as port COMn when > 0
    std::string device; // serve this device instead of a new pseudo-terminal
    int baud = 0; // pace replies at this rate when > 0
    char parity = 'N'; // the sensor's UART framing: N, E or O
    int stopBits = 1; // 1 or 2
    bool echo = false; // hand back every byte received, as an echoing adapter does
    std::vector<std::uint8_t> stations {1}; // one sensor at each
    struct Register
    {
        int station; // 0: every sensor
        int address;
        int value;
    };
    std::vector<Register> registers;
    bool drift = false;
    std::vector<Fault> faults;
    std::string log; // log file; standard output when empty
    bool stamp = false; // end TX lines with the steady-clock time of the write, in ns
    struct Latency
    {
        int station; // 0: every sensor
        int ms;
    };
    // How long a sensor takes to answer, on top of the line's own time.
    std::vector<Latency> latencies;
    int latencyOf(int station) const;
    // A second sensor left at a station, and its latency: both answer.
    std::vector<Latency> twins;
};

// Parses the command line; on error returns false with a one-line message.
bool parseSimArguments(
    const std::vector<std::string> &args, SimOptions &options, std::string &error);

class SimServer
{
public:
    SimServer(SimOptions options, std::filesystem::path programDir);
    ~SimServer();

    // Opens the line and publishes it; returns the device path, empty on failure.
    std::string start(std::string &error);
    // Serves until stop() is requested (from a signal handler too).
    void run();
    static void requestStop();

private:
    using Clock = std::chrono::steady_clock;
    // A piece of a reply, written when it is due; the last of its reply logs it whole.
    struct Due
    {
        Bytes bytes;
        std::shared_ptr<Bytes> reply; // what its reply has sent so far
        bool last = false;
        long onWire = 0; // its reply on the paced wire, 0 when unpaced
    };
    void logFrame(const char *direction, const Bytes &bytes, long long stampNs = -1);
    // Schedules a reply: each sensor answers after the 3.5-character
    // silence and its latency; on a paced line, replies that meet on the
    // wire (or meet a request) arrive as noise.
    void schedule(const Bytes &reply, Clock::time_point received, int latencyMs);
    // The latency of the sensor at its place on the bus, a twin's its own.
    int latencyOf(std::size_t sensor) const;
    void writeDue(Clock::time_point now);
    Clock::duration paced(double characters) const;
    // A start bit, 8 data bits, the parity bit if any and the stop bits.
    int bitsPerCharacter() const
    {
        return 9 + (m_options.parity == 'N' ? 0 : 1) + m_options.stopBits;
    }
    bool publish(const std::string &path, std::string &error);
    // Whether the line runs at the simulator's --baud and framing, as the
    // client set the pseudo-terminal; a sensor's UART set otherwise reads only
    // garbage.
    bool lineMatches() const;

    SimOptions m_options;
    std::filesystem::path m_programDir;
    std::filesystem::path m_link;
    std::string m_path; // the line served
    SensorBus m_bus;
    std::FILE *m_log = nullptr;
    int m_fd = -1;
    int m_slaveFd = -1;
    long long m_replies = 0;
    std::multimap<Clock::time_point, Due> m_due;
    // The half-duplex wire at --baud; none when unpaced.
    std::unique_ptr<HalfDuplexWire> m_wire;
};

} // namespace sensortool
