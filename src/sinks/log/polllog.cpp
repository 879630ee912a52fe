#include "sinks/log/polllog.h"

#include "files/logfile.h"
#include "sinks/csv/csvlog.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace sensortool {

namespace {

std::string reasonOf(int error)
{
    return error ? std::strerror(error) : "the write failed";
}

// What a conversion gave, kept inside one name of the path: a separator in
// it (%x's slashes, a zone named "<AB/../..>3") would make folders of it.
std::string withinOneName(std::string text)
{
    for (char &c : text) {
        if (c == '/' || c == '\\')
            c = '-';
    }
    return text;
}

} // namespace

std::string logFileName(const std::string &pattern, const LogStamp &when)
{
    if (pattern.find('%') == std::string::npos)
        return pattern;
    // %z and %Z from the stamp itself; every other conversion to strftime,
    // one at a time.
    std::string name;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            name += pattern[i];
            continue;
        }
        std::string conversion = "%";
        conversion += pattern[++i];
        // %E and %O modify the conversion after them.
        if ((conversion[1] == 'E' || conversion[1] == 'O') && i + 1 < pattern.size())
            conversion += pattern[++i];
        if (conversion == "%z") {
            const int minutes = std::abs(when.offsetSeconds) / 60;
            char offset[16];
            std::snprintf(offset, sizeof offset, "%c%02d%02d", when.offsetSeconds < 0 ? '-' : '+',
                minutes / 60 % 100, minutes % 60);
            name += offset;
        } else if (conversion == "%Z") {
            name += withinOneName(when.zone);
        } else {
            char text[256];
            const std::size_t size = std::strftime(text, sizeof text, conversion.c_str(), &when.tm);
            name += withinOneName(std::string(text, size));
        }
    }
    return name;
}

PollLog::PollLog(std::string pattern, LogPolicy policy, Kind kind)
    : m_pattern(std::move(pattern))
    , m_policy(policy)
    , m_kind(kind)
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
    // From here on the file is its handle: read, cut and written through it.
    std::FILE *file = openLogFile(path, error);
    if (!file)
        return false;
    const auto fail = [&](std::string why) {
        std::fclose(file);
        error = std::move(why);
        return false;
    };
    std::fseek(file, 0, SEEK_END);
    const long long size = std::ftell(file);
    const bool holdsSomething = size > 0;
    // Added to: the file this run was writing, opened again after an error;
    // one asked to be added to; a ring's file come round, with --append.
    const bool adding = holdsSomething && (reopening || (m_policy.append && !m_policy.overwrite));
    bool headerEnded = true;
    if (holdsSomething && !adding && !m_policy.overwrite && !cameRound)
        return fail(
            name + " exists and is not empty: --append adds to it, --overwrite replaces it");
    if (cameRound && !adding && !m_saidAfresh) {
        m_saidAfresh = true;
        note(name
            + " came round again: begun afresh, as each file of a ring is (--append adds "
              "to it instead)");
    }
    if (adding) {
        std::string text(std::size_t(size), '\0');
        std::fseek(file, 0, SEEK_SET);
        text.resize(std::fread(text.data(), 1, text.size(), file));
        std::string first = text.substr(0, text.find('\n'));
        if (!first.empty() && first.back() == '\r')
            first.pop_back();
        if (first.rfind("\xEF\xBB\xBF", 0) == 0)
            first.erase(0, 3);
        if (m_kind == Kind::Csv ? first != kCsvHeader : first.rfind(kJsonLineStart, 0) != 0)
            return fail(name + " is not a log of poll's (its first line is not "
                + (m_kind == Kind::Csv ? "poll's header" : "one of poll's JSON lines")
                + "); left as it is");
        // A power cut can leave a row without its end: it is cut back to the
        // last whole row, not left for a reader to take as a short row.
        const std::size_t lastEnd = text.rfind('\n');
        // Only the header, its end torn off: the end is written first. A
        // JSON line torn is cut back, the first too.
        headerEnded = lastEnd != std::string::npos || m_kind == Kind::JsonLines;
        const std::size_t whole = lastEnd != std::string::npos ? lastEnd + 1
            : m_kind == Kind::JsonLines                        ? 0
                                                               : text.size();
        if (whole < text.size()) {
            if (!truncateLogFile(file, (long long)whole, error))
                return fail(error);
            note(name + " ended in a torn row (" + std::to_string(text.size() - whole)
                + " bytes, as a power cut leaves): cut back to its last whole row");
        }
    } else if (holdsSomething && !truncateLogFile(file, 0, error)) {
        return fail(error);
    }
    // Always in append mode: each write goes to the file's end, wherever
    // another program has cut it.
    std::fseek(file, 0, SEEK_END);
    m_file = file;
    m_written.insert(name);
    if (adding)
        return headerEnded || put("\n", error);
    return m_kind == Kind::JsonLines || put(std::string(kCsvHeader) + "\n", error);
}

bool PollLog::put(const std::string &text, std::string &error)
{
    std::fseek(m_file, 0, SEEK_END);
    const long long before = std::ftell(m_file);
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), m_file) == text.size() && std::fflush(m_file) == 0)
        return true;
    error = reasonOf(errno);
    // Whatever part of the row reached the file is taken back out.
    std::clearerr(m_file);
    std::string ignored;
    if (before >= 0)
        truncateLogFile(m_file, before, ignored);
    std::fclose(m_file);
    m_file = nullptr;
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
