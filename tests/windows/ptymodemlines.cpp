// Test harness only, never shipped or linked into a program: loaded with
// LD_PRELOAD into Wine while the Windows tests and benchmarks run.
//
// A pseudo-terminal has no modem lines, so TIOCMGET fails on it. Wine's serial
// event wait asks for the modem lines each time it wakes up and cancels the
// wait when that fails, so without this a Windows program never receives a
// byte from a pty. This answers TIOCMGET on a pty with the lines a wired
// RS-485 adapter shows (DSR, CTS, CD) and passes every other call through.
#include <cerrno>
#include <cstdarg>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace {

using IoctlFunction = int (*)(int, unsigned long, ...);

// Unix98 pty slaves have majors 136 to 143.
bool isPty(int fd)
{
    struct stat st
    {
    };
    return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136
        && major(st.st_rdev) <= 143;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...)
{
    static const auto real = reinterpret_cast<IoctlFunction>(::dlsym(RTLD_NEXT, "ioctl"));
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    const int result = real(fd, request, arg);
    if (result == -1 && request == TIOCMGET && arg != nullptr) {
        const int saved = errno;
        if (isPty(fd)) {
            *static_cast<int *>(arg) = TIOCM_DSR | TIOCM_CTS | TIOCM_CD;
            return 0;
        }
        errno = saved;
    }
    return result;
}
