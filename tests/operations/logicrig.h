// A MainLogic over a fake port and a recording window, with its own program folder.
#pragma once

#include "fakecommport.h"
#include "fakeview.h"
#include "hexbytes.h"
#include "operations/mainlogic.h"

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

namespace sensortool {

struct LogicRig
{
    QTemporaryDir dir;
    FakeCommPort port;
    FakeView view;
    MainLogic logic {port, view, QDir(dir.path()).filesystemAbsolutePath()};

    LogicRig() { port.setPortOpen(true); }

    // The far end answers; the event loop then delivers what the port raised.
    void reply(const Bytes &bytes)
    {
        port.receive(bytes);
        port.deliverPending();
    }
    std::string text(Ctl control) const { return view.text(control); }
    std::string lastWritten() const
    {
        return port.written.empty() ? std::string() : hexText(port.written.back());
    }
};

} // namespace sensortool
