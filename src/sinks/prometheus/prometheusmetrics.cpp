#include "sinks/prometheus/prometheusmetrics.h"

#include "sinks/prometheus/basicauth.h"
#include "sinks/prometheus/httptls.h"

#include <CivetServer.h>
#include <civetweb.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace sensortool {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// The statuses every station has a counter for from the first scrape on.
const char *const kFirstStatuses[] = {"ok", "timeout", "lost"};

// What civetweb said while a server was being made (why it could not bind,
// say), one server at a time; what it says later is kept quiet, as before.
std::mutex g_startLock;
// Up only while a constructor is making its server. It is atomic because civetweb may log from
// threads of its own; the text has g_logLock.
std::atomic<bool> g_starting {false};
std::mutex g_logLock;
std::string g_startLog;

int logWhileStarting(const mg_connection *, const char *message)
{
    // The first word is the cause ("cannot bind to ..."); what follows it
    // ("Failed to setup server ports") says less.
    if (g_starting && message) {
        const std::lock_guard<std::mutex> hold(g_logLock);
        if (g_startLog.empty())
            g_startLog = message;
    }
    return 1; // not written anywhere by civetweb itself
}

std::string startLog()
{
    // Returns a copy made under the lock, so a message arriving meanwhile cannot change what the
    // caller reads.
    const std::lock_guard<std::mutex> hold(g_logLock);
    return g_startLog;
}

} // namespace

bool PrometheusMetrics::tlsAvailable()
{
    return httpTlsAvailable();
}

std::string PrometheusMetrics::tlsFailure()
{
    // The constructor's exception carries civetweb's message; the reason naming the certificate or
    // key file is fetched here after it.
    return httpTlsFailure();
}

// One bus's samples: its families in a registry of its own, every sample with
// the bus's constant labels, updated and collected under one lock, so that a
// station's samples change together.
class BusMetrics : public Sink
{
public:
    BusMetrics(prometheus::Labels constant, std::map<std::uint8_t, std::string> names)
        : m_constant(std::move(constant))
        , m_names(std::move(names))
        , m_registry(std::make_shared<prometheus::Registry>())
        , m_pressure(family(
              BuildGauge(), "sensor_pressure_pascals", "Air pressure of the last valid reading."))
        , m_temperature(family(
              BuildGauge(), "sensor_temperature_celsius", "Temperature of the last valid reading."))
        , m_humidity(family(BuildGauge(), "sensor_humidity_ratio",
              "Relative humidity of the last valid reading, 0 to 1."))
        , m_up(family(BuildGauge(), "sensor_up",
              "1 when the last exchange with the station gave a valid reply."))
        , m_exchanges(family(BuildCounter(), "sensor_exchanges_total",
              "Exchanges with the station by their status, as poll writes it."))
        , m_replySeconds(family(
              BuildHistogram(), "sensor_reply_seconds", "Time from a request to its valid reply."))
        , m_lastReading(family(BuildGauge(), "sensor_last_reading_timestamp_seconds",
              "Unix time of the station's last valid reading."))
        , m_retries(family(BuildCounter(), "sensor_retries_total",
              "Tries that failed and were tried again, or ended the exchange."))
    { }

    void declare(const std::vector<std::uint8_t> &stations) override;
    void exchanged(const TurnResult &exchange) override;
    void lineErrors(const LineErrors &counts) override;
    void gatewayAnswered(
        const std::string &client, const std::string &status, double queueSeconds) override;
    void lineBusy(const std::string &user, double seconds) override;

    prometheus::Registry &registry() { return *m_registry; }
    std::vector<prometheus::MetricFamily> collect() const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return m_registry->Collect();
    }

