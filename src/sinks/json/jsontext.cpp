#include "sinks/json/jsontext.h"

#include "protocol/requestframe.h"

namespace sensortool {

std::string jsonString(const std::string &text)
{
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += "\\u00" + HexByte(static_cast<std::uint8_t>(c));
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string jsonObject(const std::vector<std::pair<std::string, std::string>> &fields)
{
    std::string out = "{";
    for (const auto &[name, value] : fields) {
        if (out.size() > 1)
            out += ",";
        out += jsonString(name) + ":" + value;
    }
    return out + "}";
}

} // namespace sensortool
