// A module of sensorctl's name from another build, for the test that
// sensorctl refuses it: it says another build's identity, or, built
// without FOREIGN_IDENTITY, none (as modules before the identity did).
#if defined(FOREIGN_IDENTITY)
extern "C" __attribute__((visibility("default"))) const char *sensorctlModuleIdentity()
{
    return FOREIGN_IDENTITY;
}
#endif
