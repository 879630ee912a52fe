/*
 * Turns an MQTT URL and names into checked settings, and builds the topics and Home Assistant
 * discovery messages for a bus of sensors. Nothing here talks to a broker: parseMqttUrl fills an
 * MqttOptions, and MqttTopics derives its strings from those options and a station number. The
 * topics share the head base/id/, so the functions that read a station back out of a received
 * topic undo what the builders here put together. The text checks report through their return
 * value, an empty string meaning that the input was accepted.
 */
#include "sinks/mqtt/mqttmessages.h"

#include "line/transports.h"

#include "exchange/reading.h"
#include "protocol/sensormap.h"
#include "sinks/json/jsontext.h"

#include <algorithm>
#include <array>

namespace sensortool {

namespace {

// Spelled out as ASCII ranges because isalnum follows the locale. MQTT's '/', '+' and '#' fail the
// test, and so does each byte of a multi-byte UTF-8 character.
bool plainLevelCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
        || c == '_';
}

struct QuantityTopic
{
    const char *name; // the topic level and the entity's key
    const char *title;
    const char *deviceClass;
    const char *unit;
    const char *field; // in the state JSON
};
// The order matters: discovery() uses one row number both here and, through calibrationSet(), in
// Reading::kNames, so the two lists must agree or a number entity would set another quantity's
// calibration.
const std::array<QuantityTopic, 3> kQuantities {{
    {"pressure", "Pressure", "atmospheric_pressure", "kPa", "pressure_kPa"},
    {"temperature", "Temperature", "temperature", "\u00b0C", "temperature_C"},
    {"humidity", "Humidity", "humidity", "%", "humidity_pct"},
}};

} // namespace

std::string parseMqttUrl(const std::string &url, MqttOptions &options)
{
    const auto bad = [&url](const std::string &why) {
        return "--mqtt takes mqtt://[USER@]HOST[:PORT] or mqtts://...: " + why + " in \"" + url
            + "\"";
    };
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        options.tls = false;
        options.port = 1883;
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        options.tls = true;
        options.port = 8883;
        rest = url.substr(8);
    } else {
        return bad("no mqtt:// or mqtts://");
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    if (rest.find('/') != std::string::npos)
        return bad("a path");
    // A URL without a user clears one that the options held before.
    options.user.clear();
    // The last '@' parts user from host, so a user name may itself contain one: "a@b@host" gives
    // the user "a@b".
    if (const auto at = rest.rfind('@'); at != std::string::npos) {
        const std::string user = rest.substr(0, at);
        // Answered without bad(), which would repeat the URL, and the password with it, in the
        // message.
        if (user.find(':') != std::string::npos)
            return "--mqtt: a password in the URL is refused, as every user's ps shows the "
                   "command line; give it in --mqtt-password-file FILE or "
                   "SENSORCTL_MQTT_PASSWORD";
        if (user.empty())
            return bad("an empty user");
        options.user = user;
        rest = rest.substr(at + 1);
    }
    std::string error;
    const auto address = hostAndPort(rest, std::uint16_t(options.port), "HOST[:PORT]", error);
    if (!address)
        return bad(error);
    options.port = address->port;
    const std::string host = address->host;
    options.host = host;
    options.url = url;
    return {};
}

// Makes one valid topic level of a host name: "my pi.lan" becomes "my_pi". A name that starts with
// a dot is not cut there, which would leave nothing, so ".lan" becomes "_lan". A character of two
// UTF-8 bytes turns into two underscores.
std::string hostId(const std::string &hostName)
{
    std::string id = hostName.empty() ? std::string("sensorctl") : hostName;
    if (const auto dot = id.find('.'); dot != std::string::npos && dot > 0)
        id = id.substr(0, dot); // the host's own name, not its domain
    for (char &c : id) {
        if (!plainLevelCharacter(c))
            c = '_';
    }
    return id;
}

