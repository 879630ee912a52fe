// Test harness only, never shipped or linked into a program: loaded with
// LD_PRELOAD into sensorctl by the framing test.
//
// Linux clears PARENB on a pseudo-terminal whatever a program asks, so the
// parity a program set cannot be read back from the pty. This records each
// tcsetattr call's framing (parity, stop bits, data bits, whether parity
// errors are checked on input) as one line in the file SENSORTOOL_TTY_RECORD
// names, "parity=E stopbits=2 databits=8 inpck=1", and passes the call
// through. sensorctl refuses a parity on a pseudo-terminal, which it tells by
// the device's real path: with the record on, a /dev/pts/ path resolves to
// /dev/ttyRECORDED here, so the pty stands in for a UART.
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
            std::fprintf(file, "parity=%c stopbits=%d databits=%d inpck=%d\n", parity,
                (tio->c_cflag & CSTOPB) ? 2 : 1, (tio->c_cflag & CSIZE) == CS8 ? 8 : 7,
                (tio->c_iflag & INPCK) ? 1 : 0);
            std::fclose(file);
        }
    }
    return real(fd, action, tio);
}

extern "C" char *realpath(const char *path, char *resolved)
{
    using Function = char *(*)(const char *, char *);
    static const auto real = reinterpret_cast<Function>(::dlsym(RTLD_NEXT, "realpath"));
    char *result = real(path, resolved);
    if (result && std::getenv("SENSORTOOL_TTY_RECORD")
        && std::strncmp(result, "/dev/pts/", 9) == 0) {
        if (resolved) {
            std::strcpy(resolved, "/dev/ttyRECORDED");
        } else {
            std::free(result);
            result = strdup("/dev/ttyRECORDED");
        }
    }
    return result;
}
