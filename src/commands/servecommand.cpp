#include "commands/command.h"
#include "commands/commands.h"
#include "commands/options.h"
#include "files/fileaccess.h"

#include "commands/schedule.h"
#include "exchange/reading.h"
#include "protocol/sensormap.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace sensortool {

using namespace opt;

namespace {

// serve's exchanges into the outputs; a station at rest keeps its last state.
// What the outputs have to say is said after each exchange, and one that
// fails ends the run.
class ServeSamples : public TickHandler
{
public:
    ServeSamples(Sink &metrics, Console &console, const std::function<double()> &unixSeconds)
        : m_metrics(metrics)
        , m_console(console)
        , m_unixSeconds(unixSeconds)
    { }
    bool exchanged(std::uint8_t station, const Transaction &t, const std::string &time) override
    {
        TurnResult e;
        e.station = station;
        e.time = time;
        e.unixSeconds = m_unixSeconds();
        // The answered try's own time, from its request to its reply: not
        // the silence before it, nor the tries that failed.
        e.replySeconds = double(std::max<std::int64_t>(0, t.replyEndMicros)) / 1e6;
        e.failedTries = t.outcome == Outcome::Ok ? t.tries - 1 : t.tries;
        Reading reading;
        if (t.outcome == Outcome::Ok) {
            reading = readingOf(t.reply.registers);
            e.reading = &reading;
            e.status = reading.status();
        } else {
            e.status = statusWord(t);
        }
        m_metrics.exchanged(e);
        return goOn();
    }
    bool notAsked(std::uint8_t station, const std::string &word, const std::string &time) override
    {
        if (word == "lost") {
            TurnResult e;
            e.station = station;
            e.status = "lost";
            e.time = time;
            e.unixSeconds = m_unixSeconds();
            m_metrics.exchanged(e);
        }
        return goOn();
    }
    std::string failure;

private:
    bool goOn()
    {
        for (const std::string &note : m_metrics.takeNotes())
            m_console.err("serve: " + note);
        failure = m_metrics.failure();
        return failure.empty();
    }
    Sink &m_metrics;
    Console &m_console;
    const std::function<double()> &m_unixSeconds;
};

} // namespace

int serveCommand(ModbusClient *client, Console &console, const ServeOptions &options, PollIo &io,
    Sink &metrics, const std::function<double()> &unixSeconds)
{
    ScheduleOptions schedule;
    schedule.stations = options.stations;
    schedule.interval = options.interval;
    schedule.backoff = options.backoff;
    Schedule ticks(schedule, io, console, "serve");
    metrics.declare(options.stations);
    ServeSamples samples(metrics, console, unixSeconds);
    ticks.run(client, samples);
    if (ticks.line())
        ticks.line()->settle();
    if (!samples.failure.empty()) {
        console.err("serve: " + samples.failure);
        return kPortFailed;
    }
    return kDone;
}

int serveCommand(ModbusClient &client, Console &console, const ServeOptions &options, PollIo &io,
    Sink &metrics, const std::function<double()> &unixSeconds)
{
    return serveCommand(&client, console, options, io, metrics, unixSeconds);
}

namespace {

// ADDRESS:PORT, an IPv6 address in brackets; the address is checked by the
// system when it binds.
std::string checkListen(const std::string &text)
{
    if (text.find(',') != std::string::npos)
        return "--listen takes one ADDRESS:PORT; not a list: " + inQuotes(text);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        return "--listen takes ADDRESS:PORT (127.0.0.1:9750, [::1]:9750, 0.0.0.0:9750); not "
            + inQuotes(text);
    const auto port = wholeNumber(text.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535)
        return "--listen takes a port 1 to 65535; not " + inQuotes(text.substr(colon + 1));
    return {};
}

// An MQTT option that names topic levels (one, or several parted by '/')
// into `field`; noted as given, for the check that it goes with --mqtt.
Option topicLevels(const char *name, const char *value, const char *help, bool severalLevels,
    std::string MqttOptions::*field, std::shared_ptr<MqttOptions> settings,
    std::shared_ptr<std::vector<std::string>> given)
{
    return {name, 0, value, help, [=](const std::string &text) -> std::string {
                if (std::string bad = checkTopicLevels(text, severalLevels); !bad.empty())
                    return "--" + std::string(name) + " " + bad + ": " + inQuotes(text);
                (*settings).*field = text;
                given->push_back("--" + std::string(name));
                return {};
            }};
}

} // namespace

