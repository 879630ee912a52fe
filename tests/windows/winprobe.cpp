// The Windows build's real port and operations, driven one task a run by
// tst_wineserial on the Linux side of Wine; every result is a line on
// standard output. COM is the port number that the Linux side published.
//
//   winprobe open COM BAUD       open the port: "open ok <rate>" or "open failed <why>",
//                                then hold it until a line arrives on standard input
//   winprobe query COM BAUD      start-up from a comm.set naming COM at BAUD, one click on
//                                "单次": "rate", "sent", "reply", "values", "black", "lamp",
//                                then, half a second later, "events"
//   winprobe calibration COM 0   row 0 read, written as 1234 and read back: "read",
//                                "wrote", "readback", "events"
//   winprobe address COM 0       the address query: "address <box> <station box>", "events"
//   winprobe exchanges COM N     N measurement queries back to back, each sent once the
//                                last reply is decoded, the way polling at a short interval
//                                runs: "done <n> decoded <n> events <n> transient <n>
//                                reopens <n> open <0|1> ms <elapsed>"
//   winprobe discard COM N       N input discards with a reply arriving, then one query:
//                                "discards <n> transient <n> reopens <n> events <n>
//                                open <0|1>", "reply"
//   winprobe poll COM MS         polling every MS ms: "polling" once five replies are in;
//                                then, after a line on standard input (the far end has
//                                gone), two more seconds: "events <n> transient <n>
//                                reopens <n> open <0|1> decoded <n> ready <0|1> messages <n>
//                                first <closed|other|none> lamp <name>"
//
// "events" is ErrCount, the dispatcher's count of port events (a device loss
// is one); "decoded" counts replies decoded into the pressure box;
// "transient" counts port errors that left the line up, "reopens" the times
// the port was closed and opened again after one.
#include "operations/messages.h"
#include "protocol/sensormap.h"
#include "serial/commsettings.h"
#include "serialqt/serialcommport.h"
#include "timedview.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <iostream>
#include <string>

using namespace sensortool;

