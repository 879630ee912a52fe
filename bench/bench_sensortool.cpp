// The measuring end of scripts/bench for the tool itself. Each mode prints
// one line of "key=value" figures for bench.py to collect.
//   path DEVICE SECONDS      back-to-back queries through the operations, port
//                            layer, dispatcher and decoding, over a recording view
//   latency DEVICE COUNT     the real window: when each reply was shown, seen
//                            by its own event loop each time it goes idle
//   polling DEVICE SECONDS   the real window polling every 50 ms: one second,
//                            then SECONDS measured
//   startup                  the tool's start-up: prints when the window was first shown
#include "chainview.h"
#include "operations/mainlogic.h"
#include "pollmeter.h"
#include "procstat.h"
#include "publishport.h"
#include "serial/commsettings.h"
#include "serial/comresolve.h"
#include "serialqt/programfolder.h"
#include "serialqt/serialcommport.h"
#include "ui/frmmain.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <string>

using namespace sensortool;

namespace {

// A program folder whose comm.set names the device as COM3.
struct ProgramFolder
{
    QTemporaryDir dir;
    std::filesystem::path path() const { return dir.path().toStdString(); }
    explicit ProgramFolder(const std::string &device)
    {
        publishPort(path(), 3, device);
        const int baud = qEnvironmentVariableIntValue("BENCH_BAUD");
        writeCommSet(path(), 3, std::int16_t(baud > 0 ? baud : 19200));
    }
};

// The real window on the device, started the way sensortool starts it.
struct LiveWindow
{
    ProgramFolder folder;
    frmMain window;
    explicit LiveWindow(const std::string &device)
        : folder(device)
        , window(folder.path())
    {
        window.load();
        window.show();
    }
    bool ready() { return window.port().portOpen(); }
};

int pathLoop(const std::string &device, double seconds)
{
    ProgramFolder folder(device);
    SerialCommPort port(folder.path());
    ChainView view;
    MainLogic logic(port, view, folder.path());
    logic.post(Event::Load);
    if (!port.portOpen())
        return 2;
    QElapsedTimer timer;
    long exchanges = 0;
    view.onEvent = [&] {
        ++exchanges;
        if (timer.elapsed() >= seconds * 1000) {
            QCoreApplication::exit(0);
            return;
        }
        logic.post(Event::comDoOnceClick);
    };
    QTimer stall;
    QObject::connect(&stall, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    stall.start(static_cast<int>(seconds * 1000) + 5000);
    timer.start();
    logic.post(Event::comDoOnceClick);
    const int result = QCoreApplication::exec();
    std::printf("exchanges=%ld seconds=%.3f\n", exchanges, timer.elapsed() / 1000.0);
    return result;
}

int latency(const std::string &device, long count)
{
    LiveWindow live(device);
    if (!live.ready())
        return 2;
    frmMain &window = live.window;
    auto *humidity = window.findChild<QLineEdit *>("txtValue(2)");
    const auto shown = [&] {
        return humidity->palette().color(QPalette::Text) == QColor(0, 0, 0)
            && window.frontLamp() == Lamp::imgConnected;
    };
    long done = 0;
    bool waiting = false;
    const auto query = [&] {
        // The boxes turn red as the query goes, so a reply is only seen as
        // shown once its values have turned them black again.
        waiting = true;
        window.logic().post(Event::comDoOnceClick);
    };
    // The event loop goes idle once it has handled the reply, decoded it and
    // painted: the moment the operator sees the values.
    QObject::connect(
        QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock, [&] {
            if (!waiting || !shown())
                return;
            waiting = false;
            std::printf("shown=%lld\n", nowNs());
            if (++done == count)
                QCoreApplication::exit(0);
            else
                QTimer::singleShot(0, query);
        });
    QTimer stall;
    QObject::connect(&stall, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    stall.start(static_cast<int>(count) * 50 + 5000);
    QTimer::singleShot(0, query);
    return QCoreApplication::exec();
}

// Counts the value box turning black: one decoded reply shown.
class DecodedCounter : public QObject
{
public:
    long count = 0;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::PaletteChange
            && static_cast<QWidget *>(watched)->palette().color(QPalette::Text) == QColor(0, 0, 0))
            ++count;
        return false;
    }
};

int polling(const std::string &device, double seconds)
{
    LiveWindow live(device);
    if (!live.ready())
        return 2;
    frmMain &window = live.window;
    DecodedCounter decoded;
    window.findChild<QLineEdit *>("txtValue(2)")->installEventFilter(&decoded);
    window.findChild<QLineEdit *>("txtTimerSet")->setText("50");
    window.logic().post(Event::cmdOneMClick);
    // The tick counter starts at 1 and counts each tick that sent a query.
    const PollMeter meter(
        seconds, [&] { return std::stol(window.text(Ctl::lblCounter)) - 1; },
        [&] { return decoded.count; });
    return QCoreApplication::exec();
}

// The shown event of the window, the way sensortool's own main starts it.
class ShownProbe : public QObject
{
public:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && !m_done) {
            m_done = true;
            std::printf("shown=%lld rss_kb=%ld\n", nowNs(), residentKb());
            std::fflush(stdout);
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
        }
        return false;
    }

private:
    bool m_done = false;
};

int startup()
{
    frmMain window(programFolder());
    window.load();
    ShownProbe probe;
    window.winId(); // creates the native window, so its expose can be seen
    window.windowHandle()->installEventFilter(&probe);
    window.show();
    window.focusFirst();
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    QApplication app(argc, argv);
    if (mode == "path" && argc == 4)
        return pathLoop(argv[2], std::stod(argv[3]));
    if (mode == "latency" && argc == 4)
        return latency(argv[2], std::stol(argv[3]));
    if (mode == "polling" && argc == 4)
        return polling(argv[2], std::stod(argv[3]));
    if (mode == "startup")
        return startup();
    std::fprintf(stderr, "usage: bench_sensortool path|latency|polling DEVICE N | startup\n");
    return 2;
}
