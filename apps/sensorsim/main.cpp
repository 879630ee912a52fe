// sensorsim: the simulated sensor, served on a pseudo-terminal.
#include "simserver.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>

namespace {

void onSignal(int)
{
    sensortool::SimServer::requestStop();
}

constexpr const char *kUsage
    = "usage: sensorsim [--com N] [--device PATH] [--baud B] [--station S[,S]...] "
      "[--register [S:]ADDR=VALUE]... [--drift] [--fault KIND[:EVERY]]... [--log FILE] "
      "[--stamp]";

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    sensortool::SimOptions options;
    std::string error;
    if (!sensortool::parseSimArguments(args, options, error)) {
        std::cerr << "sensorsim: " << error << "; " << kUsage << std::endl;
        return 2;
    }
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto programDir = ec ? std::filesystem::current_path() : exe.parent_path();

    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    sensortool::SimServer server(options, programDir);
    const std::string device = server.start(error);
    if (device.empty()) {
        std::cerr << "sensorsim: " << error << std::endl;
        return 1;
    }
    std::fprintf(stdout, "%s\n", device.c_str());
    std::fflush(stdout);
    server.run();
    return 0;
}
