// The plug-in library's entry points: the only symbols it exports.
#include "platform/PlugWrap/JUCE/Vst2Adapter.h"

#define PELMOR_EXPORT extern "C" __attribute__((visibility("default")))

PELMOR_EXPORT VstEffectRecord* VSTPluginMain(VstHostCallback host)
{
    return Vst2Adapter::create(host);
}

// The older name some hosts still look for.
PELMOR_EXPORT VstEffectRecord* main_plugin(VstHostCallback host) __asm__("main");
PELMOR_EXPORT VstEffectRecord* main_plugin(VstHostCallback host)
{
    return Vst2Adapter::create(host);
}
