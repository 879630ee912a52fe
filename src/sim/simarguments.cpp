// sensorsim's command line, read by CLI11; each option's value is checked
// by its own reader, in the order given.
#include "sim/faults.h"
#include "sim/sensormodel.h"
#include "sim/simserver.h"

#include "protocol/sensormap.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <functional>
#include <map>
#include <string_view>

namespace sensortool {

namespace {

const std::string kStationRange
    = std::to_string(kFirstStation) + "-" + std::to_string(kLastStation);

// Takes decimal or 0x hexadecimal and demands that the whole text is used: 0x10 gives 16, while
// 12a, a bare 0x, an empty text and a number too large for int are refused. The value may already
// be changed when the result is false, as 12a leaves 12 in it.
bool toInt(const std::string &text, int &value)
{
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    return !digits.empty() && result.ec == std::errc()
        && result.ptr == digits.data() + digits.size();
}

// An option's value into the options; the refusal, or empty.
using Reader = std::function<std::string(const std::string &value, SimOptions &options)>;

struct SimOption
{
    const char *name;
    bool takesValue;
    bool repeatable; // adds to a list, so may be given again
    Reader read;
};

// A whole number from low up to high, or the refusal.
Reader number(int SimOptions::*field, int low, int high, std::string refusal)
{
    // The captures are copies, since the reader lives on in the option table after this call has
    // returned.
    return [=](const std::string &text, SimOptions &o) {
        int n = 0;
        if (!toInt(text, n) || n < low || n > high)
            return refusal;
        o.*field = n;
        return std::string();
    };
}

// One address, or several separated by commas: a sensor at each.
std::string readStations(const std::string &text, SimOptions &o)
{
    // Clears the default station 1, so that the list given replaces it instead of adding to it.
    o.stations.clear();
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        int number = 0;
        // At the last piece comma is npos, and the huge length just means up to the end of the
        // text. A trailing or doubled comma yields an empty piece, which toInt() refuses, so 1,,2
        // fails as 1,2,1 does for its duplicate.
        if (!toInt(text.substr(from, comma - from), number) || number < kFirstStation
            || number > kLastStation || std::count(o.stations.begin(), o.stations.end(), number))
            return "--station takes distinct addresses " + kStationRange + ", such as 1,2,5";
        o.stations.push_back(static_cast<std::uint8_t>(number));
        if (comma == std::string::npos)
            return {};
        from = comma + 1;
    }
}

// S: before a value, for the sensor at station S alone; 0 for every sensor.
bool stationPrefix(const std::string &text, std::size_t colon, int &station)
{
    // Without a colon the station stays 0 and the text is accepted; a caller that requires the
    // prefix has to test for the colon itself, as readTwin() does.
    station = 0;
    return colon == std::string::npos
        || (toInt(text.substr(0, colon), station) && station >= kFirstStation
            && station <= kLastStation);
}

// ADDR=VALUE for every sensor, S:ADDR=VALUE for the one at station S.
std::string readRegister(const std::string &text, SimOptions &o)
{
    const std::size_t colon = text.find(':');
    const std::size_t eq = text.find('=');
    int station = 0;
    int address = 0;
    int value = 0;
    // For 2:0=-5 the colon is at 1 and the equals sign at 3, so the address is the text from 2 up
    // to 3 and the value starts at 4.
    const std::size_t addressAt = colon == std::string::npos ? 0 : colon + 1;
    // A colon after the equals sign is refused before a length is computed from the two positions,
    // where the subtraction would wrap.
    if (eq == std::string::npos || (colon != std::string::npos && colon > eq)
        || !stationPrefix(text, colon, station)
        || !toInt(text.substr(addressAt, eq - addressAt), address) || address < 0
        || address >= SensorModel::kRegisterCount)
        return "--register takes [S:]ADDR=VALUE, ADDR 0-"
            + std::to_string(SensorModel::kRegisterCount - 1) + "; not " + text;
    // The range spans the signed and the unsigned reading of 16 bits; -10 is kept as given here
    // and becomes 65526 when it is stored in the sensor.
    if (!toInt(text.substr(eq + 1), value) || value < -32768 || value > 65535)
        return "--register: VALUE takes -32768 to 65535 (a 16-bit register); not "
            + text.substr(eq + 1);
    o.registers.push_back({station, address, value});
    return {};
}

// MS for every sensor, S:MS for the one at station S.
std::string readLatency(const std::string &text, SimOptions &o)
{
    const std::size_t colon = text.find(':');
    int station = 0;
    int ms = 0;
    if (!stationPrefix(text, colon, station)
        || !toInt(colon == std::string::npos ? text : text.substr(colon + 1), ms) || ms < 0
        || ms > 60000)
        return "--latency takes [S:]MS, MS 0-60000; not " + text;
    o.latencies.push_back({station, ms});
    return {};
}

// S:MS, a second sensor at station S answering MS late.
std::string readTwin(const std::string &text, SimOptions &o)
{
    const std::size_t colon = text.find(':');
    int station = 0;
    int ms = 0;
    if (colon == std::string::npos || !stationPrefix(text, colon, station)
        || !toInt(text.substr(colon + 1), ms) || ms < 0 || ms > 60000)
        return "--twin takes S:MS, S " + kStationRange + ", MS 0-60000; not " + text;
    o.twins.push_back({station, ms});
    return {};
}

std::string readFault(const std::string &text, SimOptions &o)
{
    const auto fault = parseFault(text);
    if (!fault)
        return "--fault takes drop, split, corrupt, junk, stray, exception or station[:EVERY]";
    o.faults.push_back(*fault);
    return {};
}

// A choice among words, each giving the field its value.
template<typename T>
Reader oneOf(T SimOptions::*field, std::map<std::string, T> words, std::string refusal)
{
    return [=](const std::string &text, SimOptions &o) {
        const auto word = words.find(text);
        if (word == words.end())
            return refusal;
        o.*field = word->second;
        return std::string();
    };
}

Reader text(std::string SimOptions::*field)
{
    return [=](const std::string &value, SimOptions &o) {
        o.*field = value;
        return std::string();
    };
}

Reader on(bool SimOptions::*field)
{
    return [=](const std::string &, SimOptions &o) {
        o.*field = true;
        return std::string();
    };
}

const std::vector<SimOption> &simOptions()
{
    // Built once on first use and kept from then on, so the pointers that parseSimArguments()
    // takes to its rows stay valid.
    static const std::vector<SimOption> kOptions {
        {"com", true, false, number(&SimOptions::com, 1, 255, "--com takes a port number 1-255")},
        {"device", true, false, text(&SimOptions::device)},
        {"baud", true, false,
            number(&SimOptions::baud, 50, 1 << 30, "--baud takes a rate in bit/s")},
        {"station", true, false, readStations},
        {"register", true, true, readRegister},
        {"drift", false, false, on(&SimOptions::drift)},
        {"fault", true, true, readFault},
        {"parity", true, false,
            oneOf<char>(&SimOptions::parity, {{"none", 'N'}, {"even", 'E'}, {"odd", 'O'}},
                "--parity takes none, even or odd")},
        {"stop-bits", true, false,
            oneOf<int>(&SimOptions::stopBits, {{"1", 1}, {"2", 2}}, "--stop-bits takes 1 or 2")},
        {"echo", false, false, on(&SimOptions::echo)},
        {"latency", true, true, readLatency},
        {"twin", true, true, readTwin},
        {"stamp", false, false, on(&SimOptions::stamp)},
        {"log", true, false, text(&SimOptions::log)},
    };
    return kOptions;
}

} // namespace

