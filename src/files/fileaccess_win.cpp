#include "files/fileaccess.h"

namespace sensortool {

// A file's access on Windows is its ACL, which the permission bits do not tell.
bool othersCanRead(const std::filesystem::path &)
{
    return false;
}

} // namespace sensortool
