// The sensor's own map: its requests, its registers, the limits it takes, and
// what a measurement register means. Every program builds these requests and
// reads these registers through here.
#pragma once

#include "protocol/requestframe.h"

#include <array>
#include <cstdint>
#include <optional>

namespace sensortool {

inline constexpr std::uint8_t kReadRegisters = 3;
inline constexpr std::uint8_t kWriteRegister = 6;

// Measurements, in hundredths: pressure (kPa), temperature (°C), humidity (%RH).
inline constexpr std::uint16_t kMeasurementRegister = 0;
inline constexpr int kMeasurements = 3;
// The calibration rows 0-2 (pressure, temperature, humidity) are read at 4-6
// and written at 0x0A04-0x0A06.
inline constexpr std::uint16_t kCalibrationRegister = 4;
inline constexpr std::uint16_t kCalibrationWriteRegister = 0x0A04;
inline constexpr int kCalibrationRows = 3;
inline constexpr std::uint16_t kCalibrationDefault = 1000;
// The range the sensor's documentation gives for a calibration value.
inline constexpr int kCalibrationLow = 0;
inline constexpr int kCalibrationHigh = 2000;
// Written to a station's 0x0B00, moves it to that address.
inline constexpr std::uint16_t kAddressRegister = 0x0B00;
// The address query: every sensor answers it, whatever its address.
inline constexpr std::uint8_t kAddressQueryStation = 0xFA;
inline constexpr std::uint8_t kAddressQueryFunction = 0x25;
// The addresses a station can be moved to (the sensor's DIP switches give 1
// to 15 at power-up).
inline constexpr int kAddressLow = 1;
inline constexpr int kAddressHigh = 35;
// The stations of a Modbus RTU bus, each addressed alone (0 is the broadcast).
inline constexpr int kFirstStation = 1;
inline constexpr int kLastStation = 247;
// The rates the sensor runs at, as the window lists them.
inline constexpr std::array<std::int32_t, 4> kSensorRates {4800, 9600, 14400, 19200};
// The value the sensor reports for a temperature or humidity it cannot read.
inline constexpr std::uint16_t kErrorValue = 0xFFFF;
// Above this, a temperature or humidity register holds a negative value, v - 65536.
inline constexpr std::uint16_t kLargestPositive = 20000;

// `count` registers from `start` (function 3).
RequestFrame readRegisters(std::uint8_t station, std::uint16_t start, int count);
// Pressure, temperature and humidity.
RequestFrame measurementQuery(std::uint8_t station);
// `count` rows from `firstRow`.
RequestFrame calibrationRead(std::uint8_t station, int firstRow, int count);
RequestFrame calibrationWrite(std::uint8_t station, int row, std::uint16_t value);
RequestFrame addressQuery();
RequestFrame addressChange(std::uint8_t station, std::uint8_t newAddress);

// What a measurement register holds in slot k (0 pressure, 1 temperature, 2
// humidity, further slots as 1 and 2): hundredths, or none for the error
// value. Slot 0 is unsigned and has no error value; elsewhere 65535 is the
// error value and 20001-65534 is v - 65536.
std::optional<std::int32_t> measurementHundredths(std::int64_t slot, std::uint16_t value);

// Whether a reading in hundredths is physically possible: a temperature not
// below absolute zero, a humidity from 0 to 100 %RH; every pressure the
// register can hold is. A reading that is not is reported, never taken as a
// value.
bool withinRange(std::int64_t slot, std::int32_t hundredths);

} // namespace sensortool
