// The polling floor (pollingfloor.h) measured on Linux.
//   bench_pollingfloor polling DEVICE SECONDS   polls every 50 ms for one
//                                               second, then measures
//   bench_pollingfloor latency DEVICE COUNT     queries one after another,
//                                               each once the last reply's
//                                               values are painted
#include "pollingfloor.h"
#include "latencystamp.h"
#include "pollmeter.h"

#include <QApplication>

#include <cstdio>
#include <string>

using pollingfloor::Floor;

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "polling" && mode != "latency") {
        std::fprintf(stderr, "usage: bench_pollingfloor polling|latency DEVICE SECONDS|COUNT\n");
        return 2;
    }
    Floor floor(QString::fromLocal8Bit(argv[2]));
    floor.show();
    if (!floor.open())
        return 2;
    if (mode == "latency") {
        const sensortool::LatencyStamp stamp(
            floor.humidity(), std::stol(argv[3]), [&] { floor.query(); });
        return QCoreApplication::exec();
    }
    floor.poll();
    const sensortool::PollMeter meter(
        std::stod(argv[3]), [&] { return floor.ticks; }, [&] { return floor.replies; });
    return QCoreApplication::exec();
}
