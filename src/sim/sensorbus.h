// Several simulated sensors on one RS-485 line, each with its own station,
// registers and calibration values. Frames are taken from the line once and
// each goes to the sensor it names; a broadcast (station 0) goes to all of
// them, silently. The address query is answered by every sensor at once on a
// real bus; here the first one's answer stands for them. Two sensors may be
// left at one address (a twin): both take every frame to it and both answer,
// each with its own readings.
#pragma once

#include "sim/sensormodel.h"

#include <vector>

namespace sensortool {

class SensorBus
{
public:
    explicit SensorBus(const std::vector<std::uint8_t> &stations);

    // A reply, and which sensor gave it (its place in sensors()).
    struct Answer
    {
        std::size_t sensor = 0;
        Bytes reply;
    };
    struct Exchange
    {
        RequestFrame request;
        std::vector<Answer> answers; // none, or one, or one from each sensor at the address
    };
    // Bytes as they arrive on the line; every valid frame and its replies.
    std::vector<Exchange> take(const Bytes &bytes);
    // The first sensor's reply to a frame (its twin answers too, unseen here).
    std::optional<Bytes> handle(const RequestFrame &frame);
    // Every sensor's reply to a frame.
    std::vector<Answer> answers(const RequestFrame &frame);

    // A second sensor at `station`, whose pressure and temperature read
    // 1.50 kPa and 1.70 °C apart from the first's; the first is sensors()'s
    // earlier one.
    void addTwin(std::uint8_t station);
    bool isTwin(std::size_t sensor) const;

    std::vector<SensorModel> &sensors() { return m_sensors; }
    const std::vector<SensorModel> &sensors() const { return m_sensors; }
    // The (first) sensor at that station, if one is there.
    SensorModel *at(std::uint8_t station);

private:
    std::vector<SensorModel> m_sensors;
    std::vector<bool> m_twin;
    FrameSplitter m_line;
};

} // namespace sensortool
