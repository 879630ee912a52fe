/*
 * Serves one line, or a plant of several buses with a worker for each. The plant's own loop starts
 * the workers, watches for a bus that ended, a hang-up or a stop, and on a reload restarts just
 * the buses whose settings differ. Each worker builds its bus's outputs and options and then goes
 * through the same line-serving path as a single line, which sets up reopening and calibration
 * before the ticks begin. The workers read bus entries and settings owned by the plant's side, so
 * they must have stopped before those go away.
 */
#include "commands/serve/plant.h"

#include "commands/options.h"
#include "commands/serve/calibrationwrites.h"

#include <algorithm>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

namespace sensortool {

namespace {

// The console of the plant's threads: one line at a time, each bus's
// beginning with its name.
class SharedConsole : public Console
{
public:
    SharedConsole(Console &inner, std::shared_ptr<std::mutex> lock, std::string prefix)
        : m_inner(inner)
        , m_lock(std::move(lock))
        , m_prefix(std::move(prefix))
    { }
    bool out(const std::string &line) override
    {
        const std::lock_guard<std::mutex> hold(*m_lock);
        return m_inner.out(m_prefix + line);
    }
    void err(const std::string &line) override
    {
        const std::lock_guard<std::mutex> hold(*m_lock);
        m_inner.err(m_prefix + line);
    }

private:
    Console &m_inner;
    // One mutex is shared by all the consoles over the same inner one; a mutex for each would let
    // lines from different threads mix.
    std::shared_ptr<std::mutex> m_lock;
    std::string m_prefix;
};

class Plant
{
public:
    Plant(World &world, const PlantSettings &settings)
        : m_world(world)
        , m_settings(settings)
        , m_console(world.console(), m_lock, "")
    { }
    ~Plant() { stopAll(); }
    int run(const PlantConfig &config);

private:
    // Members are destroyed in reverse order, so the worker goes before the bus and the console it
    // uses. Keep it last.
    struct Running
    {
        PlantBus bus;
        std::unique_ptr<SharedConsole> console;
        std::unique_ptr<BusWorker> worker;
    };
    bool start(const PlantBus &bus);
    void stop(const std::string &name);
    void stopAll();
    void reload();
    // The status of a bus that ended by itself (its outputs failed), or -1.
    int endedBus(std::string &name) const;

