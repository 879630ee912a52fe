/*
 * Reads and writes the sensor's calibration rows, and defines the two command entries that parse
 * ROW and VALUE for them. A value passes through calibrationWord, which maps a signed or unsigned
 * number to the 16-bit word that goes on the wire and refuses the error value. The entry checks
 * the text before the command runs, and calSetCommand converts the number again itself, so the
 * rule also holds for a caller that fills the options directly.
 */
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/options.h"

#include "exchange/reading.h"
#include "protocol/sensormap.h"

namespace sensortool {

using namespace opt;

namespace {

// The rows are the three quantities, in their order.
const auto &kRowNames = Reading::kNames;

// The row indexes the names directly, so it must already be a valid row when it gets here.
std::string rowText(int row)
{
    return "row " + std::to_string(row) + " (" + kRowNames[row] + ")";
}

} // namespace

// Accepts a number in either its signed or its unsigned 16-bit form. Empty means that it fits
// neither, or that its word is the error value.
std::optional<std::uint16_t> calibrationWord(int value)
{
    if (value < -32768 || value > 65535)
        return std::nullopt;
    // Two's complement by hand: -100 becomes 65436 and -32768 becomes 32768, while 40000 stays as
    // it is. -1 becomes 65535 and is caught by the next test, as is 65535 given directly.
    const auto word = static_cast<std::uint16_t>(value < 0 ? value + 65536 : value);
    if (word == kErrorValue)
        return std::nullopt;
    return word;
}

int calGetCommand(ModbusClient &client, Console &console, const CalGetOptions &options)
{
    // A negative row stands for all of them: the read then starts at row 0 and covers every row in
    // one request.
    const int first = options.row < 0 ? 0 : options.row;
    const int count = options.row < 0 ? kCalibrationRows : 1;
    const Transaction t = client.transact(calibrationRead(options.station, first, count));
    if (t.outcome != Outcome::Ok) {
        console.err("cal get: " + describeFailure(t));
        return statusOf(t);
    }
    for (int i = 0; i < count; ++i) {
        const int row = first + i;
        // Registers are counted from the first row asked for, not from row 0: when row 2 is read
        // alone, its value is register 0 of the reply. at() throws if the reply holds fewer
        // registers than were asked for.
        const unsigned value = t.reply.registers.at(std::size_t(i));
        const bool written = options.json
            ? console.out(jsonObject({{"name", jsonString(kRowNames[row])},
                {"row", std::to_string(row)}, {"station", std::to_string(options.station)},
                {"value", std::to_string(value)}}))
            : console.out(rowText(row) + " " + std::to_string(value));
        // Each row is printed separately, so a failed write ends the command with the earlier rows
        // already out.
        if (!written)
            return kFileFailed;
    }
    return kDone;
}

int calSetCommand(ModbusClient &client, Console &console, const CalSetOptions &options)
{
    const auto word = calibrationWord(options.value);
    // Refused before anything is sent, so the row keeps its old value.
    if (!word) {
        console.err("cal set: " + std::to_string(options.value)
            + " would be stored as 65535, the sensor's error value, which is never written");
        return kBadArguments;
    }
    const Transaction t = client.transact(calibrationWrite(options.station, options.row, *word));
    if (t.outcome != Outcome::Ok) {
        console.err("cal set: " + describeFailure(t));
        return statusOf(t);
    }
    // The write has been acknowledged by now and is not undone, whatever the read back shows. A
    // failed read returns that transaction's status, and a different value returns kVerifyFailed.
    if (options.verify) {
        const Transaction back = client.transact(calibrationRead(options.station, options.row, 1));
        if (back.outcome != Outcome::Ok) {
            console.err("cal set --verify: " + rowText(options.row)
                + " was written (the sensor "
                  "echoed it), but reading it back failed: "
                + describeFailure(back));
            return statusOf(back);
        }
        // Words are compared, not the number typed: a value of -100 must read back as 65436.
        if (back.reply.registers.at(0) != *word) {
            console.err("cal set --verify: " + rowText(options.row) + " reads "
                + std::to_string(back.reply.registers.at(0)) + ", not " + std::to_string(*word));
            return kVerifyFailed;
        }
    }
    // Only a negative value differs from its stored word, so only then does the text mention both.
    // The JSON form gives both in any case.
    const std::string stored
        = options.value < 0 ? " (stored as " + std::to_string(*word) + ")" : std::string();
    const bool written = options.json
        ? console.out(jsonObject({{"name", jsonString(kRowNames[options.row])},
            {"row", std::to_string(options.row)}, {"station", std::to_string(options.station)},
            {"stored", std::to_string(*word)}, {"value", std::to_string(options.value)},
            {"verified", options.verify ? "true" : "false"}}))
        : console.out(rowText(options.row) + " set to " + std::to_string(options.value) + stored
            + (options.verify ? ", read back" : ""));
    return written ? kDone : kFileFailed;
}

namespace {

// Returns an empty string on success, otherwise the complaint without the command's name, which
// the callers put in front. The row is left untouched when the word is bad.
std::string rowOf(const std::string &word, int &row)
{
    const auto v = wholeNumber(word);
    if (!v || *v < 0 || *v >= kCalibrationRows)
        return "ROW takes 0, 1 or 2 (pressure, temperature, humidity); not " + inQuotes(word);
    row = int(*v);
    return {};
}

} // namespace

Command calGetEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<CalGetOptions>();
    Command c;
    c.name = "cal get";
    c.synopsis = "[ROW|all] [--station S] [--json]";
    c.summary = "the calibration values of rows 0, 1, 2";
    c.details = "Reads the calibration values of rows 0, 1, 2 (pressure, temperature, "
                "humidity), or of one row.";
    c.line = line;
    c.options = with(lineOptions(*line),
        {station("The station (default 1).", options->station), json(options->json)});
    c.arguments = [options](const std::vector<std::string> &words) -> std::string {
        if (words.size() > 1)
            return "cal get takes ROW (0, 1, 2) or all";
        // The row option keeps its initial value here; calGetCommand takes a negative one as all
        // rows.
        if (words.empty() || words[0] == "all")
            return {};
        const std::string bad = rowOf(words[0], options->row);
        return bad.empty() ? bad : "cal get: " + bad;
    };
    c.run = runs(line, options, &calGetCommand);
    c.statuses = kLineStatuses;
    return c;
}

