// The entry points of sensorctl's modules (see modules.h), exported by the
// modules where Qt is shared and called directly in a static build.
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
#include <string>

#if defined(SENSORCTL_MODULE)
#define SENSORCTL_EXPORT __attribute__((visibility("default")))
#else
#define SENSORCTL_EXPORT
#endif

extern "C" {
#if !defined(_WIN32)
// The module's build identity (buildidentity.h), asked before anything else.
SENSORCTL_EXPORT const char *sensorctlModuleIdentity();
#endif
SENSORCTL_EXPORT QCoreApplication *sensorctlPlotApplication(int &argc, char **argv);
SENSORCTL_EXPORT bool sensorctlPlotCsv(const QString &csvPath, const QString &pngPath, QSize size,
    int station, QString &error, std::string &note);
// The line open, or null with the reason (`interrupted` when a stop was asked meanwhile).
SENSORCTL_EXPORT sensortool::Line *sensorctlNetworkLine(
    const sensortool::LineRequest &request, bool &interrupted, std::string &error);
// Null, with the reason, when the server cannot listen there.
SENSORCTL_EXPORT sensortool::Sink *sensorctlPrometheusMetrics(const std::string &listen,
    const std::string &version, const sensortool::WebConfig &web, std::string &error);
// A plant's metrics server; null, with the reason, when it cannot listen there.
SENSORCTL_EXPORT sensortool::PlantMetrics *sensorctlPlantMetrics(const std::string &listen,
    const std::string &version, const sensortool::WebConfig &web, std::string &error);
// serve's plant file read (readPlantConfig); false, with the reason.
SENSORCTL_EXPORT bool sensorctlReadPlant(const std::string &text, const std::string &file,
    const std::vector<sensortool::Option> &top, sensortool::PlantConfig &config,
    std::string &error);
// Null, with the reason, when it cannot listen there.
SENSORCTL_EXPORT sensortool::GatewayServer *sensorctlGatewayServer(
    const std::string &listen, std::string &error);
// Null, with the reason, when the broker refused the login.
SENSORCTL_EXPORT sensortool::Sink *sensorctlMqttPublisher(
    const sensortool::MqttOptions &options, const std::string &version, std::string &error);
}
