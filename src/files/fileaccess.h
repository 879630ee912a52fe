// What a file that holds a secret or a setting is, before serve reads it.
#pragma once

#include <filesystem>
#include <string>

namespace sensortool {

// Why the file is no regular file to read a setting from ("is a directory",
// "is a FIFO", ...; a FIFO or a device would block or never end a read), or
// why it cannot be looked at; empty for a regular file.
std::string notARegularFile(const std::filesystem::path &file);

// Whether users other than its owner and group may read the file (never on
// Windows, whose files' access is not told by these bits).
bool othersCanRead(const std::filesystem::path &file);

} // namespace sensortool
