#include "gatewayserver.h"
#include "moduleentries.h"
#include "netqt/socketline.h"
#include "sinks/mqtt/mqttpublisher.h"
#include "sinks/prometheus/passwordhash.h"
#include "sinks/prometheus/prometheusmetrics.h"

#include <QHostAddress>

#include <civetweb.h>

#include <exception>
#include <memory>

using namespace sensortool;

Line *sensorctlNetworkLine(const LineRequest &request, bool &interrupted, std::string &error)
{
    return openNetworkLine(request, interrupted, error).release();
}

namespace {

// Why the HTTP server could not listen, from what civetweb said: "cannot
// bind to 127.0.0.1:9750: 98 (Address already in use)", the system's error
// number and words; the address taken is said in plain words, on Windows too.
std::string listenFailure(const std::string &what)
{
    const std::size_t open = what.rfind(" (");
    const std::size_t colon = what.rfind(": ", open);
    if (what.rfind("cannot bind to ", 0) != 0 || open == std::string::npos
        || colon == std::string::npos)
        return what;
    const std::string number = what.substr(colon + 2, open - colon - 2);
    if (number == "98" || number == "48" || number == "10048") // EADDRINUSE, WSAEADDRINUSE
        return "address already in use (another program listens there)";
    return what.substr(colon + 2);
}

} // namespace

namespace {

// One bus's server, or a plant's; null, with the reason.
PrometheusMetrics *makeMetrics(const std::string &listen, const std::string &version,
    const WebConfig &web, bool plant, std::string &error)
{
    // The Windows build's civetweb has no TLS (no OpenSSL cross-built).
    if (web.tls() && !PrometheusMetrics::tlsAvailable()) {
        error = "tls_server_config cannot be served by this build's HTTP server (civetweb "
                "without TLS): leave it out and put a TLS proxy in front, or keep serve on "
                "this machine";
        return nullptr;
    }
    // Nor has it bcrypt (libxcrypt is Linux's).
    if (!web.users.empty() && !bcryptAvailable()) {
        error = "basic_auth_users cannot be checked by this build (no bcrypt library in the "
                "Windows build): leave them out and put an authenticating proxy in front, or keep "
                "serve on this machine";
        return nullptr;
    }
    // civetweb's feature 8 is IPv6; a build without it refuses such an address here.
    if (!listen.empty() && listen.front() == '[' && !mg_check_feature(8)) {
        error = "this build's HTTP server (civetweb) has no IPv6: listen on an IPv4 address "
                "(127.0.0.1:9750, 0.0.0.0:9750)";
        return nullptr;
    }
    for (const std::string &subnet : web.allow) {
        if (QHostAddress::parseSubnet(QString::fromStdString(subnet)).first.isNull()) {
            error = "--listen-allow: " + subnet + " is no address or ADDRESS/PREFIX";
            return nullptr;
        }
    }
    try {
        return new PrometheusMetrics(listen, version, web, plant);
    } catch (const std::exception &e) {
        error = web.tls() && !PrometheusMetrics::tlsFailure().empty()
            ? PrometheusMetrics::tlsFailure()
            : listenFailure(e.what());
        return nullptr;
    }
}

} // namespace

Sink *sensorctlPrometheusMetrics(
    const std::string &listen, const std::string &version, const WebConfig &web, std::string &error)
{
    return makeMetrics(listen, version, web, false, error);
}

PlantMetrics *sensorctlPlantMetrics(
    const std::string &listen, const std::string &version, const WebConfig &web, std::string &error)
{
    return makeMetrics(listen, version, web, true, error);
}

bool sensorctlReadPlant(const std::string &text, const std::string &file,
    const std::vector<Option> &top, PlantConfig &config, std::string &error)
{
    return readPlantConfig(text, file, top, config, error);
}

GatewayServer *sensorctlGatewayServer(const std::string &listen, std::string &error)
{
    return TcpGatewayServer::listen(listen, error).release();
}

Sink *sensorctlMqttPublisher(
    const MqttOptions &options, const std::string &version, std::string &error)
{
    return MqttPublisher::start(options, version, error).release();
}