namespace {

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string flag(bool value)
{
    return value ? "1" : "0";
}

std::string lampName(Lamp lamp)
{
    switch (lamp) {
    case Lamp::imgConnected:
        return "green";
    case Lamp::ImgYellow:
        return "yellow";
    case Lamp::imgNotConnected:
        return "red";
    }
    return "?";
}

// Runs the event loop until done() holds or the time is up; whether it held.
bool runUntil(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

void runFor(int milliseconds)
{
    QTimer::singleShot(milliseconds, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
}

// The recording window that also counts the replies decoded into the
// pressure box (each one turns it black) and the port events that were
// device losses.
class ProbeView : public TimedView
{
public:
    void setTextColor(Ctl control, TextColor color) override
    {
        TimedView::setTextColor(control, color);
        if (control == Ctl::txtValue0 && color == TextColor::Black)
            ++decoded;
    }
    int decoded = 0;
};

// The operations over the real port, in a program folder of their own whose
// comm.set names the published port.
struct Rig
{
    QTemporaryDir dir;
    std::filesystem::path folder = QDir(dir.path()).filesystemAbsolutePath();
    SerialCommPort port {folder};
    ProbeView view;
    MainLogic logic {port, view, folder};

    bool start(std::int16_t com, int baud)
    {
        if (!writeCommSet(folder, com, baud))
            return false;
        view.logic = &logic;
        logic.post(Event::Load);
        if (!port.portOpen()) {
            say("open failed " + port.errorString());
            return false;
        }
        return true;
    }
    ~Rig() { view.logic = nullptr; }
    int events() const { return logic.state().ErrCount; }
    // Posts a click and runs the event loop until the dispatcher has handled
    // one more event.
    bool clickAndAwaitEvent(Event event, int index = 0)
    {
        const int before = events();
        logic.post(event, index);
        return runUntil([&] { return events() > before; }, 5000);
    }
    // Clicks "单次" and runs the event loop until its reply is decoded.
    bool queryAndAwaitReply(int timeoutMs = 3000)
    {
        const int before = view.decoded;
        logic.post(Event::comDoOnceClick);
        return runUntil([&] { return view.decoded > before; }, timeoutMs);
    }
    std::string text(Ctl control) const { return view.text(control); }
    std::string counts() const
    {
        return "events " + std::to_string(events()) + " transient "
            + std::to_string(port.transientErrors()) + " reopens " + std::to_string(port.reopens())
            + " open " + flag(port.portOpen());
    }
};

int openAndHold(std::int16_t com, int baud)
{
    QTemporaryDir dir;
    SerialCommPort port(QDir(dir.path()).filesystemAbsolutePath());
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

int query(std::int16_t com, int baud)
{
    Rig rig;
    if (!rig.start(com, baud))
        return 0;
    say("rate " + std::to_string(rig.port.openBaudRate()));
    rig.queryAndAwaitReply(5000);
    say("sent " + rig.text(Ctl::txtCommand));
    say("reply" + rig.text(Ctl::txtState));
    say("values " + rig.text(Ctl::txtValue0) + " " + rig.text(Ctl::txtValue1) + " "
        + rig.text(Ctl::txtValue2));
    int black = 0;
    for (Ctl box : {Ctl::txtValue0, Ctl::txtValue1, Ctl::txtValue2})
        black += rig.view.color(box) == std::optional<TextColor>(TextColor::Black) ? 1 : 0;
    say("black " + std::to_string(black));
    say("lamp " + lampName(rig.view.frontLamp()));
    runFor(500);
    say("events " + std::to_string(rig.events()));
    return 0;
}

int calibration(std::int16_t com)
{
    Rig rig;
    if (!rig.start(com, 9600))
        return 0;
    const auto readRow0 = [&] {
        rig.view.setText(Ctl::txtsetValue0, "");
        rig.clickAndAwaitEvent(Event::cmdREADClick, 0);
        return rig.text(Ctl::txtsetValue0);
    };
    say("read " + readRow0());
    rig.view.setText(Ctl::txtsetValue0, "1234");
    rig.clickAndAwaitEvent(Event::cmdSetClick, 0);
    say("wrote " + rig.text(Ctl::txtCommand));
    say("readback " + readRow0());
    say("events " + std::to_string(rig.events()));
    return 0;
}

int address(std::int16_t com)
{
    Rig rig;
    if (!rig.start(com, 9600))
        return 0;
    rig.view.setText(Ctl::txtSetID0, "");
    rig.clickAndAwaitEvent(Event::cmdReadAddClick);
    say("address " + rig.text(Ctl::txtSetID0) + " " + rig.text(Ctl::txtStationID));
    runFor(300);
    say("events " + std::to_string(rig.events()));
    return 0;
}

int exchanges(std::int16_t com, int count)
{
    Rig rig;
    if (!rig.start(com, 19200))
        return 0;
    QElapsedTimer elapsed;
    elapsed.start();
    int done = 0;
    while (done < count && rig.queryAndAwaitReply())
        ++done;
    const qint64 ms = elapsed.elapsed();
    // Anything further would be a spurious event.
    runFor(300);
    say("done " + std::to_string(done) + " decoded " + std::to_string(rig.view.decoded) + " "
        + rig.counts() + " ms " + std::to_string(ms));
    return 0;
}

// Input discards, each while a reply is on its way in: the request goes out,
// and the input is discarded as soon as the first bytes of its reply arrive.
int discard(std::int16_t com, int count)
{
    Rig rig;
    if (!rig.start(com, 19200))
        return 0;
    const RequestFrame query = measurementQuery(1);
    const std::vector<std::uint8_t> request(query.begin(), query.end());
    for (int i = 0; i < count; ++i) {
        rig.port.setInBufferCount(0); // what is left of the last reply
        rig.port.output(request);
        runUntil([&] { return rig.port.inBufferCount() > 0; }, 100);
        rig.port.setInBufferCount(0);
        runFor(1);
    }
    runFor(300);
    rig.port.setInBufferCount(0);
    say("discards " + std::to_string(count) + " transient "
        + std::to_string(rig.port.transientErrors()) + " reopens "
        + std::to_string(rig.port.reopens()) + " events " + std::to_string(rig.events()) + " open "
        + flag(rig.port.portOpen()));
    rig.queryAndAwaitReply();
    say("reply" + rig.text(Ctl::txtState));
    return 0;
}

int poll(std::int16_t com, int interval)
{
    Rig rig;
    if (!rig.start(com, 19200))
        return 0;
    rig.view.setText(Ctl::txtTimerSet, std::to_string(interval));
    rig.logic.post(Event::cmdOneMClick);
    if (!runUntil([&] { return rig.view.decoded >= 5; }, 10000)) {
        say("no replies " + rig.counts());
        return 0;
    }
    say("polling");
    std::string line;
    std::getline(std::cin, line);
    runFor(2000);
    const auto &messages = rig.view.messages;
    const std::string first = messages.empty() ? "none"
        : messages.front().text == kPortClosed ? "closed"
                                               : "other";
    say(rig.counts() + " decoded " + std::to_string(rig.view.decoded) + " ready "
        + flag(rig.logic.state().PortReady) + " messages " + std::to_string(messages.size())
        + " first " + first + " lamp " + lampName(rig.view.frontLamp()));
    rig.logic.post(Event::cmdStopOnceClick);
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
    const int number = args[3].toInt();
    if (args[1] == "open")
        return openAndHold(com, number);
    if (args[1] == "query")
        return query(com, number);
    if (args[1] == "calibration")
        return calibration(com);
    if (args[1] == "address")
        return address(com);
    if (args[1] == "exchanges")
        return exchanges(com, number);
    if (args[1] == "discard")
        return discard(com, number);
    if (args[1] == "poll")
        return poll(com, number);
    return 2;
}
