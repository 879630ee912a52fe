#include "files/logfile.h"

#include <cerrno>
#include <cstring>
#include <io.h>

namespace sensortool {

// The name in UTF-16, so a folder named in Chinese opens as it is.
std::FILE *openLogFile(const std::filesystem::path &path, std::string &error)
{
    std::FILE *file = ::_wfopen(path.wstring().c_str(), L"a+b");
    if (!file)
        error = std::strerror(errno);
    return file;
}

bool truncateLogFile(std::FILE *file, long long size, std::string &error)
{
    std::fflush(file);
    const int failed = ::_chsize_s(::_fileno(file), size);
    if (failed == 0)
        return true;
    error = std::strerror(failed);
    return false;
}

} // namespace sensortool
