/*
 * Turns request bytes into replies the way a Modbus RTU slave does, from an array of 16-bit
 * registers. FrameSplitter cuts the byte stream into 8-byte frames with a matching CRC, and
 * handle() works on such a frame without checking the CRC again, so a caller that skips the
 * splitter must bring a valid one. A write changes the registers or the station at once, and the
 * next frame sees the result. Between requests drift() moves the measurements that are not pinned.
 */
#include "sim/sensormodel.h"

#include "protocol/sensormap.h"

#include <algorithm>

namespace sensortool {

namespace {

constexpr std::uint8_t kIllegalFunction = 0x01;
constexpr std::uint8_t kIllegalAddress = 0x02;
constexpr std::uint8_t kIllegalValue = 0x03;

// Reads 8 bytes, so the caller makes sure that many are there. The CRC covers the first 6 and
// follows low byte first: 0x1234 is on the line as 34 12.
bool crcMatches(const std::uint8_t *frame)
{
    const std::uint16_t crc = modbusCrc(frame, 6);
    return frame[6] == (crc & 0xFF) && frame[7] == (crc >> 8);
}

} // namespace

SensorModel::SensorModel(std::uint8_t station)
    : m_station(station)
{
    m_registers[Pressure] = 10132;
    m_registers[Temperature] = 2530;
    m_registers[Humidity] = 5000;
    for (int row = 0; row < kCalibrationRows; ++row)
        m_registers[CalibrationBase + row] = kCalibrationDefault;
}

Bytes SensorModel::withCrc(Bytes bytes)
{
    return sensortool::withCrc(std::move(bytes));
}

Bytes SensorModel::exceptionReply(std::uint8_t station, std::uint8_t function, std::uint8_t code)
{
    return withCrc({station, static_cast<std::uint8_t>(function | 0x80), code});
}

std::vector<Bytes> SensorModel::feed(const Bytes &bytes)
{
    std::vector<Bytes> replies;
    for (Exchange &exchange : take(bytes)) {
        if (exchange.reply)
            replies.push_back(std::move(*exchange.reply));
    }
    return replies;
}

std::vector<RequestFrame> FrameSplitter::take(const Bytes &bytes)
{
    std::vector<RequestFrame> frames;
    m_pending.insert(m_pending.end(), bytes.begin(), bytes.end());
    std::size_t at = 0;
    // The position grows by 8 only when 8 bytes remain, so the unsigned difference cannot wrap.
    // With one stray byte before a frame, 9 bytes are pending: the try at 0 fails, the one at 1
    // fits and the position ends at 9.
    while (m_pending.size() - at >= 8) {
        const std::uint8_t *candidate = m_pending.data() + at;
        if (!crcMatches(candidate)) {
            ++at;
            continue;
        }
        RequestFrame frame;
        std::copy_n(candidate, 8, frame.begin());
        at += 8;
        frames.push_back(frame);
    }
    // Up to 7 bytes stay behind as the possible start of a frame that the next call completes.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
    return frames;
}

std::vector<SensorModel::Exchange> SensorModel::take(const Bytes &bytes)
{
    std::vector<Exchange> exchanges;
    for (const RequestFrame &frame : m_line.take(bytes))
        exchanges.push_back({frame, handle(frame)});
    return exchanges;
}

bool SensorModel::isAddressQuery(const RequestFrame &frame)
{
    const RequestFrame query = addressQuery();
    return std::equal(frame.begin(), frame.begin() + 6, query.begin());
}

std::optional<Bytes> SensorModel::handle(const RequestFrame &frame)
{
    const std::uint8_t station = frame[0];
    const std::uint8_t function = frame[1];
    const unsigned address = frame[2] << 8 | frame[3];
    const unsigned value = frame[4] << 8 | frame[5];

    if (isAddressQuery(frame))
        return withCrc({kAddressQueryStation, kAddressQueryFunction, 0x02, m_station, 0x00});

    const bool broadcast = station == 0;
    if (!broadcast && station != m_station)
        return std::nullopt;

    switch (function) {
    case 3:
    case 4: {
        if (broadcast)
            return std::nullopt;
        // The count is checked before the address, so a request wrong in both gets the value
        // exception. 125 registers make 250 data bytes, which still fit the one-byte length in the
        // reply.
        if (value == 0 || value > 125)
            return exceptionReply(station, function, kIllegalValue);
        // Address 30 with 2 registers ends at 32 and passes; 31 with 2 is refused before the loop
        // could read past the array.
        if (address + value > kRegisterCount)
            return exceptionReply(station, function, kIllegalAddress);
        Bytes reply {station, function, static_cast<std::uint8_t>(2 * value)};
        for (unsigned i = address; i < address + value; ++i) {
            reply.push_back(static_cast<std::uint8_t>(m_registers[i] >> 8));
            reply.push_back(static_cast<std::uint8_t>(m_registers[i] & 0xFF));
        }
        return withCrc(std::move(reply));
    }
    case 6: {
        const Bytes echo(frame.begin(), frame.end());
        if (address >= kCalibrationWriteRegister
            && address < kCalibrationWriteRegister + kCalibrationRows) {
            m_registers[CalibrationBase + (address - kCalibrationWriteRegister)]
                = static_cast<std::uint16_t>(value);
        } else if (address == kAddressRegister) {
            if (value < kFirstStation || value > kLastStation) {
                if (broadcast)
                    return std::nullopt;
                return exceptionReply(station, function, kIllegalValue);
            }
            // The echo still carries the old station, because it was copied from the request; the
            // next request must use the new one.
            m_station = static_cast<std::uint8_t>(value);
        } else {
            if (broadcast)
                return std::nullopt;
            return exceptionReply(station, function, kIllegalAddress);
        }
        if (broadcast)
            return std::nullopt;
        return echo;
    }
    default:
        if (broadcast)
            return std::nullopt;
        return exceptionReply(station, function, kIllegalFunction);
    }
}

void SensorModel::drift(std::mt19937 &random)
{
    struct Bound
    {
        int reg;
        int low;
        int high;
        int step;
    };
    static const Bound kBounds[]
        = {{Pressure, 9800, 10400, 3}, {Temperature, 1500, 3500, 5}, {Humidity, 3000, 7000, 10}};
    for (const Bound &b : kBounds) {
        std::uniform_int_distribution<int> delta(-b.step, b.step);
        if (m_pinned.count(b.reg)) {
            delta(random); // the same sequence for the others either way
            continue;
        }
        // Read as signed, a register holding 65526 counts as -10 and is pulled up to the low
        // bound; unsigned, it would jump to the high one.
        const int current = static_cast<std::int16_t>(m_registers[b.reg]);
        const int next = std::clamp(current + delta(random), b.low, b.high);
        m_registers[b.reg] = static_cast<std::uint16_t>(next);
    }
}

} // namespace sensortool
