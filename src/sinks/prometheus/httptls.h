// The HTTPS of serve's server: OpenSSL's in the Linux build
// (httptls_openssl.cpp), none in the Windows build (httptls_none.cpp), whose
// civetweb is built without it.
#pragma once

#include <string>
#include <vector>

struct CivetCallbacks;

namespace sensortool {

bool httpTlsAvailable();
// civetweb's options and callbacks for HTTPS only on the port, with the
// certificate (its chain after it) and the key of the files given.
void addHttpTls(std::vector<std::string> &options, CivetCallbacks &callbacks,
    const std::string &certFile, const std::string &keyFile);
// Why the certificate or key could not be used, once civetweb has tried;
// empty otherwise.
std::string httpTlsFailure();

} // namespace sensortool
