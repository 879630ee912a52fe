// The doctor's findings as the operator reads them, or as one JSON object.
#include "commands/commands.h"
#include "commands/doctor/doctor.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sensortool {

namespace {

// Renders the doctor's result and picks its exit status. doctorReport has judge() draw the
// findings from the BusSeen once, then hands both to one of two renderings: a single JSON line, or
// two lines per finding followed by a closing summary. Both renderings take the clean stations
// from readClean(seen) and treat a null seen.errors as a line that has no error counts. Nothing
// here changes what was seen.
std::string jsonReport(const BusSeen &seen, const std::vector<Finding> &findings)
{
    nlohmann::ordered_json all;
    // Set up front so that a run with no findings dumps an empty array, not null.
    all["findings"] = nlohmann::ordered_json::array();
    for (const Finding &f : findings) {
        nlohmann::ordered_json j;
        j["finding"] = f.finding;
        // Station 0 marks a finding tied to no one station; it becomes null here and drops out of
        // the text form.
        j["station"] = f.station ? nlohmann::ordered_json(f.station) : nullptr;
        j["evidence"] = f.evidence;
        j["advice"] = f.advice;
        j["suspected"] = f.suspected;
        all["findings"].push_back(j);
    }
    if (seen.serial) {
        all["baud"] = seen.baud;
        all["framing"] = seen.framing.text();
    }
    all["stations"] = readClean(seen);
    all["reads"] = seen.reads;
    // Rounded to tenths: 6.43 becomes 64.3, then 64, then 6.4.
    all["seconds"] = std::round(seen.seconds * 10) / 10;
    // Stays null when the line keeps no counts, which a reader can tell from counts that are all
    // zero.
    all["line_errors"] = nullptr;
    if (seen.errors) {
        nlohmann::ordered_json e;
        for (const auto &[kind, n] : seen.errors->kinds())
            e[kind] = n;
        all["line_errors"] = e;
    }
    return all.dump();
}

// "doctor: 1 finding; 2 stations (1 and 2) read clean at 19200 baud 8N1,
// their replies beginning 2.1 to 2.4 ms after the request; 4 gave no reply;
// 23 reads in 6.4 s".
std::string summary(const BusSeen &seen, const std::vector<Finding> &findings)
{
    const std::vector<int> here = readClean(seen);
    std::string text = "doctor: "
        + (findings.empty() ? std::string("nothing wrong found")
                            : plural(long(findings.size()), "finding", "findings"))
        + "; ";
    if (here.empty()) {
        text += "no station read clean";
    } else {
        text += plural(long(here.size()), "station", "stations") + " (" + listed(here)
            + ") read clean";
        if (seen.serial)
            text += " at " + settingsText(seen.baud, seen.framing);
        std::vector<std::int64_t> starts;
        for (const auto &[station, s] : seen.stations)
            starts.insert(starts.end(), s.replyStarts.begin(), s.replyStarts.end());
        std::sort(starts.begin(), starts.end());
        if (!starts.empty()) {
            const std::string first = msText(starts.front());
            const std::string last = msText(starts.back());
            // The first figure loses its unit, so "2.1 ms" and "2.4 ms" read "2.1 to 2.4 ms"; when
            // both print alike, one is given.
            text += ", their replies beginning "
                + (first == last ? first : first.substr(0, first.find(' ')) + " to " + last)
                + " after the request";
        }
        std::vector<int> silent;
        for (const auto &[station, s] : seen.stations) {
            // Silent means no trace at all: a station with a damaged or late reply is left out.
            if (s.answered == 0 && s.damaged() == 0 && s.late.empty() && s.longProbe < 0)
                silent.push_back(station);
        }
        if (!silent.empty())
            text += "; " + listed(silent) + " gave no reply";
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f s", seen.seconds);
    text += "; " + plural(seen.reads, "read", "reads") + " in " + seconds;
    if (!seen.errors)
        text += "; the line keeps no counts of character errors (a pseudo-terminal or a "
                "network line): the findings rest on the replies";
    return text;
}

} // namespace

int doctorReport(Console &console, const BusSeen &seen, bool json)
{
    const std::vector<Finding> findings = judge(seen);
    bool written = true;
    if (json) {
        written = console.out(jsonReport(seen, findings));
    } else {
        for (const Finding &f : findings) {
            // &= on a bool still evaluates the right side, so the remaining lines are tried after
            // one has failed.
            written &= console.out(f.finding + (f.suspected ? " (suspected)" : "")
                + (f.station ? " at station " + std::to_string(f.station) : std::string()) + ": "
                + f.evidence);
            written &= console.out("  advice: " + f.advice);
        }
        written &= console.out(summary(seen, findings));
    }
    // Failed output outranks the findings: the caller gets kFileFailed even when something was
    // found wrong.
    if (!written)
        return kFileFailed;
    return findings.empty() ? int(kDone) : int(kFindings);
}

} // namespace sensortool
