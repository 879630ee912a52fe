// comm.set: the stored port number and baud rate, one line "N,R" then CR LF.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace sensortool {

struct CommSettings
{
    std::int16_t commNum = 0;
    std::int16_t commRate = 0;
};

inline constexpr const char *kCommSetName = "comm.set";

// Reads the first line as two comma-separated fields, blanks before a field
// skipped, anything after the second field ignored. A field that is missing
// or not a whole number in the 16-bit range reads as 0.
CommSettings parseCommSet(std::string_view content);

// Reads programDir/comm.set; a missing or unreadable file gives 0 and 0.
CommSettings readCommSet(const std::filesystem::path &programDir);

// The exact line that stores the settings, CR LF included.
std::string commSetLine(std::int16_t commNum, std::int16_t commRate);

// Replaces programDir/comm.set atomically: a temporary file in the same
// folder, then a rename over the old one. On failure the old file is left as
// it was and false is returned.
bool writeCommSet(
    const std::filesystem::path &programDir, std::int16_t commNum, std::int16_t commRate);

} // namespace sensortool
