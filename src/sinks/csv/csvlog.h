// The measurement log that poll writes and plot reads: one CSV row per
// station per tick, and the min / mean / max of each quantity.
#pragma once

#include "exchange/reading.h"

#include <array>
#include <limits>
#include <optional>
#include <string>

namespace sensortool {

inline constexpr const char *kCsvHeader
    = "time,station,pressure_kPa,temperature_C,humidity_pct,status";

struct CsvRow
{
    std::string time; // ISO 8601 with milliseconds and offset
    int station = 0;
    // Empty where the exchange failed or the quantity was not a value.
    std::array<std::optional<double>, 3> values;
    std::string status;
};

// The row of one exchange: the values of a reading whose quantities are
// values, and the reading's status; or only the transaction's status word.
CsvRow csvRowOf(const std::string &time, int station, const Reading *reading,
    const std::string &transactionStatus);
std::string csvLine(const CsvRow &row);
// A value as the log writes it: two decimals and a point, whatever the locale.
std::string csvNumber(double value);
// A line as csvLine writes it; none for the header or a line of another shape.
std::optional<CsvRow> parseCsvLine(const std::string &line);

struct Stats
{
    double low = std::numeric_limits<double>::max();
    double high = std::numeric_limits<double>::lowest();
    double sum = 0;
    long long count = 0;

    void add(double v);
    double mean() const { return count > 0 ? sum / double(count) : 0; }
    // "101.31 / 101.35 / 101.39", or "none".
    std::string text() const;
};

} // namespace sensortool
