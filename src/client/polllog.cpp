#include "client/polllog.h"

#include "client/csvlog.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

namespace sensortool {

namespace {

std::string reasonOf(int error)
{
    return error ? std::strerror(error) : "the write failed";
}

} // namespace

std::string logFileName(const std::string &pattern, const std::tm &when)
{
    if (pattern.find('%') == std::string::npos)
        return pattern;
    char name[4096];
    const std::size_t size = std::strftime(name, sizeof name, pattern.c_str(), &when);
    return size > 0 ? std::string(name, size) : pattern;
}

PollLog::PollLog(std::string pattern, LogPolicy policy)
    : m_pattern(std::move(pattern))
    , m_policy(policy)
{ }

PollLog::~PollLog()
{
    if (m_file)
        std::fclose(m_file);
}

bool PollLog::start(const std::tm &now, std::string &error)
{
    return open(logFileName(m_pattern, now), error);
}

bool PollLog::open(const std::string &name, std::string &error)
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    m_name = name;
    const std::filesystem::path path = std::filesystem::u8path(name);
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    const bool holdsSomething = !ec && size > 0;
    bool needsHeader = true;
    bool endTornLine = false;
    if (holdsSomething && !m_policy.overwrite) {
        if (!m_policy.append) {
            error = name + " exists and is not empty: --append adds to it, --overwrite replaces it";
            return false;
        }
        std::ifstream in(path, std::ios::binary);
        std::string first;
        std::getline(in, first);
        if (!first.empty() && first.back() == '\r')
            first.pop_back();
        if (first.rfind("\xEF\xBB\xBF", 0) == 0)
            first.erase(0, 3);
        if (first != kCsvHeader) {
            error = name
                + " is not a log of poll's (its first line is not poll's header); "
                  "left as it is";
            return false;
        }
        in.clear();
        in.seekg(-1, std::ios::end);
        char last = '\n';
        in.get(last);
        endTornLine = last != '\n';
        needsHeader = false;
    }
    const bool adding = holdsSomething && !m_policy.overwrite;
    errno = 0;
#ifdef _WIN32
    // The name in UTF-16, so a folder named in Chinese opens as it is.
    m_file = ::_wfopen(path.wstring().c_str(), adding ? L"ab" : L"wb");
#else
    m_file = std::fopen(path.c_str(), adding ? "ab" : "wb");
#endif
    if (!m_file) {
        error = reasonOf(errno) + (name != m_pattern ? " (" + name + ")" : std::string());
        return false;
    }
    m_size = adding ? size : 0;
    // A power cut can leave a row without its end: it is ended, not joined to the next.
    if (endTornLine && !put("\n", error))
        return false;
    return !needsHeader || put(std::string(kCsvHeader) + "\n", error);
}

bool PollLog::put(const std::string &text, std::string &error)
{
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), m_file) == text.size()
        && std::fflush(m_file) == 0) {
        m_size += text.size();
        return true;
    }
    error = reasonOf(errno) + (m_name != m_pattern ? " (" + m_name + ")" : std::string());
    // Whatever part of the row reached the file is taken back out.
    std::clearerr(m_file);
    std::fclose(m_file);
    m_file = nullptr;
    std::error_code ec;
    std::filesystem::resize_file(std::filesystem::u8path(m_name), m_size, ec);
    return false;
}

bool PollLog::write(const std::string &row, const std::tm &when, std::string &error)
{
    const std::string name = logFileName(m_pattern, when);
    if ((name != m_name || !m_file) && !open(name, error))
        return false;
    return put(row + "\n", error);
}

} // namespace sensortool
