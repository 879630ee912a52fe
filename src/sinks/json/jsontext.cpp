#include "sinks/json/jsontext.h"

#include <nlohmann/json.hpp>

namespace sensortool {

std::string jsonString(const std::string &text)
{
    // Bytes that are no UTF-8 (a device's description, a name given) become
    // U+FFFD, so the line stays JSON.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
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
