// soak EXCHANGES: measurement exchanges back to back through the operations,
// the real port and sensorsim; prints resident memory at start, after
// warm-up and at the end. Exits non-zero unless every reply was decoded.
#include "chainview.h"
#include "operations/mainlogic.h"
#include "procstat.h"
#include "publishport.h"
#include "serial/commsettings.h"
#include "serial/comresolve.h"
#include "serialqt/serialcommport.h"
#include "simprocess.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <fstream>
#include <string>

using namespace sensortool;

// Runs as a chain: the first click is posted by hand, then each view event counts one exchange,
// restarts the stall timer and posts the next click, so a single exchange is under way at a time.
// The event loop ends with 0 when the count is reached or 1 when the timer fires. Exit status 2
// means the setup failed, 1 that the run itself did.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const long exchanges = argc > 1 ? std::stol(argv[1]) : 100000;
    // A tenth of the run, capped at 1000: 5000 exchanges give 500, 100000 give 1000. Below 10 it
    // is 0, which the count never equals, so the warm-up figure stays 0.
    const long warmUp = std::min(1000L, exchanges / 10);

    SimProcess sim;
    QTemporaryDir logDir;
    const QString simLog = logDir.filePath("sensorsim.log");
    if (!sim.start({"--log", simLog})) {
        std::fprintf(stderr, "soak: sensorsim did not start\n");
        return 2;
    }
    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    publishPort(folder, 11, sim.device());
    writeCommSet(folder, 11, 19200);

    // Taken before the port, view and logic exist, so their own memory shows up as growth from
    // here; the warm-up figure is the fairer baseline for a leak.
    const long rssStart = residentKb();
    long rssWarm = 0;
    SerialCommPort port(folder);
    ChainView view;
    MainLogic logic(port, view, folder);
    logic.post(Event::Load);
    if (!port.portOpen()) {
        std::fprintf(stderr, "soak: the port did not open\n");
        return 2;
    }
    long done = 0;
    bool wrong = false;
    QTimer stall;
    stall.setSingleShot(true);
    QObject::connect(&stall, &QTimer::timeout, [&] {
        // Enough to tell a lost request from a lost reply from a closed port.
        std::ifstream log(simLog.toStdString());
        long rx = 0, tx = 0;
        for (std::string line; std::getline(log, line);)
            (line.rfind("RX", 0) == 0 ? rx : tx) += 1;
        std::fprintf(stderr,
            "soak: no reply for 5 s after %ld exchanges; port %s (%s), %d bytes "
            "buffered, threshold %d; the simulator saw %ld requests, sent %ld replies\n",
            done, port.portOpen() ? "open" : "closed", port.errorString().c_str(),
            port.inBufferCount(), port.rThreshold(), rx, tx);
        app.exit(1);
    });
    view.onEvent = [&] {
        ++done;
        // Sticky: one wrong value fails the run even if later replies are right.
        wrong = wrong || view.text(Ctl::txtValue2) != "50";
        if (done == warmUp)
            rssWarm = residentKb();
        if (done >= exchanges) {
            app.exit(0);
            return;
        }
        // Restarting the single-shot timer makes the 5 s a limit on each exchange, not on the
        // whole run.
        stall.start(5000);
        logic.post(Event::comDoOnceClick);
    };
    stall.start(5000);
    logic.post(Event::comDoOnceClick);
    const int result = app.exec();
    const long rssEnd = residentKb();
    std::printf("exchanges %ld of %ld, decoded events %d, transient line errors %ld\n", done,
        exchanges, logic.state().ErrCount, port.transientErrors());
    std::printf("resident memory: start %ld kB, after %ld warm-up exchanges %ld kB, end %ld kB\n",
        rssStart, warmUp, rssWarm, rssEnd);
    if (wrong) {
        std::fprintf(stderr, "soak: a reply decoded to the wrong values\n");
        return 1;
    }
    // Reaching the count is not enough: ErrCount must equal the events seen by the view.
    return result != 0 || done < exchanges || logic.state().ErrCount != done ? 1 : 0;
}
