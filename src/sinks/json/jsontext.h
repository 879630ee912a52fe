// JSON text, for the --json lines and the MQTT payloads.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace sensortool {

// A string as JSON.
std::string jsonString(const std::string &text);
// {"a":1,"b":"x"} from names and values already in JSON.
std::string jsonObject(const std::vector<std::pair<std::string, std::string>> &fields);

} // namespace sensortool
