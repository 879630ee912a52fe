// The rate a line was set to outside the standard speeds, where the system can tell.
#pragma once

namespace sensortool {

// The rate set with BOTHER (Linux), or 0: a standard speed, or none to read.
int customRateOf(int fd);

} // namespace sensortool
