// Several simulated sensors on one RS-485 line, each with its own station,
// registers and calibration values. Frames are taken from the line once and
// each goes to the sensor it names; a broadcast (station 0) goes to all of
// them, silently. The address query is answered by every sensor at once on a
// real bus; here the first one's answer stands for them.
#pragma once

#include "sim/sensormodel.h"

#include <vector>

namespace sensortool {

class SensorBus
{
public:
    explicit SensorBus(const std::vector<std::uint8_t> &stations);

    // Bytes as they arrive on the line; every valid frame and its reply, if any.
    std::vector<SensorModel::Exchange> take(const Bytes &bytes);
    std::optional<Bytes> handle(const RequestFrame &frame);

    std::vector<SensorModel> &sensors() { return m_sensors; }
    // The sensor at that station, if one is there.
    SensorModel *at(std::uint8_t station);

private:
    std::vector<SensorModel> m_sensors;
    FrameSplitter m_line;
};

} // namespace sensortool
