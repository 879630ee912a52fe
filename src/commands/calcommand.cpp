#include "commands/commands.h"

#include "exchange/reading.h"
#include "protocol/sensormap.h"

namespace sensortool {

namespace {

// The rows are the three quantities, in their order.
const auto &kRowNames = Reading::kNames;

std::string rowText(int row)
{
    return "row " + std::to_string(row) + " (" + kRowNames[row] + ")";
}

} // namespace

std::optional<std::uint16_t> calibrationWord(int value)
{
    if (value < -32768 || value > 65535)
        return std::nullopt;
    const auto word = static_cast<std::uint16_t>(value < 0 ? value + 65536 : value);
    if (word == kErrorValue)
        return std::nullopt;
    return word;
}

int calGetCommand(ModbusClient &client, Console &console, const CalGetOptions &options)
{
    const int first = options.row < 0 ? 0 : options.row;
    const int count = options.row < 0 ? kCalibrationRows : 1;
    const Transaction t = client.transact(calibrationRead(options.station, first, count));
    if (t.outcome != Outcome::Ok) {
        console.err("cal get: " + describeFailure(t));
        return statusOf(t);
    }
    for (int i = 0; i < count; ++i) {
        const int row = first + i;
        const unsigned value = t.reply.registers.at(std::size_t(i));
        const bool written = options.json
            ? console.out(jsonObject({{"name", jsonString(kRowNames[row])},
                {"row", std::to_string(row)}, {"station", std::to_string(options.station)},
                {"value", std::to_string(value)}}))
            : console.out(rowText(row) + " " + std::to_string(value));
        if (!written)
            return kFileFailed;
    }
    return kDone;
}

int calSetCommand(ModbusClient &client, Console &console, const CalSetOptions &options)
{
    const auto word = calibrationWord(options.value);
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
    if (options.verify) {
        const Transaction back = client.transact(calibrationRead(options.station, options.row, 1));
        if (back.outcome != Outcome::Ok) {
            console.err("cal set --verify: " + rowText(options.row)
                + " was written (the sensor "
                  "echoed it), but reading it back failed: "
                + describeFailure(back));
            return statusOf(back);
        }
        if (back.reply.registers.at(0) != *word) {
            console.err("cal set --verify: " + rowText(options.row) + " reads "
                + std::to_string(back.reply.registers.at(0)) + ", not " + std::to_string(*word));
            return kVerifyFailed;
        }
    }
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

} // namespace sensortool
