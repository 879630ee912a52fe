// rtuovertcp://: RTU frames as they are, through a serial device server in
// transparent mode.
#include "netqt/socketline.h"

namespace sensortool {

namespace {

class RawCodec : public StreamCodec
{
public:
    Bytes wrap(const Bytes &frame) override { return frame; }
    void take(const Bytes &bytes, std::int64_t at, std::vector<Arrival> &out, Bytes &) override
    {
        out.push_back({bytes, at, false, {}});
    }
};

} // namespace

namespace openers {

std::unique_ptr<Line> rtuovertcp(const LineRequest &request, bool &interrupted, std::string &error)
{
    return openSocketLine(request, std::make_unique<RawCodec>(), interrupted, error);
}

} // namespace openers

} // namespace sensortool
