// The floor for sensorctl over a network line: a bare QTcpSocket client doing
// the same exchange, one measurement query of three registers and its reply
// read whole (the MBAP header's length for Modbus TCP, 11 bytes for RTU),
// checked (the transaction id, or the CRC) and decoded, again and again. Over
// RTU frames each request waits, as sensorctl's do, for the 3.5-character
// silence of the server's serial line (9600 baud: 3.65 ms) after the reply,
// slept to the microsecond on the steady clock.
//   tcpfloor tcp|rtu HOST PORT COUNT
// prints exchanges=N seconds=S; COUNT 1 is one whole process's worth (read).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpSocket>

#include <chrono>
#include <thread>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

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

bool readExactly(QTcpSocket &socket, QByteArray &into, qsizetype size)
{
    while (into.size() < size) {
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(1000))
            return false;
        into += socket.read(size - into.size());
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 5)
        return 2;
    const bool mbap = std::strcmp(argv[1], "tcp") == 0;
    const long count = std::atol(argv[4]);
    QTcpSocket socket;
    socket.connectToHost(argv[2], quint16(std::atoi(argv[3])));
    if (!socket.waitForConnected(3000))
        return 3;
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    QElapsedTimer clock;
    clock.start();
    double sum = 0;
    auto quietFrom = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        const std::uint16_t id = std::uint16_t(i + 1);
        QByteArray reply;
        int body = 0;
        if (mbap) {
            const char request[] = {char(id >> 8), char(id), 0, 0, 0, 6, 1, 3, 0, 0, 0, 3};
            socket.write(request, sizeof request);
            if (!readExactly(socket, reply, 6))
                return 4;
            const int length = std::uint8_t(reply[4]) << 8 | std::uint8_t(reply[5]);
            if (!readExactly(socket, reply, 6 + length) || reply[0] != char(id >> 8)
                || reply[1] != char(id) || length != 9)
                return 4;
            body = 9;
        } else {
            // 3.5 characters of 10 bits at 9600 baud.
            std::this_thread::sleep_until(quietFrom + std::chrono::microseconds(3645));
            socket.write(QByteArray::fromHex("01030000000305CB"));
            if (!readExactly(socket, reply, 11)
                || crc16(reply.constData(), 9)
                    != (std::uint8_t(reply[9]) | std::uint8_t(reply[10]) << 8))
                return 4;
            quietFrom = std::chrono::steady_clock::now();
            body = 3;
        }
        for (int r = 0; r < 3; ++r)
            sum += (std::uint8_t(reply[body + 2 * r]) << 8 | std::uint8_t(reply[body + 1 + 2 * r]))
                / 100.0;
    }
    std::printf(
        "exchanges=%ld seconds=%.6f checksum=%.2f\n", count, clock.nsecsElapsed() / 1e9, sum);
    return 0;
}
