// Strict reply reading, fed any request and any bytes: whatever arrives, a
// reply read as sound is exactly what a sound reply to that request holds.
#include "fuzzinput.h"
#include "protocol/replyreader.h"

#include <cstdlib>

using namespace sensortool;
using namespace sensortool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    // Mostly the functions this tool sends, so that their checks are reached.
    static const std::uint8_t kFunctions[] = {3, 4, 6, 0x25, 16};
    const std::uint8_t station = input.byte();
    const std::uint8_t function = kFunctions[input.byte() % 5];
    const std::uint8_t b2 = input.byte();
    const std::uint8_t b3 = input.byte();
    const std::uint8_t b4 = input.byte() & 0x01;
    const std::uint8_t b5 = input.byte();
    const RequestFrame request = sealedFrame(station, function, b2, b3, b4, b5);
    const Bytes received = input.rest();

    const Reply reply = readReply(request, received);
    if (describeReply(reply).empty())
        std::abort();
    if (reply.status == ReplyStatus::Incomplete)
        return 0;
    if (reply.length > received.size() || reply.length < 5)
        std::abort();
    const std::uint16_t crc = modbusCrc(received.data(), reply.length - 2);
    const bool crcOk
        = received[reply.length - 2] == (crc & 0xFF) && received[reply.length - 1] == crc >> 8;
    if ((reply.status == ReplyStatus::CrcBad) == crcOk)
        std::abort();
    if (reply.status == ReplyStatus::Ok) {
        if (received[0] != station || received[1] != function)
            std::abort();
        if ((function == 3 || function == 4) && reply.registers.size() != std::size_t(b4 << 8 | b5))
            std::abort();
    }
    return 0;
}