private:
    struct Station
    {
        std::array<prometheus::Gauge *, 3> values {}; // null: no sample now
        prometheus::Gauge *up = nullptr;
        prometheus::Gauge *lastReading = nullptr;
        prometheus::Histogram *replies = nullptr;
    };
    template<typename T>
    prometheus::Family<T> &family(
        prometheus::detail::Builder<T> builder, const char *name, const char *help)
    {
        return builder.Name(name).Help(help).Labels(m_constant).Register(*m_registry);
    }
    // A station's labels: its number, and its name where it has one.
    prometheus::Labels labelsOf(std::uint8_t number) const
    {
        prometheus::Labels labels {{"station", std::to_string(number)}};
        if (const auto named = m_names.find(number); named != m_names.end())
            labels.emplace("name", named->second);
        return labels;
    }
    static prometheus::Labels with(
        prometheus::Labels labels, const std::string &name, const std::string &value)
    {
        labels.emplace(name, value);
        return labels;
    }
    Station &station(std::uint8_t number);

    const prometheus::Labels m_constant;
    const std::map<std::uint8_t, std::string> m_names;
    std::shared_ptr<prometheus::Registry> m_registry;
    mutable std::mutex m_lock; // an exchange's updates, or a collection
    prometheus::Family<prometheus::Gauge> &m_pressure;
    prometheus::Family<prometheus::Gauge> &m_temperature;
    prometheus::Family<prometheus::Gauge> &m_humidity;
    prometheus::Family<prometheus::Gauge> &m_up;
    prometheus::Family<prometheus::Counter> &m_exchanges;
    prometheus::Family<prometheus::Histogram> &m_replySeconds;
    prometheus::Family<prometheus::Gauge> &m_lastReading;
    prometheus::Family<prometheus::Counter> &m_retries;
    std::map<std::uint8_t, Station> m_stations;
    // sensor_line_errors_total, made at the first counts (a line that keeps
    // none never shows it), and the counts its counters hold.
    prometheus::Family<prometheus::Counter> *m_lineErrorsFamily = nullptr;
    LineErrors m_lineErrors;
    prometheus::Family<prometheus::Counter> *m_gatewayRequests = nullptr;
    prometheus::Histogram *m_gatewayQueue = nullptr;
    prometheus::Family<prometheus::Counter> *m_lineBusy = nullptr;
};

namespace {

// Families of several collections as one exposition: a family that several
// buses have is one family with all their samples (a name twice is no valid
// exposition).
void mergeInto(
    std::vector<prometheus::MetricFamily> &all, std::vector<prometheus::MetricFamily> more)
{
    for (prometheus::MetricFamily &f : more) {
        const auto same = std::find_if(all.begin(), all.end(),
            [&f](const prometheus::MetricFamily &g) { return g.name == f.name; });
        if (same == all.end())
            all.push_back(std::move(f));
        else
            same->metric.insert(same->metric.end(), std::make_move_iterator(f.metric.begin()),
                std::make_move_iterator(f.metric.end()));
    }
}

// The bus a /probe request asked for, set by the request's first callback
// on the worker thread that then collects it.
thread_local std::string t_probeBus;

} // namespace

// The server's own samples and the buses', in the order they were added;
// at /probe (`probe`), the bus the request named alone.
class PrometheusMetrics::Plant : public prometheus::Collectable
{
public:
    Plant(std::shared_ptr<prometheus::Registry> server, bool probe)
        : m_server(std::move(server))
        , m_probe(probe)
    { }
    std::vector<prometheus::MetricFamily> Collect() const override
    {
        std::vector<std::shared_ptr<BusMetrics>> buses;
        {
            const std::lock_guard<std::mutex> hold(*m_lock);
            for (const auto &[name, bus] : *m_buses)
                if (!m_probe || name == t_probeBus)
                    buses.push_back(bus);
        }
        std::vector<prometheus::MetricFamily> all = m_server->Collect();
        for (const auto &bus : buses)
            mergeInto(all, bus->collect());
        return all;
    }
    // One Plant's buses, shared with its /probe view.
    void share(const Plant &other)
    {
        m_lock = other.m_lock;
        m_buses = other.m_buses;
    }
    bool has(const std::string &name) const
    {
        const std::lock_guard<std::mutex> hold(*m_lock);
        return std::any_of(m_buses->begin(), m_buses->end(),
            [&name](const auto &bus) { return bus.first == name; });
    }
    std::string names() const
    {
        const std::lock_guard<std::mutex> hold(*m_lock);
        std::string text;
        for (const auto &bus : *m_buses)
            text += (text.empty() ? "" : ", ") + bus.first;
        return text;
    }
    BusMetrics *add(const std::string &name, std::shared_ptr<BusMetrics> bus)
    {
        const std::lock_guard<std::mutex> hold(*m_lock);
        m_buses->emplace_back(name, bus);
        return bus.get();
    }
    void remove(const std::string &name)
    {
        const std::lock_guard<std::mutex> hold(*m_lock);
        m_buses->erase(std::remove_if(m_buses->begin(), m_buses->end(),
                           [&name](const auto &bus) { return bus.first == name; }),
            m_buses->end());
    }

private:
    std::shared_ptr<prometheus::Registry> m_server;
    const bool m_probe;
    std::shared_ptr<std::mutex> m_lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::pair<std::string, std::shared_ptr<BusMetrics>>>> m_buses
        = std::make_shared<std::vector<std::pair<std::string, std::shared_ptr<BusMetrics>>>>();
};

