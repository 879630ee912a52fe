// Whether a serial line whose port reported an error is really gone.
#pragma once

#include <QtGlobal>

namespace sensortool {

// True when the device behind the handle has hung up or vanished. A read or
// write error without that (a read that found the driver's buffer already
// flushed, say) is no reason to close the port.
bool lineIsGone(qintptr handle);

} // namespace sensortool
