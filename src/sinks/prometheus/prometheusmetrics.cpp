/*
 * Keeps the outcome of station exchanges, line errors and gateway requests as Prometheus metrics
 * and serves them over HTTP. The constructor registers the first metric families, starts the
 * server, then attaches the collection and, where users are set, the password check. From then on
 * two sides meet at the registry under one lock: the callers that report events, and the server's
 * threads that collect it for a scrape. Families for line errors and the gateway are made at their
 * first event. The start-up log globals serve the constructor, which puts civetweb's own reason
 * into its exception.
 */
#include "sinks/prometheus/prometheusmetrics.h"

#include "sinks/prometheus/basicauth.h"
#include "sinks/prometheus/httptls.h"

#include <CivetServer.h>
#include <civetweb.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

namespace sensortool {

namespace {

using prometheus::BuildCounter;
using prometheus::BuildGauge;
using prometheus::BuildHistogram;

// The statuses every station has a counter for from the first scrape on.
const char *const kFirstStatuses[] = {"ok", "timeout", "lost"};

// "/": what this is, and where the metrics are.
int landingPage(mg_connection *connection)
{
    // civetweb calls this before its own handling of a request. 0 passes the request on, so
    // /metrics still reaches its handler; any other value says it has been answered, with that
    // status.
    const mg_request_info *request = mg_get_request_info(connection);
    if (!request || !request->local_uri || std::string(request->local_uri) != "/")
        return 0;
    const std::string page = "<!DOCTYPE html>\n<html><head><title>sensorctl serve</title></head>"
                             "<body><h1>sensorctl serve</h1><p>The sensors' readings for "
                             "Prometheus: <a href=\"/metrics\">/metrics</a></p></body></html>\n";
    mg_send_http_ok(connection, "text/html; charset=utf-8", static_cast<long long>(page.size()));
    mg_write(connection, page.data(), page.size());
    return 200;
}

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

// The registry collected under the lock the exchanges update it under.
class PrometheusMetrics::Locked : public prometheus::Collectable
{
public:
    Locked(std::shared_ptr<prometheus::Registry> registry, std::shared_ptr<std::mutex> lock)
        : m_registry(std::move(registry))
        , m_lock(std::move(lock))
    { }
    std::vector<prometheus::MetricFamily> Collect() const override
    {
        // The lock covers the copying of the values and is let go on return, before the server
        // formats and sends them, so a client slow to read does not hold up an exchange.
        const std::lock_guard<std::mutex> hold(*m_lock);
        return m_registry->Collect();
    }

private:
    std::shared_ptr<prometheus::Registry> m_registry;
    std::shared_ptr<std::mutex> m_lock;
};

// Register returns references to families the registry owns, so m_registry has to be declared, and
// thereby built, ahead of the family members.
PrometheusMetrics::PrometheusMetrics(
    const std::string &listen, const std::string &version, const WebConfig &web)
    : m_registry(std::make_shared<prometheus::Registry>())
    , m_pressure(BuildGauge()
                     .Name("sensor_pressure_pascals")
                     .Help("Air pressure of the last valid reading.")
                     .Register(*m_registry))
    , m_temperature(BuildGauge()
                        .Name("sensor_temperature_celsius")
                        .Help("Temperature of the last valid reading.")
                        .Register(*m_registry))
    , m_humidity(BuildGauge()
                     .Name("sensor_humidity_ratio")
                     .Help("Relative humidity of the last valid reading, 0 to 1.")
                     .Register(*m_registry))
    , m_up(BuildGauge()
               .Name("sensor_up")
               .Help("1 when the last exchange with the station gave a valid reply.")
               .Register(*m_registry))
    , m_exchanges(BuildCounter()
                      .Name("sensor_exchanges_total")
                      .Help("Exchanges with the station by their status, as poll writes it.")
                      .Register(*m_registry))
    , m_replySeconds(BuildHistogram()
                         .Name("sensor_reply_seconds")
                         .Help("Time from a request to its valid reply.")
                         .Register(*m_registry))
    , m_lastReading(BuildGauge()
                        .Name("sensor_last_reading_timestamp_seconds")
                        .Help("Unix time of the station's last valid reading.")
                        .Register(*m_registry))
    , m_retries(BuildCounter()
                    .Name("sensor_retries_total")
                    .Help("Tries that failed and were tried again, or ended the exchange.")
                    .Register(*m_registry))
{
    // The value stays at 1; the version is carried by the label.
    BuildGauge()
        .Name("sensor_build_info")
        .Help("The version of sensorctl serving these metrics.")
        .Register(*m_registry)
        .Add({{"version", version}})
        .Set(1);
    m_listen = listen;
    m_lock = std::make_shared<std::mutex>();
    // The lock and the collectable are made before the exposer, whose threads may use them as soon
    // as they are registered.
    m_collectable = std::make_shared<Locked>(m_registry, m_lock);
    static CivetCallbacks callbacks;
    callbacks.begin_request = landingPage;
    // Workers enough that idle or slow clients leave some for the scrapers,
    // each of which must send its request within half a second.
    std::vector<std::string> options {
        "listening_ports", listen, "num_threads", "16", "request_timeout_ms", "500"};
    if (!web.allow.empty()) {
        // Every address refused, IPv4's and IPv6's, but those given.
        std::string acl = "-0.0.0.0/0,-::/0";
        // The last rule that matches an address decides in civetweb, so the refusals come first
        // and each permitted subnet is appended after them. In the other order nobody would be let
        // in.
        for (const std::string &subnet : web.allow)
            acl += ",+" + subnet;
        options.insert(options.end(), {"access_control_list", acl});
    }
    // addHttpTls marks the port by adding an s to options[1] (9100 becomes 9100s), so the
    // listening_ports pair must stay first in the list. It also has to run before the exposer is
    // made, which is when the server reads the options and callbacks.
    if (web.tls())
        addHttpTls(options, callbacks, web.certFile, web.keyFile);
    {
        const std::lock_guard<std::mutex> starting(g_startLock);
        {
            // Emptied before g_starting goes up, so that words left by an earlier failed start are
            // not reported as the cause of this one.
            const std::lock_guard<std::mutex> hold(g_logLock);
            g_startLog.clear();
        }
        callbacks.log_message = logWhileStarting;
        g_starting = true;
        try {
            m_exposer = std::make_unique<prometheus::Exposer>(options, &callbacks);
        } catch (const std::exception &e) {
            // The flag comes down on this path as well, or later messages would still be recorded.
            // civetweb's first message is preferred to e.what(), which is used only when nothing
            // was logged.
            g_starting = false;
            const std::string said = startLog();
            throw std::runtime_error(said.empty() ? std::string(e.what()) : said);
        }
        g_starting = false;
    }
    // The exposer keeps just a weak reference, so m_collectable must hold the object for as long
    // as it is to be scraped.
    m_exposer->RegisterCollectable(m_collectable);
    if (!web.users.empty()) {
        // The callback holds a share of this, so the user list lives as long as the server can
        // still call it.
        auto auth = std::make_shared<BasicAuth>(web.users);
        m_exposer->RegisterAuth(
            [auth](const std::string &user, const std::string &password) {
                return auth->allows(user, password);
            },
            "sensorctl serve");
    }
}

// The server's threads are stopped before the other members go, so no scrape is under way while
// they are destroyed.
PrometheusMetrics::~PrometheusMetrics()
{
    // civetweb's listener sees the stop at its poll's next wake-up, at most a
    // fifth of a second away (its quantum, as built by scripts/setup).
    m_exposer.reset();
}

void PrometheusMetrics::lineErrors(const LineErrors &counts)
{
    const std::lock_guard<std::mutex> hold(*m_lock);
    if (!m_lineErrorsFamily)
        m_lineErrorsFamily = &BuildCounter()
                                  .Name("sensor_line_errors_total")
                                  .Help("Characters the line's UART received badly, by kind.")
                                  .Register(*m_registry);
    // The two lists are matched by position, so kinds() must give its kinds in a fixed order. A
    // counter can only grow, so the difference from the last call is added: 7 then 10 adds 3,
    // while 7 then 2 adds 2.
    const auto was = m_lineErrors.kinds();
    const auto now = counts.kinds();
    for (std::size_t i = 0; i < now.size(); ++i) {
        // A count that went down (a reopened port counts afresh) adds all of itself.
        const long long more
            = now[i].second >= was[i].second ? now[i].second - was[i].second : now[i].second;
        // A kind with nothing new is still added, with 0, so its series is there from the first
        // call on.
        m_lineErrorsFamily->Add({{"kind", now[i].first}}).Increment(double(more));
    }
    m_lineErrors = counts;
}

void PrometheusMetrics::gatewayAnswered(
    const std::string &client, const std::string &status, double queueSeconds)
{
    const std::lock_guard<std::mutex> hold(*m_lock);
    // Both pointers are set in this block, so testing one covers the other. They stay valid
    // because the registry owns what they point to.
    if (!m_gatewayRequests) {
        m_gatewayRequests = &BuildCounter()
                                 .Name("sensor_gateway_requests_total")
                                 .Help("Requests of the gateway's clients, by client and status.")
                                 .Register(*m_registry);
        m_gatewayQueue = &BuildHistogram()
                              .Name("sensor_gateway_queue_seconds")
                              .Help("Time a gateway client's request waited for its turn.")
                              .Register(*m_registry)
                              .Add({},
                                  prometheus::Histogram::BucketBoundaries {
                                      0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5});
    }
    // Add returns the counter already there when the labels are the same, so a client and status
    // pair stays one series however often it comes.
    m_gatewayRequests->Add({{"client", client}, {"status", status}}).Increment();
    m_gatewayQueue->Observe(queueSeconds);
}

void PrometheusMetrics::lineBusy(const std::string &user, double seconds)
{
    const std::lock_guard<std::mutex> hold(*m_lock);
    if (!m_lineBusy)
        m_lineBusy = &BuildCounter()
                          .Name("sensor_line_busy_seconds_total")
                          .Help("Seconds the line spent on exchanges, by whose: serve's ticks "
                                "or the gateway's clients.")
                          .Register(*m_registry);
    // As a counter of seconds, its rate is the share of time the line was in use: 3 seconds more
    // over a minute is 0.05.
    m_lineBusy->Add({{"user", user}}).Increment(seconds);
}

void PrometheusMetrics::declare(const std::vector<std::uint8_t> &stations)
{
    const std::lock_guard<std::mutex> hold(*m_lock);
    for (const std::uint8_t number : stations) {
        // A station counts as down until its first valid reply.
        station(number).up->Set(0);
        // Add alone makes the counter, at 0. A first timeout then shows as a step from 0 to 1,
        // which a rate can see, and not as a series that begins at 1.
        for (const char *status : kFirstStatuses)
            m_exchanges.Add({{"station", std::to_string(number)}, {"status", status}});
        m_retries.Add({{"station", std::to_string(number)}});
    }
}

// Call it with m_lock held: it takes no lock itself, since its callers already have the mutex and
// cannot lock it twice. The first call for a number makes its up gauge and reply histogram; the
// gauges for measured values wait for a value. The reference stays good as stations are added,
// because a std::map does not move its entries.
PrometheusMetrics::Station &PrometheusMetrics::station(std::uint8_t number)
{
    const auto known = m_stations.find(number);
    if (known != m_stations.end())
        return known->second;
    Station &s = m_stations[number];
    const prometheus::Labels labels {{"station", std::to_string(number)}};
    s.up = &m_up.Add(labels);
    s.replies = &m_replySeconds.Add(labels,
        prometheus::Histogram::BucketBoundaries {0.005, 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5});
    return s;
}

void PrometheusMetrics::exchanged(const TurnResult &e)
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
    const std::lock_guard<std::mutex> hold(*m_lock);
    Station &s = station(number);
    // Incrementing by 0 changes nothing but makes the series exist for a station that was not
    // declared.
    m_retries.Add({{"station", std::to_string(number)}}).Increment(failedTries);
    const prometheus::Labels labels {{"station", std::to_string(number)}};
    m_exchanges.Add({{"station", std::to_string(number)}, {"status", status}}).Increment();
    // This follows the reading alone: a valid reply gives 1 even when none of its quantities has a
    // value.
    s.up->Set(reading ? 1 : 0);
    // The order must be that of reading->quantities, since families, scale and s.values share the
    // index. 101.3 kPa becomes 101300 Pa and 45 %RH becomes 0.45.
    std::array<prometheus::Family<prometheus::Gauge> *, 3> families {
        &m_pressure, &m_temperature, &m_humidity};
    // Base units: kPa to Pa, %RH to a ratio.
    const std::array<double, 3> scale {1000.0, 1.0, 0.01};
    bool anyValue = false;
    for (std::size_t i = 0; i < 3; ++i) {
        // Without a reading each value is empty, so a failed exchange takes the station's measured
        // series away instead of leaving old numbers standing.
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
            // Remove destroys the gauge, so the pointer must be cleared; the next value then makes
            // a new gauge instead of writing through the old one.
            s.values[i] = nullptr;
        }
    }
    // The reply time counts for any valid reading, the timestamp only when a quantity had a value.
    // The timestamp is not removed when exchanges fail, so its age shows how long the station has
    // gone without values.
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
