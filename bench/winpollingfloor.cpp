// The polling floor (pollingfloor.h) as a Windows program, polling COMn
// every 50 ms until it is ended; the Linux side measures its CPU as it
// measures sensortool.exe's.
//   bench_pollingfloor COM
#include "pollingfloor.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_pollingfloor COM\n");
        return 2;
    }
    pollingfloor::Floor floor(QString("COM") + argv[1]);
    floor.show();
    if (!floor.open())
        return 2;
    floor.poll();
    return QCoreApplication::exec();
}
