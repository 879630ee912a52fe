#include "sim/sensorbus.h"

namespace sensortool {

SensorBus::SensorBus(const std::vector<std::uint8_t> &stations)
{
    for (std::uint8_t station : stations)
        m_sensors.emplace_back(station);
}

SensorModel *SensorBus::at(std::uint8_t station)
{
    for (SensorModel &sensor : m_sensors) {
        if (sensor.station() == station)
            return &sensor;
    }
    return nullptr;
}

std::optional<Bytes> SensorBus::handle(const RequestFrame &frame)
{
    if (m_sensors.empty())
        return std::nullopt;
    if (SensorModel::isAddressQuery(frame))
        return m_sensors.front().handle(frame);
    if (frame[0] == 0) {
        for (SensorModel &sensor : m_sensors)
            sensor.handle(frame);
        return std::nullopt;
    }
    SensorModel *sensor = at(frame[0]);
    return sensor ? sensor->handle(frame) : std::nullopt;
}

std::vector<SensorModel::Exchange> SensorBus::take(const Bytes &bytes)
{
    std::vector<SensorModel::Exchange> exchanges;
    for (const RequestFrame &frame : m_line.take(bytes))
        exchanges.push_back({frame, handle(frame)});
    return exchanges;
}

} // namespace sensortool
