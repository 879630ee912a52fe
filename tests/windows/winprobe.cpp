// The Windows build's real port, driven one step a run by tst_wineserial on
// the Linux side of Wine; every result is a line on standard output.
//
//   winprobe open COM BAUD   open the port; "open ok" or "open failed <why>";
//                            then hold it until a line arrives on standard input
//   winprobe send COM ACTION start-up from a comm.set naming COM at 9600, one
//                            click (query, calwrite, addrread), then the event
//                            loop for a second: "sent <request text>", "events <n>"
//   winprobe watch COM MS    open the port, then count its events for MS ms:
//                            "open ok", then "events <n> lost <n> transient <n> open <0|1>"
//   winprobe linestate COM 0 whether an aborted operation would count as the
//                            line gone: "live <0|1> closed <0|1>"
#include "commsettings.h"
#include "comresolve.h"
#include "fakeview.h"
#include "linestate.h"
#include "mainlogic.h"
#include "serialcommport.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <string>

using namespace sensortool;

namespace {

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void runEventLoop(int milliseconds)
{
    QTimer::singleShot(milliseconds, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
}

std::filesystem::path folderOf(const QTemporaryDir &dir)
{
    return QDir(dir.path()).filesystemAbsolutePath();
}

int openAndHold(std::int16_t com, int baud)
{
    QTemporaryDir dir;
    SerialCommPort port(folderOf(dir));
    port.setCommPort(com);
    port.setSettings(settingsText(baud));
    if (!port.setPortOpen(true)) {
        say("open failed " + port.errorString());
        return 0;
    }
    say("open ok " + std::to_string(port.openBaudRate()));
    std::string line;
    std::getline(std::cin, line);
    port.setPortOpen(false);
    return 0;
}

int sendOne(std::int16_t com, const std::string &action)
{
    QTemporaryDir dir;
    if (!writeCommSet(folderOf(dir), com, 9600))
        return 3;
    SerialCommPort port(folderOf(dir));
    FakeView view;
    MainLogic logic(port, view, folderOf(dir));
    logic.post(Event::Load);
    if (!port.portOpen()) {
        say("open failed " + port.errorString());
        return 0;
    }
    if (action == "query") {
        logic.post(Event::comDoOnceClick);
    } else if (action == "calwrite") {
        view.setText(Ctl::txtsetValue0, "1234");
        logic.post(Event::cmdSetClick, 0);
    } else if (action == "addrread") {
        logic.post(Event::cmdReadAddClick);
    } else {
        return 2;
    }
    say("sent " + view.text(Ctl::txtCommand));
    runEventLoop(1000);
    say("events " + std::to_string(logic.state().ErrCount));
    return 0;
}

int watch(std::int16_t com, int milliseconds)
{
    QTemporaryDir dir;
    SerialCommPort port(folderOf(dir));
    int events = 0;
    int lost = 0;
    port.setOnComm([&] {
        ++events;
        if (port.commEvent() == comEventDeviceLost)
            ++lost;
    });
    port.setCommPort(com);
    port.setSettings(settingsText(19200));
    if (!port.setPortOpen(true)) {
        say("open failed " + port.errorString());
        return 0;
    }
    port.setRThreshold(1);
    say("open ok");
    runEventLoop(milliseconds);
    say("events " + std::to_string(events) + " lost " + std::to_string(lost) + " transient "
        + std::to_string(port.transientErrors()) + " open " + (port.portOpen() ? "1" : "0"));
    return 0;
}

int lineState(std::int16_t com)
{
    QSerialPort serial(QString::fromStdString(resolveComPort(com, {})));
    if (!serial.open(QIODevice::ReadWrite)) {
        say("open failed " + serial.errorString().toStdString());
        return 0;
    }
    const bool live = lineIsGone(serial, QSerialPort::ResourceError);
    serial.close();
    const bool closed = lineIsGone(serial, QSerialPort::ResourceError);
    say(std::string("live ") + (live ? "1" : "0") + " closed " + (closed ? "1" : "0"));
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 4)
        return 2;
    const auto com = static_cast<std::int16_t>(args[2].toInt());
    if (args[1] == "open")
        return openAndHold(com, args[3].toInt());
    if (args[1] == "send")
        return sendOne(com, args[3].toStdString());
    if (args[1] == "watch")
        return watch(com, args[3].toInt());
    if (args[1] == "linestate")
        return lineState(com);
    return 2;
}
