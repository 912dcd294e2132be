// A plug-in whose entry point creates no effect.
extern "C" __attribute__((visibility("default"))) void* VSTPluginMain(void*)
{
    return nullptr;
}
