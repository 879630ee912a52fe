// The file under a poll log, held by its handle from the open on: it is read,
// cut and written through that handle, never again by its name, so a name
// swapped for a symbolic link meanwhile (in a folder others may write) is
// never followed. One file each platform.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace sensortool {

// Opens (creating) the file for reading and appending; null with the reason.
// On Linux a symbolic link as the file is refused (O_NOFOLLOW), said so.
std::FILE *openLogFile(const std::filesystem::path &path, std::string &error);
// Cuts the open file to `size` bytes; false with the reason.
bool truncateLogFile(std::FILE *file, long long size, std::string &error);

} // namespace sensortool
