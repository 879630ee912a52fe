/*
 * Reads and writes the sensor's calibration rows over the Modbus client, one register to a row.
 * Both commands build a request, hand it to the client and stop at the first failed transaction,
 * whose outcome becomes the exit status. Results go to the sink's output as text or JSON, messages
 * to its error side. A write can be followed by a read of the same row, which must return the word
 * sent.
 */
#include "client/commands.h"

#include "client/reading.h"
#include "protocol/sensormap.h"

namespace sensortool::ctl {

namespace {

// The rows are the three quantities, in their order.
const auto &kRowNames = Reading::kNames;

// The row indexes the names unchecked, so it must already be within the three rows.
std::string rowText(int row)
{
    return "row " + std::to_string(row) + " (" + kRowNames[row] + ")";
}

} // namespace

int calGetCommand(ModbusClient &client, Sink &sink, const CalGetOptions &options)
{
    // A negative row asks for all rows in one transaction, so either every row is printed or none
    // is.
    const int first = options.row < 0 ? 0 : options.row;
    const int count = options.row < 0 ? sensor::kCalibrationRows : 1;
    const Transaction t = client.transact(sensor::calibrationRead(options.station, first, count));
    if (t.outcome != Outcome::Ok) {
        sink.err("cal get: " + describeFailure(t));
        return statusOf(t);
    }
    for (int i = 0; i < count; ++i) {
        const int row = first + i;
        // Registers count from the first row asked for, not from row 0: for row 2 alone the value
        // is register 0.
        const unsigned value = t.reply.registers.at(std::size_t(i));
        if (options.json)
            sink.out(jsonObject({{"name", jsonString(kRowNames[row])}, {"row", std::to_string(row)},
                {"station", std::to_string(options.station)}, {"value", std::to_string(value)}}));
        else
            sink.out(rowText(row) + " " + std::to_string(value));
    }
    return kDone;
}

int calSetCommand(ModbusClient &client, Sink &sink, const CalSetOptions &options)
{
    // A negative value is stored as its 16-bit two's complement.
    const auto word
        = static_cast<std::uint16_t>(options.value < 0 ? options.value + 65536 : options.value);
    const Transaction t
        = client.transact(sensor::calibrationWrite(options.station, options.row, word));
    if (t.outcome != Outcome::Ok) {
        sink.err("cal set: " + describeFailure(t));
        return statusOf(t);
    }
    // By now the write has been answered, so a failure from here on does not undo it.
    if (options.verify) {
        const Transaction back
            = client.transact(sensor::calibrationRead(options.station, options.row, 1));
        if (back.outcome != Outcome::Ok) {
            sink.err("cal set --verify: " + describeFailure(back));
            return statusOf(back);
        }
        // Compared with the word sent, not the value given, because registers read back unsigned:
        // -5 returns as 65531.
        if (back.reply.registers.at(0) != word) {
            sink.err("cal set --verify: " + rowText(options.row) + " reads "
                + std::to_string(back.reply.registers.at(0)) + ", not " + std::to_string(word));
            return kVerifyFailed;
        }
    }
    // Only a negative value differs from its stored word, so only then is the word shown.
    const std::string stored
        = options.value < 0 ? " (stored as " + std::to_string(word) + ")" : std::string();
    if (options.json)
        sink.out(jsonObject({{"name", jsonString(kRowNames[options.row])},
            {"row", std::to_string(options.row)}, {"station", std::to_string(options.station)},
            {"stored", std::to_string(word)}, {"value", std::to_string(options.value)},
            {"verified", options.verify ? "true" : "false"}}));
    else
        sink.out(rowText(options.row) + " set to " + std::to_string(options.value) + stored
            + (options.verify ? ", read back" : ""));
    return kDone;
}

} // namespace sensortool::ctl
