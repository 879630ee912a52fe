// A recording window that hands over as soon as the dispatcher has counted an
// event, for loops that send the next query the moment a reply is shown.
#pragma once

#include "fakeview.h"

#include <QTimer>

#include <fstream>
#include <functional>
#include <string>

namespace sensortool {

class ChainView : public FakeView
{
public:
    std::function<void()> onEvent;
    void setText(Ctl control, const std::string &value) override
    {
        FakeView::setText(control, value);
        if (control == Ctl::lblErrCounter && onEvent)
            QTimer::singleShot(0, onEvent);
    }
};

// This process's resident memory in kB, -1 where it cannot be read.
inline long residentKb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

} // namespace sensortool
