#include "client/polllog.h"

#include "client/csvlog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace sensortool {

namespace {

std::string reasonOf(int error)
{
    return error ? std::strerror(error) : "the write failed";
}

} // namespace

std::string logFileName(const std::string &pattern, const LogStamp &when)
{
    if (pattern.find('%') == std::string::npos)
        return pattern;
    // %z and %Z from the stamp itself; every other conversion to strftime.
    std::string expanded;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            expanded += pattern[i];
            continue;
        }
        const char c = pattern[++i];
        if (c == 'z') {
            const int minutes = std::abs(when.offsetSeconds) / 60;
            char offset[8];
            std::snprintf(offset, sizeof offset, "%c%02d%02d", when.offsetSeconds < 0 ? '-' : '+',
                minutes / 60, minutes % 60);
            expanded += offset;
        } else if (c == 'Z') {
            for (const char z : when.zone)
                expanded += z == '%' ? std::string("%%") : std::string(1, z);
        } else {
            expanded += '%';
            expanded += c;
        }
    }
    char name[4096];
    const std::size_t size = std::strftime(name, sizeof name, expanded.c_str(), &when.tm);
    return size > 0 ? std::string(name, size) : expanded;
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

void PollLog::note(const std::string &text)
{
    if (m_note)
        m_note(text);
}

bool PollLog::start(const LogStamp &now, std::string &error)
{
    return open(logFileName(m_pattern, now), error);
}

bool PollLog::open(const std::string &name, std::string &error)
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    const bool reopening = name == m_name && m_written.count(name) > 0;
    const bool cameRound = !reopening && m_written.count(name) > 0;
    m_name = name;
    const std::filesystem::path path = std::filesystem::u8path(name);
    std::error_code ec;
    if (path.has_parent_path() && !std::filesystem::exists(path.parent_path(), ec)) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            error = ec.message();
            return false;
        }
    }
    const auto size = std::filesystem::file_size(path, ec);
    const bool holdsSomething = !ec && size > 0;
    // Added to: the file this run was writing, opened again after an error;
    // one asked to be added to; a ring's file come round, with --append.
    bool adding = holdsSomething && (reopening || (m_policy.append && !m_policy.overwrite));
    bool headerEnded = true;
    if (holdsSomething && !adding && !m_policy.overwrite && !cameRound) {
        error = name + " exists and is not empty: --append adds to it, --overwrite replaces it";
        return false;
    }
    if (cameRound && !adding && !m_saidAfresh) {
        m_saidAfresh = true;
        note(name
            + " came round again: begun afresh, as each file of a ring is (--append adds "
              "to it instead)");
    }
    if (adding) {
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
        // A power cut can leave a row without its end: it is cut back to the
        // last whole row, not left for a reader to take as a short row.
        in.clear();
        in.seekg(0, std::ios::beg);
        const std::string text(
            (std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t lastEnd = text.rfind('\n');
        in.close();
        // Only the header, its end torn off: the end is written first.
        headerEnded = lastEnd != std::string::npos;
        const std::size_t whole = headerEnded ? lastEnd + 1 : text.size();
        if (whole < text.size()) {
            std::filesystem::resize_file(path, whole, ec);
            if (ec) {
                error = ec.message();
                return false;
            }
            note(name + " ended in a torn row (" + std::to_string(text.size() - whole)
                + " bytes, as a power cut leaves): cut back to its last whole row");
        }
    } else if (holdsSomething) {
        std::filesystem::resize_file(path, 0, ec);
        if (ec) {
            error = ec.message();
            return false;
        }
    }
    errno = 0;
    // Always in append mode: each write goes to the file's end, wherever
    // another program has cut it.
#ifdef _WIN32
    // The name in UTF-16, so a folder named in Chinese opens as it is.
    m_file = ::_wfopen(path.wstring().c_str(), L"ab");
#else
    m_file = std::fopen(path.c_str(), "ab");
#endif
    if (!m_file) {
        error = reasonOf(errno);
        return false;
    }
    m_written.insert(name);
    if (adding)
        return headerEnded || put("\n", error);
    return put(std::string(kCsvHeader) + "\n", error);
}

bool PollLog::put(const std::string &text, std::string &error)
{
    const std::filesystem::path path = std::filesystem::u8path(m_name);
    std::error_code ec;
    const auto before = std::filesystem::file_size(path, ec);
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), m_file) == text.size() && std::fflush(m_file) == 0)
        return true;
    error = reasonOf(errno);
    // Whatever part of the row reached the file is taken back out.
    std::clearerr(m_file);
    std::fclose(m_file);
    m_file = nullptr;
    if (!ec)
        std::filesystem::resize_file(path, before, ec);
    return false;
}

bool PollLog::write(const std::string &row, const LogStamp &when, std::string &error)
{
    const std::string name = logFileName(m_pattern, when);
    if ((name != m_name || !m_file) && !open(name, error))
        return false;
    return put(row + "\n", error);
}

} // namespace sensortool