Command calSetEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<CalSetOptions>();
    // Force and the text of VALUE are needed only while the command line is judged, so they live
    // beside the options and calSetCommand does not see them.
    auto force = std::make_shared<bool>(false);
    auto value = std::make_shared<std::string>();
    Command c;
    c.name = "cal set";
    c.synopsis = "ROW VALUE [--verify] [--force] [--station S] [--json]";
    c.summary = "writes a calibration value";
    c.details = "Writes the calibration value of row 0, 1 or 2 (pressure, temperature, "
                "humidity). VALUE is "
        + rangeText(kCalibrationLow, kCalibrationHigh)
        + ", the sensor's range; with --force any of -32768 to 65534 whose 16-bit word is not "
          "65535 (a negative value is stored as its two's complement, so -1 is refused too): "
          "65535, the sensor's error value, is never written.";
    c.line = line;
    c.options = with(lineOptions(*line),
        {station("The station (default 1).", options->station),
            flag("verify", 0, "Read the value back and compare.", options->verify),
            flag("force", 0, "Any 16-bit value but the error value, not only the sensor's range.",
                *force),
            json(options->json)});
    // VALUE is only stored as text here. Its allowed range depends on --force, so judging it is
    // left to check below.
    c.arguments = [options, value](const std::vector<std::string> &words) -> std::string {
        if (words.size() != 2)
            return "cal set takes ROW (0, 1, 2) and VALUE";
        *value = words[1];
        const std::string bad = rowOf(words[0], options->row);
        return bad.empty() ? bad : "cal set: " + bad;
    };
    c.check = [options, force, value]() -> std::string {
        const auto v = wholeNumber(*value);
        // Tested first, so that these two numbers get the message with the real reason, with or
        // without --force, rather than one about the range.
        if (v && (*v == -1 || *v == kErrorValue))
            return "cal set: " + *value
                + " would be stored as 65535, the sensor's error value, which is never written";
        const bool inRange = v && *v >= kCalibrationLow && *v <= kCalibrationHigh;
        if (!*force && !inRange)
            return "cal set: VALUE takes " + rangeText(kCalibrationLow, kCalibrationHigh)
                + " (the sensor's range; --force for any other); not " + inQuotes(*value);
        // The clamp comes before the narrowing to int, which could otherwise turn a huge number
        // into a valid one: 4294967396 would wrap to 100. Clamped, it is 70000, which
        // calibrationWord still refuses, and numbers far below the range end at -40000 in the same
        // way.
        if (!v || !calibrationWord(int(std::clamp<long long>(*v, -40000, 70000))))
            return "cal set --force: VALUE takes -32768 to 65534 (not -1, stored as the "
                   "error value); not "
                + inQuotes(*value);
        // By now the number lies between -32768 and 65534, so the cast keeps it exact. The option
        // holds the number as typed; the conversion to a word is left to calSetCommand, which
        // reports both.
        options->value = int(*v);
        return {};
    };
    c.run = runs(line, options, &calSetCommand);
    // Adds the status that --verify gives when the value read back differs.
    c.statuses = plus(kLineStatuses, {kVerifyFailed});
    return c;
}

} // namespace sensortool