Command serveEntry()
{
    auto line = std::make_shared<LineOptions>();
    auto options = std::make_shared<ServeOptions>();
    auto listen = std::make_shared<std::string>("127.0.0.1:9750");
    auto webConfigFile = std::make_shared<std::string>();
    auto web = std::make_shared<WebConfig>();
    auto mqtt = std::make_shared<std::optional<MqttOptions>>();
    auto mqttGiven = std::make_shared<std::vector<std::string>>(); // its other options
    auto mqttSettings = std::make_shared<MqttOptions>();
    auto passwordFile = std::make_shared<std::string>();
    Command c;
    c.name = "serve";
    c.synopsis = "[--listen ADDRESS:PORT|none] [--mqtt URL] [--station LIST] [--interval MS] "
                 "[--web-config FILE]";
    c.summary = "the stations' latest readings for Prometheus, at /metrics";
    c.details = "Polls the stations every --interval ms and serves the latest results at "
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
                "MQTT broker, with Home Assistant's discovery. Ctrl-C or SIGTERM ends it.";
    c.checkLine = [line] { return checkLine(*line); };
    c.options = with(lineOptions(*line),
        {stations(options->stations),
            number("interval", "MS",
                "Milliseconds from one poll of the stations to the next "
                "(default 1000).",
                50, 86400000, "milliseconds", options->interval),
            {"listen", 0, "ADDRESS:PORT",
                "Where /metrics is served (default 127.0.0.1:9750, this machine only); none "
                "serves no metrics (with --mqtt).",
                [listen](const std::string &text) -> std::string {
                    if (text == "none") {
                        *listen = text;
                        return {};
                    }
                    if (std::string bad = checkListen(text); !bad.empty())
                        return bad;
                    *listen = text;
                    return {};
                }},
            {"listen-allow", 0, "CIDR[,CIDR]...",
                "Serve only these addresses (192.0.2.7, 10.0.0.0/8, fd00::/8): a connection "
                "from any other is closed as it comes, so that only the Prometheus server is "
                "served.",
                [web](const std::string &text) -> std::string {
                    web->allow.clear();
                    std::size_t from = 0;
                    while (from <= text.size()) {
                        const std::size_t comma = std::min(text.find(',', from), text.size());
                        const std::string part = text.substr(from, comma - from);
                        from = comma + 1;
                        if (part.empty()
                            || part.find_first_not_of("0123456789abcdefABCDEF.:/")
                                != std::string::npos)
                            return "--listen-allow takes addresses or ADDRESS/PREFIX, parted by "
                                   "commas (10.0.0.0/8,192.0.2.7); not "
                                + inQuotes(text);
                        web->allow.push_back(part);
                    }
                    return {};
                }},
            noBackoff(options->backoff),
            {"web-config", 0, "FILE",
                "Basic authentication and HTTPS, in the Prometheus exporter toolkit's "
                "format: basic_auth_users, each with a bcrypt hash; tls_server_config with "
                "cert_file and key_file (not in the Windows build).",
                [webConfigFile](const std::string &text) -> std::string {
                    if (text.empty())
                        return "--web-config takes a file";
                    *webConfigFile = text;
                    return {};
                }},
            {"mqtt", 0, "URL",
                "Publish to the MQTT broker at mqtt://[USER@]HOST[:PORT] (1883) or mqtts://... "
                "(8883, TLS): the bus's status, each station's state and availability, and Home "
                "Assistant's discovery configs, all retained. The password comes from "
                "--mqtt-password-file or SENSORCTL_MQTT_PASSWORD, never the URL.",
                [mqtt, mqttSettings](const std::string &text) -> std::string {
                    if (std::string bad = parseMqttUrl(text, *mqttSettings); !bad.empty())
                        return bad;
                    *mqtt = MqttOptions {}; // given; filled in once everything is taken
                    return {};
                }},
            {"mqtt-ca", 0, "FILE",
                "The certificate (PEM) of the authority that signed the broker's, for mqtts:// "
                "(default: the system's); the broker's name is checked against it.",
                [mqttSettings, mqttGiven](const std::string &text) -> std::string {
                    if (text.empty())
                        return "--mqtt-ca takes a file";
                    mqttSettings->caFile = text;
                    mqttGiven->push_back("--mqtt-ca");
                    return {};
                }},
            {"mqtt-password-file", 0, "FILE",
                "The file whose first line is the MQTT user's password.",
                [passwordFile, mqttGiven](const std::string &text) -> std::string {
                    if (text.empty())
                        return "--mqtt-password-file takes a file";
                    *passwordFile = text;
                    mqttGiven->push_back("--mqtt-password-file");
                    return {};
                }},
            topicLevels("mqtt-topic", "BASE", "The topics' first levels (default sensortool).",
                true, &MqttOptions::base, mqttSettings, mqttGiven),
            topicLevels("mqtt-id", "ID",
                "This bus's name in the topics (default: the machine's name and the port's, "
                "so two buses on one broker never clash).",
                false, &MqttOptions::id, mqttSettings, mqttGiven),
            {"no-discovery", 0, "", "Publish no Home Assistant discovery configs.",
                [mqttSettings, mqttGiven](const std::string &) -> std::string {
                    mqttSettings->discovery = false;
                    mqttGiven->push_back("--no-discovery");
                    return {};
                }},
            topicLevels("discovery-prefix", "PREFIX",
                "Home Assistant's discovery prefix (default homeassistant).", true,
                &MqttOptions::prefix, mqttSettings, mqttGiven)});
    // The file is read before anything is opened: a setting it cannot take
    // is refused, never left unapplied.
    c.check = [webConfigFile, web, listen, mqtt, mqttGiven, mqttSettings, passwordFile,
                  options]() -> std::string {
        if (!*mqtt && !mqttGiven->empty())
            return mqttGiven->front() + " goes with --mqtt";
        if (!*mqtt && *listen == "none")
            return "--listen none leaves nothing to serve: add --mqtt URL";
        if (*mqtt) {
            MqttOptions &o = **mqtt;
            o = *mqttSettings;
            o.stations = options->stations;
            if (!o.caFile.empty() && !o.tls)
                return "--mqtt-ca goes with mqtts://";
            if (!passwordFile->empty()) {
                if (o.user.empty())
                    return "--mqtt-password-file needs a user in the URL (mqtt://USER@HOST)";
                const auto file = std::filesystem::u8path(*passwordFile);
                if (const std::string why = notARegularFile(file); !why.empty())
                    return "--mqtt-password-file " + *passwordFile + " " + why;
                if (othersCanRead(file))
                    web->notes.push_back(readableText(*passwordFile));
                std::ifstream in(file, std::ios::binary);
                if (!in)
                    return "--mqtt-password-file: cannot read " + *passwordFile;
                // The first line, however long the file (a device that never ends).
                char c = 0;
                while (o.password.size() <= 4096 && in.get(c) && c != '\n')
                    o.password.push_back(c);
                if (o.password.size() > 4096)
                    return "--mqtt-password-file: the first line of " + *passwordFile
                        + " is longer than a password";
                if (!o.password.empty() && o.password.back() == '\r')
                    o.password.pop_back();
            } else if (const char *password = std::getenv("SENSORCTL_MQTT_PASSWORD");
                       password && !o.user.empty()) {
                o.password = password;
            }
        }
        if (webConfigFile->empty())
            return {};
        const auto file = std::filesystem::u8path(*webConfigFile);
        // A directory, /dev/null or a FIFO is no configuration: refused, not
        // read as an empty one (which would serve /metrics open).
        if (const std::string why = notARegularFile(file); !why.empty())
            return "--web-config " + *webConfigFile + " " + why;
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return "--web-config: cannot read " + *webConfigFile;
        // A few lines; a file (or a device) far longer is no web configuration.
        std::string text(1 << 20, '\0');
        in.read(text.data(), std::streamsize(text.size()));
        text.resize(std::size_t(in.gcount()));
        if (in.gcount() == std::streamsize(1 << 20))
            return "--web-config " + *webConfigFile + " is over 1 MiB: not a web configuration";
        std::string error;
        const std::size_t noted = web->notes.size();
        if (!parseWebConfig(text, file.parent_path().u8string(), *web, error))
            return "--web-config " + *webConfigFile + ": " + error;
        for (std::size_t i = noted; i < web->notes.size(); ++i)
            web->notes[i] = "--web-config " + *webConfigFile + ", " + web->notes[i];
        for (const auto &[setting, name] :
            {std::pair {"cert_file", web->certFile}, std::pair {"key_file", web->keyFile}}) {
            // One that is not there is said by the TLS library, naming it.
            if (name.empty() || !std::filesystem::exists(std::filesystem::u8path(name)))
                continue;
            if (const std::string why = notARegularFile(std::filesystem::u8path(name));
                !why.empty())
                return "--web-config " + *webConfigFile + ": tls_server_config." + setting + " "
                    + name + " " + why;
        }
        if (othersCanRead(file))
            web->notes.push_back(readableText(*webConfigFile));
        if (!web->keyFile.empty() && othersCanRead(std::filesystem::u8path(web->keyFile)))
            web->notes.push_back(readableText(web->keyFile));
        return {};
    };
    c.run = [line, options, listen, web, mqtt](World &world) {
        std::string error;
        Sinks outputs;
        if (*listen != "none") {
            Sink *metrics = world.serveMetrics(*listen, *web, error);
            if (!metrics) {
                world.console().err("serve: cannot listen on " + *listen + ": " + error);
                return int(kPortFailed);
            }
            outputs.add(metrics);
        }
        if (*mqtt) {
            Sink *publisher = world.serveMqtt(**mqtt, *line, error);
            if (!publisher) {
                world.console().err("serve: " + error);
                return int(kPortFailed);
            }
            outputs.add(publisher);
        }
        // Every station is there from the first scrape, before the line is.
        outputs.declare(options->stations);
        // A line not there yet (an adapter not yet plugged in, a gateway
        // still booting) is waited for, as a lost one is.
        ModbusClient *client = world.openLine(*line);
        if (!client && (world.interrupted() || !world.mayComeBack()))
            return noLine(world);
        PollIo *io = world.pollOutput({});
        if (!io)
            return int(kFileFailed);
        ModbusClient *current = client;
        reopenWhenLost(world, line, *io, current);
        if (*listen != "none")
            world.console().err(std::string("serve: ") + (web->tls() ? "https://" : "http://")
                + *listen + "/metrics" + (web->users.empty() ? "" : " (basic authentication)"));
        for (const std::string &note : web->notes)
            world.console().err("serve: " + note);
        for (const std::string &note : outputs.takeNotes())
            world.console().err("serve: " + note);
        const int status = serveCommand(client, world.console(), *options, *io, outputs,
            [] { return double(std::time(nullptr)); });
        world.finish();
        return status;
    };
    c.statuses = {kDone, kBadArguments, kPortFailed};
    return c;
}

} // namespace sensortool
