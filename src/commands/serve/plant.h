// serve's plant: several buses from one file, each watched by a worker of
// its own (its line, its schedule, its ledger, its MQTT identity) on a
// thread of its own, so that a lost or slow bus delays no other. The
// metrics server is shared: every bus's samples carry its name. A hang-up
// (SIGHUP) reads the file again; a bus added, removed or changed is started,
// stopped or restarted, and the others go on untouched.
#pragma once

#include "commands/serve/plantconfig.h"
#include "commands/world.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace sensortool {

struct PlantSettings
{
    std::string file; // for messages
    PlantMetrics *metrics = nullptr; // null: no metrics served
    // The broker and what the command line set for every bus; each bus's
    // id is its name.
    std::optional<MqttOptions> mqtt;
    bool writable = false; // every station's calibration may be set over MQTT
    bool backoff = true;
    bool verbose = false;
    bool utc = false;
    // Reads the file again into the config given; false, with why not.
    std::function<bool(PlantConfig &config, std::string &why)> reread;
};

// Runs the plant until a stop is asked (status 0) or a bus's outputs fail
// (the status its serve gave, the other buses stopped).
int runPlant(World &world, const PlantConfig &config, const PlantSettings &settings);

// One bus's serve, as the command line's serve runs, on its worker's world.
int serveBus(World &world, const PlantBus &bus, const PlantSettings &settings, Sink *metrics);

// What every serve of one line does, the command line's and each of a
// plant's buses: the stations declared to `outputs`, the line opened (one not
// there yet is waited for, as a lost one is), the calibration of `writable`
// set between the ticks, and the ticks run until a stop. `beforeTicks` says
// what is to be said and sets up what else shares the ticks' pauses (the
// gateway); false from it ends the run with kPortFailed.
int serveLine(World &world, const std::shared_ptr<LineOptions> &line, const ServeOptions &options,
    bool utc, Sink &outputs, const std::vector<std::uint8_t> &writable,
    const std::function<bool(TickIo &io, ModbusClient *&current)> &beforeTicks);

} // namespace sensortool
