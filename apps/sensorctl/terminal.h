// What the console and the display are like where sensorctl runs.
#pragma once

namespace sensortool {

// Both streams carry UTF-8: on Windows the console is told so. On Linux a
// closed pipe is made a write error.
void prepareConsole();

// Lets the picture of plot be drawn where there is no display: Linux needs the
// offscreen platform for that, Windows draws without a window anyway.
void chooseHeadlessPlatform();

// The signals beyond Ctrl-C and SIGTERM that ask a run to end as they do:
// SIGHUP on Linux (the terminal closed, a service manager's reload); none on Windows.
void stopOnHangUp(void (*handler)(int));

// Whether standard error is a terminal (a console on Windows), not a file or a pipe.
bool stderrIsTerminal();

} // namespace sensortool
