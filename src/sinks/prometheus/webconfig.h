// serve's web configuration, in the Prometheus exporter toolkit's format: the
// users allowed in, each with a bcrypt hash of their password, and the
// certificate and key that would make the endpoint HTTPS (read, and refused
// by a build whose HTTP server cannot serve it).
//
//   tls_server_config:
//     cert_file: serve.crt
//     key_file: serve.key
//   basic_auth_users:
//     prometheus: $2y$10$...
//
// Only these settings are taken; any other is refused, naming it, rather than
// left unapplied, and so is a configuration that gives neither users nor TLS
// (it would leave /metrics open while seeming to guard it). Each hash is
// checked when the file is read: bcrypt's $2a$, $2b$ or $2y$, a cost of 4 to
// kMostBcryptCost (a wrong password costs a whole hash of CPU; 10 to 12 is
// usual, and more is said), a salt and hash of bcrypt's 53 characters.
// Relative file names are the configuration file's folder's.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sensortool {

struct WebConfig
{
    std::map<std::string, std::string> users; // name: bcrypt hash
    std::string certFile;
    std::string keyFile;
    bool tls() const { return !certFile.empty(); }
    // What is allowed but worth saying (a costly hash), for standard error.
    std::vector<std::string> notes;
    // --listen-allow: the only addresses served (ADDRESS or ADDRESS/PREFIX,
    // IPv4 or IPv6); a connection from any other is closed as it comes,
    // before it takes a worker. Empty: every address.
    std::vector<std::string> allow;
};

// The highest bcrypt cost taken: one check of a password at cost 14 takes
// about a second of one core; each step up doubles it.
constexpr int kMostBcryptCost = 14;
// Above this a cost is said, as more than the usual.
constexpr int kUsualBcryptCost = 12;

// Reads the configuration's text into the file's settings of `config` (its
// users, certificate and key; `allow` is the command line's and is kept, and
// notes are added to); false with "line N: ..." for what it does not take.
// `folder` is the file's own, for relative names.
bool parseWebConfig(
    const std::string &text, const std::string &folder, WebConfig &config, std::string &error);

} // namespace sensortool
