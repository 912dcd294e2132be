// A plug-in whose entry point returns a block of zeros instead of an effect record.
namespace {
alignas(16) unsigned char gZeros[256] = {};
}
extern "C" __attribute__((visibility("default"))) void* VSTPluginMain(void*)
{
    return gZeros;
}
