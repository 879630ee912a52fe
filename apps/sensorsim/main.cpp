// sensorsim: the simulated sensor, served on a pseudo-terminal.
#include "serial/settingsfolder.h"
#include "sim/simserver.h"
#include "version.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace {

void onSignal(int)
{
    // Runs inside a signal handler, so requestStop must keep to async-signal-safe work.
    sensortool::SimServer::requestStop();
}

// Printed by --help and after every argument error; an option added to the parser belongs both
// here and in kHelp.
constexpr const char *kUsage
    = "usage: sensorsim [--com N] [--device PATH] [--baud B] [--parity P] [--stop-bits N] "
      "[--station S[,S]...] "
      "[--register [S:]ADDR=VALUE]... [--latency [S:]MS]... [--twin S:MS]... [--echo] [--drift] "
      "[--fault "
      "KIND[:EVERY]]... "
      "[--log FILE] [--stamp]";

constexpr const char *kHelp
    = "The simulated sensor, served on a pseudo-terminal whose path is the first line printed.\n"
      "  --com N              also publish it as port COMN (the link dosdevices/comN);\n"
      "                       refused while that link names a device that is there\n"
      "  --device PATH        serve this device instead of a new pseudo-terminal\n"
      "  --baud B             pace replies at B baud\n"
      "  --parity none|even|odd, --stop-bits 1|2  the sensor's framing (8N1); a line the\n"
      "                       client set otherwise (or to another --baud) gets no reply\n"
      "                       (a pseudo-terminal carries no parity bit: there only the\n"
      "                       stop bits and the rate are compared)\n"
      "  --station S[,S]...   a sensor at each station (default 1)\n"
      "  --register [S:]ADDR=VALUE  set a register, at station S only when given\n"
      "  --latency [S:]MS     answer MS late (at station S only when given), as a slow\n"
      "                       sensor does; the others answer meanwhile\n"
      "  --twin S:MS          a second sensor left at station S, answering MS late with\n"
      "                       readings of its own (1.50 kPa lower, 1.70 degrees warmer)\n"
      "  --echo               hand back every byte received, as an adapter without echo\n"
      "                       suppression does\n"
      "  --drift              let the readings wander\n"
      "  --fault KIND[:EVERY] drop, split, corrupt, junk (00 FF before the reply), stray\n"
      "                       (00 before it, as an unbiased line gives), exception or\n"
      "                       station, on every EVERY-th reply\n"
      "  --log FILE           every frame received (RX) and reply sent (TX)\n"
      "  --stamp              each TX line ends with the steady-clock time of the write\n"
      "  --help, --version";

} // namespace

// Exits with 0 after help, version or a finished run, 1 when the server cannot start and 2 for bad
// arguments.
int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    // Looked for before parsing, so "--baud x --help" prints the help instead of an error. When
    // both --help and --version are given, the first one wins.
    for (const std::string &arg : args) {
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage << "\n\n" << kHelp << std::endl;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "sensorsim " << SENSORTOOL_VERSION << std::endl;
            return 0;
        }
    }
    sensortool::SimOptions options;
    std::string error;
    if (!sensortool::parseSimArguments(args, options, error)) {
        std::cerr << "sensorsim: " << error << "; " << kUsage << std::endl;
        return 2;
    }
    std::error_code ec;
    // The link names the running executable whatever the working directory is. If it cannot be
    // read, ec is set and the current directory takes its place.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto programDir
        = sensortool::settingsFolder(ec ? std::filesystem::current_path() : exe.parent_path());

    // The empty braces zero the structure: no extra signals are blocked, and without SA_RESTART a
    // blocking read ends with EINTR instead of resuming, which lets a stop request be noticed.
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    // Both handlers are in place before the server starts, so an early Ctrl-C already becomes a
    // stop request and does not kill the process.
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);

    sensortool::SimServer server(options, programDir);
    // An empty path means failure, with the reason in error.
    const std::string device = server.start(error);
    if (device.empty()) {
        std::cerr << "sensorsim: " << error << std::endl;
        return 1;
    }
    std::fprintf(stdout, "%s\n", device.c_str());
    // Into a pipe stdout is block-buffered: without the flush, a program waiting for the path on
    // the first line would not get it while run() is serving.
    std::fflush(stdout);
    server.run();
    return 0;
}
