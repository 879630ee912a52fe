// poll's log files: named by a strftime pattern (bus-%Y-%m-%d.csv starts a
// new file each day), each with poll's header; an existing log is added to
// only when asked (--append: under its own header, a torn last line ended
// first) or replaced when asked (--overwrite), and a file that is no poll log
// is never touched. A row is written whole or not at all, and flushed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace sensortool {

struct LogPolicy
{
    bool append = false;
    bool overwrite = false;
};

// The file name for a row stamped `when`: the pattern through strftime (a
// pattern without '%' is the name itself).
std::string logFileName(const std::string &pattern, const std::tm &when);

class PollLog
{
public:
    PollLog(std::string pattern, LogPolicy policy);
    ~PollLog();
    PollLog(const PollLog &) = delete;
    PollLog &operator=(const PollLog &) = delete;

    // Opens the file for `now`; false with the reason (a log there not to be
    // touched, a file that is no poll log, or the system's reason, with the
    // file's name where the pattern made it).
    bool start(const std::tm &now, std::string &error);
    // Writes a row stamped `when` into the file its time names, starting a
    // new one (with the header) when the name changed. False with the reason
    // when it could not be written whole; the file then holds nothing of it.
    bool write(const std::string &row, const std::tm &when, std::string &error);
    const std::string &fileName() const { return m_name; }

private:
    bool open(const std::string &name, std::string &error);
    bool put(const std::string &text, std::string &error);

    std::string m_pattern;
    LogPolicy m_policy;
    std::string m_name;
    std::FILE *m_file = nullptr;
    std::uintmax_t m_size = 0; // what the file held after the last whole write
};

} // namespace sensortool
