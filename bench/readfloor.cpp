// The floor for `sensorctl read`: one whole process doing one reading the
// straightest Qt way. It opens the port at 19200 baud 8N1, keeps the line's
// silence rule (3.5 characters of silence before the request, and the reply
// ended by as long a silence after its last byte), sends the measurement
// query, reads the reply strictly (11 bytes: station, function, length, CRC)
// within 300 ms, and prints the three values.
//   readfloor DEVICE
//   readfloor start    the QCoreApplication made and nothing else: what Qt's
//                      libraries and start-up cost any such process
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSerialPort>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace {

const QByteArray kQuery = QByteArray::fromHex("01030000000305CB");
// 3.5 characters of 10 bits at 19200 baud, slept to the microsecond as
// sensorctl keeps it.
constexpr std::chrono::microseconds kSilence {1822};

// Whether anything arrived within the silence from now.
bool heardWithinSilence(QSerialPort &port)
{
    std::this_thread::sleep_for(kSilence);
    return port.waitForReadyRead(0) || port.bytesAvailable() > 0;
}
constexpr int kTimeoutMs = 300;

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

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc == 2 && QByteArray(argv[1]) == "start")
        return 0;
    if (argc != 2) {
        std::fprintf(stderr, "usage: readfloor DEVICE\n");
        return 2;
    }
    QSerialPort port(QString::fromLocal8Bit(argv[1]));
    if (!port.open(QIODevice::ReadWrite) || !port.setBaudRate(19200))
        return 3;
    // The line must have been silent for 3.5 characters before a request.
    while (heardWithinSilence(port))
        port.readAll();
    port.clear(QSerialPort::Input);
    port.write(kQuery);
    port.waitForBytesWritten(kTimeoutMs);
    QByteArray reply;
    QElapsedTimer timer;
    timer.start();
    while (reply.size() < 11 && timer.elapsed() < kTimeoutMs
        && port.waitForReadyRead(int(kTimeoutMs - timer.elapsed())))
        reply += port.readAll();
    // A frame ends where the line falls silent: nothing may follow it.
    if (reply.size() == 11 && heardWithinSilence(port))
        reply += port.readAll();
    const auto byte = [&](int i) { return static_cast<std::uint8_t>(reply[i]); };
    if (reply.size() != 11 || byte(0) != 1 || byte(1) != 3 || byte(2) != 6
        || crc16(reply.constData(), 9) != (byte(9) | byte(10) << 8)) {
        std::fprintf(stderr, "no valid reply\n");
        return 4;
    }
    double values[3];
    for (int i = 0; i < 3; ++i) {
        // Pressure unsigned, temperature and humidity signed, in hundredths.
        const int word = byte(3 + 2 * i) << 8 | byte(4 + 2 * i);
        values[i] = (i == 0 ? word : static_cast<std::int16_t>(word)) / 100.0;
    }
    std::printf("pressure %.2f kPa  temperature %.2f °C  humidity %.2f %%RH\n", values[0],
        values[1], values[2]);
    return 0;
}
