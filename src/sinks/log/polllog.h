// poll's log files (CSV, or JSON lines): named by a strftime pattern (bus-%Y-%m-%d.csv starts a
// new file each day, logs/%Y/%m/bus-%d.csv in folders made as they are
// needed), each with poll's header; an existing log is added to only when
// asked (--append: under its own header, a torn last line cut back to the
// last whole row) or replaced when asked (--overwrite), and a file that is no
// poll log is never touched. A name that comes round again to a file this
// run wrote (a ring: bus-%H.csv) is begun afresh, or added to with --append.
// Files are always written in append mode, so another program may cut one
// (logrotate's copytruncate) without leaving a hole. A row is written whole
// or not at all, and flushed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

namespace sensortool {

struct LogPolicy
{
    bool append = false;
    bool overwrite = false;
};

// When a row was stamped: the local (or UTC) fields, the offset from UTC and
// the zone's name, which a std::tm filled by hand does not carry.
struct LogStamp
{
    LogStamp() = default;
    LogStamp(const std::tm &fields, int offset = 0, std::string zoneName = "UTC")
        : tm(fields)
        , offsetSeconds(offset)
        , zone(std::move(zoneName))
    { }
    std::tm tm {};
    int offsetSeconds = 0;
    std::string zone = "UTC";
};

// The file name for a row stamped `when`: the pattern through strftime, %z
// as +HHMM and %Z as the zone's name (a pattern without '%' is the name itself).
std::string logFileName(const std::string &pattern, const LogStamp &when);

// The first characters of each of poll's JSON lines, which a JSON log added
// to must begin with.
inline constexpr const char *kJsonLineStart = "{\"humidity_pct\":";

class PollLog
{
public:
    // CSV rows under poll's header, or JSON lines (no header).
    enum class Kind { Csv, JsonLines };
    PollLog(std::string pattern, LogPolicy policy, Kind kind = Kind::Csv);
    ~PollLog();
    PollLog(const PollLog &) = delete;
    PollLog &operator=(const PollLog &) = delete;

    // Opens the file for `now`; false with the reason: a sentence naming the
    // file (a log there not to be touched, a file that is no poll log), or
    // the system's reason alone, the file being fileName().
    bool start(const LogStamp &now, std::string &error);
    // Writes a row stamped `when` into the file its time names, starting a
    // new one (with the header) when the name changed. False with the
    // system's reason when it could not be written whole (the file,
    // fileName(), then holds nothing of it).
    bool write(const std::string &row, const LogStamp &when, std::string &error);
    const std::string &fileName() const { return m_name; }
    // Told of what the log did that the operator should know (a torn row cut
    // back, a ring's file begun afresh), a sentence each.
    void setOnNote(std::function<void(const std::string &)> note) { m_note = std::move(note); }

private:
    bool open(const std::string &name, std::string &error);
    bool put(const std::string &text, std::string &error);

    void note(const std::string &text);

    std::string m_pattern;
    LogPolicy m_policy;
    Kind m_kind;
    std::string m_name;
    std::FILE *m_file = nullptr;
    std::set<std::string> m_written; // the files this run started or added to
    bool m_saidAfresh = false;
    std::function<void(const std::string &)> m_note;
};

} // namespace sensortool
