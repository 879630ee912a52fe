// A shared build: each module is found beside sensorctl (the build folder)
// or where the package installs it, relative to sensorctl itself, never by
// a path from the environment, and loaded the first time it is needed.
#include "buildidentity.h"
#include "moduleentries.h"
#include "modules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <dlfcn.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace sensortool {

namespace {

// The folder sensorctl runs from; QCoreApplication's own answer needs an
// application, which the plot module is to make.
QString programFolder()
{
    char path[4096];
    const ssize_t size = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (size <= 0)
        return QString();
    return QFileInfo(QString::fromLocal8Bit(path, int(size))).absolutePath();
}

struct Module
{
    const char *name;
    void *handle = nullptr;
    std::string error;
};

Module g_plot {"sensorctl-plot.so", nullptr, {}};
Module g_net {"sensorctl-net.so", nullptr, {}};

// "1.1.0, build 3fa2…" from an identity "1.1.0 3fa2…".
std::string identityText(const std::string &identity)
{
    const std::size_t space = identity.find(' ');
    if (space == std::string::npos)
        return identity;
    return identity.substr(0, space) + ", build " + identity.substr(space + 1);
}

std::string anotherBuild(const std::string &file, const std::string &theirs)
{
    return file + " is of another build ("
        + (theirs.empty() ? std::string("an earlier sensorctl, with no build identity")
                          : "sensorctl " + identityText(theirs))
        + "; this sensorctl is " + identityText(SENSORCTL_BUILD_IDENTITY)
        + "): install sensorctl and its modules from one package";
}

// Why the file may not be loaded, before any of its code could run; empty
// when it may. Its folder and itself must be writable by their owner alone,
// that owner root or this user (else whoever may write it would run code as
// this user, root included), and it must carry this build's identity mark.
std::string refusalOf(const QString &file)
{
    const std::string name = file.toStdString();
    for (const QString &path : {QFileInfo(file).absolutePath(), file}) {
        struct stat st
        {
        };
        if (::stat(QFile::encodeName(path).constData(), &st) != 0)
            return "cannot look at " + path.toStdString();
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) || (st.st_uid != 0 && st.st_uid != ::geteuid()))
            return name + " is not loaded: " + path.toStdString()
                + " may be written by another user than its owner, or is owned by another user "
                  "than root or this one, and whoever may write it would run code as this user";
    }
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly) || in.size() > (64 << 20))
        return "cannot read " + name;
    // Read up to the mark only: it is in the module's read-only data, near
    // its start, while a build with debugging information has tens of
    // megabytes after it (reading all of them took 12 ms of a 25 ms read
    // over tcp://).
    const QByteArray mark = "sensorctl-module-identity:";
    QByteArray window;
    std::string theirs;
    while (!in.atEnd()) {
        window += in.read(1 << 16);
        const int at = window.indexOf(mark);
        if (at < 0) {
            window = window.right(mark.size() - 1);
            continue;
        }
        const int from = at + mark.size();
        int end = window.indexOf('\0', from);
        while (end < 0 && !in.atEnd() && window.size() - from < 256) {
            window += in.read(256);
            end = window.indexOf('\0', from);
        }
        theirs = window.mid(from, end < 0 ? -1 : end - from).toStdString();
        break;
    }
    return theirs == SENSORCTL_BUILD_IDENTITY ? std::string() : anotherBuild(name, theirs);
}

// A module of another build is called through C++ types (std::string,
// std::function, a vtable) laid out as that build laid them out: it is
// closed again, and said, unless its identity is this sensorctl's own.
void checkIdentity(Module &module, const std::string &file)
{
    using Identity = const char *();
    auto *identity
        = reinterpret_cast<Identity *>(::dlsym(module.handle, "sensorctlModuleIdentity"));
    const std::string theirs = identity ? identity() : "";
    if (theirs == SENSORCTL_BUILD_IDENTITY)
        return;
    ::dlclose(module.handle);
    module.handle = nullptr;
    module.error = anotherBuild(file, theirs);
}