    World &m_world;
    const PlantSettings &m_settings;
    // Must stay declared before m_console, whose constructor copies this pointer; members are
    // initialised in the order they are declared.
    std::shared_ptr<std::mutex> m_lock = std::make_shared<std::mutex>();
    SharedConsole m_console;
    std::map<std::string, Running> m_running;
};

// The name must not be running yet, since emplace would keep the old entry. The metrics sink is
// made first because the worker is handed its pointer.
bool Plant::start(const PlantBus &bus)
{
    Running r;
    r.bus = bus;
    r.console = std::make_unique<SharedConsole>(m_world.console(), m_lock, bus.name + ": ");
    Sink *metrics
        = m_settings.metrics ? m_settings.metrics->addBus(bus.name, bus.names()) : nullptr;
    const PlantSettings *settings = &m_settings;
    // The bus as the map keeps it: the worker reads it until it is stopped.
    Running &running = m_running.emplace(bus.name, std::move(r)).first->second;
    // Taken from the map's entry, not from the caller's bus, which in a reload lives only until
    // reload returns. A std::map does not move its entries when others are added or erased, so the
    // pointer holds until this one is erased.
    const PlantBus *own = &running.bus;
    running.worker = m_world.startWorker(*running.console, [own, settings, metrics](World &world) {
        return serveBus(world, *own, *settings, metrics);
    });
    if (!running.worker) {
        m_console.err("serve: this build cannot watch buses on threads of their own");
        return false;
    }
    return true;
}

// The order matters: the worker must have ended before its metrics are removed and its entry
// erased, as it uses both. `name` may be the map's own key, as when stopAll calls this, so it must
// not be used after the erase.
void Plant::stop(const std::string &name)
{
    const auto it = m_running.find(name);
    if (it == m_running.end())
        return;
    it->second.worker.reset(); // asks it to stop and waits
    if (m_settings.metrics)
        m_settings.metrics->removeBus(name);
    m_running.erase(it);
}

void Plant::stopAll()
{
    // All asked first, then each waited for: a stop takes the longest
    // exchange under way, not their sum.
    for (auto &[name, r] : m_running)
        if (r.worker)
            r.worker->stop();
    while (!m_running.empty())
        stop(m_running.begin()->first);
}

// Looks in order of name and gives the first bus found. -1 stands for none, so a worker's status
// has to be zero or more to be noticed.
int Plant::endedBus(std::string &name) const
{
    for (const auto &[busName, r] : m_running)
        if (r.worker && r.worker->finished()) {
            name = busName;
            return r.worker->status();
        }
    return -1;
}

// Compares the buses running with those in the file by name and identity. A changed bus is stopped
// and started anew; one with the same identity keeps its worker and its old entry. If the file
// cannot be read, nothing is touched.
void Plant::reload()
{
    PlantConfig fresh;
    std::string why;
    if (!m_settings.reread(fresh, why)) {
        m_console.err("serve: " + why + "; the buses go on as they were");
        return;
    }
    // Points into fresh.buses, which must not be altered while this is in use.
    std::map<std::string, const PlantBus *> wanted;
    for (const PlantBus &bus : fresh.buses)
        wanted[bus.name] = &bus;
    int removed = 0, changed = 0, added = 0;
    // The names are collected first because stop() erases from the map being walked. Asking every
    // worker here, before any is waited for, lets them wind down together.
    std::vector<std::string> going;
    for (auto &[name, r] : m_running) {
        const auto there = wanted.find(name);
        if (there == wanted.end() || there->second->identity != r.bus.identity) {
            going.push_back(name);
            r.worker->stop();
        }
    }
    for (const std::string &name : going) {
        stop(name);
        ++(wanted.count(name) ? changed : removed);
    }
    for (const PlantBus &bus : fresh.buses) {
        if (m_running.count(bus.name))
            continue;
        if (!start(bus))
            return;
        if (std::find(going.begin(), going.end(), bus.name) == going.end())
            ++added;
    }
    // With A, B and C running and a file that keeps A, changes B, drops C and adds D, one is
    // added, one removed and one changed. Three then run, and 3 - (1 + 1) leaves one going on.
    m_console.err("serve: " + m_settings.file + " read again: " + std::to_string(added)
        + " buses added, " + std::to_string(removed) + " removed, " + std::to_string(changed)
        + " changed and started again, "
        + std::to_string(m_running.size() - std::size_t(added + changed)) + " going on");
}

int Plant::run(const PlantConfig &config)
{
    m_world.reloadOnHangUp();
    // If a bus cannot be started, the return leaves those already running to the destructor, which
    // stops them.
    for (const PlantBus &bus : config.buses)
        if (!start(bus))
            return kPortFailed;
    TickIo *io = m_world.tickIo(m_settings.utc);
    int status = kDone;
    while (!io->stopRequested()) {
        io->pause(100);
        // A stop that came during the pause ends the run as done, before an ended bus or a hang-up
        // is looked at.
        if (io->stopRequested())
            break;
        std::string name;
        if (const int ended = endedBus(name); ended >= 0) {
            m_console.err("serve: bus " + name + " ended; the others are stopped");
            // Buses are meant to run until stopped, so one that ended by itself counts as a
            // failure even if its own status was kDone.
            status = ended == kDone ? int(kPortFailed) : ended;
            break;
        }
        if (m_world.hangUpSeen())
            reload();
    }
    stopAll();
    return status;
}

} // namespace

int serveLine(World &world, const std::shared_ptr<LineOptions> &line, const ServeOptions &options,
    bool utc, Sink &outputs, const std::vector<std::uint8_t> &writable,
    const std::function<bool(TickIo &io, ModbusClient *&current)> &beforeTicks)
{
    // Every station is there from the first scrape, before the line is.
    outputs.declare(options.stations);
    // A line not there yet (an adapter not yet plugged in, a gateway
    // still booting) is waited for, as a lost one is.
    ModbusClient *client = world.openLine(*line);
    // Gives up at once if the user interrupted or the line is of a kind that cannot come back;
    // otherwise the null client goes on to the tick loop, which tries to open it at each tick.
    if (!client && (world.interrupted() || !world.mayComeBack()))
        return opt::noLine(world);
    TickIo *io = world.tickIo(utc);
    io->unixSeconds = [] { return double(std::time(nullptr)); };
    // A variable apart from `client`, because the reopening and the calibration hold it by
    // reference to follow the line; it has to last until serveCommand returns.
    ModbusClient *current = client;
    opt::reopenWhenLost(world, line, *io, current);
    if (!beforeTicks(*io, current))
        return kPortFailed;
    calibrateBetweenTicks(*io, current, outputs, writable, world.console(), "serve");
    const int status = serveCommand(client, world.console(), options, *io, outputs);
    world.finish();
    return status;
}

int serveBus(World &world, const PlantBus &bus, const PlantSettings &settings, Sink *metrics)
{
    Console &console = world.console();
    Sinks outputs;
    if (metrics)
        outputs.add(metrics);
    ServeOptions options;
    options.stations = bus.addresses();
    options.interval = bus.interval;
    options.backoff = settings.backoff;
    // Stays empty without MQTT, and calibrateBetweenTicks then leaves the pause as it is.
    std::vector<std::uint8_t> writable;
    if (settings.mqtt) {
        for (const PlantStation &s : bus.stations)
            if (s.writable || settings.writable)
                writable.push_back(s.address);
        // A copy for this bus: the settings are shared by all the workers, and id, stations and
        // names differ from bus to bus.
        MqttOptions o = *settings.mqtt;
        o.id = bus.name;
        o.stations = options.stations;
        o.names = bus.names();
        o.writable = {writable.begin(), writable.end()};
        std::string error;
        Sink *publisher = world.serveMqtt(o, bus.line, error);
        if (!publisher) {
            console.err("serve: " + error);
            return kPortFailed;
        }
        outputs.add(publisher);
    }
    auto line = std::make_shared<LineOptions>(bus.line);
    line->verbose = line->verbose || settings.verbose;
    return serveLine(world, line, options, settings.utc, outputs, writable,
        [&outputs, &console](TickIo &, ModbusClient *&) {
            // The tick loop takes notes only after a turn's result, so those left from setting up
            // the outputs are said here, before the first tick.
            for (const std::string &note : outputs.takeNotes())
                console.err("serve: " + note);
            return true;
        });
}

int runPlant(World &world, const PlantConfig &config, const PlantSettings &settings)
{
    Plant plant(world, settings);
    return plant.run(config);
}

} // namespace sensortool
