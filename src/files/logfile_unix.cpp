/*
 * Opens the log by descriptor, wraps that in a stdio stream, and later cuts the file through the
 * same stream, so its name is resolved once.
 */
#include "files/logfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sensortool {

std::FILE *openLogFile(const std::filesystem::path &path, std::string &error)
{
    // O_APPEND makes each write land at the current end, also after a cut.
    const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno == ELOOP
            ? path.string() + " is a symbolic link: poll writes only a file of its own name"
            : std::strerror(errno);
        return nullptr;
    }
    std::FILE *file = ::fdopen(fd, "a+b");
    if (!file) {
        // The reason is taken before close(), which may change errno.
        error = std::strerror(errno);
        ::close(fd);
    }
    return file;
}

bool truncateLogFile(std::FILE *file, long long size, std::string &error)
{
    // Flushed first, or bytes still buffered would land after the cut.
    std::fflush(file);
    if (::ftruncate(::fileno(file), off_t(size)) == 0)
        return true;
    error = std::strerror(errno);
    return false;
}

} // namespace sensortool
