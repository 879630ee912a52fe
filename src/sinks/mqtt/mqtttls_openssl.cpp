// libmosquitto with TLS (Debian's, on Linux).
#include "sinks/mqtt/mqttpublisher.h"

namespace sensortool {

bool MqttPublisher::tlsAvailable()
{
    return true;
}

} // namespace sensortool
