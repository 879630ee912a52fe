// Each module's build identity, the first thing sensorctl asks of it.
#include "buildidentity.h"
#include "moduleentries.h"

const char *sensorctlModuleIdentity()
{
    return SENSORCTL_BUILD_IDENTITY;
}
