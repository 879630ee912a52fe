// What only some commands need lives, where Qt is shared (Linux), in modules
// loaded when such a command runs: plot's drawing (QtGui and the libraries it
// brings: fonts, X11, OpenGL, D-Bus) in sensorctl-plot, and the network lines
// and serve's HTTP server and MQTT client (QtNetwork, prometheus-cpp,
// civetweb, OpenSSL, libmosquitto) in
// sensorctl-net. Every other command, a read on a serial line above all,
// starts without them: loading them took 13 ms of a 28 ms read. Where Qt is
// linked in statically (Windows), there is nothing to load and these are
// called directly.
#pragma once

#include "commands/commands.h"
#include "commands/gateway/gateway.h"
#include "commands/serve/plantconfig.h"
#include "line/line.h"
#include "line/transports.h"
#include "serial/portchoice.h"
#include "sinks/mqtt/mqttmessages.h"
#include "sinks/prometheus/webconfig.h"

#include <QCoreApplication>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <string>

namespace sensortool {

// The application plot draws under (a QGuiApplication on a headless platform
// where no display is named); null, with the reason, when plot cannot be had.
std::unique_ptr<QCoreApplication> makePlotApplication(int &argc, char **argv, QString &error);

// The trend picture of a CSV poll wrote (see trendplot.h); only after
// makePlotApplication gave an application.
bool plotCsvFile(const QString &csvPath, const QString &pngPath, QSize size, int station,
    QString &error, std::string &note);

// A network line, connected within connectMs (a stop asked meanwhile gives
// up at once, with `interrupted`). Null, with the reason, when it could not
// connect or the network module cannot be had.
std::unique_ptr<Line> makeNetworkLine(
    const LineRequest &request, bool &interrupted, std::string &error);

// serve's metrics, listening at `listen`; null, with the reason, when it
// cannot listen there or the network module cannot be had.
std::unique_ptr<Sink> makePrometheusMetrics(const std::string &listen, const std::string &version,
    const WebConfig &web, std::string &error);

// A plant's metrics server at `listen`; null, with the reason.
std::unique_ptr<PlantMetrics> makePlantMetrics(const std::string &listen,
    const std::string &version, const WebConfig &web, std::string &error);

// serve's plant file read (readPlantConfig, with yaml-cpp, which only serve loads).
bool readPlantFile(const std::string &text, const std::string &file, const std::vector<Option> &top,
    PlantConfig &config, std::string &error);

// gateway's Modbus TCP server listening at `listen`; null, with the reason,
// when it cannot listen there or the network module cannot be had.
std::unique_ptr<GatewayServer> makeGatewayServer(const std::string &listen, std::string &error);

// serve's publisher to an MQTT broker; null, with the reason, when the broker
// refused the login or the network module cannot be had.
std::unique_ptr<Sink> makeMqttPublisher(
    const MqttOptions &options, const std::string &version, std::string &error);

} // namespace sensortool
