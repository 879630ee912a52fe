// The comm.set reader: any content, and a stored line always reads back as stored.
#include "serial/commsettings.h"

#include <cstdlib>
#include <string_view>

using namespace sensortool;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string content(reinterpret_cast<const char *>(data), size);
    const CommSettings read = parseCommSet(content);
    const CommSettings again = parseCommSet(commSetLine(read.commNum, read.commRate));
    if (again.commNum != read.commNum || again.commRate != read.commRate)
        std::abort();
    return 0;
}
