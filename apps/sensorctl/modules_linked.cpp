// A static build: the modules' entries are linked into sensorctl.
#include "moduleentries.h"
#include "modules.h"

namespace sensortool {

// `argc` stays a reference all the way down: a Qt application keeps referring to it and to `argv`,
// so both must outlive the object returned.
std::unique_ptr<QCoreApplication> makePlotApplication(int &argc, char **argv, QString &)
{
    // The entry hands over a raw pointer, which is owned from here on; null becomes an empty
    // pointer.
    return std::unique_ptr<QCoreApplication>(sensorctlPlotApplication(argc, argv));
}

bool plotCsvFile(const QString &csvPath, const QString &pngPath, QSize size, int station,
    QString &error, std::string &note)
{
    return sensorctlPlotCsv(csvPath, pngPath, size, station, error, note);
}

// `interrupted` and `error` go straight through for the entry to fill. openNetworkLine reads them
// when the result is empty.
std::unique_ptr<Line> makeNetworkLine(
    const LineRequest &request, bool &interrupted, std::string &error)
{
    return std::unique_ptr<Line>(sensorctlNetworkLine(request, interrupted, error));
}

std::unique_ptr<Sink> makePrometheusMetrics(
    const std::string &listen, const std::string &version, const WebConfig &web, std::string &error)
{
    return std::unique_ptr<Sink>(sensorctlPrometheusMetrics(listen, version, web, error));
}

std::unique_ptr<PlantMetrics> makePlantMetrics(
    const std::string &listen, const std::string &version, const WebConfig &web, std::string &error)
{
    return std::unique_ptr<PlantMetrics>(sensorctlPlantMetrics(listen, version, web, error));
}

// The plant is read into the caller's `config`, so no ownership changes hands.
bool readPlantFile(const std::string &text, const std::string &file, const std::vector<Option> &top,
    PlantConfig &config, std::string &error)
{
    return sensorctlReadPlant(text, file, top, config, error);
}

// The caller must keep the result for as long as it serves: destroying it destroys the server.
std::unique_ptr<GatewayServer> makeGatewayServer(const std::string &listen, std::string &error)
{
    return std::unique_ptr<GatewayServer>(sensorctlGatewayServer(listen, error));
}

std::unique_ptr<Sink> makeMqttPublisher(
    const MqttOptions &options, const std::string &version, std::string &error)
{
    return std::unique_ptr<Sink>(sensorctlMqttPublisher(options, version, error));
}

} // namespace sensortool
