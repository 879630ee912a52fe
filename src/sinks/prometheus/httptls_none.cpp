#include "sinks/prometheus/httptls.h"

namespace sensortool {

bool httpTlsAvailable()
{
    return false;
}

// Never called: a tls_server_config is refused where there is no TLS.
void addHttpTls(
    std::vector<std::string> &, CivetCallbacks &, const std::string &, const std::string &)
{ }

std::string httpTlsFailure()
{
    return {};
}

} // namespace sensortool
