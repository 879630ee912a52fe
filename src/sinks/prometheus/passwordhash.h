// bcrypt (the Blowfish-based password hash of OpenBSD, "$2b$10$..."), to check
// a password against the hashes of a web configuration: libxcrypt's on Linux.
// The Windows build has none, and refuses basic_auth_users as it refuses TLS.
#pragma once

#include <string>

namespace sensortool {

// Whether this build can check bcrypt hashes.
bool bcryptAvailable();
// Whether `password` hashes to `hash` ($2a$, $2b$ or $2y$, cost 4 to 31); false
// for a hash that is not bcrypt's, a password with a NUL byte in it (which
// the hash would never see), or a build without bcrypt. Only the first 72
// bytes of a password count.
bool bcryptMatches(const std::string &password, const std::string &hash);

} // namespace sensortool
