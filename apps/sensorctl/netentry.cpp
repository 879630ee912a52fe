#include "moduleentries.h"
#include "netqt/socketcommport.h"
#include "prometheusmetrics.h"

#include <exception>

using namespace sensortool;

CommPort *sensorctlNetworkPort(
    const NetworkLine &line, int connectMs, std::function<void(const Bytes &adu)> onStale)
{
    auto *port = new SocketCommPort(line);
    port->setConnectTimeout(connectMs);
    if (onStale)
        port->setOnStale(std::move(onStale));
    return port;
}

BusMetrics *sensorctlPrometheusMetrics(
    const std::string &listen, const std::string &version, std::string &error)
{
    try {
        return new PrometheusMetrics(listen, version);
    } catch (const std::exception &e) {
        error = e.what();
        return nullptr;
    }
}
