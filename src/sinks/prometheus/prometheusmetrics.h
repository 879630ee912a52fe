// serve's metrics in a prometheus-cpp registry, exposed over HTTP by its
// civetweb server on threads of its own: a scrape reads what the last
// exchanges left and never waits for the bus. Enough workers and a short
// request timeout keep idle or slow clients from stalling a scrape; a
// station's samples change together (one lock over an exchange's updates and
// each collection); "/" is a landing page that links /metrics.
#pragma once

#include "sinks/prometheus/webconfig.h"
#include "sinks/sink.h"

#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace sensortool {

class PrometheusMetrics : public Sink
{
public:
    // Throws what the server throws when it cannot listen there (or, for
    // TLS, use the certificate: tlsFailure() says why). With users in `web`,
    // /metrics asks for one of them (HTTP basic authentication); with a
    // certificate and key, the port speaks HTTPS only.
    PrometheusMetrics(const std::string &listen, const std::string &version, const WebConfig &web);
    // Stops the server, within a fifth of a second (civetweb's listener wakes
    // that often, as scripts/setup builds it).
    ~PrometheusMetrics() override;
    // Whether this build's server can speak HTTPS (not the Windows build's).
    static bool tlsAvailable();
    static std::string tlsFailure();
    void declare(const std::vector<std::uint8_t> &stations) override;
    void exchanged(const TurnResult &exchange) override;
    // sensor_line_errors_total{kind}, where the line counts them.
    void lineErrors(const LineErrors &counts) override;
    // sensor_gateway_requests_total{client,status}, sensor_gateway_queue_seconds,
    // sensor_line_busy_seconds_total{user}, made once serve has a gateway.
    void gatewayAnswered(
        const std::string &client, const std::string &status, double queueSeconds) override;
    void lineBusy(const std::string &user, double seconds) override;

private:
    struct Station
    {
        std::array<prometheus::Gauge *, 3> values {}; // null: no sample now
        prometheus::Gauge *up = nullptr;
        prometheus::Gauge *lastReading = nullptr;
        prometheus::Histogram *replies = nullptr;
    };
    Station &station(std::uint8_t number);
    class Locked;

    std::shared_ptr<prometheus::Registry> m_registry;
    std::shared_ptr<std::mutex> m_lock; // an exchange's updates, or a collection
    std::shared_ptr<Locked> m_collectable;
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
    std::string m_listen;
    // Last: it serves the registry from its own threads once made.
    std::unique_ptr<prometheus::Exposer> m_exposer;
};

} // namespace sensortool
