// A measurement as the sensor reported it: each of pressure, temperature and
// humidity is a value, the sensor's error value, or a reading that cannot be
// (humidity above 100 %RH, a temperature below absolute zero). Only values
// are ever printed as numbers, logged or counted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sensortool {

struct Quantity
{
    enum class State { Value, SensorError, Impossible };
    State state = State::Value;
    std::int32_t hundredths = 0; // as the register means it, whatever the state

    std::optional<double> value() const
    {
        return state == State::Value ? std::optional<double>(hundredths / 100.0) : std::nullopt;
    }
};

struct Reading
{
    static constexpr const char *kNames[] = {"pressure", "temperature", "humidity"};
    static constexpr const char *kUnits[] = {"kPa", "°C", "%RH"};

    std::array<Quantity, 3> quantities;

    // "ok", or "sensor-error" where any quantity holds the error value, else
    // "impossible" where any reads what cannot be.
    std::string status() const;
    bool ok() const { return status() == "ok"; }
};

// The registers of a measurement reply (pressure, temperature, humidity).
Reading readingOf(const std::vector<std::uint16_t> &registers);

// "101.32 kPa", "sensor error", "impossible (100.01 %RH)".
std::string quantityText(const Quantity &quantity, int index);

} // namespace sensortool
