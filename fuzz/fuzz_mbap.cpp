// Modbus TCP's framing over a stream split anywhere. Well-formed ADUs (of the
// last transaction or of others), cut into pieces at any points, come out as
// exactly those frames, in order, the stale ones marked; any bytes at all,
// fed in any pieces, never give a frame that is not what its ADU says.
#include "fuzzinput.h"
#include "protocol/mbap.h"

#include <cstdlib>

using namespace sensortool;

namespace {

Bytes rtuOf(const Bytes &adu)
{
    Bytes rtu(adu.begin() + 6, adu.end());
    const std::uint16_t crc = modbusCrc(rtu.data(), rtu.size());
    rtu.push_back(std::uint8_t(crc & 0xFF));
    rtu.push_back(std::uint8_t(crc >> 8));
    return rtu;
}

// Feeds `stream` in pieces whose sizes the input chooses.
std::vector<MbapFrame> fedInPieces(MbapFramer &framer, const Bytes &stream, FuzzInput &input)
{
    std::vector<MbapFrame> frames;
    std::size_t at = 0;
    while (at < stream.size()) {
        const std::size_t piece = std::min<std::size_t>(1 + input.byte() % 32, stream.size() - at);
        const Bytes part(stream.begin() + long(at), stream.begin() + long(at + piece));
        for (MbapFrame &f : framer.take(part))
            frames.push_back(std::move(f));
        at += piece;
    }
    return frames;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    MbapFramer framer;
    // Requests sent so far: the transaction id the replies are matched to.
    const int requests = 1 + input.byte() % 4;
    const RequestFrame request = sealedFrame(1, 3, 0, 0, 0, 3);
    for (int i = 0; i < requests; ++i)
        framer.wrap(Bytes(request.begin(), request.end()));
    const std::uint16_t last = framer.lastTransaction();

    if (input.byte() & 1) {
        // Well-formed ADUs only: exactly they come out.
        Bytes stream;
        std::vector<Bytes> adus;
        const int count = 1 + input.byte() % 6;
        for (int i = 0; i < count && input.left() > 0; ++i) {
            const bool stale = input.byte() & 1;
            const std::uint16_t id = stale ? std::uint16_t(last + 1 + input.byte()) : last;
            const std::size_t pdu = 1 + input.byte() % 253;
            Bytes adu {std::uint8_t(id >> 8), std::uint8_t(id & 0xFF), 0, 0,
                std::uint8_t((pdu + 1) >> 8), std::uint8_t((pdu + 1) & 0xFF), input.byte()};
            for (std::size_t j = 0; j < pdu; ++j)
                adu.push_back(input.byte());
            stream.insert(stream.end(), adu.begin(), adu.end());
            adus.push_back(adu);
        }
        const std::vector<MbapFrame> frames = fedInPieces(framer, stream, input);
        if (frames.size() != adus.size())
            std::abort();
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const std::uint16_t id = std::uint16_t(adus[i][0] << 8 | adus[i][1]);
            if (frames[i].adu != adus[i] || frames[i].rtu != rtuOf(adus[i])
                || frames[i].stale != (id != last))
                std::abort();
        }
        return 0;
    }
    // Anything at all: an MBAP frame is what its ADU says; the rest is handed
    // on as it came, no byte made up.
    const Bytes stream = input.rest();
    FuzzInput pieces(data, size); // the piece sizes, from the input's start
    std::size_t out = 0;
    for (const MbapFrame &f : fedInPieces(framer, stream, pieces)) {
        if (f.adu.empty()) {
            out += f.rtu.size();
            continue;
        }
        out += f.adu.size();
        const std::size_t length = std::size_t(f.adu[4] << 8 | f.adu[5]);
        if (f.adu.size() < 8 || f.adu[2] != 0 || f.adu[3] != 0 || length != f.adu.size() - 6
            || f.rtu != rtuOf(f.adu))
            std::abort();
        const std::uint16_t id = std::uint16_t(f.adu[0] << 8 | f.adu[1]);
        if (f.stale != (id != last))
            std::abort();
    }
    if (out > stream.size())
        std::abort();
    return 0;
}
