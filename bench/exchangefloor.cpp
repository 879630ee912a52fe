// Two floors for back-to-back measurement exchanges over a QSerialPort, with
// no layers: write the query, wait for the 11-byte reply, again.
//   bare DEVICE SECONDS   nothing else
//   work DEVICE SECONDS   the same work as the tool's path for each exchange:
//                         the input emptied before the query and twice after
//                         the reply, and the reply checked (station, function,
//                         length, CRC) and decoded into its three values,
//                         and the query held back until the line has been
//                         silent 3.5 characters (1.82 ms at 19200 baud)
//                         since the reply came, as the tool's port does
//   events DEVICE SECONDS the work of `work` driven by the event loop, as the
//                         tool's path is: the next query written from
//                         readyRead once the reply is whole
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

namespace {

const QByteArray kQuery = QByteArray::fromHex("01030000000305CB");
using Clock = std::chrono::steady_clock;

// Spun, to the microsecond, on every platform (Windows' Sleep keeps whole
// system ticks).
void silenceAfter(Clock::time_point heard)
{
    while (Clock::now() < heard + std::chrono::microseconds(1822))
        std::this_thread::yield();
}

std::uint16_t crc16(const char *data, qsizetype size)
{
    std::uint16_t crc = 0xFFFF;
    for (qsizetype i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint8_t>(data[i]);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool decoded(const QByteArray &reply, double values[3])
{
    const auto byte = [&](int i) { return static_cast<std::uint8_t>(reply[i]); };
    if (reply.size() != 11 || byte(0) != 1 || byte(1) != 3 || byte(2) != 6
        || crc16(reply.constData(), 9) != (byte(9) | byte(10) << 8))
        return false;
    for (int i = 0; i < 3; ++i) {
        // Pressure unsigned, temperature and humidity signed, in hundredths.
        const int word = byte(3 + 2 * i) << 8 | byte(4 + 2 * i);
        values[i] = (i == 0 ? word : static_cast<std::int16_t>(word)) / 100.0;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "bare" && mode != "work" && mode != "events") {
        std::fprintf(stderr, "usage: bench_exchangefloor bare|work|events DEVICE SECONDS\n");
        return 2;
    }
    const bool work = mode != "bare";
    QSerialPort port(QString::fromLocal8Bit(argv[2]));
    if (!port.open(QIODevice::ReadWrite) || !port.setBaudRate(19200))
        return 2;
    const double seconds = std::stod(argv[3]);
    long exchanges = 0;
    double values[3] {};
    QElapsedTimer timer;
    timer.start();
    if (mode == "events") {
        QByteArray reply;
        Clock::time_point heard = Clock::now();
        const auto query = [&] {
            silenceAfter(heard);
            port.clear(QSerialPort::Input);
            port.write(kQuery);
        };
        QObject::connect(&port, &QSerialPort::readyRead, [&] {
            reply += port.readAll();
            if (reply.size() < 11)
                return;
            heard = Clock::now();
            port.clear(QSerialPort::Input);
            if (!decoded(reply, values))
                QCoreApplication::exit(1);
            port.clear(QSerialPort::Input);
            reply.clear();
            ++exchanges;
            if (timer.elapsed() >= seconds * 1000)
                QCoreApplication::exit(0);
            else
                query();
        });
        query();
        if (QCoreApplication::exec() != 0)
            return 1;
    }
    Clock::time_point heard = Clock::now();
    while (mode != "events" && timer.elapsed() < seconds * 1000) {
        if (work) {
            silenceAfter(heard);
            port.clear(QSerialPort::Input);
        }
        port.write(kQuery);
        port.waitForBytesWritten(1000);
        QByteArray reply;
        while (reply.size() < 11 && port.waitForReadyRead(1000))
            reply += port.readAll();
        if (reply.size() < 11)
            return 1;
        heard = Clock::now();
        if (work) {
            port.clear(QSerialPort::Input);
            if (!decoded(reply, values))
                return 1;
            port.clear(QSerialPort::Input);
        }
        ++exchanges;
    }
    std::printf("exchanges=%ld seconds=%.3f last=%.2f,%.1f,%.1f\n", exchanges,
        timer.elapsed() / 1000.0, values[0], values[1], values[2]);
    return 0;
}
