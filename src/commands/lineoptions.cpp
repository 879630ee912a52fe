/*
 * Builds the table entries that parse a line's command-line options, and refuses combinations the
 * chosen transport cannot carry. Each entry's parser holds a reference to the caller's
 * LineOptions, so that object must outlive the entries. A parser returns an empty string once it
 * has stored its value, or the refusal to show. Defaults quoted in the help are read while the
 * entries are built, so a command sets its own first, as scan does with its 100 ms timeout.
 * checkLine judges the finished LineOptions, so it belongs after parsing.
 */
#include "commands/lineoptions.h"

#include "commands/options.h"
#include "line/transports.h"
#include "protocol/sensormap.h"

#include <algorithm>
#include <map>

namespace sensortool {

using namespace opt;

// Scan walks these in order. The help of --baud spells out the same four rates by hand, so the two
// change together.
const std::vector<std::int32_t> kAutoBaudRates {19200, 9600, 14400, 4800};

namespace {

// --timeout MS[,STATION:MS]...: the line's timeout, and stations' own.
Option timeoutOption(LineOptions &line, const std::string &help)
{
    return {
        "timeout", 0, "MS[,STATION:MS]...", help, [&line](const std::string &text) -> std::string {
            const std::string takes = "--timeout takes milliseconds, " + rangeText(1, 600000)
                + ", then STATION:MS for stations of their own ("
                + rangeText(kFirstStation, kLastStation) + "); not " + inQuotes(text);
            // Gathered in locals first, so a refusal halfway through the text leaves `line` as it
            // was.
            std::map<std::uint8_t, int> own;
            std::optional<long long> all;
            std::size_t from = 0;
            // "300,7:1500" gives "300" with `from` moving to 4, then "7:1500" with `from` at 11,
            // past the size of 10, which ends the loop. Because `from` may equal the size, empty
            // text or a trailing comma still yields an empty part, which is refused as no number.
            for (bool first = true; from <= text.size(); first = false) {
                const std::size_t comma = std::min(text.find(',', from), text.size());
                const std::string part = text.substr(from, comma - from);
                from = comma + 1;
                const std::size_t colon = part.find(':');
                // Only the first colon splits: "7:1:5" leaves "1:5" as the milliseconds, which is
                // no whole number.
                const auto ms
                    = wholeNumber(colon == std::string::npos ? part : part.substr(colon + 1));
                if (!ms || *ms < 1 || *ms > 600000)
                    return takes;
                if (colon == std::string::npos) {
                    // The line's own timeout may only lead: "7:1500,300" is refused.
                    if (!first)
                        return takes;
                    all = ms;
                    continue;
                }
                const auto station = wholeNumber(part.substr(0, colon));
                // The range is tested before the cast, which would turn 263 into station 7.
                // emplace fails on a station already given, so "7:100,7:200" is refused rather
                // than one value silently winning.
                if (!station || *station < kFirstStation || *station > kLastStation
                    || !own.emplace(std::uint8_t(*station), int(*ms)).second)
                    return takes;
            }
            // With stations only, as in "7:1500", the line keeps the timeout it had.
            if (all)
                line.timeout = int(*all);
            // Replaced whole, not merged: a plain "300" leaves no station with a timeout of its
            // own.
            line.stationTimeouts = std::move(own);
            return {};
        }};
}

// --port, in every form a transport takes.
Option portOption(LineOptions &line)
{
    std::vector<std::string> forms;
    for (const Transport *t : transports())
        forms.push_back(
            t->scheme.empty() ? t->form + ", " + t->help : t->form + " (" + t->help + ")");
    std::string help = "The port: ";
    // Three forms read "A, B or C"; testing for the first before the last keeps a single form free
    // of " or ".
    for (std::size_t i = 0; i < forms.size(); ++i)
        help += (i == 0 ? "" : i + 1 == forms.size() ? " or " : ", ") + forms[i];
    help += ". A connection may take 3 s, or --timeout when that is longer.";
    return {"port", 0, "COMn|PATH|URL", help, [&line](const std::string &text) -> std::string {
                // An empty port in LineOptions stands for comm.set's, so it can't be asked for by
                // giving empty text.
                if (text.empty())
                    return "--port takes COMn, a device path or a network address";
                std::string error;
                const auto address = lineAddressOf(text, error);
                if (!address)
                    return "--port: " + error;
                // Both are set only once the text has parsed, so `address` keeps naming what
                // `port` says.
                line.port = text;
                line.address = *address;
                return {};
            }};
}

} // namespace

// The options of every command that talks over a line; scan's --baud also
// takes "auto".
std::vector<Option> lineOptions(LineOptions &line, bool autoBaud)
{
    const std::string timeout = "Milliseconds a reply may take to start once the request has "
                                "left (default "
        + std::to_string(line.timeout)
        + "); STATION:MS after it gives a station a timeout of its own (a slow unit among "
          "prompt ones), as in 300,7:1500.";
    const std::string retries
        = "Tries after the first (default " + std::to_string(line.retries) + ").";
    return {
        portOption(line),
        {"baud", 0, autoBaud ? "RATE|auto" : "RATE",
            "The baud rate: " + ratesText() + " (default: comm.set's, else 9600)."
                + (autoBaud ? " auto: 19200, 9600, 14400 and 4800 in turn, the rates the "
                              "sensor supports, each station said with its rate."
                            : ""),
            [&line, autoBaud](const std::string &text) -> std::string {
                // Without `autoBaud` the word falls through to the number parser and is refused
                // like any other text. The baud field is left alone here, since scan puts each
                // rate into a copy of the line.
                if (autoBaud && text == "auto") {
                    line.autoBaud = true;
                    return {};
                }
                const auto rate = wholeNumber(text);
                // Membership is checked on the wide number, before it is narrowed to 32 bits.
                if (!rate
                    || std::find(kStandardRates.begin(), kStandardRates.end(), *rate)
                        == kStandardRates.end())
                    return "--baud takes one of " + ratesText() + "; not " + inQuotes(text);
                line.baud = std::int32_t(*rate);
                return {};
            }},
        {"parity", 0, "none|even|odd", "The parity bit of the line (default none, the sensor's).",
            [&line](const std::string &text) -> std::string {
                if (text == "none")
                    line.framing.parity = Framing::Parity::None;
                else if (text == "even")
                    line.framing.parity = Framing::Parity::Even;
                else if (text == "odd")
                    line.framing.parity = Framing::Parity::Odd;
                else
                    return "--parity takes none, even or odd; not " + inQuotes(text);
                return {};
            }},
        number("stop-bits", "1|2", "Stop bits of the line (default 1).", 1, 2, "stop bits",
            line.framing.stopBits),
        timeoutOption(line, timeout),
        number("retries", "N", retries, 0, 100, "a number of tries", line.retries),
        number("gap", "MS",
            "Milliseconds of silence before every request beyond the line's 3.5 characters, "
            "for devices that need a longer turnaround (default 0).",
            0, 10000, "milliseconds", line.gap),
        flag("echo", 0,
            "The adapter hands back every byte it sends (half-duplex without echo "
            "suppression): the request's echo is taken off before the reply is read.",
            line.echo),
        {"rs485", 0,
            "[rts-on-send|rts-after-send][,delay-before=MS][,delay-after=MS][,rx-during-tx]",
            "Set the serial port's RS-485 mode in the kernel (Linux), for a UART without "
            "automatic direction control (a single-board computer's RS-485 board): RTS high "
            "while sending (rts-on-send, the default) or after, MS of delay before and after a "
            "send, the receiver on while sending. Read back; a flag the driver ignored is said.",
            [&line](const std::string &text) -> std::string {
                Rs485Settings settings;
                // "on" names no particular setting, so it is handed over as an empty list. Parsing
                // into a local keeps a refused text from changing `line.rs485`, whose having a
                // value is what records the request.
                if (std::string bad = parseRs485(text == "on" ? "" : text, settings); !bad.empty())
                    return bad;
                line.rs485 = settings;
                return {};
            }},
        flag("verbose", 'v', "Every frame to standard error, annotated.", line.verbose),
    };
}

std::string checkLine(const LineOptions &line, const GivenOptions &given)
{
    const Transport &transport = line.address.row();
    // Tested before the serial options, because "--baud auto" also counts as a given "baud" and
    // would otherwise get the more general refusal.
    if (line.autoBaud && !transport.setsItsOwnRate)
        return "--baud auto " + transport.autoBaudRefusal;
    // Goes by the names given, not the values: "--stop-bits 1" equals the default, yet is still
    // refused where serial options have no place. Only the first name found is reported.
    if (const std::string serial = given.firstOf({"baud", "parity", "stop-bits", "echo", "rs485"});
        !transport.takesSerialOptions && !serial.empty())
        return "--" + serial + " " + transport.serialRefusal;
    return {};
}

} // namespace sensortool
