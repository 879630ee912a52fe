#include "moduleentries.h"
#include "netqt/socketline.h"
#include "prometheusmetrics.h"

#include <exception>
#include <memory>

using namespace sensortool;

Line *sensorctlNetworkLine(const NetworkLine &address, const LineTiming &timing, int connectMs,
    std::function<bool()> stop, bool &interrupted, std::string &error)
{
    auto line = std::make_unique<SocketLine>(address, timing);
    line->setConnectTimeout(connectMs);
    line->setStopRequested(std::move(stop));
    if (!line->open()) {
        interrupted = line->interrupted();
        error = "cannot connect to " + address.text() + ": " + line->errorString();
        return nullptr;
    }
    return line.release();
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
