/*
 * Builds the serve command: its options, their checks and its run, over one setup object that the
 * command's functions share. The options fill that object in whatever order they are given, the
 * check joins and completes them, and the run opens the outputs, so these three must come in that
 * order. One line is run with its outputs gathered in one Sinks; with a plant file the run first
 * reads the file, whose shared keys go through the same options, then checks the outputs and hands
 * the buses to runPlant. The tick loop itself is at the top and needs no setup.
 */
#include "commands/command.h"
#include "commands/commands.h"
#include "commands/gateway/gateway.h"
#include "commands/options.h"
#include "files/fileaccess.h"

#include "commands/schedule.h"
#include "commands/serve/plant.h"
#include "exchange/reading.h"
#include "protocol/sensormap.h"
#include "sinks/csv/csvsink.h"
#include "sinks/json/jsonsink.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace sensortool {

using namespace opt;

int serveCommand(
    ModbusClient *client, Console &console, const ServeOptions &options, TickIo &io, Sink &outputs)
{
    ScheduleOptions schedule;
    schedule.stations = options.stations;
    schedule.interval = options.interval;
    schedule.backoff = options.backoff;
    Schedule ticks(schedule, io, console, "serve");
    // Declared before the first tick, so that the outputs know the stations before a result of one
    // comes.
    outputs.declare(options.stations);
    ticks.run(client, outputs);
    // The schedule is asked for its client instead of using the argument: the line may have been
    // lost or opened again during the run, and there may be no client at all.
    if (ticks.client())
        ticks.client()->settle();
    // run returns both for a stop and for a failure; the failure's text is what tells them apart.
    if (!ticks.failure().empty()) {
        console.err("serve: " + ticks.failure());
        return kPortFailed;
    }
    return kDone;
}

int serveCommand(
    ModbusClient &client, Console &console, const ServeOptions &options, TickIo &io, Sink &outputs)
{
    return serveCommand(&client, console, options, io, outputs);
}

namespace {

// ADDRESS:PORT, an IPv6 address in brackets; the address is checked by the
// system when it binds.
std::string checkListen(const std::string &text)
{
    if (text.find(',') != std::string::npos)
        return "--listen takes one ADDRESS:PORT; not a list: " + inQuotes(text);
    std::string error;
    if (!hostAndPort(text, 0, "127.0.0.1:9750, [::1]:9750, 0.0.0.0:9750", error))
        return "--listen takes ADDRESS:PORT: " + error;
    return {};
}

// A file with a secret or a setting, at most `limit` bytes: its text, or why not.
std::string readSmallFile(const std::filesystem::path &file, std::size_t limit, std::string &text)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return "cannot read";
    // One byte more than the limit is asked for, which tells a full file from one too long without
    // reading the rest. With a limit of 10, a file of 10 bytes gives 10 and passes; one of 5000
    // gives 11 and is too long.
    text.assign(limit + 1, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    // A file shorter than the buffer puts the stream in a failed state, so the count, not the
    // state, says how much was read.
    text.resize(std::size_t(in.gcount()));
    return text.size() > limit ? "too long" : "";
}

// One of serve's settings files read whole: its text, or the message that
// refuses it. A directory, /dev/null or a FIFO is no settings file (refused,
// not read as an empty one); nor is one over 1 MiB (a device that never
// ends). `named` begins the messages, `cannotRead` is said when it cannot be
// read, `kind` is what a file too long is not.
std::string readSettingsFile(const std::filesystem::path &file, const std::string &named,
    const std::string &cannotRead, const std::string &kind, std::string &text)
{
    // Asked before the file is opened: opening a FIFO that has no writer would block here.
    if (const std::string why = notARegularFile(file); !why.empty())
        return named + " " + why;
    const std::string why = readSmallFile(file, (1 << 20) - 1, text);
    // This text is readSmallFile's signal, compared word for word: change it in both places or in
    // neither.
    if (why == "cannot read")
        return cannotRead;
    if (!why.empty())
        return named + " is over 1 MiB: not " + kind;
    return {};
}

// Everything serve's options fill in, checked before anything is opened,
// and the run over it. The table entry owns it.
class ServeSetup
{
public:
    // The command line's record of what was given, and the line.
    ServeSetup(std::shared_ptr<GivenOptions> given, std::shared_ptr<LineOptions> line)
        : m_given(std::move(given))
        , m_line(std::move(line))
    { }
    std::vector<Option> options();
    std::string check();
    int run(World &world);

private:
    std::vector<Option> listenOptions();
    Option webConfigOption();
    std::vector<Option> mqttOptions();
    // An MQTT option that names topic levels (one, or several parted by '/')
    // into `field`.
    Option topicLevels(const char *name, const char *value, const char *help, bool severalLevels,
        std::string MqttOptions::*field);
    std::string checkMqtt();
    std::string mqttOnlyGiven() const;
    // The checks of the outputs' settings (MQTT's, the web configuration's),
    // once the command line, or with --config the file, has given them.
    std::string checkOutputs();
    // --config: the plant file's buses, each on a worker of its own.
    Option configOption();
    std::string checkPlant() const;
    int runPlantFile(World &world);
    // The file read with the outputs' options taking its top-level keys
    // (`live`) or only noting them into `top`.
    bool readPlantFile(World &world, bool live, PlantConfig &config,
        std::map<std::string, std::string> &top, std::string &error);
    std::string readPasswordFile(MqttOptions &o);
    // The file is read before anything is opened: a setting it cannot take
    // is refused, never left unapplied.
    std::string readWebConfig();
    std::vector<Option> logOptions();
    std::string checkLogs() const;
    // The outputs the options name, into `outputs`; the status that ends
    // the run once said why not, else kDone.
    int openOutputs(World &world, Sinks &outputs);
    // What the logs lost, said; kFileFailed where they lost rows.
    int logsLost(Console &console) const;

