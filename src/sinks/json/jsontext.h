// JSON text, for the --json lines and the MQTT payloads. Strings are
// nlohmann's; an object is put together here from values already in JSON,
// so that a reading's numbers keep the two decimals of the sensor's
// hundredths (25.30, as the CSV log writes them), which a JSON library's
// shortest form (25.3) would drop.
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
