// doctor's table entry.
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/doctor/doctor.h"
#include "commands/options.h"

namespace sensortool {

using namespace opt;

Command doctorEntry()
{
    // The option entries are set up on these two objects and the run function reads them after
    // this function has returned. They are therefore shared, and the lambda's copies of the
    // pointers keep them alive.
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<DoctorOptions>();
    Command c;
    c.name = "doctor";
    c.synopsis = "[--station LIST] [--baud RATE|auto] [--duration S] [--json]";
    c.summary = "what is wrong with the bus, and what to set";
    c.details
        = "Asks the line what it needs to and says what is wrong, each finding with its "
          "evidence and the option or the wiring to change: wrong-rate, wrong-framing, echo, "
          "shared-address, bias-or-termination (suspected), slow-station, latency-timer, "
          "rs485-ignored, "
          "overrun, gateway-queue, no-answer. Without --station it finds the stations as scan "
          "does; each is then read in rounds, the first ones listened to until the line is "
          "quiet. On a serial line the address query is also tried at every rate and framing "
          "the sensor supports. Exit 0 when nothing was found wrong, 5 when something was.";
    c.line = line;
    // The duration accepted runs from 1 to 3600, so the default of -1 cannot be typed and always
    // means that none was given.
    c.options = with(lineOptions(*line, true),
        {stations(options->stations),
            number("duration", "S",
                "Seconds of reads once the stations are known (default: three rounds listened "
                "to, then eight back to back).",
                1, 3600, "seconds", options->duration),
            json(options->json)});
    c.run = [line, options](World &world) { return doctorCommand(world, *line, *options); };
    // Findings are a normal outcome of this command, so their status is added to those of a line
    // command.
    c.statuses = plus(kLineStatuses, {kFindings});
    return c;
}

} // namespace sensortool
