// A pseudo-terminal pair for tests: the port under test opens the far end
// (slavePath()); the test plays the line through the master.
#pragma once

#include "protocol/requestframe.h"

#include <string>

namespace sensortool {

// A raw 8N1 file descriptor on a terminal device (the far end of someone else's
// pseudo-terminal, say); -1 on failure.
int openRawDevice(const std::string &path);
void writeToFd(int fd, const Bytes &bytes);
// Reads until `want` bytes came or timeoutMs passed.
Bytes readFromFd(int fd, std::size_t want, int timeoutMs);

class PtyPair
{
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isValid() const { return m_master >= 0; }
    int masterFd() const { return m_master; }
    const std::string &slavePath() const { return m_slavePath; }

    void write(const Bytes &bytes);
    // Whatever the port sent, waiting up to timeoutMs for at least `want` bytes.
    Bytes read(std::size_t want, int timeoutMs);
    // The line goes away, as when a USB adapter is pulled out.
    void closeMaster();
    // The output speed the far end was set to, in bit/s (custom speeds included).
    static long speedOf(const std::string &device);

private:
    int m_master = -1;
    std::string m_slavePath;
};

} // namespace sensortool
