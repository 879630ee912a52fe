/*
 * Wraps the tick loop's pause so that calibration reads and writes use the line while no tick is
 * under way. Each pause first carries out the writes the outputs have collected, then reads the
 * stations whose values are not yet known, and sleeps for whatever time remains. What is known
 * about each station is kept from one pause to the next, and each write's result and each first
 * successful read go back to the same outputs.
 */
#include "commands/serve/calibrationwrites.h"

#include "exchange/reading.h"
#include "protocol/sensormap.h"
#include "sinks/sink.h"

#include <map>
#include <memory>
#include <set>

namespace sensortool {

// Cuts a fraction made only of zeros, then accepts bare digits, so a sign, a space or an exponent
// is refused. "1010.50" fails on its fraction, and ".0" fails because no digits are left. `why` is
// set only when nothing is returned.
std::optional<int> calibrationValueOf(const std::string &text, std::string &why)
{
    std::string digits = text;
    if (const std::size_t point = digits.find('.'); point != std::string::npos) {
        if (digits.find_first_not_of('0', point + 1) != std::string::npos) {
            why = "not a whole number: \"" + text + "\"";
            return std::nullopt;
        }
        digits.resize(point);
    }
    // The limit of six digits comes before std::stoi, which would throw on a number too large for
    // an int; "999999" gets through to the range check, "1000000" does not.
    if (digits.empty() || digits.size() > 6
        || digits.find_first_not_of("0123456789") != std::string::npos) {
        why = "not a number from " + std::to_string(kCalibrationLow) + " to "
            + std::to_string(kCalibrationHigh) + ": \"" + text + "\"";
        return std::nullopt;
    }
    const int value = std::stoi(digits);
    if (value < kCalibrationLow || value > kCalibrationHigh) {
        why = std::to_string(value) + " is outside " + std::to_string(kCalibrationLow) + " to "
            + std::to_string(kCalibrationHigh);
        return std::nullopt;
    }
    return value;
}

namespace {

struct Calibrator
{
    Sink &outputs;
    Console &console;
    std::string who;
    std::set<std::uint8_t> writable;
    std::set<std::uint8_t> known; // read once since serve began
    std::map<std::uint8_t, long long> lastTried; // ms, for a read that failed

    // The three values, or none (`failure` says why).
    std::optional<std::array<int, 3>> read(
        ModbusClient &client, std::uint8_t station, std::string &failure)
    {
        const Transaction t = client.transact(calibrationRead(station, 0, kCalibrationRows));
        if (t.outcome != Outcome::Ok) {
            failure = describeFailure(t);
            return std::nullopt;
        }
        std::array<int, 3> values {};
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] = t.reply.registers.at(i);
        return values;
    }

    // Refused, failed or done, the station is read afterwards, so what is published carries the
    // values it holds now, or none if that read fails too. An exchange that succeeded does not
    // count as "written" until the read-back matches: 1010 written and 1000 read back is a
    // failure.
    void write(ModbusClient &client, const CalibrationWrite &w)
    {
        const std::string what = "station " + std::to_string(w.station) + ": calibration "
            + Reading::kNames[w.row] + " from MQTT";
        CalibrationSeen seen;
        seen.station = w.station;
        std::string why;
        const std::optional<int> value = calibrationValueOf(w.value, why);
        if (!value) {
            seen.result = "refused: " + why;
            console.err(who + ": " + what + " refused: " + why);
        } else {
            const Transaction t
                = client.transact(calibrationWrite(w.station, w.row, std::uint16_t(*value)));
            if (t.outcome != Outcome::Ok) {
                seen.result = "failed: " + describeFailure(t);
                console.err(who + ": " + what + " set to " + std::to_string(*value)
                    + " failed: " + describeFailure(t));
            }
        }
        std::string failure;
        seen.values = read(client, w.station, failure);
        // This read also serves as the station's first, so betweenTicks does not repeat it.
        if (seen.values)
            known.insert(w.station);
        // An empty result here means the value was accepted and its exchange succeeded; a refusal
        // or failed exchange has already been said above.
        if (value && seen.result.empty()) {
            if (!seen.values) {
                seen.result = "failed: written, but reading it back failed: " + failure;
            } else if ((*seen.values)[std::size_t(w.row)] != *value) {
                seen.result = "failed: written, but it reads back "
                    + std::to_string((*seen.values)[std::size_t(w.row)]);
            } else {
                seen.result = "written";
                console.err(
                    who + ": " + what + " set to " + std::to_string(*value) + ", read back");
            }
            if (seen.result != "written")
                console.err(
                    who + ": " + what + " set to " + std::to_string(*value) + " " + seen.result);
        }
        outputs.calibrationSeen(seen);
    }

    void betweenTicks(ModbusClient &client, long long nowMs)
    {
        for (const CalibrationWrite &w : outputs.takeCalibrationWrites())
            if (writable.count(w.station))
                write(client, w);
        for (const std::uint8_t station : writable) {
            if (known.count(station))
                continue;
            // A silent station would otherwise cost an exchange, with its retries, at every pause.
            // One tried at 5000 ms is left alone until 35000 ms.
            const auto tried = lastTried.find(station);
            if (tried != lastTried.end() && nowMs - tried->second < 30000)
                continue;
            lastTried[station] = nowMs;
            std::string failure;
            CalibrationSeen seen;
            seen.station = station;
            seen.values = read(client, station, failure);
            if (!seen.values)
                continue; // tried again in 30 s
            known.insert(station);
            outputs.calibrationSeen(seen);
        }
    }
};

} // namespace

void calibrateBetweenTicks(TickIo &io, ModbusClient *&current, Sink &outputs,
    const std::vector<std::uint8_t> &writable, Console &console, const std::string &who)
{
    if (writable.empty())
        return;
    // std::function needs a callable that can be copied; through the shared pointer all copies use
    // the same `known` and `lastTried`.
    auto calibrator = std::make_shared<Calibrator>(
        Calibrator {outputs, console, who, {writable.begin(), writable.end()}, {}, {}});
    // The old pause must be copied before it is replaced, or the new one would call itself without
    // end. `current` is captured by reference, so it must outlive the last call of the pause.
    const std::function<void(int)> pause = io.pause;
    const std::function<long long()> elapsed = io.elapsedMs;
    io.pause = [calibrator, pause, elapsed, &current](int ms) {
        const long long start = elapsed();
        if (current)
            calibrator->betweenTicks(*current, start);
        // Time spent on the line is taken off the wait: of a 200 ms pause, 150 ms of exchanges
        // leave 50 ms to sleep, and 260 ms leave none. The tick loop looks at the clock again
        // after each pause.
        const long long left = ms - (elapsed() - start);
        if (left > 0)
            pause(int(left));
    };
}

} // namespace sensortool
