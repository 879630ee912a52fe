/*
 * Reads a sensor's station address and moves a sensor to a new one, with the two table entries
 * that describe these commands to the command line. Each entry builds shared option objects, fills
 * them through its option list and callbacks, and binds them to the function that talks to the
 * bus. Reading is one query. Moving is a sequence of probe, change and two more probes, because
 * the reply to the change alone does not prove where the sensor now answers.
 */
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/options.h"

#include "protocol/sensormap.h"

namespace sensortool {

using namespace opt;

namespace {

// Whether a station answers a read of register 0 (an exception is an answer).
bool answers(ModbusClient &client, int station, Transaction &t)
{
    // The whole transaction goes back through t, so a caller that gets false can still tell
    // silence from a lost port or an interruption.
    t = client.transact(readRegisters(static_cast<std::uint8_t>(station), kMeasurementRegister, 1));
    return t.outcome == Outcome::Ok || t.outcome == Outcome::Exception;
}

// Outcomes after which further queries make no sense: they say nothing about the station, so they
// must not be read as "does not answer".
bool ended(const Transaction &t)
{
    return t.outcome == Outcome::PortLost || t.outcome == Outcome::Interrupted;
}

} // namespace

int addressGetCommand(ModbusClient &client, Console &console, const AddressGetOptions &options)
{
    console.err("address get: every sensor on the line answers this query at once; on a bus of "
                "several, use scan");
    // The query names no station; the answer carries the address itself, which is taken from the
    // reply below.
    const Transaction t = client.transact(addressQuery());
    if (t.outcome != Outcome::Ok) {
        console.err("address get: " + describeFailure(t));
        return statusOf(t);
    }
    const std::string station = std::to_string(t.reply.address);
    return console.out(options.json ? jsonObject({{"station", station}}) : "station " + station)
        ? kDone
        : kFileFailed;
}

// The new address is asked before the change, so that a station already there
// is not hidden behind the moved one. Afterwards, whether or not the change's
// echo came back, the move is done only when the new address answers and the
// old one no longer does.
int addressSetCommand(ModbusClient &client, Console &console, const AddressSetOptions &options)
{
    const std::string from = std::to_string(options.station);
    const std::string to = std::to_string(options.target);
    Transaction t;
    // With --force the target is not asked at all, and t keeps the state it was constructed with.
    if (!options.force && answers(client, options.target, t)) {
        console.err("address set: station " + to + " already answers; moving station " + from
            + " there would hide one behind the other (--force moves it anyway)");
        return kBadArguments;
    }
    // A probe that was cut short is no proof that the target is free, so the command stops before
    // anything is changed.
    if (ended(t)) {
        console.err("address set: " + describeFailure(t));
        return statusOf(t);
    }
    const Transaction change = client.transact(
        addressChange(options.station, static_cast<std::uint8_t>(options.target)));
    // An exception means the sensor refused the change, so there is nothing to verify. A timeout
    // or an unreadable reply goes on instead: the sensor may have moved although its echo was
    // lost, and the probes below settle that.
    if (ended(change) || change.outcome == Outcome::Exception) {
        console.err("address set: " + describeFailure(change));
        return statusOf(change);
    }
    // Kept for the messages below, so that a failed move also tells how the change itself went.
    const std::string changeText = change.outcome == Outcome::Ok
        ? "the sensor acknowledged the change"
        : "the change: " + describeFailure(change);
    Transaction atNew;
    const bool newAnswers = answers(client, options.target, atNew);
    Transaction atOld;
    // The old address is not asked when the first probe lost the port or was interrupted; atOld
    // then stays unused, and the loop below returns on atNew first.
    const bool oldAnswers = !ended(atNew) && answers(client, options.station, atOld);
    for (const Transaction *check : {&atNew, &atOld}) {
        if (ended(*check)) {
            console.err("address set: " + describeFailure(*check));
            return statusOf(*check);
        }
    }
    // Moving 1 to 5: if 1 still answers, the move failed even when 5 answers too, since one sensor
    // does not answer at both. Only silence at 1 with an answer at 5 passes both tests.
    if (oldAnswers) {
        console.err("address set: station " + from + " still answers, so it was not moved ("
            + changeText + ")"
            + (newAnswers ? "; what answers at " + to + " is another station" : ""));
        return kVerifyFailed;
    }
    if (!newAnswers) {
        console.err("address set: nothing answers at " + to + " or at " + from + " (" + changeText
            + "): station " + from + " is absent, or was moved elsewhere");
        // The status comes from the probe of the new address, not from the change, which may well
        // have been acknowledged.
        return statusOf(atNew);
    }
    return console.out(options.json ? jsonObject({{"from", from}, {"station", to}})
                                    : "station " + from + " is now station " + to)
        ? kDone
        : kFileFailed;
}

Command addressGetEntry()
{
    // Shared pointers, because the command returned from here is run later and its callables still
    // need these objects.
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<AddressGetOptions>();
    Command c;
    c.name = "address get";
    c.synopsis = "[--json]";
    c.summary = "the station address (every sensor on the line answers)";
    c.details = "Sends the address query, which every sensor answers whatever its address: "
                "on a bus of several, use scan.";
    c.line = line;
    c.options = with(lineOptions(*line), {json(options->json)});
    c.run = runs(line, options, &addressGetCommand);
    c.statuses = kLineStatuses;
    return c;
}

// The positional word and the options are judged in two steps: arguments handles NEW by itself,
// and check compares it with the station, which has its own option.
Command addressSetEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<AddressSetOptions>();
    Command c;
    c.name = "address set";
    c.synopsis = "NEW [--station OLD] [--force] [--json]";
    c.summary = "moves a station to another address";
    c.details = "Moves station OLD to NEW (" + rangeText(kAddressLow, kAddressHigh)
        + "). NEW is asked first: a station already there is not hidden unless --force. "
          "Afterwards the move is done only when NEW answers and OLD no longer does.";
    c.line = line;
    c.options = with(lineOptions(*line),
        {station("The station to move (default 1).", options->station),
            flag("force", 0, "Move even onto an address that already answers.", options->force),
            json(options->json)});
    c.arguments = [options](const std::vector<std::string> &words) -> std::string {
        if (words.size() != 1)
            return "address set takes NEW";
        const auto v = wholeNumber(words[0]);
        // The range is tested before the cast, so the conversion to int below cannot lose
        // anything.
        if (!v || *v < kAddressLow || *v > kAddressHigh)
            return "address set: NEW takes " + rangeText(kAddressLow, kAddressHigh) + "; not "
                + inQuotes(words[0]);
        options->target = int(*v);
        return {};
    };
    c.check = [options]() -> std::string {
        // With both addresses equal, the probes in addressSetCommand would ask one station twice
        // and could not tell a move from none.
        if (options->target == options->station)
            return "address set: station " + std::to_string(options->target) + " is already there";
        return {};
    };
    c.run = runs(line, options, &addressSetCommand);
    // Adds the status returned when the old address still answers after the change.
    c.statuses = plus(kLineStatuses, {kVerifyFailed});
    return c;
}

} // namespace sensortool
