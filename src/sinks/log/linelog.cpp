/*
 * Passes each turn's line to the output and decides what a failed write means: a failure text that
 * stops all later lines, or a lost row and a note.
 */
#include "sinks/log/linelog.h"

namespace sensortool {

void LineLog::declare(const std::vector<std::uint8_t> &)
{
    if (m_declared)
        return;
    m_declared = true;
    const std::string first = header();
    std::string error;
    // A header that cannot be written is a failure even where resumesWrites is set.
    if (!first.empty() && !m_output.writesHeader && !m_output.write(first, error))
        m_failure = "cannot write " + m_output.target + ": " + error;
}

void LineLog::exchanged(const TurnResult &result)
{
    if (m_failure.empty())
        put(line(result));
}

std::vector<std::string> LineLog::takeNotes()
{
    std::vector<std::string> notes;
    // The swap empties m_notes, so a note is handed out once.
    notes.swap(m_notes);
    return notes;
}

void LineLog::put(const std::string &text)
{
    std::string error;
    if (m_output.write(text, error)) {
        ++m_written;
        // After three lost rows, the first write that succeeds notes "3 rows lost"; m_lost keeps
        // the total of the run.
        if (m_failing) {
            m_failing = false;
            m_notes.push_back("writing " + m_output.target + " again, after "
                + std::to_string(m_lostNow) + (m_lostNow == 1 ? " row" : " rows") + " lost");
        }
        return;
    }
    if (!m_output.resumesWrites) {
        m_failure = "cannot write " + m_output.target + ": " + error;
        return;
    }
    // A file: the run goes on, its rows counted as lost until the file
    // takes them again (a disk freed, a share back).
    ++m_lost;
    if (!m_failing) {
        m_failing = true;
        m_lostNow = 0;
        m_notes.push_back("cannot write " + m_output.target + ": " + error
            + "; the rows are counted as lost until it can be written again");
    }
    ++m_lostNow;
}

} // namespace sensortool
