// A shared library that is no plug-in: it exports a function, but no VST2 entry point.
extern "C" __attribute__((visibility("default"))) int notAPluginEntry()
{
    return 42;
}
