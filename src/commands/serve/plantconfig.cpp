/*
 * Turns the text of a YAML file into a PlantConfig, walking from the top map to the buses and from
 * a bus to its stations. Most values go through the command line's options, which check them and
 * write them to the fields they are bound to. The reading stops at the first value refused,
 * carried up as a Refusal with its line and key, and the entry point at the end makes one message
 * of it or of yaml-cpp's exception. A bus is built in a local object and joins the config once it
 * is whole.
 */
#include "commands/serve/plantconfig.h"

#include "commands/options.h"
#include "protocol/sensormap.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <set>

namespace sensortool {

namespace {

using namespace opt;

// Why the file is refused: where, and about which key.
struct Refusal
{
    int line = 0; // from 1
    std::string key;
    std::string why;
};

int lineOf(const YAML::Node &node)
{
    // yaml-cpp counts lines from 0: a node on the file's first line gives 0 + 1 = 1.
    return node.Mark().line + 1;
}

Refusal refusal(const YAML::Node &at, const std::string &key, const std::string &why)
{
    return {lineOf(at), key, why};
}

// An option's message without the option's own name, which the key says.
std::string withoutOptionName(std::string message, const std::string &option)
{
    // For the option baud, "--baud: too high" becomes "too high". An empty option name takes off
    // the dashes alone, so "--gap too long" becomes "gap too long"; readBus uses that for
    // checkLine's messages, where the key reported is always port.
    const std::string named = "--" + option;
    if (message.rfind(named, 0) != 0)
        return message;
    message.erase(0, named.size());
    while (!message.empty() && (message.front() == ':' || message.front() == ' '))
        message.erase(0, 1);
    return message;
}

const Option *optionNamed(const std::vector<Option> &options, const std::string &name)
{
    for (const Option &o : options)
        if (o.name == name)
            return &o;
    return nullptr;
}

// A key's value through the option of its name: a scalar, or true for a switch.
std::optional<Refusal> give(const Option &option, const std::string &key, const YAML::Node &value)
{
    if (!value.IsScalar())
        return refusal(value, key, "takes one value, not a list or a map");
    std::string text = value.Scalar();
    // An option without a value name is a switch. For true its take gets an empty text; for false
    // it is not called, so the field keeps what it had. Other spellings, such as yes or True, are
    // refused.
    if (option.value.empty()) {
        if (text == "false")
            return std::nullopt;
        if (text != "true")
            return refusal(value, key, "takes true or false; not " + inQuotes(text));
        text.clear();
    }
    const std::string bad = option.take(text);
    if (!bad.empty())
        return refusal(value, key, withoutOptionName(bad, option.name));
    return std::nullopt;
}

// The key's option name: stop_bits is --stop-bits.
std::string optionNameOf(std::string key)
{
    std::replace(key.begin(), key.end(), '_', '-');
    return key;
}

std::string keysText(const std::vector<std::string> &keys)
{
    // Keys a, b and c give "a, b or c"; a single key stands alone.
    std::string text;
    for (std::size_t i = 0; i < keys.size(); ++i)
        text += (i == 0 ? "" : i + 1 == keys.size() ? " or " : ", ") + keys[i];
    return text;
}

bool validName(const std::string &name)
{
    // The ranges are compared directly, so the locale has no say and the bytes of letters beyond
    // ASCII are refused.
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '_' || c == '-';
    });
}

