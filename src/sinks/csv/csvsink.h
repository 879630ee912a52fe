// The CSV log: a row a turn, under poll's header.
#pragma once

#include "sinks/csv/csvlog.h"
#include "sinks/log/linelog.h"

namespace sensortool {

class CsvSink : public LineLog
{
public:
    using LineLog::LineLog;

protected:
    std::string header() const override { return kCsvHeader; }
    std::string line(const TurnResult &r) const override
    {
        return csvLine(csvRowOf(r.time, r.station, r.reading, r.status));
    }
};

} // namespace sensortool
