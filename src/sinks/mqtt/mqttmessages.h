// What serve publishes to an MQTT broker, as topics and payloads, and the
// broker's address as --mqtt gives it. The connection itself is the network
// module's (libmosquitto); this is the part that says what goes where.
//
//   BASE/ID/status                    online, or offline (the last will)
//   BASE/ID/STATION/state             {"humidity_pct":..,"pressure_kPa":..,
//                                      "status":"ok","temperature_C":..,"time":..}
//   BASE/ID/STATION/availability      online while the station answers
//   PREFIX/sensor/NODE/QUANTITY/config  Home Assistant's discovery, a quantity each
//
// Every one of them is retained.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace sensortool {

struct MqttOptions
{
    std::string url; // as given, for messages
    std::string host;
    int port = 1883;
    bool tls = false; // mqtts://
    std::string user;
    std::string password; // from a file or the environment, never the command line
    std::string caFile; // --mqtt-ca
    std::string base = "sensortool"; // --mqtt-topic
    std::string id; // --mqtt-id; empty: hostId() of the machine
    bool discovery = true;
    std::string prefix = "homeassistant"; // --discovery-prefix
    std::vector<std::uint8_t> stations;
    std::map<std::uint8_t, std::string> names; // a plant's station names, its devices' names
    // Stations whose calibration Home Assistant may set (--mqtt-writable):
    // each gets three number entities; every other has none.
    std::set<std::uint8_t> writable;
};

// mqtt://[USER@]HOST[:PORT] or mqtts://...; an error, or empty. A password in
// the URL is refused: the command line is there for every user's ps to see.
std::string parseMqttUrl(const std::string &url, MqttOptions &options);

// The default id, a topic level from the machine's own name ("plant-pc.example"
// -> "plant-pc"): letters, digits, '-' and '_' only. Not the port's name,
// which a re-plugged adapter changes (ttyUSB0 back as ttyUSB1), making new
// devices in Home Assistant and orphaning the old ones; a second bus on the
// host needs an --mqtt-id of its own.
std::string hostId(const std::string &hostName);
// An error for an --mqtt-id or --mqtt-topic that is not a plain level (or
// levels, for the base), or empty.
std::string checkTopicLevels(const std::string &text, bool severalLevels);
constexpr std::size_t kMostTopicLevelsLength = 128;

struct MqttMessage
{
    std::string topic;
    std::string payload; // empty: the retained message removed
};

class MqttTopics
{
public:
    explicit MqttTopics(const MqttOptions &options);
    std::string status() const;
    std::string state(std::uint8_t station) const;
    std::string availability(std::uint8_t station) const;
    // Where a station's availability is, for any station: the subscription
    // that finds the stations an earlier run published.
    std::string everyAvailability() const;
    // The station an availability topic is of, or -1.
    int stationOfAvailability(const std::string &topic) const;
    std::string homeAssistantStatus() const;
    // A station's node id in Home Assistant's discovery topics and unique ids:
    // sensortool_ID_STATION, or sensortool_BASE_ID_STATION for a base of its own.
    std::string nodeId(std::uint8_t station) const;
    // The device's name: the station's own, else "Sensor 5 on hall".
    std::string deviceName(std::uint8_t station) const;

    // A station's calibration, as last read (retained JSON: the three values
    // by name, and the last write's result).
    std::string calibration(std::uint8_t station) const;
    // Where Home Assistant sets one of its values (row 0-2).
    std::string calibrationSet(std::uint8_t station, int row) const;
    std::string everyCalibrationSet() const;
    // The station and row of a calibration-set topic; false for any other topic.
    bool ofCalibrationSet(const std::string &topic, std::uint8_t &station, int &row) const;

    // The discovery configs of a station, one per quantity, and its three
    // calibration numbers where it is writable (else those topics emptied,
    // so that an earlier run's are not offered); with `remove`, every topic
    // with an empty payload.
    std::vector<MqttMessage> discovery(
        std::uint8_t station, const std::string &version, bool remove = false) const;

private:
    MqttOptions m_options;
};

} // namespace sensortool