// A map's keys, all but `skipped`, each given to the option of its name
// among `options` when it is one of `keys`; any other refused as no key of
// `whose`, with the keys there are. The options given go into `given`.
std::optional<Refusal> giveKeys(const YAML::Node &map, const std::vector<std::string> &keys,
    const std::vector<std::string> &skipped, const std::vector<Option> &options,
    const std::string &whose, GivenOptions &given)
{
    for (auto it = map.begin(); it != map.end(); ++it) {
        const std::string key = it->first.Scalar();
        if (std::find(skipped.begin(), skipped.end(), key) != skipped.end())
            continue;
        // Two conditions: the key is listed in `keys`, and an option has its name once '_' is '-'.
        // So an option left out of the list cannot be reached from the file, and stop-bits written
        // for stop_bits is refused though the option exists.
        const Option *option = std::find(keys.begin(), keys.end(), key) != keys.end()
            ? optionNamed(options, optionNameOf(key))
            : nullptr;
        if (!option)
            return refusal(it->first, key, "is no key of " + whose + " (" + keysText(keys) + ")");
        if (auto bad = give(*option, key, it->second))
            return bad;
        given.add(option->name);
    }
    return std::nullopt;
}

std::optional<Refusal> readStation(const YAML::Node &entry, PlantBus &bus)
{
    if (!entry.IsMap())
        return refusal(entry, "stations", "each station is a map with its address");
    PlantStation station;
    // The address is read ahead of the other keys, wherever it stands in the map: a timeout is
    // stored under it.
    const YAML::Node address = entry["address"];
    if (!address)
        return refusal(entry, "stations", "a station without its address");
    // This variable hides opt::number in the whole function, hence the calls spelled with opt::.
    int number = 0;
    Option addressOption
        = opt::number("address", "S", "", kFirstStation, kLastStation, "a station", number);
    if (auto bad = give(addressOption, "address", address))
        return bad;
    station.address = std::uint8_t(number);
    // Looks at this bus alone: another bus may have a station of the same address.
    for (const PlantStation &other : bus.stations)
        if (other.address == station.address)
            return refusal(
                address, "address", "station " + std::to_string(number) + " is on this bus twice");
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        const std::string key = it->first.Scalar();
        const YAML::Node value = it->second;
        if (key == "address")
            continue;
        if (key == "name") {
            if (!value.IsScalar() || value.Scalar().empty() || value.Scalar().size() > 100)
                return refusal(value, key, "takes a name of 1 to 100 characters");
            station.name = value.Scalar();
            // The cast matters where char is signed: a byte from 0x80 up, as in UTF-8 text, would
            // be negative there and count as a control character.
            for (char c : station.name)
                if (static_cast<unsigned char>(c) < 0x20)
                    return refusal(value, key, "a name holds no control characters");
        } else if (key == "timeout") {
            int ms = 0;
            if (auto bad
                = give(opt::number("timeout", "MS", "", 1, 600000, "milliseconds", ms), key, value))
                return bad;
            // Kept in the line's options under the address, since PlantStation has no field for
            // it.
            bus.line.stationTimeouts[station.address] = ms;
        } else if (key == "writable") {
            if (auto bad = give(flag("writable", 0, "", station.writable), key, value))
                return bad;
        } else {
            return refusal(
                it->first, key, "is no key of a station's (address, name, timeout or writable)");
        }
    }
    // Added last, so that a refused entry leaves no half-read station in the list.
    bus.stations.push_back(station);
    return std::nullopt;
}

std::optional<Refusal> readStations(const YAML::Node &value, PlantBus &bus)
{
    if (value.IsScalar()) {
        // A list as --station takes it: 1,2,5 or 1-15.
        std::vector<std::uint8_t> list;
        if (auto bad = give(opt::stations(list), "stations", value))
            return bad;
        for (const std::uint8_t a : list)
            bus.stations.push_back({a, {}, false});
        return std::nullopt;
    }
    if (!value.IsSequence() || value.size() == 0)
        return refusal(value, "stations", "takes a list of stations, each with its address");
    for (const YAML::Node &entry : value)
        if (auto bad = readStation(entry, bus))
            return bad;
    return std::nullopt;
}

const std::vector<std::string> kBusKeys {"name", "port", "baud", "parity", "stop_bits", "timeout",
    "retries", "gap", "echo", "rs485", "interval", "stations"};

