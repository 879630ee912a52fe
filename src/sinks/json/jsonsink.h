// The JSON log: an object a turn, a line each.
#pragma once

#include "sinks/log/linelog.h"

namespace sensortool {

// A turn as JSON: its values (null where there is none), status and time,
// and its station with `withStation` (an MQTT station's own topic has it).
std::string jsonTurn(const TurnResult &r, bool withStation);

class JsonSink : public LineLog
{
public:
    using LineLog::LineLog;

protected:
    std::string line(const TurnResult &r) const override { return jsonTurn(r, true); }
};

} // namespace sensortool