    // The same record the command's entry holds, so it shows what was given by the time check
    // runs.
    std::shared_ptr<GivenOptions> m_given;
    std::shared_ptr<LineOptions> m_line;
    ServeOptions m_options;
    // The word none, taken instead of an address, means that no metrics are served.
    std::string m_listen = "127.0.0.1:9750";
    std::string m_webConfigFile;
    // Its notes are what is to be said at the start. The MQTT password file's go in here as well
    // as the web configuration's.
    WebConfig m_web;
    std::optional<MqttOptions> m_mqtt; // given; filled in once everything is taken
    // The MQTT options write here, whether or not --mqtt was given and in any order; checkMqtt
    // copies the whole into m_mqtt.
    MqttOptions m_mqttSettings;
    std::string m_passwordFile;
    // Its policy takes --append and --overwrite for both logs; openOutputs copies it to the JSON
    // one.
    LogTarget m_csv; // poll's logs beside the metrics, where given
    LogTarget m_json;
    bool m_utc = false;
    // Owned here because Sinks is given plain pointers, and because logsLost reads their counts
    // after the ticks have ended.
    std::vector<std::unique_ptr<LineLog>> m_logs;
    // One name for each of m_logs, at the same index.
    std::vector<std::string> m_logNames;
    // --gateway: the line shared with Modbus TCP clients between the ticks.
    std::string m_gatewayListen;
    bool m_writable = false; // --mqtt-writable
    std::string m_plantFile; // --config
    std::map<std::string, std::string> m_plantTop; // the file's listen, mqtt and web_config
    GatewayOptions m_gatewayOptions;
    // A member, as the pause that shareTheLine installs keeps a plain pointer to it and is called
    // after that function has returned.
    std::unique_ptr<Gateway> m_gateway;
    // The gateway served in the time the ticks leave; false once said why not.
    bool shareTheLine(World &world, TickIo &io, ModbusClient *&current, Sink &outputs);
};

std::vector<Option> ServeSetup::options()
{
    // Many of these options hold `this` or references to members, so the setup must neither move
    // nor go away while they are in use.
    std::vector<Option> all = with(lineOptions(*m_line),
        {stations(m_options.stations),
            number("interval", "MS",
                "Milliseconds from one poll of the stations to the next "
                "(default 1000).",
                50, 86400000, "milliseconds", m_options.interval)});
    all = with(with(all, listenOptions()),
        {noBackoff(m_options.backoff), webConfigOption(), configOption()});
    all = with(all,
        {{"gateway", 0, "ADDRESS:PORT",
            "Share the line with Modbus TCP clients there, in the time the ticks leave (as "
            "sensorctl gateway does).",
            [this](const std::string &text) {
                return gatewayListen("gateway", text, m_gatewayListen);
            }}});
    return with(with(all, mqttOptions()), logOptions());
}

std::vector<Option> ServeSetup::logOptions()
{
    // The option keeps the pointer `name` and a reference to `target`: the one has to be a
    // literal, the other a member.
    const auto file = [](const char *name, const char *help, LogTarget &target) -> Option {
        return {name, 0, "FILE", help, [name, &target](const std::string &text) {
                    if (text.empty() || text == "-")
                        return "--" + std::string(name)
                            + " takes a file name (serve's standard output is no log)";
                    target.file = text;
                    return std::string();
                }};
    };
    return {
        file("csv",
            "Keep poll's CSV log in FILE as well, every rule of poll --csv's: a strftime "
            "pattern (bus-%Y-%m-%d.csv) starts a new file, with its header, when the name "
            "changes; an existing log is refused unless --append or --overwrite.",
            m_csv),
        file("json", "Keep poll's JSON lines in FILE as well, as poll --json writes them.", m_json),
        flag("append", 0,
            "Add to an existing log under its header (a file that is not poll's log is refused "
            "and left as it is).",
            m_csv.policy.append),
        flag("overwrite", 0, "Replace an existing log.", m_csv.policy.overwrite),
        utcOption(m_utc),
    };
}

std::string ServeSetup::checkLogs() const
{
    // The third argument says whether there is a log at all, for the options that mean something
    // only with one.
    if (std::string bad = checkLogPolicy("serve", *m_given,
            !m_csv.file.empty() || !m_json.file.empty(), "a log: give --csv FILE or --json FILE");
        !bad.empty())
        return bad;
    // Two logs in one file would mix CSV rows with JSON lines. The names are compared as given,
    // before a pattern in them is filled in.
    if (!m_csv.file.empty() && m_csv.file == m_json.file)
        return "serve: --csv and --json name one file: give each a file of its own";
    return {};
}

std::vector<Option> ServeSetup::listenOptions()
{
    return {
        {"listen", 0, "ADDRESS:PORT",
            "Where /metrics is served (default 127.0.0.1:9750, this machine only); none "
            "serves no metrics (with --mqtt).",
            [this](const std::string &text) -> std::string {
                // The word none has no port and would fail the address check, so it goes around
                // it. Whether anything is left to serve is for check to say, when the other
                // options are known.
                if (text != "none") {
                    if (std::string bad = checkListen(text); !bad.empty())
                        return bad;
                }
                m_listen = text;
                return {};
            }},
        {"listen-allow", 0, "CIDR[,CIDR]...",
            "Serve only these addresses (192.0.2.7, 10.0.0.0/8, fd00::/8): a connection "
            "from any other is closed as it comes, so that only the Prometheus server is "
            "served.",
            [this](const std::string &text) -> std::string {
                // A second --listen-allow replaces the first one's list instead of adding to it.
                m_web.allow.clear();
                std::size_t from = 0;
                while (from <= text.size()) {
                    const std::size_t comma = std::min(text.find(',', from), text.size());
                    const std::string part = text.substr(from, comma - from);
                    from = comma + 1;
                    if (part.empty()
                        || part.find_first_not_of("0123456789abcdefABCDEF.:/") != std::string::npos)
                        return "--listen-allow takes addresses or ADDRESS/PREFIX, parted by "
                               "commas (10.0.0.0/8,192.0.2.7); not "
                            + inQuotes(text);
                    m_web.allow.push_back(part);
                }
                return {};
            }},
    };
}

Option ServeSetup::webConfigOption()
{
    // Only the name is kept here. readWebConfig reads the file later, from checkOutputs, so the
    // option serves the command line and the plant file's web_config alike.
    return {"web-config", 0, "FILE",
        "Basic authentication and HTTPS, in the Prometheus exporter toolkit's "
        "format: basic_auth_users, each with a bcrypt hash; tls_server_config with "
        "cert_file and key_file (not in the Windows build).",
        [this](const std::string &text) -> std::string {
            if (text.empty())
                return "--web-config takes a file";
            m_webConfigFile = text;
            return {};
        }};
}

Option ServeSetup::topicLevels(const char *name, const char *value, const char *help,
    bool severalLevels, std::string MqttOptions::*field)
{
    // Captures `this`, the pointer to the member and `name`, which is kept as a pointer and so has
    // to be a literal. The field is written only when the text has passed, so a refused one leaves
    // the default.
    return {name, 0, value, help, [=](const std::string &text) -> std::string {
                if (std::string bad = checkTopicLevels(text, severalLevels); !bad.empty())
                    return "--" + std::string(name) + " " + bad + ": " + inQuotes(text);
                m_mqttSettings.*field = text;
                return {};
            }};
}

std::vector<Option> ServeSetup::mqttOptions()
{
    // A file option of --mqtt's.
    const auto file = [](const char *name, const char *help, std::string &target) -> Option {
        return {name, 0, "FILE", help, [name, &target](const std::string &text) {
                    if (text.empty())
                        return "--" + std::string(name) + " takes a file";
                    target = text;
                    return std::string();
                }};
    };
    return {
        {"mqtt", 0, "URL",
            "Publish to the MQTT broker at mqtt://[USER@]HOST[:PORT] (1883) or mqtts://... "
            "(8883, TLS): the bus's status, each station's state and availability, and Home "
            "Assistant's discovery configs, all retained. The password comes from "
            "--mqtt-password-file or SENSORCTL_MQTT_PASSWORD, never the URL.",
            [this](const std::string &text) -> std::string {
                // The URL's parts go to m_mqttSettings beside the other MQTT options. The empty
                // MqttOptions put in m_mqtt below only marks that a broker was given: options
                // after --mqtt may still change the settings.
                if (std::string bad = parseMqttUrl(text, m_mqttSettings); !bad.empty())
                    return bad;
                m_mqtt = MqttOptions {};
                return {};
            }},
        file("mqtt-ca",
            "The certificate (PEM) of the authority that signed the broker's, for mqtts:// "
            "(default: the system's); the broker's name is checked against it.",
            m_mqttSettings.caFile),
        file("mqtt-password-file", "The file whose first line is the MQTT user's password.",
            m_passwordFile),
        topicLevels("mqtt-topic", "BASE", "The topics' first levels (default sensortool).", true,
            &MqttOptions::base),
        topicLevels("mqtt-id", "ID",
            "This bus's name in the topics (default: the machine's name and the port's, "
            "so two buses on one broker never clash).",
            false, &MqttOptions::id),
        {"mqtt-writable", 0, "",
            "Offer each station's three calibration values to Home Assistant as numbers it may "
            "set (0 to 2000): a value sent is range-checked, written between the ticks, read "
            "back and published. Off unless given: anyone who may publish on the broker could "
            "change a sensor.",
            [this](const std::string &) -> std::string {
                // Only noted here, as --station may come later on the command line; checkMqtt
                // turns it into the list of stations.
                m_writable = true;
                return {};
            }},
        {"no-discovery", 0, "", "Publish no Home Assistant discovery configs.",
            [this](const std::string &) -> std::string {
                m_mqttSettings.discovery = false;
                return {};
            }},
        topicLevels("discovery-prefix", "PREFIX",
            "Home Assistant's discovery prefix (default homeassistant).", true,
            &MqttOptions::prefix),
    };
}

Option ServeSetup::configOption()
{
    return {"config", 0, "FILE",
        "A plant's buses from a YAML file, each watched on its own (its line, interval, "
        "stations with names), with the listen, mqtt and web_config they share; a hang-up "
        "(SIGHUP) reads it again. The README gives its keys.",
        [this](const std::string &text) -> std::string {
            if (text.empty())
                return "--config takes a file";
            m_plantFile = text;
            return {};
        }};
}

// What the file gives is not given on the command line as well.
std::string ServeSetup::checkPlant() const
{
    // These have a key in the file, and a value from both places would leave open which one holds.
    // Options in neither list, such as --mqtt-topic, --listen-allow or --no-backoff, stay on the
    // command line and count for the whole plant. A new option of the line needs its name here and
    // in kBusKeys to be the file's.
    const std::string inFile = m_given->firstOf({"port", "baud", "parity", "stop-bits", "timeout",
        "retries", "gap", "echo", "rs485", "station", "interval", "listen", "mqtt", "web-config"});
    if (!inFile.empty())
        return "--" + inFile + " goes in the file with --config";
    const std::string notWith
        = m_given->firstOf({"mqtt-id", "gateway", "csv", "json", "append", "overwrite"});
    if (!notWith.empty())
        return "--" + notWith + " is for one bus, not with --config (a bus's MQTT id is its name)";
    return {};
}

// The first of the options given that go with a broker, or empty.
std::string ServeSetup::mqttOnlyGiven() const
{
    return m_given->firstOf({"mqtt-ca", "mqtt-password-file", "mqtt-topic", "mqtt-id",
        "no-discovery", "discovery-prefix", "mqtt-writable"});
}

std::string ServeSetup::check()
{
    // The file may name the broker and the web configuration, so with --config the checks below
    // would come too early. runPlantFile makes those of the broker's options and of the outputs
    // once it has read the file.
    if (!m_plantFile.empty())
        return checkPlant();
    const std::string mqttOnly = mqttOnlyGiven();
    if (!m_mqtt && !mqttOnly.empty())
        return "--" + mqttOnly + " goes with --mqtt";
    // The gateway does not count as an output here: --listen none with --gateway alone is refused.
    if (!m_mqtt && m_listen == "none" && m_csv.file.empty() && m_json.file.empty())
        return "--listen none leaves nothing to serve: add --mqtt URL";
    if (std::string bad = checkLogs(); !bad.empty())
        return bad;
    // Last, since it reads files: a contradiction among the options is said without touching any.
    return checkOutputs();
}

std::string ServeSetup::checkOutputs()
{
    // MQTT comes first, and its password file may leave a note in m_web; readWebConfig allows for
    // notes that are there already.
    if (m_mqtt) {
        if (std::string bad = checkMqtt(); !bad.empty())
            return bad;
    }
    return m_webConfigFile.empty() ? std::string() : readWebConfig();
}

std::string ServeSetup::checkMqtt()
{
    MqttOptions &o = *m_mqtt;
    // Replaces all of m_mqtt, so the stations, the writable ones and the password are set after
    // it.
    o = m_mqttSettings;
    o.stations = m_options.stations;
    // All of the stations or none: there is no list of single writable ones on the command line.
    if (m_writable)
        o.writable.insert(m_options.stations.begin(), m_options.stations.end());
    if (!o.caFile.empty() && !o.tls)
        return "--mqtt-ca goes with mqtts://";
    // The file goes before the environment, which is not looked at when a file is given. A
    // password file without a user in the URL is refused, while the variable without a user is
    // passed over.
    if (!m_passwordFile.empty())
        return readPasswordFile(o);
    if (const char *password = std::getenv("SENSORCTL_MQTT_PASSWORD"); password && !o.user.empty())
        o.password = password;
    return {};
}

std::string ServeSetup::readPasswordFile(MqttOptions &o)
{
    if (o.user.empty())
        return "--mqtt-password-file needs a user in the URL (mqtt://USER@HOST)";
    const auto file = std::filesystem::u8path(m_passwordFile);
    if (const std::string why = notARegularFile(file); !why.empty())
        return "--mqtt-password-file " + m_passwordFile + " " + why;
    // A password others can read is no reason to refuse: it becomes a note, printed when the run
    // starts.
    if (othersCanRead(file))
        m_web.notes.push_back(readableText(m_passwordFile));
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return "--mqtt-password-file: cannot read " + m_passwordFile;
    // The first line, however long the file (a device that never ends).
    char c = 0;
    // The loop ends at 4097 characters: at 4096 one more is still read, which tells a password of
    // just 4096, accepted, from a longer one, refused below.
    while (o.password.size() <= 4096 && in.get(c) && c != '\n')
        o.password.push_back(c);
    if (o.password.size() > 4096)
        return "--mqtt-password-file: the first line of " + m_passwordFile
            + " is longer than a password";
    // The file is read as binary, so a line ending in CR LF leaves the CR behind. One is taken
    // off; spaces at the end stay part of the password.
    if (!o.password.empty() && o.password.back() == '\r')
        o.password.pop_back();
    return {};
}

std::string ServeSetup::readWebConfig()
{
    const std::string named = "--web-config " + m_webConfigFile;
    const auto file = std::filesystem::u8path(m_webConfigFile);
    // One read as an empty configuration would serve /metrics open.
    std::string text;
    if (const std::string bad = readSettingsFile(file, named,
            "--web-config: cannot read " + m_webConfigFile, "a web configuration", text);
        !bad.empty())
        return bad;
    std::string error;
    // The notes from here on are parseWebConfig's own and get the file's name in front. With one
    // note there already from the password file, the loop starts at index 1 and leaves that one as
    // it was.
    const std::size_t noted = m_web.notes.size();
    if (!parseWebConfig(text, file.parent_path().u8string(), m_web, error))
        return named + ": " + error;
    for (std::size_t i = noted; i < m_web.notes.size(); ++i)
        m_web.notes[i] = named + ", " + m_web.notes[i];
    // Goes over both names in one loop, so that the message can say which setting is meant. An
    // empty name is a setting not given.
    for (const auto &[setting, name] :
        {std::pair {"cert_file", m_web.certFile}, std::pair {"key_file", m_web.keyFile}}) {
        // One that is not there is said by the TLS library, naming it.
        if (name.empty() || !std::filesystem::exists(std::filesystem::u8path(name)))
            continue;
        if (const std::string bad = notARegularFile(std::filesystem::u8path(name)); !bad.empty())
            return named + ": tls_server_config." + setting + " " + name + " " + bad;
    }
    if (othersCanRead(file))
        m_web.notes.push_back(readableText(m_webConfigFile));
    // Asked of the key and not of the certificate, which is public: a server sends it to whoever
    // connects.
    if (!m_web.keyFile.empty() && othersCanRead(std::filesystem::u8path(m_web.keyFile)))
        m_web.notes.push_back(readableText(m_web.keyFile));
    return {};
}

int ServeSetup::openOutputs(World &world, Sinks &outputs)
{
    std::string error;
    // The first output that cannot be opened ends the run with its status, before the line itself
    // is opened. Those opened earlier are in `outputs` by then.
    if (m_listen != "none") {
        Sink *metrics = world.serveMetrics(m_listen, m_web, error);
        if (!metrics) {
            world.console().err("serve: cannot listen on " + m_listen + ": " + error);
            return kPortFailed;
        }
        outputs.add(metrics);
    }
    if (m_mqtt) {
        Sink *publisher = world.serveMqtt(*m_mqtt, *m_line, error);
        if (!publisher) {
            world.console().err("serve: " + error);
            return kPortFailed;
        }
        outputs.add(publisher);
    }
    // The options wrote the policy and the time setting once; both logs get them here, before
    // either is opened.
    m_json.policy = m_csv.policy;
    m_json.jsonLines = true;
    m_csv.utc = m_json.utc = m_utc;
    for (const bool json : {false, true}) {
        const LogTarget &target = json ? m_json : m_csv;
        if (target.file.empty())
            continue;
        LogOutput *output = world.logOutput(target, "serve");
        // No message is printed here, unlike for the two outputs above.
        if (!output)
            return kFileFailed;
        // The two branches have different types; making the first a pointer to LineLog gives the
        // expression one type, to which the second converts.
        m_logs.push_back(json ? std::unique_ptr<LineLog>(std::make_unique<JsonSink>(*output))
                              : std::make_unique<CsvSink>(*output));
        m_logNames.push_back(target.file);
        outputs.add(m_logs.back().get());
    }
    return kDone;
}

int ServeSetup::logsLost(Console &console) const
{
    int status = kDone;
    for (std::size_t i = 0; i < m_logs.size(); ++i) {
        // A log that lost nothing is passed over, and the loop goes on after one that did, so that
        // each log with losses gets its line. One such log is enough for kFileFailed.
        if (m_logs[i]->lost() == 0)
            continue;
        console.err("serve: " + m_logNames[i] + ": rows written "
            + std::to_string(m_logs[i]->written()) + ", lost " + std::to_string(m_logs[i]->lost()));
        status = kFileFailed;
    }
    return status;
}

bool ServeSetup::shareTheLine(World &world, TickIo &io, ModbusClient *&current, Sink &outputs)
{
    std::string error;
    // Opened first: when the address cannot be had, io.pause is still the old one and false ends
    // the run.
    GatewayServer *server = world.gatewayServer(m_gatewayListen, error);
    if (!server) {
        world.console().err("serve: cannot listen on " + m_gatewayListen + ": " + error);
        return false;
    }
    world.console().err(
        "serve: Modbus TCP on " + m_gatewayListen + ", in the time the ticks leave");
    m_gatewayOptions.stations = m_options.stations;
    m_gatewayOptions.verbose = m_line->verbose;
    m_gateway = std::make_unique<Gateway>(m_gatewayOptions, world.console());
    // Holds `outputs` by reference, so they must last as long as the gateway may answer: they are
    // run's, and outlive serveLine.
    m_gateway->setOnAnswer([&outputs](const GatewayAnswer &a) {
        outputs.gatewayAnswered(a.client, a.status, a.queueSeconds);
    });
    // Each wait between ticks is the gateway's; the time outside them the ticks'.
    auto tickStart = std::make_shared<std::int64_t>(server->now());
    // Copies, taken before io.pause is replaced: the new pause hands them on, and calling io.pause
    // itself from there would call the new one again without end.
    const std::function<void(int)> pause = io.pause;
    const std::function<bool()> stop = io.stopRequested;
    Gateway *gateway = m_gateway.get();
    // The lambda is not mutable and cannot change a value it captured by copy, so the start of the
    // tick lives behind a shared pointer. `current` is a reference because the client may be
    // another one, or none, by the next pause.
    io.pause = [=, &current, &outputs](int ms) {
        const std::int64_t start = server->now();
        // From microseconds to seconds: a tick begun at 2000000 and a pause at 2350000 give the
        // ticks 0.35 s.
        outputs.lineBusy("ticks", double(start - *tickStart) / 1e6);
        // A running total, so the pause's share is the difference: 5000000 before and 5120000
        // after give the gateway 0.12 s. The rest of the pause was idle and is counted for
        // neither.
        const std::int64_t busy = gateway->busyMicros();
        shareBetweenTicks(*gateway, *server, current, ms, pause, stop);
        outputs.lineBusy("gateway", double(gateway->busyMicros() - busy) / 1e6);
        *tickStart = server->now();
    };
    return true;
}

bool ServeSetup::readPlantFile(World &world, bool live, PlantConfig &config,
    std::map<std::string, std::string> &top, std::string &error)
{
    std::string text;
    // The result is the error's text, and an empty one means the file was read.
    error = readSettingsFile(std::filesystem::u8path(m_plantFile), m_plantFile,
        "cannot read " + m_plantFile, "a plant file", text);
    if (!error.empty())
        return false;
    std::vector<Option> options;
    for (const Option &o : with(with(listenOptions(), {webConfigOption()}), mqttOptions())) {
        // The three keys the buses share. Any other option of these lists is left out, so its name
        // in the file is refused as an unknown key.
        if (o.name != "listen" && o.name != "mqtt" && o.name != "web-config")
            continue;
        Option noted = o;
        const auto take = o.take;
        // Notes the value, and hands it to the real option only when `live`. On a second read the
        // setup's members must stay as the running outputs were given them. `name` is copied, as
        // `o` ends with the loop; `top` is a reference and has to outlast the options.
        noted.take = [live, take, name = o.name, &top](const std::string &value) {
            top[name] = value;
            return live ? take(value) : std::string();
        };
        options.push_back(noted);
    }
    // Emptied so that a key taken out of the file since the last read is missing here, and the
    // comparison in `reread` notices.
    top.clear();
    return world.readPlant(text, m_plantFile, options, config, error);
}

int ServeSetup::runPlantFile(World &world)
{
    Console &console = world.console();
    PlantConfig config;
    std::string error;
    // Read live: the file's listen, mqtt and web_config now stand in m_listen, m_mqtt and
    // m_webConfigFile as if given on the command line. What the file leaves out keeps its default.
    if (!readPlantFile(world, true, config, m_plantTop, error)) {
        console.err("serve: " + error);
        return kBadArguments;
    }
    // (--mqtt-id was refused beside --config already.)
    if (const std::string mqttOnly = mqttOnlyGiven(); !m_mqtt && !mqttOnly.empty()) {
        console.err("serve: --" + mqttOnly + " goes with mqtt: in " + m_plantFile);
        return kBadArguments;
    }
    // Has to come before the settings are filled: until checkMqtt has run, m_mqtt is an empty mark
    // without host or password.
    if (const std::string bad = checkOutputs(); !bad.empty()) {
        console.err("serve: " + bad);
        return kBadArguments;
    }
    PlantSettings settings;
    settings.file = m_plantFile;
    settings.mqtt = m_mqtt;
    settings.writable = m_writable;
    settings.backoff = m_options.backoff;
    settings.verbose = m_line->verbose;
    settings.utc = m_utc;
    // Holds `this` and `world` by reference, which both last until runPlant returns. The values
    // read go into a local map, so m_plantTop keeps what the outputs were started with.
    settings.reread = [this, &world](PlantConfig &fresh, std::string &why) {
        std::map<std::string, std::string> top;
        if (!readPlantFile(world, false, fresh, top, why))
            return false;
        // Said, but no failure: true is returned and the buses read are used. As m_plantTop is not
        // updated, the message comes again at each later read until the old values are back.
        if (top != m_plantTop)
            world.console().err("serve: " + m_plantFile
                + ": listen, mqtt and web_config are taken at the start only; restart serve "
                  "to change them");
        return true;
    };
    // One server for all the buses. With none, settings.metrics stays null, which means no
    // metrics.
    if (m_listen != "none") {
        settings.metrics = world.servePlantMetrics(m_listen, m_web, error);
        if (!settings.metrics) {
            console.err("serve: cannot listen on " + m_listen + ": " + error);
            return kPortFailed;
        }
        const std::string base = (m_web.tls() ? "https://" : "http://") + m_listen;
        console.err("serve: " + base + "/metrics, and each bus at " + base + "/probe?bus=NAME"
            + (m_web.users.empty() ? "" : " (basic authentication)"));
    }
    for (const std::string &note : m_web.notes)
        console.err("serve: " + note);
    // For two buses hall and line-2 in plant.yaml the line reads "serve: plant.yaml: 2 buses
    // (hall, line-2)".
    std::string names;
    for (const PlantBus &bus : config.buses)
        names += (names.empty() ? "" : ", ") + bus.name;
    console.err("serve: " + m_plantFile + ": " + std::to_string(config.buses.size())
        + (config.buses.size() == 1 ? " bus (" : " buses (") + names + ")");
    return runPlant(world, config, settings);
}

int ServeSetup::run(World &world)
{
    if (!m_plantFile.empty())
        return runPlantFile(world);
    Sinks outputs;
    // The outputs come before the line, so an address in use or a log that is refused ends the run
    // before the bus is touched.
    if (const int status = openOutputs(world, outputs); status != kDone)
        return status;
    Console &console = world.console();
    // The set as the list serveLine takes; without a broker it is empty, and no station's
    // calibration can be set.
    const std::vector<std::uint8_t> writable = m_mqtt
        ? std::vector<std::uint8_t>(m_mqtt->writable.begin(), m_mqtt->writable.end())
        : std::vector<std::uint8_t>();
    // The function passed is called before the first tick. It prints where the metrics are and the
    // notes gathered so far, and then starts the gateway, if there is one.
    const int status = serveLine(world, m_line, m_options, m_utc, outputs, writable,
        [this, &world, &console, &outputs](TickIo &io, ModbusClient *&current) {
            if (m_listen != "none")
                console.err(std::string("serve: ") + (m_web.tls() ? "https://" : "http://")
                    + m_listen + "/metrics"
                    + (m_web.users.empty() ? "" : " (basic authentication)"));
            for (const std::string &note : m_web.notes)
                console.err("serve: " + note);
            for (const std::string &note : outputs.takeNotes())
                console.err("serve: " + note);
            // Without a gateway the answer is true and the ticks begin; with one it is
            // shareTheLine's, and false ends the run.
            return m_gatewayListen.empty() || shareTheLine(world, io, current, outputs);
        });
    // Counted after the last tick, when no more rows come. A run stopped in the ordinary way still
    // reports rows lost.
    return worseStatus(status, logsLost(console));
}

} // namespace

