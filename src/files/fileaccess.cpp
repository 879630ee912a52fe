/*
 * Turns the type of what a path leads to, symbolic links followed, into the reason it is refused,
 * with an empty string for a regular file.
 */
#include "files/fileaccess.h"

#include <system_error>

namespace sensortool {

std::string notARegularFile(const std::filesystem::path &file)
{
    std::error_code ec;
    // Passing ec keeps a failed lookup from throwing, so it becomes text below.
    const std::filesystem::file_status status = std::filesystem::status(file, ec);
    if (ec)
        return "cannot be read: " + ec.message();
    switch (status.type()) {
    case std::filesystem::file_type::regular:
        return {};
    case std::filesystem::file_type::directory:
        return "is a directory, not a file";
    case std::filesystem::file_type::fifo:
        return "is a FIFO, not a file";
    case std::filesystem::file_type::character:
    case std::filesystem::file_type::block:
        return "is a device, not a file";
    case std::filesystem::file_type::socket:
        return "is a socket, not a file";
    default:
        return "is not a regular file";
    }
}

} // namespace sensortool
