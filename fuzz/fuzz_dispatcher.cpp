// The reply dispatcher and its decoders, fed any bytes in any pending state.
#include "fakecommport.h"
#include "fakeview.h"
#include "fuzzinput.h"
#include "operations/mainlogic.h"

#include <cstdlib>
#include <limits>

using namespace sensortool;

// The first bytes set the reply state, the thresholds and a text field; what is left becomes the
// received stream. An exhausted input yields zeros, so short inputs still run through.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzInput input(data, size);
    FakeCommPort port;
    FakeView view;
    MainLogic logic(port, view, "/nonexistent");
    port.setPortOpen(true);
    WindowState &state = logic.state();
    state.CmdMode = input.int16();
    state.ReplyLength = input.int16();
    state.ParamIndex = input.int16();
    // Half the inputs start the counter at most 3 below its maximum, so that an increment which
    // wraps shows up as the negative count tested at the end.
    if (input.byte() & 1)
        state.ErrCount = std::numeric_limits<std::int32_t>::max() - (input.byte() & 3);
    view.setText(Ctl::txtStartID, input.text(24));
    const int batches = 1 + input.byte() % 3;
    port.setRThreshold(static_cast<std::int16_t>(1 + input.byte() % 16));
    const std::vector<std::uint8_t> bytes = input.rest();
    // The added 1 keeps the step above zero and the batches within the chosen number: 10 bytes in
    // 3 batches give a piece of 4, so 4, 4 and 2.
    const std::size_t piece = bytes.size() / batches + 1;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        // Each batch in storage of exactly its size.
        const std::size_t n = std::min(piece, bytes.size() - at);
        std::vector<std::uint8_t> batch(bytes.begin() + at, bytes.begin() + at + n);
        port.receive(batch);
        port.deliverPending();
    }
    if (state.ErrCount < 0)
        std::abort();
    for (int k = 0; k < 4; ++k) {
        if (view.text(*txtValue(k)).size() > 16)
            std::abort();
    }
    return 0;
}
