#include "exchange/reading.h"

#include "protocol/registers.h"
#include "protocol/sensormap.h"

namespace sensortool {

std::string Reading::status() const
{
    bool impossible = false;
    for (const Quantity &q : quantities) {
        if (q.state == Quantity::State::SensorError)
            return "sensor-error";
        impossible = impossible || q.state == Quantity::State::Impossible;
    }
    return impossible ? "impossible" : "ok";
}

Reading readingOf(const std::vector<std::uint16_t> &registers)
{
    Reading reading;
    for (std::size_t slot = 0; slot < reading.quantities.size() && slot < registers.size();
         ++slot) {
        Quantity &q = reading.quantities[slot];
        const auto hundredths = measurementHundredths(std::int64_t(slot), registers[slot]);
        // The window shows a pressure register of 65535 as 655.35 kPa, as it
        // always has; here it is what it is in every other register, the
        // sensor's error value: six and a half atmospheres is no reading of
        // an air-pressure sensor, and an unattended log must not take it.
        const bool errorValue = !hundredths || registers[slot] == kErrorValue;
        if (errorValue) {
            q.state = Quantity::State::SensorError;
            q.hundredths = registers[slot];
        } else {
            q.hundredths = *hundredths;
            if (!withinRange(std::int64_t(slot), *hundredths))
                q.state = Quantity::State::Impossible;
        }
    }
    return reading;
}

std::string quantityText(const Quantity &quantity, int index)
{
    const std::string value = hundredthsFixed(quantity.hundredths) + " " + Reading::kUnits[index];
    switch (quantity.state) {
    case Quantity::State::Value:
        return value;
    case Quantity::State::SensorError:
        return "sensor error";
    case Quantity::State::Impossible:
        return "impossible (" + value + ")";
    }
    return value;
}

} // namespace sensortool
