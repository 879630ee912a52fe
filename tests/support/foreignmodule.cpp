// A module of sensorctl's name from another build, for the test that
// sensorctl refuses it: it says another build's identity, or, built
// without FOREIGN_IDENTITY, none (as modules before the identity did). Its
// constructor leaves a file where SENSORCTL_TEST_CONSTRUCTOR_RAN names, so
// the test sees whether any of its code ran.
#include <cstdio>
#include <cstdlib>

#if defined(FOREIGN_IDENTITY)
extern "C" __attribute__((used, visibility("default"))) const char sensorctlModuleIdentityMark[]
    = "sensorctl-module-identity:" FOREIGN_IDENTITY;

extern "C" __attribute__((visibility("default"))) const char *sensorctlModuleIdentity()
{
    return FOREIGN_IDENTITY;
}
#endif

__attribute__((constructor)) static void ran()
{
    if (const char *file = std::getenv("SENSORCTL_TEST_CONSTRUCTOR_RAN")) {
        if (std::FILE *f = std::fopen(file, "w"))
            std::fclose(f);
    }
}
