/*
 * Builds one turn's JSON object with its names in alphabetical order, the numbers going through
 * csvNumber so that they match the CSV log.
 */
#include "sinks/json/jsonsink.h"

#include "sinks/csv/csvlog.h"
#include "sinks/json/jsontext.h"

namespace sensortool {

std::string jsonTurn(const TurnResult &r, bool withStation)
{
    const auto values = r.values();
    const auto value
        = [](const std::optional<double> &v) { return v ? csvNumber(*v) : std::string("null"); };
    // humidity_pct has to stay first: PollLog adds to a JSON log only if its first line begins
    // with kJsonLineStart.
    std::vector<std::pair<std::string, std::string>> fields {
        {"humidity_pct", value(values[2])}, {"pressure_kPa", value(values[0])}};
    if (withStation)
        fields.push_back({"station", std::to_string(r.station)});
    fields.insert(fields.end(),
        {{"status", jsonString(r.status)}, {"temperature_C", value(values[1])},
            {"time", jsonString(r.time)}});
    return jsonObject(fields);
}

} // namespace sensortool
