// The measuring end of scripts/bench. Each mode prints one line of
// "key=value" figures for bench.py to collect.
//   floor DEVICE SECONDS     a bare QSerialPort loop: write the query, wait for 11 bytes
//   path DEVICE SECONDS      the whole path: operations, port layer, dispatcher, decoding
//   latency DEVICE COUNT     the real window offscreen: prints when each reply was shown
//   polling DEVICE SECONDS   the real window offscreen, polling every 50 ms
//   startup                  the tool's start-up: prints when the window was first shown
#include "chainview.h"
#include "commsettings.h"
#include "comresolve.h"
#include "frmmain.h"
#include "mainlogic.h"
#include "programfolder.h"
#include "publishport.h"
#include "serialcommport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSerialPort>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/resource.h>

using namespace sensortool;

namespace {

const QByteArray kQuery = QByteArray::fromHex("010300000003 05CB");

long long nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A program folder whose comm.set names the device as COM3.
struct ProgramFolder
{
    QTemporaryDir dir;
    std::filesystem::path path() const { return dir.path().toStdString(); }
    explicit ProgramFolder(const std::string &device)
    {
        publishPort(path(), 3, device);
        writeCommSet(path(), 3, 19200);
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

int floorLoop(const QString &device, double seconds)
{
    QSerialPort port(device);
    if (!port.open(QIODevice::ReadWrite) || !port.setBaudRate(19200))
        return 2;
    long exchanges = 0;
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000) {
        port.write(kQuery);
        port.waitForBytesWritten(1000);
        qint64 got = 0;
        while (got < 11 && port.waitForReadyRead(1000))
            got += port.readAll().size();
        if (got < 11)
            return 1;
        ++exchanges;
    }
    std::printf("exchanges=%ld seconds=%.3f\n", exchanges, timer.elapsed() / 1000.0);
    return 0;
}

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
    for (long i = 0; i < count; ++i) {
        QMetaObject::invokeMethod(
            &window, [&] { window.logic().post(Event::comDoOnceClick); }, Qt::QueuedConnection);
        const long long deadline = nowNs() + 5'000'000'000LL;
        // Spin until the last value box holds its value again (black once decoded).
        do {
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            if (nowNs() > deadline)
                return 1;
        } while (humidity->palette().color(QPalette::Text) != QColor(0, 0, 0)
            || window.frontLamp() != Lamp::imgConnected);
        std::printf("shown=%lld\n", nowNs());
        // Let the query turn the boxes red again before the next round is timed.
        window.setTextColor(Ctl::txtValue2, TextColor::Red);
    }
    return 0;
}

int polling(const std::string &device, double seconds)
{
    LiveWindow live(device);
    if (!live.ready())
        return 2;
    frmMain &window = live.window;
    QCoreApplication::processEvents();
    const long rssStart = residentKb();
    const double cpuStart = cpuSeconds();
    QElapsedTimer timer;
    timer.start();
    window.findChild<QLineEdit *>("txtTimerSet")->setText("50");
    window.logic().post(Event::cmdOneMClick);
    QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
        window.logic().post(Event::cmdStopOnceClick);
        QTimer::singleShot(200, [] { QCoreApplication::exit(0); });
    });
    QCoreApplication::exec();
    const double cpu = cpuSeconds() - cpuStart;
    const double wall = timer.elapsed() / 1000.0;
    const int ticks = std::stoi(window.text(Ctl::lblCounter)) - 1;
    const int replies = window.logic().state().ErrCount - 1;
    std::printf("ticks=%d replies=%d cpu_percent=%.2f cpu_us_per_tick=%.0f rss_start_kb=%ld "
                "rss_end_kb=%ld\n",
        ticks, replies, 100.0 * cpu / wall, ticks > 0 ? 1e6 * cpu / ticks : 0.0, rssStart,
        residentKb());
    return 0;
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
    if (mode == "floor" && argc == 4)
        return floorLoop(argv[2], std::stod(argv[3]));
    if (mode == "path" && argc == 4)
        return pathLoop(argv[2], std::stod(argv[3]));
    if (mode == "latency" && argc == 4)
        return latency(argv[2], std::stol(argv[3]));
    if (mode == "polling" && argc == 4)
        return polling(argv[2], std::stod(argv[3]));
    if (mode == "startup")
        return startup();
    std::fprintf(stderr, "usage: bench_sensortool floor|path|latency|polling DEVICE N | startup\n");
    return 2;
}
