// libmosquitto without TLS (the Windows build's, built static from Debian's
// source without OpenSSL).
#include "sinks/mqtt/mqttpublisher.h"

namespace sensortool {

bool MqttPublisher::tlsAvailable()
{
    return false;
}

} // namespace sensortool
