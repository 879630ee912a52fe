// Reads a fuzzer's input piece by piece; every piece is copied into storage
// of exactly its own size, so that a one-byte over-read is caught.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FuzzInput
{
public:
    FuzzInput(const std::uint8_t *data, std::size_t size)
        : m_data(data)
        , m_size(size)
    { }
    std::uint8_t byte() { return m_at < m_size ? m_data[m_at++] : 0; }
    std::int16_t int16()
    {
        const unsigned hi = byte();
        return static_cast<std::int16_t>(hi << 8 | byte());
    }
    std::string text(std::size_t maxLength)
    {
        const std::size_t length = std::min<std::size_t>(byte() % (maxLength + 1), left());
        std::string s(reinterpret_cast<const char *>(m_data + m_at), length);
        m_at += length;
        return s;
    }
    std::vector<std::uint8_t> rest()
    {
        std::vector<std::uint8_t> bytes(m_data + m_at, m_data + m_size);
        m_at = m_size;
        return bytes;
    }
    std::size_t left() const { return m_size - m_at; }

private:
    const std::uint8_t *m_data;
    std::size_t m_size;
    std::size_t m_at = 0;
};
