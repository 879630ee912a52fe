// The 8-byte Modbus RTU request that every operation builds, its CRC-16 and
// the hex texts of requests and replies.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sensortool {

using Bytes = std::vector<std::uint8_t>;

// Bytes 0-5 chosen by the operation, 6 = HiByte (CRC low-order byte),
// 7 = LoByte (CRC high-order byte). A fresh frame is all zeros.
using RequestFrame = std::array<std::uint8_t, 8>;

// The standard Modbus CRC-16 (init 0xFFFF, reflected polynomial 0xA001, no final XOR)
// of `length` bytes.
std::uint16_t modbusCrc(const std::uint8_t *data, std::size_t length);

// Computes the CRC over bytes 0..j of `cmdstring` and leaves it in the caller's
// HiByte (low-order byte, 0..255) and LoByte (high-order byte). Indices past the
// frame are not read.
void Crc16(
    const RequestFrame &cmdstring, std::int16_t j, std::int32_t &HiByte, std::uint8_t &LoByte);

// A byte as exactly two upper-case hexadecimal digits.
std::string HexByte(std::uint8_t b);
inline std::string FormatHex(std::uint8_t bb)
{
    return HexByte(bb);
}

// Each frame byte's HexByte followed by one blank: 24 characters ending in a blank.
std::string requestText(const RequestFrame &frame);

// One blank followed by HexByte for every byte; empty for no bytes.
std::string ReplyText(const Bytes &bytes);

// Seals a request: Crc16 over bytes 0-5 into the caller's HiByte and LoByte,
// then HiByte into byte 6 and LoByte into byte 7, low-order byte first as
// Modbus RTU sends it. Every request is sealed here.
void sealFrame(RequestFrame &frame, std::int32_t &HiByte, std::uint8_t &LoByte);

// Any frame (a reply, say) followed by its CRC, low-order byte first.
Bytes withCrc(Bytes bytes);

// Bytes 0-5 sealed, for callers that keep no HiByte and LoByte of their own.
RequestFrame sealedFrame(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2, std::uint8_t b3,
    std::uint8_t b4, std::uint8_t b5);

} // namespace sensortool
