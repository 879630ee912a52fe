#include "terminal.h"

#include <cstdio>
#include <io.h>
#include <windows.h>

namespace sensortool {

// "°C" and the Chinese folder names are written as UTF-8, so a console
// shows them right only in the UTF-8 code page.
void prepareConsole()
{
    ::SetConsoleOutputCP(CP_UTF8);
}

void chooseHeadlessPlatform() { }

void stopOnHangUp(void (*)(int)) { }

bool stderrIsTerminal()
{
    return ::_isatty(::_fileno(stderr)) != 0;
}

} // namespace sensortool
