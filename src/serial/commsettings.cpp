/*
 * Loads and stores the port number and rate kept in comm.set. Reading never fails outright:
 * whatever cannot be read comes back as 0, which callers must take as not set. Writing goes
 * through a temporary file that is renamed over the target only once its bytes are written.
 */
#include "serial/commsettings.h"

#include "protocol/entry.h"

#include <cmath>
#include <fstream>
#include <system_error>

namespace sensortool {

namespace {

// Enough for any well-formed line; a longer file is read no further.
constexpr std::size_t kMaxRead = 4096;

std::int16_t fieldValue(std::string_view field)
{
    // The floor test turns down fractions, so "3.5" gives 0 rather than 3.
    const auto value = readNumber(field);
    if (!value || std::floor(*value) != *value)
        return 0;
    return toInt16(value).value_or(0);
}

} // namespace

CommSettings parseCommSet(std::string_view content)
{
    const std::size_t lineEnd = content.find_first_of("\r\n");
    // With no line end, lineEnd is npos and substr takes the whole content.
    std::string_view line = content.substr(0, lineEnd);
    const std::size_t comma = line.find(',');
    CommSettings settings;
    settings.commNum = fieldValue(line.substr(0, comma));
    if (comma == std::string_view::npos)
        return settings;
    std::string_view rest = line.substr(comma + 1);
    settings.commRate = fieldValue(rest.substr(0, rest.find(',')));
    return settings;
}

CommSettings readCommSet(const std::filesystem::path &programDir)
{
    std::error_code ec;
    const auto path = programDir / kCommSetName;
    if (!std::filesystem::is_regular_file(path, ec))
        return {};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    std::string content(kMaxRead, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    // A file shorter than the buffer sets the stream's fail state, so gcount() and not the stream
    // tells how much arrived; the zero padding is cut off.
    content.resize(static_cast<std::size_t>(in.gcount()));
    return parseCommSet(content);
}

std::string commSetLine(std::int16_t commNum, std::int16_t commRate)
{
    return std::to_string(commNum) + "," + std::to_string(commRate) + "\r\n";
}

bool writeCommSet(
    const std::filesystem::path &programDir, std::int16_t commNum, std::int16_t commRate)
{
    std::error_code ec;
    const auto target = programDir / kCommSetName;
    const auto temp = programDir / (std::string(kCommSetName) + ".tmp");
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        const std::string line = commSetLine(commNum, commRate);
        out.write(line.data(), static_cast<std::streamsize>(line.size()));
        // Flushing here brings a write error, such as a full disk, into the check below; the
        // destructor would swallow it.
        out.flush();
        if (!out) {
            out.close();
            std::filesystem::remove(temp, ec);
            return false;
        }
    }
    // The block above has closed the stream by now, so the whole line is in the file before it
    // takes the target's name.
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return false;
    }
    return true;
}

} // namespace sensortool
