/*
 * Turns one exchange into a log row and a logged line back into a row. Writing goes from csvRowOf
 * to csvLine and reading through parseCsvLine, and both keep the six cells in the order of
 * kCsvHeader. A missing value is an empty cell between commas, not a zero. Stats takes values one
 * at a time and keeps only what its summary needs.
 */
#include "sinks/csv/csvlog.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <vector>

namespace sensortool {

namespace {

std::vector<std::string> cells(const std::string &line)
{
    std::vector<std::string> out;
    std::string cell;
    std::istringstream in(line);
    while (std::getline(in, cell, ','))
        out.push_back(cell);
    // getline gives no cell after a last comma, so "a,b," would count as two cells instead of
    // three.
    if (!line.empty() && line.back() == ',')
        out.emplace_back();
    return out;
}

std::optional<double> number(const std::string &text)
{
    if (text.empty())
        return std::nullopt;
    double v = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole cell must be the number: "12x" stops at the x and is refused.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;
    return v;
}

} // namespace

// Numbers are written and read with a point whatever the locale.
std::string csvNumber(double value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 2);
    return std::string(text, result.ptr);
}

CsvRow csvRowOf(const std::string &time, int station, const Reading *reading,
    const std::string &transactionStatus)
{
    CsvRow row {time, station, {}, transactionStatus};
    if (reading) {
        for (std::size_t i = 0; i < row.values.size(); ++i)
            row.values[i] = reading->quantities[i].value();
        row.status = reading->status();
    }
    return row;
}

std::string csvLine(const CsvRow &row)
{
    std::string line = row.time + "," + std::to_string(row.station);
    for (const auto &v : row.values)
        line += "," + (v ? csvNumber(*v) : std::string());
    return line + "," + row.status;
}

std::optional<CsvRow> parseCsvLine(const std::string &text)
{
    std::string line = text;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    const std::vector<std::string> c = cells(line);
    // The header has six cells as well, so the count does not tell it from a row.
    if (c.size() != 6 || line == kCsvHeader)
        return std::nullopt;
    CsvRow row;
    row.time = c[0];
    const auto station = number(c[1]);
    if (!station || *station < 0 || *station > 255 || c[5].empty())
        return std::nullopt;
    row.station = int(*station);
    for (std::size_t i = 0; i < 3; ++i) {
        row.values[i] = number(c[2 + i]);
        // An empty cell is a missing value, but text that is no number refuses the whole row.
        if (!c[2 + i].empty() && !row.values[i])
            return std::nullopt;
    }
    row.status = c[5];
    return row;
}

void Stats::add(double v)
{
    // The starting limits are reversed, so the first value becomes both low and high.
    low = std::min(low, v);
    high = std::max(high, v);
    sum += v;
    ++count;
}

std::string Stats::text() const
{
    if (count == 0)
        return "none";
    return csvNumber(low) + " / " + csvNumber(mean()) + " / " + csvNumber(high);
}

} // namespace sensortool