// Returns the rest of a sentence whose subject the caller supplies, or nothing when the text is
// good.
std::string checkTopicLevels(const std::string &text, bool severalLevels)
{
    if (text.empty())
        return "is empty";
    // Topics, client ids and Home Assistant's ids are built from it.
    if (text.size() > kMostTopicLevelsLength)
        return "is longer than " + std::to_string(kMostTopicLevelsLength) + " characters";
    std::size_t start = 0;
    while (true) {
        // On the last level slash is npos, and substr stops at the end of the text. After a
        // trailing slash start equals the size, which substr allows, so "plant/" is found to have
        // an empty level.
        const auto slash = text.find('/', start);
        const std::string level = text.substr(start, slash - start);
        if (level.empty())
            return "has an empty level";
        if (!std::all_of(level.begin(), level.end(), plainLevelCharacter))
            return "takes letters, digits, '-' and '_' only"
                + std::string(severalLevels ? ", in levels parted by '/'" : "");
        if (slash == std::string::npos)
            break;
        if (!severalLevels)
            return "is one level: no '/'";
        start = slash + 1;
    }
    return {};
}

MqttTopics::MqttTopics(const MqttOptions &options)
    : m_options(options)
{ }

std::string MqttTopics::status() const
{
    return m_options.base + "/" + m_options.id + "/status";
}

std::string MqttTopics::state(std::uint8_t station) const
{
    return m_options.base + "/" + m_options.id + "/" + std::to_string(station) + "/state";
}

std::string MqttTopics::availability(std::uint8_t station) const
{
    return m_options.base + "/" + m_options.id + "/" + std::to_string(station) + "/availability";
}

// The '+' stands for exactly one level in a subscription, here the station;
// stationOfAvailability() reads it back from a topic received.
std::string MqttTopics::everyAvailability() const
{
    return m_options.base + "/" + m_options.id + "/+/availability";
}

