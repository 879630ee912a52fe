// The floor for the Windows build's exchanges: plain Win32, no Qt, the
// pattern Qt Serial Port uses on Windows. The port opened overlapped, reads
// that return at once with what has arrived, WaitCommEvent for EV_RXCHAR and
// overlapped WriteFile and ReadFile, each waited for on its event: write the
// measurement query, wait for the 11-byte reply, again.
//   winexchangefloor bare COM COUNT   nothing else
//   winexchangefloor work COM COUNT   the same work as the tool's path for each
//                                     exchange: the input emptied before the
//                                     query and twice after the reply, and the
//                                     reply checked (station, function, length,
//                                     CRC) and decoded into its three values,
//                                     and the query held back until the line
//                                     has been silent 3.5 characters (1.82 ms
//                                     at 19200 baud) since the reply came
// prints "exchanges N ms M".
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

const unsigned char kQuery[] = {0x01, 0x03, 0x00, 0x00, 0x00, 0x03, 0x05, 0xCB};

std::uint16_t crc16(const unsigned char *data, int size)
{
    std::uint16_t crc = 0xFFFF;
    for (int i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return crc;
}

bool decoded(const unsigned char *reply, double values[3])
{
    if (reply[0] != 1 || reply[1] != 3 || reply[2] != 6
        || crc16(reply, 9) != (reply[9] | reply[10] << 8))
        return false;
    for (int i = 0; i < 3; ++i) {
        // Pressure unsigned, temperature and humidity signed, in hundredths.
        const int word = reply[3 + 2 * i] << 8 | reply[4 + 2 * i];
        values[i] = (i == 0 ? word : static_cast<std::int16_t>(word)) / 100.0;
    }
    return true;
}

// One overlapped operation waited for: its byte count, or -1.
long finished(HANDLE port, OVERLAPPED &overlapped, BOOL started, DWORD timeoutMs)
{
    DWORD bytes = 0;
    if (!started && GetLastError() != ERROR_IO_PENDING)
        return -1;
    if (WaitForSingleObject(overlapped.hEvent, timeoutMs) != WAIT_OBJECT_0) {
        CancelIo(port);
        return -1;
    }
    if (!GetOverlappedResult(port, &overlapped, &bytes, FALSE))
        return -1;
    return static_cast<long>(bytes);
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc == 4 ? argv[1] : "";
    if (mode != "bare" && mode != "work") {
        std::fprintf(stderr, "usage: winexchangefloor bare|work COM COUNT\n");
        return 2;
    }
    const bool work = mode == "work";
    const std::string name = std::string("\\\\.\\COM") + argv[2];
    HANDLE port = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE)
        return 3;
    DCB dcb {};
    dcb.DCBlength = sizeof dcb;
    GetCommState(port, &dcb);
    dcb.BaudRate = 19200;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    dcb.fOutX = dcb.fInX = FALSE;
    // Reads return at once with what has arrived.
    COMMTIMEOUTS timeouts {MAXDWORD, 0, 0, 0, 0};
    if (!SetCommState(port, &dcb) || !SetCommTimeouts(port, &timeouts)
        || !SetCommMask(port, EV_RXCHAR))
        return 3;
    OVERLAPPED writing {}, waiting {}, reading {};
    writing.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    waiting.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    reading.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);

    const long count = std::atol(argv[3]);
    double values[3] {};
    const ULONGLONG begin = GetTickCount64();
    long exchanges = 0;
    auto heardAt = std::chrono::steady_clock::now();
    for (; exchanges < count; ++exchanges) {
        if (work) {
            // Spun, to the microsecond: Sleep keeps whole system ticks.
            while (std::chrono::steady_clock::now() < heardAt + std::chrono::microseconds(1822))
                std::this_thread::yield();
            PurgeComm(port, PURGE_RXCLEAR);
        }
        ResetEvent(writing.hEvent);
        if (finished(port, writing, WriteFile(port, kQuery, sizeof kQuery, nullptr, &writing), 1000)
            != sizeof kQuery)
            return 1;
        unsigned char reply[11];
        int got = 0;
        while (got < 11) {
            DWORD mask = 0;
            ResetEvent(waiting.hEvent);
            if (finished(port, waiting, WaitCommEvent(port, &mask, &waiting), 1000) < 0)
                return 1;
            ResetEvent(reading.hEvent);
            const long bytes = finished(
                port, reading, ReadFile(port, reply + got, 11 - got, nullptr, &reading), 1000);
            if (bytes < 0)
                return 1;
            got += bytes;
        }
        heardAt = std::chrono::steady_clock::now();
        if (work) {
            PurgeComm(port, PURGE_RXCLEAR);
            if (!decoded(reply, values))
                return 1;
            PurgeComm(port, PURGE_RXCLEAR);
        }
    }
    std::printf("exchanges %ld ms %llu last %.2f,%.1f,%.1f\n", exchanges, GetTickCount64() - begin,
        values[0], values[1], values[2]);
    return 0;
}
