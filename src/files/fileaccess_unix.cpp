/*
 * Tests the others-read permission bit of what the path leads to, and answers false when the
 * lookup fails.
 */
#include "files/fileaccess.h"

#include <system_error>

namespace sensortool {

bool othersCanRead(const std::filesystem::path &file)
{
    std::error_code ec;
    const auto perms = std::filesystem::status(file, ec).permissions();
    return !ec && (perms & std::filesystem::perms::others_read) != std::filesystem::perms::none;
}

} // namespace sensortool
