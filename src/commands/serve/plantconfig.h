// serve's plant file: the buses a plant's one serve watches, each with its
// line, its interval and its stations (with names), and the outputs they
// share. Read with yaml-cpp; every value goes through the option the command
// line would give it to, so that a key takes what its option takes.
#pragma once

#include "commands/command.h"
#include "commands/lineoptions.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sensortool {

struct PlantStation
{
    std::uint8_t address = 0;
    std::string name; // shown in Home Assistant and as the name label; may be empty
    bool writable = false; // its calibration may be set over MQTT
};

struct PlantBus
{
    std::string name; // [a-zA-Z0-9_-]+: the MQTT id and the bus label
    LineOptions line;
    int interval = 1000; // ms between tick starts
    std::vector<PlantStation> stations;
    // The bus's entry as the file gives it, in one canonical text: two reads
    // of the file give one bus the same text unless its settings changed.
    std::string identity;
    int fileLine = 0; // where its entry begins, from 1

    std::vector<std::uint8_t> addresses() const
    {
        std::vector<std::uint8_t> all;
        for (const PlantStation &s : stations)
            all.push_back(s.address);
        return all;
    }
    std::map<std::uint8_t, std::string> names() const
    {
        std::map<std::uint8_t, std::string> all;
        for (const PlantStation &s : stations)
            if (!s.name.empty())
                all[s.address] = s.name;
        return all;
    }
};

struct PlantConfig
{
    std::vector<PlantBus> buses;
};

// Reads a plant file's text into `config`. The top-level keys other than
// buses go to the options of `top` by their names with '_' for '-'
// (listen, mqtt, web_config); a bus's keys to its line's options (port,
// baud, parity, stop_bits, timeout, retries, gap, echo) and interval, and
// its stations to their address, name, timeout and writable. False, with
// `error` naming `file`, the line and the key, where a value is refused,
// a key is not known, or a name or address is there twice.
bool readPlantConfig(const std::string &text, const std::string &file,
    const std::vector<Option> &top, PlantConfig &config, std::string &error);

} // namespace sensortool
