// bcrypt (the Blowfish-based password hash of OpenBSD, "$2b$10$..."), to check
// a password against the hashes of a web configuration. Plain C++: the same
// on every platform, whatever its C library offers.
#pragma once

#include <string>

namespace sensortool {

// Whether `password` hashes to `hash` ($2a$, $2b$ or $2y$, cost 4 to 31); false
// for a hash that is not bcrypt's. Only the first 72 bytes of a password count.
bool bcryptMatches(const std::string &password, const std::string &hash);
// The hash of `password` with the 22-character salt and the cost of `setting`
// ("$2b$10$" and the salt); empty when the setting is not bcrypt's.
std::string bcryptHash(const std::string &password, const std::string &setting);

} // namespace sensortool
