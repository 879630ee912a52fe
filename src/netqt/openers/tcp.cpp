// tcp://: Modbus TCP to a gateway, each request under a transaction id of
// its own; a reply to an earlier one is handed on marked stale.
#include "netqt/socketline.h"
#include "protocol/mbap.h"

namespace sensortool {

namespace {

class MbapCodec : public StreamCodec
{
public:
    void reset() override { m_framer.reset(); }
    Bytes wrap(const Bytes &frame) override { return m_framer.wrap(frame); }
    bool showsWire() const override { return true; }
    void take(const Bytes &bytes, std::int64_t at, std::vector<Arrival> &out, Bytes &) override
    {
        for (MbapFrame &f : m_framer.take(bytes))
            out.push_back({std::move(f.rtu), at, f.stale, std::move(f.adu), f.transaction});
    }

private:
    MbapFramer m_framer;
};

} // namespace

namespace openers {

std::unique_ptr<Line> tcp(const LineRequest &request, bool &interrupted, std::string &error)
{
    return openSocketLine(request, std::make_unique<MbapCodec>(), interrupted, error);
}

} // namespace openers

} // namespace sensortool
