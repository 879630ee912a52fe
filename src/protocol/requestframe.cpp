/*
 * Computes the Modbus CRC, seals requests and replies with it, and prints bytes as hexadecimal.
 * Both sealing paths, sealFrame through Crc16 and withCrc directly, rest on modbusCrc, so a change
 * there alters all frames built here.
 */
#include "protocol/requestframe.h"

#include <algorithm>

namespace sensortool {

std::uint16_t modbusCrc(const std::uint8_t *data, std::size_t length)
{
    std::uint16_t crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        // Each byte enters at the low end and is shifted out to the right, one bit per round.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001u)
                             : static_cast<std::uint16_t>(crc >> 1);
    }
    return crc;
}

void Crc16(
    const RequestFrame &cmdstring, std::int16_t j, std::int32_t &HiByte, std::uint8_t &LoByte)
{
    // j is the last index, not a count: 5 covers six bytes. A negative j covers none and leaves
    // the initial 0xFFFF.
    const std::size_t count = j < 0 ? 0 : std::min<std::size_t>(j + 1, cmdstring.size());
    const std::uint16_t crc = modbusCrc(cmdstring.data(), count);
    HiByte = crc & 0xFF;
    LoByte = static_cast<std::uint8_t>((crc & 0xFF00) >> 8);
}

std::string HexByte(std::uint8_t b)
{
    static const char kDigits[] = "0123456789ABCDEF";
    return {kDigits[b >> 4], kDigits[b & 0x0F]};
}

std::string requestText(const RequestFrame &frame)
{
    std::string text;
    text.reserve(frame.size() * 3);
    for (std::uint8_t b : frame) {
        text += HexByte(b);
        text += ' ';
    }
    return text;
}

std::string ReplyText(const Bytes &bytes)
{
    std::string text;
    text.reserve(bytes.size() * 3);
    for (std::uint8_t b : bytes) {
        text += ' ';
        text += HexByte(b);
    }
    return text;
}

Bytes withCrc(Bytes bytes)
{
    // Taken before the appends, so it covers only the original bytes.
    const std::uint16_t crc = modbusCrc(bytes.data(), bytes.size());
    bytes.push_back(static_cast<std::uint8_t>(crc & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(crc >> 8));
    return bytes;
}

void sealFrame(RequestFrame &frame, std::int32_t &HiByte, std::uint8_t &LoByte)
{
    // Bytes 0-5 must be final here; changing one afterwards makes the CRC wrong.
    Crc16(frame, 5, HiByte, LoByte);
    frame[6] = static_cast<std::uint8_t>(HiByte);
    frame[7] = LoByte;
}

RequestFrame sealedFrame(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
    std::uint8_t b4, std::uint8_t b5)
{
    RequestFrame frame {b0, b1, b2, b3, b4, b5, 0, 0};
    std::int32_t hi = 0;
    std::uint8_t lo = 0;
    sealFrame(frame, hi, lo);
    return frame;
}

} // namespace sensortool
