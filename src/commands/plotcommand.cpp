/*
 * Makes the table entry for drawing a logged CSV as a picture. The option closures and the
 * argument parser fill one shared PlotOptions, check refuses a command without an output, and run
 * hands the result to the world and returns its status. It sets no line, as it works from a file
 * or standard input alone.
 */
#include "commands/command.h"
#include "commands/options.h"

#include "protocol/sensormap.h"

#include <algorithm>

namespace sensortool {

using namespace opt;

Command plotEntry()
{
    auto options = std::make_shared<PlotOptions>();
    Command c;
    c.name = "plot";
    c.synopsis = "CSV|- -o FILE.png [--station S] [--size WxH]";
    c.summary = "draws a CSV that poll wrote";
    c.details = "Draws a CSV that poll wrote (- reads standard input) as three stacked panels "
                "against time, in time order, gaps where a tick gave no value, min / mean / max "
                "in each title; the picture names the station, the date and the time zone. "
                "Without --station the first station in the file.";
    c.options = {
        {"output", 'o', "FILE", "The picture to write (.png).",
            [options](const std::string &text) -> std::string {
                // A name shorter than four characters gives an empty tail, which fails the
                // comparison; substr with a start below zero would wrap and throw.
                const std::string tail = text.size() >= 4 ? text.substr(text.size() - 4) : "";
                std::string lower = tail;
                // Only the copy of the ending is lowered, so "Bus.PNG" is accepted and stored as
                // it was typed.
                std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
                if (lower != ".png")
                    return "plot: -o names a PNG picture (.png); not " + inQuotes(text);
                options->output = text;
                return {};
            }},
        {"size", 0, "WxH", "The picture's size (default 1000x750).",
            [options](const std::string &text) -> std::string {
                // "1000x750" has its x at 4, giving 1000 and 750. Without an x the height is none
                // and the text is refused; in "1000x750x2" the height would be "750x2", which
                // wholeNumber turns down.
                const std::size_t x = text.find('x');
                const auto w = wholeNumber(text.substr(0, x));
                const auto h
                    = x == std::string::npos ? std::nullopt : wholeNumber(text.substr(x + 1));
                // Both sides are tested before either is stored, so a bad height does not leave a
                // new width behind.
                if (!w || !h || *w < 200 || *h < 200 || *w > 10000 || *h > 10000)
                    return "--size takes WxH, each 200 to 10000; not " + inQuotes(text);
                options->width = int(*w);
                options->height = int(*h);
                return {};
            }},
        {"station", 0, "S", "Draw this station (default: the first in the file).",
            [options](const std::string &text) -> std::string {
                const auto v = wholeNumber(text);
                if (!v || *v < kFirstStation || *v > kLastStation)
                    return "--station takes a station, " + rangeText(kFirstStation, kLastStation)
                        + "; not " + inQuotes(text);
                options->station = int(*v);
                return {};
            }},
    };
    c.arguments = [options](const std::vector<std::string> &words) -> std::string {
        if (words.size() != 1)
            return "plot takes one CSV (or - for standard input)";
        options->csv = words[0];
        return {};
    };
    c.check = [options]() -> std::string {
        // The parser of -o refuses an empty name, so an empty output here means that the option
        // was not given.
        if (options->output.empty())
            return "plot needs -o FILE.png";
        return {};
    };
    c.run = [options](World &world) { return world.plot(*options); };
    c.statuses = {kDone, kBadArguments, kFileFailed};
    return c;
}

} // namespace sensortool
