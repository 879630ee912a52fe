#include "terminal.h"

#include <cstdio>
#include <io.h>

namespace sensortool::ctl {

bool stderrIsTerminal()
{
    return _isatty(_fileno(stderr)) != 0;
}

void chooseHeadlessPlatform() { }

} // namespace sensortool::ctl
