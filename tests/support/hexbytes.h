// Bytes written as hex text in tests: "01 03 06" and back.
#pragma once

#include "protocol/requestframe.h"

#include <QByteArray>

namespace sensortool {

inline Bytes hex(const char *text)
{
    const QByteArray bytes = QByteArray::fromHex(QByteArray(text).replace(' ', ""));
    return Bytes(bytes.begin(), bytes.end());
}

inline std::string hexText(const Bytes &bytes)
{
    std::string text;
    for (std::uint8_t b : bytes)
        text += (text.empty() ? "" : " ") + HexByte(b);
    return text;
}

} // namespace sensortool
