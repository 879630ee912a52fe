/*
 * Moves raw bytes between a test and a terminal device over non-blocking descriptors. The pair
 * opens a pseudo-terminal's master and hands it to the free read and write functions, which take
 * other descriptors too. A master of -1 marks a pair that failed to open or was closed; reads then
 * return empty and writes do nothing.
 */
#include "pty.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace sensortool {

int openRawDevice(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return -1;
    termios tio {};
    // Raw mode keeps the terminal from echoing, translating or line-buffering the bytes.
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    return fd;
}

void writeToFd(int fd, const Bytes &bytes)
{
    std::size_t done = 0;
    // A full buffer gives EAGAIN and the loop tries again with no deadline, so it lasts until the
    // far end makes room.
    while (fd >= 0 && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            return;
    }
}

Bytes readFromFd(int fd, std::size_t want, int timeoutMs)
{
    Bytes bytes;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool first = true; // a timeout of 0 still reads what is there
    while (fd >= 0 && bytes.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 && !first)
            break;
        first = false;
        pollfd p {fd, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above.
        if (::poll(&p, 1, std::max(0, static_cast<int>(left.count()))) <= 0)
            continue;
        // Up to 256 bytes come per read, so the result can exceed `want`: with want 1 and 10 bytes
        // waiting, it can return all 10.
        std::uint8_t buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            bytes.insert(bytes.end(), buffer, buffer + n);
        else if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
    }
    return bytes;
}

PtyPair::PtyPair()
{
    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master < 0)
        return;
    if (::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        ::close(m_master);
        // Keeps the destructor from closing this descriptor number again.
        m_master = -1;
        return;
    }
    m_slavePath = ::ptsname(m_master);
}

PtyPair::~PtyPair()
{
    closeMaster();
}

void PtyPair::write(const Bytes &bytes)
{
    writeToFd(m_master, bytes);
}

Bytes PtyPair::read(std::size_t want, int timeoutMs)
{
    return readFromFd(m_master, want, timeoutMs);
}

void PtyPair::closeMaster()
{
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

} // namespace sensortool
