/*
 * Builds the sensor's requests as sealed frames and decodes its measurement registers. A raw
 * register goes through measurementHundredths first, and only a value it returns can be put to
 * withinRange, since the error value yields none.
 */
#include "protocol/sensormap.h"

namespace sensortool {

namespace {

std::uint8_t high(std::uint16_t word)
{
    return static_cast<std::uint8_t>(word >> 8);
}

std::uint8_t low(std::uint16_t word)
{
    return static_cast<std::uint8_t>(word & 0xFF);
}

} // namespace

RequestFrame readRegisters(std::uint8_t station, std::uint16_t start, int count)
{
    // The count travels in the low byte alone, so it must lie in 0..255.
    return sealedFrame(
        station, kReadRegisters, high(start), low(start), 0, static_cast<std::uint8_t>(count));
}

RequestFrame measurementQuery(std::uint8_t station)
{
    return readRegisters(station, kMeasurementRegister, kMeasurements);
}

RequestFrame calibrationRead(std::uint8_t station, int firstRow, int count)
{
    return readRegisters(
        station, static_cast<std::uint16_t>(kCalibrationRegister + firstRow), count);
}

RequestFrame calibrationWrite(std::uint8_t station, int row, std::uint16_t value)
{
    // Writing uses another base than reading: row 1 is written at 0x0A05 but read at 5.
    const auto target = static_cast<std::uint16_t>(kCalibrationWriteRegister + row);
    return sealedFrame(station, kWriteRegister, high(target), low(target), high(value), low(value));
}

RequestFrame addressQuery()
{
    return sealedFrame(kAddressQueryStation, kAddressQueryFunction, 0x02, 0x00, 0x00, 0x01);
}

RequestFrame addressChange(std::uint8_t station, std::uint8_t newAddress)
{
    return sealedFrame(
        station, kWriteRegister, high(kAddressRegister), low(kAddressRegister), 0, newAddress);
}

std::optional<std::int32_t> measurementHundredths(std::int64_t slot, std::uint16_t value)
{
    // Returned before the error test, so 65535 is an ordinary 655.35 here.
    if (slot == 0)
        return value;
    if (value == kErrorValue)
        return std::nullopt;
    if (value <= kLargestPositive)
        return value;
    // 65036 becomes -500, that is -5.00.
    return static_cast<std::int32_t>(value) - 65536;
}

bool withinRange(std::int64_t slot, std::int32_t hundredths)
{
    switch (slot) {
    case 1:
        // Both limits are inclusive: -273.15 passes, -273.16 does not.
        return hundredths >= -27315;
    case 2:
        return hundredths >= 0 && hundredths <= 10000;
    default:
        return true;
    }
}

} // namespace sensortool
