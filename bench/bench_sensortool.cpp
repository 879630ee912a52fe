// The measuring end of scripts/bench for the tool itself. Each mode prints
// one line of "key=value" figures for bench.py to collect.
//   path DEVICE SECONDS      back-to-back queries through the operations, port
//                            layer, dispatcher and decoding, over a recording view
//   latency DEVICE COUNT     the real window: when each reply's values were
//                            painted, the next query made only then
//   polling DEVICE SECONDS   the real window polling every 50 ms: one second,
//                            then SECONDS measured
//   startup                  the tool's start-up: prints when the window was first painted
#include "chainview.h"
#include "latencystamp.h"
#include "operations/mainlogic.h"
#include "pollmeter.h"
#include "procstat.h"
#include "publishport.h"
#include "serial/commsettings.h"
#include "serial/comresolve.h"
#include "serialqt/programfolder.h"
#include "serialqt/serialcommport.h"
#include "ui/frmmain.h"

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
    const LatencyStamp stamp(window.findChild<QLineEdit *>("txtValue(2)"), count,
        [&] { window.logic().post(Event::comDoOnceClick); });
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

// The window's first paint, the way sensortool's own main starts it: its
// first expose is handled here, which paints the whole window and flushes it
// to the screen, and then stamped.
class ShownProbe : public QObject
{
public:
    explicit ShownProbe(QWidget *box)
        : m_box(box)
    {
        box->installEventFilter(this);
    }
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_box) {
            m_painted += event->type() == QEvent::Paint;
            return false;
        }
        if (event->type() == QEvent::Expose && !m_done) {
            static_cast<QObject *>(watched)->event(event);
            m_done = true;
            // A value box painted in the expose: the window was drawn, not only mapped.
            std::printf("shown=%lld rss_kb=%ld painted=%d\n", nowNs(), residentKb(), m_painted);
            std::fflush(stdout);
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
            return true;
        }
        return false;
    }

private:
    QWidget *m_box;
    int m_painted = 0;
    bool m_done = false;
};

int startup()
{
    frmMain window(programFolder());
    window.load();
    ShownProbe probe(window.findChild<QLineEdit *>("txtValue(0)"));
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
