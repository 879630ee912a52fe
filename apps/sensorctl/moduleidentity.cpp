// Each module's build identity: asked of it once loaded, and, before that,
// read from its file by this mark, so that a module of another build (or one
// planted beside sensorctl) is refused before any of its code runs.
#include "buildidentity.h"
#include "moduleentries.h"

extern "C" __attribute__((used, visibility("default"))) const char sensorctlModuleIdentityMark[]
    = "sensorctl-module-identity:" SENSORCTL_BUILD_IDENTITY;

const char *sensorctlModuleIdentity()
{
    return SENSORCTL_BUILD_IDENTITY;
}
