// Test harness only, never shipped or linked into a program: loaded with
// LD_PRELOAD into sensorctl by the framing test.
//
// Linux clears PARENB on a pseudo-terminal whatever a program asks, so the
// parity a program set cannot be read back from the pty. This records each
// tcsetattr call's framing (parity, stop bits, data bits) as one line in the
// file SENSORTOOL_TTY_RECORD names, "parity=E stopbits=2 databits=8", and
// passes the call through.
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <termios.h>

extern "C" int tcsetattr(int fd, int action, const struct termios *tio)
{
    using Function = int (*)(int, int, const struct termios *);
    static const auto real = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "tcsetattr"));
    if (const char *path = std::getenv("SENSORTOOL_TTY_RECORD"); path && tio) {
        if (std::FILE *file = std::fopen(path, "a")) {
            const char parity = !(tio->c_cflag & PARENB) ? 'N'
                : (tio->c_cflag & PARODD)                ? 'O'
                                                         : 'E';
            std::fprintf(file, "parity=%c stopbits=%d databits=%d\n", parity,
                (tio->c_cflag & CSTOPB) ? 2 : 1, (tio->c_cflag & CSIZE) == CS8 ? 8 : 7);
            std::fclose(file);
        }
    }
    return real(fd, action, tio);
}