// Lets CLI11 split the command line, then runs the readers in the order the options were given.
// The first refusal ends the work, and the options may then hold the values read before it, so
// they are complete only after true.
bool parseSimArguments(
    const std::vector<std::string> &args, SimOptions &options, std::string &error)
{
    CLI::App app("sensorsim");
    // With no help flag and extras allowed, --help and other unknown words end up in remaining()
    // and are reported below instead of by an exception.
    app.set_help_flag();
    app.allow_extras();
    app.allow_windows_style_options(false);
    std::map<const CLI::Option *, const SimOption *> of;
    for (const SimOption &o : simOptions()) {
        const std::string name = std::string("--") + o.name;
        // An option may come without its value here, so that the check below can name it; with a
        // required value CLI11 would throw first.
        CLI::Option *given
            = o.takesValue ? app.add_option(name)->expected(0, 1) : app.add_flag(name);
        // Repeats must get through the parser, both for the options that build lists and for the
        // message about one given twice.
        given->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        of[given] = &o;
    }
    try {
        // CLI11 expects a vector of arguments in reverse order.
        app.parse(std::vector<std::string>(args.rbegin(), args.rend()));
    } catch (const CLI::ParseError &e) {
        error = e.what();
        return false;
    }
    if (!app.remaining().empty()) {
        error = "unknown argument " + app.remaining().front();
        return false;
    }
    std::map<const CLI::Option *, std::size_t> seen;
    // parse_order() names an option once for each time it was given, and index picks the value of
    // that occurrence. For --register 0=1 --drift --register 1=2 the second --register has index 1
    // and reads 1=2, after drift was set.
    for (const CLI::Option *given : app.parse_order()) {
        const SimOption &o = *of[given];
        const std::size_t index = seen[given]++;
        const std::string name = std::string("--") + o.name;
        if (index > 0 && !o.repeatable) {
            error = name + " is given twice";
            return false;
        }
        const auto &results = given->results();
        const std::string value = o.takesValue && index < results.size() ? results[index] : "";
        if (o.takesValue && value.empty()) {
            error = name + " needs a value";
            return false;
        }
        if (std::string bad = o.read(value, options); !bad.empty()) {
            error = bad;
            return false;
        }
    }
    return true;
}

} // namespace sensortool
