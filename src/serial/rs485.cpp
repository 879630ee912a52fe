/*
 * Turns the text of --rs485 into settings, then asks a port's driver for them and reports what it
 * did not take. parseRs485 fills an Rs485Settings, from which applyRs485 builds a full Rs485Mode,
 * sets it through the Rs485Io and reads it back to compare. Both return an empty string for
 * success and a message otherwise; options the driver kept differently are no failure and go to
 * `ignored`.
 */
#include "rs485.h"

#include <cerrno>
#include <cstring>

namespace sensortool {

namespace {

// At most four digits reach stoul, so it cannot throw; a sign, a blank or an empty text is refused
// before it. 1001 is stored in `value` and still gives false.
bool number(const std::string &text, std::uint32_t &value)
{
    if (text.empty() || text.size() > 4
        || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::uint32_t(std::stoul(text));
    return value <= 1000;
}

} // namespace

std::string parseRs485(const std::string &text, Rs485Settings &settings)
{
    const std::string takes = "--rs485 takes [rts-on-send|rts-after-send][,delay-before=MS]"
                              "[,delay-after=MS][,rx-during-tx], delays 0 to 1000 ms; not \""
        + text + "\"";
    settings = {};
    if (text.empty())
        return {};
    std::size_t from = 0;
    bool rtsGiven = false;
    // With `<=` the empty part after a trailing comma is seen and refused: in "rx-during-tx," the
    // comma is at 12, `from` becomes 13, the size, and the part is empty.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        const std::string part = text.substr(from, comma - from);
        from = comma + 1;
        // A second rts part, even the same one, falls through to the last else and is refused.
        if ((part == "rts-on-send" || part == "rts-after-send") && !rtsGiven) {
            settings.rtsOnSend = part == "rts-on-send";
            rtsGiven = true;
        } else if (part == "rx-during-tx") {
            settings.rxDuringTx = true;
        } else if (part.rfind("delay-before=", 0) == 0) {
            if (!number(part.substr(13), settings.delayBeforeMs))
                return takes;
        } else if (part.rfind("delay-after=", 0) == 0) {
            if (!number(part.substr(12), settings.delayAfterMs))
                return takes;
        } else {
            return takes;
        }
    }
    return {};
}

std::string applyRs485(Rs485Io &io, const Rs485Settings &settings, const std::string &device,
    bool pseudoTerminal, std::vector<std::string> &ignored)
{
    ignored.clear();
    Rs485Mode wanted;
    wanted.enabled = true;
    wanted.rtsOnSend = settings.rtsOnSend;
    wanted.rtsAfterSend = !settings.rtsOnSend;
    wanted.rxDuringTx = settings.rxDuringTx;
    wanted.delayBeforeMs = settings.delayBeforeMs;
    wanted.delayAfterMs = settings.delayAfterMs;
    if (const int error = io.set(wanted); error != 0) {
        // Consulted only once set has failed, to give a clearer reason than the error number.
        if (pseudoTerminal)
            return device + " is a pseudo-terminal, which has no RS-485 mode";
        if (error == ENOTTY || error == EINVAL)
            return "the driver of " + device
                + " has no RS-485 mode (its UART may switch direction by itself: leave --rs485 "
                  "out)";
        return "cannot set the RS-485 mode of " + device + ": " + std::strerror(error);
    }
    Rs485Mode kept;
    if (const int error = io.get(kept); error != 0)
        return "cannot read back the RS-485 mode of " + device + ": " + std::strerror(error);
    if (!kept.enabled)
        return "the driver of " + device + " left its RS-485 mode off";
    // An option not asked for but kept on is listed too, as "rts-after-send (it is on)".
    const auto flag = [&ignored](bool want, bool got, const char *name) {
        if (want != got)
            ignored.push_back(std::string(name) + (want ? "" : " (it is on)"));
    };
    flag(wanted.rtsOnSend, kept.rtsOnSend, "rts-on-send");
    flag(wanted.rtsAfterSend, kept.rtsAfterSend, "rts-after-send");
    flag(wanted.rxDuringTx, kept.rxDuringTx, "rx-during-tx");
    const auto delay = [&ignored](std::uint32_t want, std::uint32_t got, const char *name) {
        if (want != got)
            ignored.push_back(std::string(name) + "=" + std::to_string(want) + " (it keeps "
                + std::to_string(got) + ")");
    };
    delay(wanted.delayBeforeMs, kept.delayBeforeMs, "delay-before");
    delay(wanted.delayAfterMs, kept.delayAfterMs, "delay-after");
    return {};
}

} // namespace sensortool
