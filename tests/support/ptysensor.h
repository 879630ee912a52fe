// A sensor the test plays itself on a pseudo-terminal: it answers from the
// simulated sensor model inside the test's event loop, so the test knows
// exactly which replies went out, and can stay silent or vanish on cue.
#pragma once

#include "pty.h"
#include "sim/sensormodel.h"

#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace sensortool {

class PtySensor
{
public:
    PtySensor();
    const std::string &device() const { return m_pty->slavePath(); }

    // Decides what goes back for a request; by default the model's reply.
    std::function<std::optional<Bytes>(const Bytes &request)> respond;
    // Called for each request before it is answered.
    std::function<void(const Bytes &request)> onRequest;

    void write(const Bytes &bytes) { m_pty->write(bytes); }
    void vanish();

    SensorModel model;
    int requests = 0;
    int replies = 0;

private:
    void readable();
    std::unique_ptr<PtyPair> m_pty;
    std::unique_ptr<QSocketNotifier> m_notifier;
    Bytes m_pending;
};

} // namespace sensortool
