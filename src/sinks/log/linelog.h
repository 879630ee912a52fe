// A log of a line a turn (the CSV rows, the JSON lines), by the rules of
// poll's log: a file that cannot take a row (a full disk, a share gone) has
// the row counted as lost and the run goes on, said once and again when the
// file takes rows again; a pipe that cannot ends the run.
#pragma once

#include "sinks/sink.h"

#include <functional>
#include <string>
#include <vector>

namespace sensortool {

// Where a log's lines go, as the program gives it: standard output, or a
// file (a strftime pattern, rotated).
struct LogOutput
{
    // Writes one line; false on a write error, with the reason in `error`.
    std::function<bool(const std::string &line, std::string &error)> write;
    std::string target; // the file's name, for messages
    // The target writes the CSV header into each file it starts itself.
    bool writesHeader = false;
    // A row that cannot be written is counted as lost and the run goes on
    // (a file, which may take rows again); otherwise the run ends (a pipe).
    bool resumesWrites = false;
};

class LineLog : public Sink
{
public:
    explicit LineLog(LogOutput &output)
        : m_output(output)
    { }

    // The header, where the target does not write it itself (once).
    void declare(const std::vector<std::uint8_t> &) override;
    void exchanged(const TurnResult &result) override;
    std::vector<std::string> takeNotes() override;
    std::string failure() const override { return m_failure; }

    long long written() const { return m_written; }
    long long lost() const { return m_lost; }

protected:
    // The first line of a file (none: no header).
    virtual std::string header() const { return {}; }
    virtual std::string line(const TurnResult &result) const = 0;

private:
    void put(const std::string &line);

    LogOutput &m_output;
    std::vector<std::string> m_notes;
    std::string m_failure;
    long long m_written = 0;
    long long m_lost = 0;
    bool m_declared = false;
    bool m_failing = false;
    long long m_lostNow = 0; // of the failure under way
};

} // namespace sensortool