std::optional<Refusal> readBus(const YAML::Node &entry, PlantBus &bus)
{
    if (!entry.IsMap())
        return refusal(entry, "buses", "each bus is a map with its name, port and stations");
    bus.fileLine = lineOf(entry);
    // Written out again from the parsed nodes, so a changed comment or indentation in the file
    // does not change this text, while a changed value or another order of the keys does.
    bus.identity = YAML::Dump(entry);
    const YAML::Node name = entry["name"];
    if (!name || !name.IsScalar() || !validName(name.Scalar()))
        return refusal(name ? name : entry, "name",
            "each bus has a name of letters, digits, _ and - (hall, line-2), at most 64");
    bus.name = name.Scalar();
    if (!entry["port"])
        return refusal(entry, "port", "bus " + bus.name + " has no port");
    // These options write straight into `bus`, so they must not be used once it has moved. They
    // are local here, and readTop moves the bus after this function has returned.
    std::vector<Option> options = lineOptions(bus.line);
    options.push_back(
        opt::number("interval", "MS", "", 50, 86400000, "milliseconds", bus.interval));
    GivenOptions given;
    // The stations last: a station's own timeout goes over the bus's.
    if (auto bad = giveKeys(entry, kBusKeys, {"name", "stations"}, options, "a bus's", given))
        return bad;
    // checkLine gets the keys that were given beside the values, and so can tell a default from a
    // setting. What it refuses is reported at the line where the bus's entry begins.
    if (const std::string bad = checkLine(bus.line, given); !bad.empty())
        return refusal(entry, "port", withoutOptionName(bad, ""));
    // A key left out means station 1 alone. A key written with nothing after it is there, with a
    // null value, and readStations refuses it as no list.
    if (const YAML::Node stations = entry["stations"]) {
        if (auto bad = readStations(stations, bus))
            return bad;
    } else {
        bus.stations.push_back({1, {}, false});
    }
    return std::nullopt;
}

std::optional<Refusal> readTop(
    const YAML::Node &root, const std::vector<Option> &top, PlantConfig &config)
{
    if (!root.IsMap())
        return Refusal {lineOf(root), "buses", "the file is a map, beginning with buses:"};
    const YAML::Node buses = root["buses"];
    if (!buses || !buses.IsSequence() || buses.size() == 0)
        return refusal(buses ? buses : root, "buses", "the file names its buses: a list of them");
    std::vector<std::string> known {"buses"};
    for (const Option &o : top) {
        std::string key = o.name;
        std::replace(key.begin(), key.end(), '-', '_');
        known.push_back(key);
    }
    GivenOptions given;
    if (auto bad = giveKeys(root, known, {"buses"}, top, "the file's", given))
        return bad;
    std::set<std::string> names;
    for (const YAML::Node &entry : buses) {
        PlantBus bus;
        if (auto bad = readBus(entry, bus))
            return bad;
        // insert says false in `second` where the name was there already. The names must differ,
        // as each is its bus's label and MQTT id.
        if (!names.insert(bus.name).second)
            return refusal(entry["name"], "name", "bus " + bus.name + " is named twice");
        config.buses.push_back(std::move(bus));
    }
    return std::nullopt;
}

} // namespace

bool readPlantConfig(const std::string &text, const std::string &file,
    const std::vector<Option> &top, PlantConfig &config, std::string &error)
{
    // Emptied first, so nothing of an earlier read stays. After a refusal it may hold the buses
    // read before the refused one: use it only when the result is true.
    config = {};
    std::optional<Refusal> bad;
    try {
        bad = readTop(YAML::Load(text), top, config);
    } catch (const YAML::Exception &e) {
        // Not YAML, or not as a plant file's keys are: where the parser stopped.
        error = file + " line " + std::to_string(e.mark.line + 1) + ": " + e.msg;
        return false;
    }
    if (!bad)
        return true;
    error = file + " line " + std::to_string(bad->line) + ", " + bad->key + ": " + bad->why;
    return false;
}

} // namespace sensortool