int MqttTopics::stationOfAvailability(const std::string &topic) const
{
    const std::string head = m_options.base + "/" + m_options.id + "/";
    const std::string tail = "/availability";
    // The length test comes first: it keeps the subtractions below from wrapping and leaves at
    // least one character between head and tail.
    if (topic.size() <= head.size() + tail.size() || topic.rfind(head, 0) != 0
        || topic.compare(topic.size() - tail.size(), tail.size(), tail) != 0)
        return -1;
    const std::string number = topic.substr(head.size(), topic.size() - head.size() - tail.size());
    // At most three digits, so stoi can neither throw nor overflow; the range 1 to 247 is that of
    // Modbus station addresses, 0 being the broadcast.
    if (number.empty() || number.size() > 3
        || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return -1;
    const int station = std::stoi(number);
    return station >= 1 && station <= 247 ? station : -1;
}

std::string MqttTopics::calibration(std::uint8_t station) const
{
    return m_options.base + "/" + m_options.id + "/" + std::to_string(station) + "/calibration";
}

std::string MqttTopics::calibrationSet(std::uint8_t station, int row) const
{
    return calibration(station) + "/" + Reading::kNames[row] + "/set";
}

std::string MqttTopics::everyCalibrationSet() const
{
    return m_options.base + "/" + m_options.id + "/+/calibration/+/set";
}

// Sets station and row only when it returns true.
bool MqttTopics::ofCalibrationSet(const std::string &topic, std::uint8_t &station, int &row) const
{
    const std::string head = m_options.base + "/" + m_options.id + "/";
    if (topic.rfind(head, 0) != 0)
        return false;
    const std::size_t slash = topic.find('/', head.size());
    const std::string number = topic.substr(head.size(), slash - head.size());
    if (slash == std::string::npos || number.empty() || number.size() > 3
        || !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const int s = std::stoi(number);
    if (s < 1 || s > 247)
        return false;
    for (int r = 0; r < 3; ++r) {
        // Comparing with the rebuilt topic checks the quantity, the tail and the number's spelling
        // at once: "007" reads as 7, but the topic built for 7 differs, so it is refused.
        if (topic == calibrationSet(std::uint8_t(s), r)) {
            station = std::uint8_t(s);
            row = r;
            return true;
        }
    }
    return false;
}

// With base "plant/a", id "pi" and station 3 this gives "sensortool_plant_a_pi_3". Home Assistant
// knows the device and its entities by this text, so changing how it is built makes new ones of
// them.
std::string MqttTopics::nodeId(std::uint8_t station) const
{
    // A base other than the default is part of it: two bases with one id
    // are two sets of entities, not one overwritten by the other.
    std::string base;
    if (m_options.base != "sensortool") {
        base = m_options.base + "_";
        std::replace(base.begin(), base.end(), '/', '_');
    }
    return "sensortool_" + base + m_options.id + "_" + std::to_string(station);
}

std::string MqttTopics::homeAssistantStatus() const
{
    return m_options.prefix + "/status";
}

std::string MqttTopics::deviceName(std::uint8_t station) const
{
    const auto named = m_options.names.find(station);
    return named != m_options.names.end()
        ? named->second
        : "Sensor " + std::to_string(station) + " on " + m_options.id;
}

// Gives six messages whatever the arguments: a sensor and a calibration number for each quantity.
// An empty payload on a config topic tells Home Assistant to drop that entity, so removal sends
// the same topics without a payload.
std::vector<MqttMessage> MqttTopics::discovery(
    std::uint8_t station, const std::string &version, bool remove) const
{
    const std::string node = nodeId(station);
    // The device is the sensor; sensorctl, which publishes for it, is the
    // origin (Home Assistant logs it): its version is no firmware's.
    const std::string device = jsonObject({{"identifiers", "[" + jsonString(node) + "]"},
        {"model", jsonString("Air pressure, temperature and humidity sensor (Modbus RTU)")},
        {"name", jsonString(deviceName(station))}});
    const std::string origin
        = jsonObject({{"name", jsonString("sensorctl")}, {"sw_version", jsonString(version)}});
    // With the mode "all", an entity is available only while both topics say so: the program's own
    // status and this station's availability.
    const std::string availability = "[" + jsonObject({{"topic", jsonString(status())}}) + ","
        + jsonObject({{"topic", jsonString(this->availability(station))}}) + "]";
    std::vector<MqttMessage> messages;
    for (const QuantityTopic &q : kQuantities) {
        MqttMessage m;
        m.topic = m_options.prefix + "/sensor/" + node + "/" + q.name + "/config";
        // jsonObject() takes values already in JSON: text goes through jsonString(), while nested
        // objects and numbers are put in as they are.
        if (!remove)
            m.payload = jsonObject({{"availability", availability},
                {"availability_mode", jsonString("all")}, {"device", device},
                {"device_class", jsonString(q.deviceClass)},
                // The state's status and time beside the value.
                {"json_attributes_topic", jsonString(state(station))},
                {"name", jsonString(q.title)}, {"origin", origin},
                {"state_class", jsonString("measurement")},
                {"state_topic", jsonString(state(station))},
                // The sensor's hundredths, not 25.3 one time and 25.31 the next.
                {"suggested_display_precision", "2"},
                {"unique_id", jsonString(node + "_" + q.name)},
                {"unit_of_measurement", jsonString(q.unit)},
                {"value_template", jsonString(std::string("{{ value_json.") + q.field + " }}")}});
        messages.push_back(m);
    }
    // The calibration, as numbers Home Assistant may set: only where asked for.
    const bool writable = !remove && m_options.writable.count(station) > 0;
    for (int row = 0; row < 3; ++row) {
        const QuantityTopic &q = kQuantities[std::size_t(row)];
        MqttMessage m;
        m.topic = m_options.prefix + "/number/" + node + "/" + q.name + "_calibration/config";
        // A station not listed as writable still gets the message, empty, which withdraws number
        // entities announced by an earlier run that allowed writing.
        if (writable)
            m.payload = jsonObject({{"availability", availability},
                {"availability_mode", jsonString("all")},
                {"command_topic", jsonString(calibrationSet(station, row))}, {"device", device},
                {"entity_category", jsonString("config")},
                {"json_attributes_topic", jsonString(calibration(station))},
                {"max", std::to_string(kCalibrationHigh)}, {"min", std::to_string(kCalibrationLow)},
                {"mode", jsonString("box")},
                {"name", jsonString(std::string(q.title) + " calibration")}, {"origin", origin},
                {"state_topic", jsonString(calibration(station))}, {"step", "1"},
                {"unique_id", jsonString(node + "_" + q.name + "_calibration")},
                {"value_template", jsonString(std::string("{{ value_json.") + q.name + " }}")}});
        messages.push_back(m);
    }
    return messages;
}

} // namespace sensortool
