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
// left unapplied. Relative file names are the configuration file's folder's.
#pragma once

#include <map>
#include <string>

namespace sensortool {

struct WebConfig
{
    std::map<std::string, std::string> users; // name: bcrypt hash
    std::string certFile;
    std::string keyFile;
    bool tls() const { return !certFile.empty(); }
};

// Reads the configuration's text; false with "line N: ..." for what it does
// not take. `folder` is the file's own, for relative names.
bool parseWebConfig(
    const std::string &text, const std::string &folder, WebConfig &config, std::string &error);

} // namespace sensortool
