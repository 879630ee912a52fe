// The simulated sensor's request handling: any byte stream, in pieces; every
// reply it gives carries a correct CRC.
#include "fuzzinput.h"
#include "sim/sensormodel.h"

#include <cstdlib>

using namespace sensortool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    SensorModel model(static_cast<std::uint8_t>(1 + input.byte() % 247));
    while (input.left() > 0) {
        const std::size_t n = 1 + input.byte() % 24;
        std::vector<std::uint8_t> piece;
        for (std::size_t i = 0; i < n && input.left() > 0; ++i)
            piece.push_back(input.byte());
        for (const Bytes &reply : model.feed(piece)) {
            if (reply.size() < 5
                || modbusCrc(reply.data(), reply.size() - 2)
                    != (reply[reply.size() - 2] | reply.back() << 8))
                std::abort();
        }
    }
    return 0;
}