namespace {

// The plant being served, for /probe's check of the bus it names (one a
// process), and whether its metrics ask for a login.
std::mutex g_plantLock;
const PrometheusMetrics::Plant *g_plant = nullptr;
bool g_plantLogin = false;

// /probe?bus=NAME: a bus that is not there is 404, no bus named 400, before
// the metrics' handler takes a request for one that is. Where the metrics
// ask for a login, which is the handler's to check, the buses are not named
// to a request that has not logged in: it goes on to the handler, which asks
// for the login and then serves no bus's samples.
int probeRequest(mg_connection *connection, const mg_request_info *request)
{
    char bus[128] = {};
    const char *query = request->query_string ? request->query_string : "";
    int length = mg_get_var(query, std::strlen(query), "bus", bus, sizeof bus);
    std::string message;
    int status = 0;
    {
        const std::lock_guard<std::mutex> hold(g_plantLock);
        if (!g_plant) {
            length = 0;
            status = 404;
            message = "serve watches one bus: its metrics are at /metrics\n";
        } else if (length <= 0) {
            status = 400;
            message = "name the bus: /probe?bus=NAME, one of " + g_plant->names() + "\n";
        } else if (!g_plant->has(bus)) {
            status = 404;
            message = "no bus " + std::string(bus) + " here; the buses: " + g_plant->names() + "\n";
        }
    }
    t_probeBus = bus;
    if (status == 0 || (g_plantLogin && length > 0))
        return 0;
    mg_send_http_error(connection, status, "%s", message.c_str());
    return status;
}

// "/": what this is, and where the metrics are.
int landingPage(mg_connection *connection)
{
    const mg_request_info *request = mg_get_request_info(connection);
    if (request && request->local_uri && std::string(request->local_uri) == "/probe")
        return probeRequest(connection, request);
    if (!request || !request->local_uri || std::string(request->local_uri) != "/")
        return 0;
    const std::string page = "<!DOCTYPE html>\n<html><head><title>sensorctl serve</title></head>"
                             "<body><h1>sensorctl serve</h1><p>The sensors' readings for "
                             "Prometheus: <a href=\"/metrics\">/metrics</a></p></body></html>\n";
    mg_send_http_ok(connection, "text/html; charset=utf-8", static_cast<long long>(page.size()));
    mg_write(connection, page.data(), page.size());
    return 200;
}

} // namespace