Command serveEntry()
{
    Command c;
    c.line = std::make_shared<LineOptions>();
    // Takes c.given and c.line as shared pointers, so c.line has to be made before this: the setup
    // would otherwise hold a null line, which options() dereferences.
    auto setup = std::make_shared<ServeSetup>(c.given, c.line);
    c.name = "serve";
    c.synopsis
        = "[--listen ADDRESS:PORT|none] [--mqtt URL] [--station LIST] [--interval MS] "
          "[--web-config FILE] [--csv FILE] [--json FILE] [--gateway ADDRESS:PORT] | --config FILE";
    c.summary = "the stations' latest readings for Prometheus, at /metrics";
    c.details
        = "Polls the stations every --interval ms and serves the latest results at "
          "http://ADDRESS:PORT/metrics in Prometheus' text format: "
          "sensor_pressure_pascals, sensor_temperature_celsius, sensor_humidity_ratio "
          "(no sample where the sensor reported its error value or an impossible reading, "
          "or the last exchange failed), sensor_up, sensor_exchanges_total by status, "
          "sensor_reply_seconds, sensor_last_reading_timestamp_seconds and "
          "sensor_build_info. A scrape reads the last results and never waits for the "
          "bus. It listens on 127.0.0.1:9750 unless --listen names another address; the "
          "endpoint has no authentication unless --web-config gives users. A lost line is "
          "served as sensor_up 0 while it "
          "is opened again each tick. With --mqtt the same exchanges are published to an "
          "MQTT broker, with Home Assistant's discovery; with --csv and --json they are "
          "logged as poll logs them, from the one process that owns the line. With --config a "
          "plant's buses come from a YAML file, each watched on its own, every sample "
          "with its bus label, one bus alone at /probe?bus=NAME; a hang-up (SIGHUP) reads "
          "it again. Ctrl-C or SIGTERM ends it.";
    c.options = setup->options();
    // These two lambdas hold the shared pointer and so keep the setup alive with the command. The
    // options point into it without owning it, and must not be used after the command is gone.
    c.check = [setup] { return setup->check(); };
    c.run = [setup](World &world) { return setup->run(world); };
    c.statuses = {kDone, kBadArguments, kPortFailed, kFileFailed};
    return c;
}

} // namespace sensortool
