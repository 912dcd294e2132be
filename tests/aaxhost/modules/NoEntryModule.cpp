// A shared library that loads but is no AAX plug-in module: none of the seven entry points.
extern "C" __attribute__((visibility("default"))) int pelmorNotAnAaxModule()
{
    return 0;
}
