// The operations over the real Qt serial port, talking to sensorsim on a
// pseudo-terminal published as a COM port in a program folder of the test's
// own; the window is the recording fake, with a real timer behind Timer2.
#pragma once

#include "fakeview.h"
#include "operations/mainlogic.h"
#include "publishport.h"
#include "serial/commsettings.h"
#include "serial/comresolve.h"
#include "serialqt/serialcommport.h"
#include "simprocess.h"
#include "timedview.h"

#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace sensortool {

struct LiveRig
{
    QTemporaryDir dir;
    SimProcess sim;
    TimedView view;
    std::unique_ptr<SerialCommPort> port;
    std::unique_ptr<MainLogic> logic;

    std::filesystem::path folder() const { return dir.path().toStdString(); }

    // Starts the simulator as COM5 and runs start-up from comm.set.
    static constexpr int kCom = 5;
    bool start(const QStringList &simArguments, const std::string &commSet = "5,19200\r\n")
    {
        if (!sim.start(simArguments))
            return false;
        publishPort(folder(), kCom, sim.device());
        if (!commSet.empty()) {
            const auto settings = parseCommSet(commSet);
            writeCommSet(folder(), settings.commNum, settings.commRate);
        }
        port = std::make_unique<SerialCommPort>(folder());
        logic = std::make_unique<MainLogic>(*port, view, folder());
        view.logic = logic.get();
        logic->post(Event::Load);
        return port->portOpen();
    }
    ~LiveRig()
    {
        view.logic = nullptr;
        logic.reset();
        port.reset();
    }
    std::string text(Ctl control) const { return view.text(control); }
    bool waitFor(const std::function<bool()> &done, int timeoutMs = 5000)
    {
        return QTest::qWaitFor(done, timeoutMs);
    }
    // Waits until the dispatcher has handled `events` events since ErrCount was `from`.
    bool waitForEvents(int from, int events = 1)
    {
        return waitFor([&] { return logic->state().ErrCount >= from + events; });
    }
    int requestsSeen() { return sim.output().count("RX "); }
};

} // namespace sensortool
