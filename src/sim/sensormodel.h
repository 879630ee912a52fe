// The simulated sensor as the tool sees it: a pure request -> reply object
// with its registers. It answers like a real RTU slave: only well-formed
// frames with a correct CRC addressed to its station (or the sensor's own
// address query); everything else gets no reply.
#pragma once

#include "protocol/requestframe.h"
#include "protocol/sensormap.h"

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace sensortool {

// Takes whole request frames from the bytes of a line: a frame may arrive in
// pieces; 8 bytes that do not form a valid frame lose their first byte and the
// search goes on, so one stray byte does not blind it.
class FrameSplitter
{
public:
    std::vector<RequestFrame> take(const Bytes &bytes);

private:
    Bytes m_pending;
};

class SensorModel
{
public:
    static constexpr int kRegisterCount = 32;
    enum Register {
        Pressure = 0,
        Temperature = 1,
        Humidity = 2,
        Fourth = 3,
        CalibrationBase = kCalibrationRegister
    };

    explicit SensorModel(std::uint8_t station = 1);

    // Bytes as they arrive on the line (framed as FrameSplitter does); returns
    // the replies, in order.
    std::vector<Bytes> feed(const Bytes &bytes);

    // The same, with every valid frame taken from the line and its reply, if any.
    struct Exchange
    {
        RequestFrame request;
        std::optional<Bytes> reply;
    };
    std::vector<Exchange> take(const Bytes &bytes);

    // One complete frame whose CRC is correct.
    std::optional<Bytes> handle(const RequestFrame &frame);
    // FA 25 02 00 00 01: answered whatever the sensor's station.
    static bool isAddressQuery(const RequestFrame &frame);

    std::uint8_t station() const { return m_station; }
    void setStation(std::uint8_t station) { m_station = station; }
    std::uint16_t registerValue(int address) const { return m_registers.at(address); }
    void setRegister(int address, std::uint16_t value) { m_registers.at(address) = value; }

    // Lets the three measurements wander a little, within plausible bounds.
    void drift(std::mt19937 &random);
    // A register set on purpose (sensorsim's --register): drift leaves it as set.
    void pin(int address) { m_pinned.insert(address); }

    // Station, function | 0x80, code, CRC.
    static Bytes exceptionReply(std::uint8_t station, std::uint8_t function, std::uint8_t code);
    // Appends the CRC, low-order byte first.
    static Bytes withCrc(Bytes bytes);

private:
    std::array<std::uint16_t, kRegisterCount> m_registers {};
    FrameSplitter m_line;
    std::uint8_t m_station;
    std::set<int> m_pinned;
};

} // namespace sensortool