// The entry `symbol` of the module, loaded now if it is not yet; null, with
// the reason in the module's error, when it cannot be had.
void *entry(Module &module, const char *symbol)
{
    // serve's plant asks from the threads of its buses.
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    if (!module.handle && module.error.empty()) {
        const QString folder = programFolder();
        const QString candidates[] = {folder + "/" + module.name,
            QDir::cleanPath(folder + "/" SENSORCTL_MODULE_DIR "/" + module.name)};
        for (const QString &file : candidates) {
            if (!QFileInfo::exists(file))
                continue;
            module.error = refusalOf(file);
            if (!module.error.empty())
                break;
            module.handle = ::dlopen(QFile::encodeName(file).constData(), RTLD_NOW | RTLD_LOCAL);
            if (!module.handle)
                module.error = "cannot load " + file.toStdString() + ": " + ::dlerror();
            else
                checkIdentity(module, file.toStdString());
            break;
        }
        if (!module.handle && module.error.empty())
            module.error = "sensorctl's module " + std::string(module.name) + " is missing (not in "
                + candidates[0].toStdString() + " nor " + candidates[1].toStdString() + ")";
    }
    if (!module.handle)
        return nullptr;
    void *found = ::dlsym(module.handle, symbol);
    if (!found)
        module.error = std::string(module.name) + " has no " + symbol + ": not sensorctl's module";
    return found;
}

template<typename Function> Function *entryOf(Module &module, const char *symbol)
{
    return reinterpret_cast<Function *>(entry(module, symbol));
}

// The module's entry of that name, typed as moduleentries.h declares it. Only
// its type is taken here: sensorctl itself has no definition of it.
#define ENTRY_OF(module, name) entryOf<decltype(name)>(module, #name)

} // namespace

std::unique_ptr<QCoreApplication> makePlotApplication(int &argc, char **argv, QString &error)
{
    const auto application = ENTRY_OF(g_plot, sensorctlPlotApplication);
    if (!application || !ENTRY_OF(g_plot, sensorctlPlotCsv)) {
        error = QString::fromStdString(g_plot.error);
        return nullptr;
    }
    return std::unique_ptr<QCoreApplication>(application(argc, argv));
}

bool plotCsvFile(const QString &csvPath, const QString &pngPath, QSize size, int station,
    QString &error, std::string &note)
{
    return ENTRY_OF(g_plot, sensorctlPlotCsv)(csvPath, pngPath, size, station, error, note);
}

std::unique_ptr<Line> makeNetworkLine(
    const LineRequest &request, bool &interrupted, std::string &error)
{
    const auto make = ENTRY_OF(g_net, sensorctlNetworkLine);
    if (!make) {
        error = g_net.error;
        return nullptr;
    }
    return std::unique_ptr<Line>(make(request, interrupted, error));
}

std::unique_ptr<Sink> makePrometheusMetrics(
    const std::string &listen, const std::string &version, const WebConfig &web, std::string &error)
{
    const auto make = ENTRY_OF(g_net, sensorctlPrometheusMetrics);
    if (!make) {
        error = g_net.error;
        return nullptr;
    }
    return std::unique_ptr<Sink>(make(listen, version, web, error));
}

std::unique_ptr<PlantMetrics> makePlantMetrics(
    const std::string &listen, const std::string &version, const WebConfig &web, std::string &error)
{
    const auto make = ENTRY_OF(g_net, sensorctlPlantMetrics);
    if (!make) {
        error = g_net.error;
        return nullptr;
    }
    return std::unique_ptr<PlantMetrics>(make(listen, version, web, error));
}

bool readPlantFile(const std::string &text, const std::string &file, const std::vector<Option> &top,
    PlantConfig &config, std::string &error)
{
    const auto read = ENTRY_OF(g_net, sensorctlReadPlant);
    if (!read) {
        error = g_net.error;
        return false;
    }
    return read(text, file, top, config, error);
}

std::unique_ptr<GatewayServer> makeGatewayServer(const std::string &listen, std::string &error)
{
    const auto make = ENTRY_OF(g_net, sensorctlGatewayServer);
    if (!make) {
        error = g_net.error;
        return nullptr;
    }
    return std::unique_ptr<GatewayServer>(make(listen, error));
}

std::unique_ptr<Sink> makeMqttPublisher(
    const MqttOptions &options, const std::string &version, std::string &error)
{
    const auto make = ENTRY_OF(g_net, sensorctlMqttPublisher);
    if (!make) {
        error = g_net.error;
        return nullptr;
    }
    return std::unique_ptr<Sink>(make(options, version, error));
}

} // namespace sensortool
