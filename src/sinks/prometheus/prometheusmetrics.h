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

// One bus's samples, in a registry of its own under a lock of its own.
class BusMetrics;

class PrometheusMetrics : public Sink, public PlantMetrics
{
public:
    // Throws what the server throws when it cannot listen there (or, for
    // TLS, use the certificate: tlsFailure() says why). With users in `web`,
    // /metrics asks for one of them (HTTP basic authentication); with a
    // certificate and key, the port speaks HTTPS only. A plant's server
    // (`plant`) serves the buses added to it, each sample with its bus label,
    // and one bus alone at /probe?bus=NAME; else it is the one bus's sink,
    // its samples without the label.
    PrometheusMetrics(const std::string &listen, const std::string &version, const WebConfig &web,
        bool plant = false);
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

    Sink *addBus(const std::string &bus, const std::map<std::uint8_t, std::string> &names) override;
    void removeBus(const std::string &bus) override;

    class Plant; // the buses, collected as one (public for civetweb's callback)

private:
    std::shared_ptr<prometheus::Registry> m_server; // sensor_build_info
    std::shared_ptr<BusMetrics> m_single; // the one bus, unless a plant
    std::shared_ptr<Plant> m_plant; // /metrics
    std::shared_ptr<Plant> m_probe; // /probe, a plant's
    std::string m_listen;
    // Last: it serves the registry from its own threads once made.
    std::unique_ptr<prometheus::Exposer> m_exposer;
};

} // namespace sensortool