PrometheusMetrics::PrometheusMetrics(
    const std::string &listen, const std::string &version, const WebConfig &web, bool plant)
    : m_server(std::make_shared<prometheus::Registry>())
{
    BuildGauge()
        .Name("sensor_build_info")
        .Help("The version of sensorctl serving these metrics.")
        .Register(*m_server)
        .Add({{"version", version}})
        .Set(1);
    m_listen = listen;
    if (!plant)
        m_single = std::make_shared<BusMetrics>(
            prometheus::Labels {}, std::map<std::uint8_t, std::string> {});
    static CivetCallbacks callbacks;
    callbacks.begin_request = landingPage;
    // Workers enough that idle or slow clients leave some for the scrapers,
    // each of which must send its request within half a second.
    std::vector<std::string> options {
        "listening_ports", listen, "num_threads", "16", "request_timeout_ms", "500"};
    if (!web.allow.empty()) {
        // Every address refused, IPv4's and IPv6's, but those given.
        std::string acl = "-0.0.0.0/0,-::/0";
        for (const std::string &subnet : web.allow)
            acl += ",+" + subnet;
        options.insert(options.end(), {"access_control_list", acl});
    }
    if (web.tls())
        addHttpTls(options, callbacks, web.certFile, web.keyFile);
    {
        const std::lock_guard<std::mutex> starting(g_startLock);
        {
            const std::lock_guard<std::mutex> hold(g_logLock);
            g_startLog.clear();
        }
        callbacks.log_message = logWhileStarting;
        g_starting = true;
        try {
            m_exposer = std::make_unique<prometheus::Exposer>(options, &callbacks);
        } catch (const std::exception &e) {
            g_starting = false;
            const std::string said = startLog();
            throw std::runtime_error(said.empty() ? std::string(e.what()) : said);
        }
        g_starting = false;
    }
    if (plant) {
        m_plant = std::make_shared<Plant>(m_server, false);
        auto probe = std::make_shared<Plant>(m_server, true);
        probe->share(*m_plant);
        m_exposer->RegisterCollectable(m_plant);
        m_exposer->RegisterCollectable(probe, "/probe");
        const std::lock_guard<std::mutex> hold(g_plantLock);
        g_plant = probe.get();
        g_plantLogin = !web.users.empty();
        m_probe = probe;
    } else {
        m_plant = std::make_shared<Plant>(m_server, false);
        m_plant->add("", m_single);
        m_exposer->RegisterCollectable(m_plant);
    }
    if (!web.users.empty()) {
        auto auth = std::make_shared<BasicAuth>(web.users);
        m_exposer->RegisterAuth(
            [auth](const std::string &user, const std::string &password) {
                return auth->allows(user, password);
            },
            "sensorctl serve");
    }
}

PrometheusMetrics::~PrometheusMetrics()
{
    // civetweb's listener sees the stop at its poll's next wake-up, at most a
    // fifth of a second away (its quantum, as built by scripts/setup).
    m_exposer.reset();
    const std::lock_guard<std::mutex> hold(g_plantLock);
    if (m_probe && g_plant == m_probe.get())
        g_plant = nullptr;
}

Sink *PrometheusMetrics::addBus(
    const std::string &bus, const std::map<std::uint8_t, std::string> &names)
{
    if (!m_probe)
        return nullptr;
    return m_plant->add(
        bus, std::make_shared<BusMetrics>(prometheus::Labels {{"bus", bus}}, names));
}

void PrometheusMetrics::removeBus(const std::string &bus)
{
    if (m_probe)
        m_plant->remove(bus);
}

void PrometheusMetrics::declare(const std::vector<std::uint8_t> &stations)
{
    if (m_single)
        m_single->declare(stations);
}

void PrometheusMetrics::exchanged(const TurnResult &exchange)
{
    if (m_single)
        m_single->exchanged(exchange);
}

void PrometheusMetrics::lineErrors(const LineErrors &counts)
{
    if (m_single)
        m_single->lineErrors(counts);
}

void PrometheusMetrics::gatewayAnswered(
    const std::string &client, const std::string &status, double queueSeconds)
{
    if (m_single)
        m_single->gatewayAnswered(client, status, queueSeconds);
}

void PrometheusMetrics::lineBusy(const std::string &user, double seconds)
{
    if (m_single)
        m_single->lineBusy(user, seconds);
}

void BusMetrics::lineErrors(const LineErrors &counts)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    if (!m_lineErrorsFamily)
        m_lineErrorsFamily = &BuildCounter()
                                  .Labels(m_constant)
                                  .Name("sensor_line_errors_total")
                                  .Help("Characters the line's UART received badly, by kind.")
                                  .Register(*m_registry);
    const auto was = m_lineErrors.kinds();
    const auto now = counts.kinds();
    for (std::size_t i = 0; i < now.size(); ++i) {
        // A count that went down (a reopened port counts afresh) adds all of itself.
        const long long more
            = now[i].second >= was[i].second ? now[i].second - was[i].second : now[i].second;
        m_lineErrorsFamily->Add({{"kind", now[i].first}}).Increment(double(more));
    }
    m_lineErrors = counts;
}

