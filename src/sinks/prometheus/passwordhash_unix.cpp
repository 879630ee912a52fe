#include "sinks/prometheus/passwordhash.h"

#include <crypt.h>

#include <cstring>
#include <memory>

namespace sensortool {

bool bcryptAvailable()
{
    return true;
}

bool bcryptMatches(const std::string &password, const std::string &hash)
{
    // bcrypt's own prefixes only: crypt would take any method's.
    const bool bcrypt = hash.size() == 60 && hash[0] == '$' && hash[1] == '2'
        && (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'y') && hash[3] == '$';
    if (!bcrypt || password.find('\0') != std::string::npos)
        return false;
    // crypt_data is some 32 KiB: not on a worker's stack.
    auto data = std::make_unique<crypt_data>();
    const char *out = crypt_rn(password.c_str(), hash.c_str(), data.get(), int(sizeof *data));
    if (!out || std::strlen(out) != hash.size())
        return false;
    // Compared in full, whatever differs first.
    unsigned char differs = 0;
    for (std::size_t i = 0; i < hash.size(); ++i)
        differs |= static_cast<unsigned char>(out[i] ^ hash[i]);
    return differs == 0;
}

} // namespace sensortool
