// Test harness only, never shipped or linked into a program: loaded with
// LD_PRELOAD into Wine while the Windows tests and benchmarks run.
//
// A pseudo-terminal has no modem lines, so TIOCMGET fails on it. Wine's serial
// event wait asks for the modem lines each time it wakes up and cancels the
// wait when that fails, so without this a Windows program never receives a
// byte from a pty. This answers TIOCMGET on a pty with the lines a wired
// RS-485 adapter shows (DSR, CTS, CD) and passes every other call through.
//
// With SENSORTOOL_PTY_FAIL_READ=N set, the N-th read on a pty fails once with
// EIO and takes nothing, as a driver that aborts a read now and then does, so
// that the port's recovery is made to run instead of waited for.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    using ReadFunction = ssize_t (*)(int, void *, size_t);
    static const auto real = reinterpret_cast<ReadFunction>(::dlsym(RTLD_NEXT, "read"));
    static const long failAt = [] {
        const char *n = std::getenv("SENSORTOOL_PTY_FAIL_READ");
        return n ? std::atol(n) : 0L;
    }();
    static std::atomic<long> reads {0};
    if (failAt > 0 && isPty(fd) && ++reads == failAt) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}