void BusMetrics::gatewayAnswered(
    const std::string &client, const std::string &status, double queueSeconds)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    if (!m_gatewayRequests) {
        m_gatewayRequests = &BuildCounter()
                                 .Labels(m_constant)
                                 .Name("sensor_gateway_requests_total")
                                 .Help("Requests of the gateway's clients, by client and status.")
                                 .Register(*m_registry);
        m_gatewayQueue = &BuildHistogram()
                              .Labels(m_constant)
                              .Name("sensor_gateway_queue_seconds")
                              .Help("Time a gateway client's request waited for its turn.")
                              .Register(*m_registry)
                              .Add({},
                                  prometheus::Histogram::BucketBoundaries {
                                      0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5});
    }
    m_gatewayRequests->Add({{"client", client}, {"status", status}}).Increment();
    m_gatewayQueue->Observe(queueSeconds);
}

void BusMetrics::lineBusy(const std::string &user, double seconds)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    if (!m_lineBusy)
        m_lineBusy = &BuildCounter()
                          .Labels(m_constant)
                          .Name("sensor_line_busy_seconds_total")
                          .Help("Seconds the line spent on exchanges, by whose: serve's ticks "
                                "or the gateway's clients.")
                          .Register(*m_registry);
    m_lineBusy->Add({{"user", user}}).Increment(seconds);
}

void BusMetrics::declare(const std::vector<std::uint8_t> &stations)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    for (const std::uint8_t number : stations) {
        station(number).up->Set(0);
        for (const char *status : kFirstStatuses)
            m_exchanges.Add(with(labelsOf(number), "status", status));
        m_retries.Add(labelsOf(number));
    }
}

BusMetrics::Station &BusMetrics::station(std::uint8_t number)
{
    const auto known = m_stations.find(number);
    if (known != m_stations.end())
        return known->second;
    Station &s = m_stations[number];
    const prometheus::Labels labels = labelsOf(number);
    s.up = &m_up.Add(labels);
    s.replies = &m_replySeconds.Add(labels,
        prometheus::Histogram::BucketBoundaries {0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5});
    return s;
}

void BusMetrics::exchanged(const TurnResult &e)
{
    // A station at rest keeps its last state.
    if (!e.asked() && e.status != "lost")
        return;
    const std::uint8_t number = e.station;
    const std::string &status = e.status;
    const Reading *reading = e.reading;
    const double replySeconds = e.replySeconds;
    const double unixSeconds = e.unixSeconds;
    const int failedTries = e.failedTries;
    const std::lock_guard<std::mutex> hold(m_lock);
    Station &s = station(number);
    m_retries.Add(labelsOf(number)).Increment(failedTries);
    const prometheus::Labels labels = labelsOf(number);
    m_exchanges.Add(with(labelsOf(number), "status", status)).Increment();
    s.up->Set(reading ? 1 : 0);
    std::array<prometheus::Family<prometheus::Gauge> *, 3> families {
        &m_pressure, &m_temperature, &m_humidity};
    // Base units: kPa to Pa, %RH to a ratio.
    const std::array<double, 3> scale {1000.0, 1.0, 0.01};
    bool anyValue = false;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::optional<double> value
            = reading ? reading->quantities[i].value() : std::optional<double>();
        if (value) {
            if (!s.values[i])
                s.values[i] = &families[i]->Add(labels);
            s.values[i]->Set(*value * scale[i]);
            anyValue = true;
        } else if (s.values[i]) {
            // No sample where there is no value: the series goes absent.
            families[i]->Remove(s.values[i]);
            s.values[i] = nullptr;
        }
    }
    if (reading) {
        s.replies->Observe(replySeconds);
        if (anyValue) {
            if (!s.lastReading)
                s.lastReading = &m_lastReading.Add(labels);
            s.lastReading->Set(unixSeconds);
        }
    }
}

} // namespace sensortool
