// gateway's table entry.
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/gateway/gateway.h"
#include "commands/options.h"

namespace sensortool {

using namespace opt;

// The entry is made of closures that outlive this call. lineOptions and number keep plain
// references into the option objects, so check and run hold shared pointers to them; a target that
// lived on this function's stack would dangle once it returns.
Command gatewayEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<GatewayOptions>();
    auto listen = std::make_shared<std::string>();
    Command c;
    c.name = "gateway";
    c.synopsis = "--listen ADDRESS:PORT [--station LIST] [--max-clients N] [--queue-timeout MS] "
                 "[--idle-timeout S]";
    c.summary = "a Modbus TCP server in front of the line, shared by several programs";
    c.details
        = "Serves the line to Modbus TCP clients (the window's own rules kept for each request: "
          "the silence, what the bus still owes, echo, late replies), the unit id being the "
          "station; unit 0 and 255 mean the one station given with --station. Only the "
          "sensor's functions are passed (3, 4, 6 and the address query), any other is "
          "answered exception 01; a unit outside --station 0A. Connections are served in "
          "turn, each one's requests in the order sent (at most 16 waiting, more are answered "
          "06). A request that waited longer than --queue-timeout (3000 ms) is answered 0B and "
          "never sent; a unit that did not answer rests (1 s, doubling to 30 s), answered 0B "
          "at once, and is tried again in spare time. Connections idle for --idle-timeout "
          "(60 s) are closed. -v says each client's counts when it goes. Ctrl-C ends it.";
    c.line = line;
    c.options = with(lineOptions(*line),
        {{"listen", 0, "ADDRESS:PORT",
             "Where clients connect: 127.0.0.1:5020, [::1]:5020, 0.0.0.0:5020, or a PORT on "
             "127.0.0.1.",
             [listen](const std::string &text) { return gatewayListen("listen", text, *listen); }},
            stations(options->stations),
            number("max-clients", "N", "Connections at once (default 16).", 1, 1000,
                "a number of connections", options->maxClients),
            number("queue-timeout", "MS",
                "How long a request may wait for its turn (default 3000).", 1, 600000,
                "milliseconds", options->queueTimeoutMs),
            number("idle-timeout", "S", "Seconds a connection may send nothing (default 60).", 1,
                86400, "seconds", options->idleTimeoutSeconds)});
    c.check = [listen, line, options]() -> std::string {
        if (listen->empty())
            return "gateway: give --listen ADDRESS:PORT, where the clients connect";
        // The verbose switch is parsed into the line's options, while gatewayCommand is handed
        // only GatewayOptions, so it is carried over here once the address is known to be given.
        options->verbose = line->verbose;
        return {};
    };
    c.run = [line, options, listen](World &world) {
        ModbusClient *client = world.openLine(*line);
        // A null client ends the command only when the run was interrupted or the world says the
        // line will not come back. Otherwise the gateway starts without a line, and client goes on
        // to gatewayCommand as null.
        if (!client && (world.interrupted() || !world.mayComeBack()))
            return noLine(world);
        std::string error;
        // Listening comes after the line, so giving up on the line returns before the address is
        // taken. A refusal here gives kPortFailed, as a line that could not be opened does.
        GatewayServer *server = world.gatewayServer(*listen, error);
        if (!server) {
            world.console().err("gateway: cannot listen on " + *listen + ": " + error);
            return int(kPortFailed);
        }
        world.console().err("gateway: Modbus TCP on " + *listen);
        TickIo *io = world.tickIo(false);
        // client is passed to gatewayCommand as a pointer value, so a reopened line cannot show in
        // it; current is the variable that io's reopen closure writes. The closure refers to this
        // local, which therefore has to live until gatewayCommand is done.
        ModbusClient *current = client;
        reopenWhenLost(world, line, *io, current);
        const int status = gatewayCommand(client, world.console(), *options, *io, *server);
        world.finish();
        return status;
    };
    c.statuses = {kDone, kBadArguments, kPortFailed, kInterrupted};
    return c;
}

} // namespace sensortool
