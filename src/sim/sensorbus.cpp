/*
 * Spreads the request frames of one line over several simulated sensors and gathers what they
 * answer. Raw bytes are split into frames once for the whole bus, and answers() then offers each
 * frame to the sensors in their stored order; handle() keeps just the first of those replies.
 * Sensors and twin flags lie in two lists that share one index, so both must grow together.
 */
#include "sim/sensorbus.h"

namespace sensortool {

SensorBus::SensorBus(const std::vector<std::uint8_t> &stations)
{
    for (std::uint8_t station : stations) {
        m_sensors.emplace_back(station);
        m_twin.push_back(false);
    }
}

// With the start values of 10132 and 2530 the twin reads 9982 and 2700, which lets a client tell
// the two sensors apart.
void SensorBus::addTwin(std::uint8_t station)
{
    SensorModel twin(station);
    twin.setRegister(
        SensorModel::Pressure, std::uint16_t(twin.registerValue(SensorModel::Pressure) - 150));
    twin.setRegister(SensorModel::Temperature,
        std::uint16_t(twin.registerValue(SensorModel::Temperature) + 170));
    m_sensors.push_back(twin);
    m_twin.push_back(true);
}

bool SensorBus::isTwin(std::size_t sensor) const
{
    return sensor < m_twin.size() && m_twin[sensor];
}

SensorModel *SensorBus::at(std::uint8_t station)
{
    for (SensorModel &sensor : m_sensors) {
        if (sensor.station() == station)
            return &sensor;
    }
    return nullptr;
}

std::vector<SensorBus::Answer> SensorBus::answers(const RequestFrame &frame)
{
    if (m_sensors.empty())
        return {};
    // A sensor's handle() answers this query whatever its own station, so the reply can be
    // dereferenced without a check.
    if (SensorModel::isAddressQuery(frame)) {
        const auto reply = m_sensors.front().handle(frame);
        return {Answer {0, *reply}};
    }
    std::vector<Answer> answers;
    for (std::size_t i = 0; i < m_sensors.size(); ++i) {
        SensorModel &sensor = m_sensors[i];
        if (frame[0] != 0 && sensor.station() != frame[0])
            continue;
        // Each sensor takes the frame; a broadcast is answered by none.
        if (auto reply = sensor.handle(frame); reply && frame[0] != 0)
            answers.push_back({i, std::move(*reply)});
    }
    return answers;
}

std::optional<Bytes> SensorBus::handle(const RequestFrame &frame)
{
    std::vector<Answer> all = answers(frame);
    if (all.empty())
        return std::nullopt;
    return std::move(all.front().reply);
}

std::vector<SensorBus::Exchange> SensorBus::take(const Bytes &bytes)
{
    std::vector<Exchange> exchanges;
    for (const RequestFrame &frame : m_line.take(bytes))
        exchanges.push_back({frame, answers(frame)});
    return exchanges;
}

} // namespace sensortool
