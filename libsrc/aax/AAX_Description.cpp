/*
 * Writes the plug-in's description into the host's collection from constant tables, and converts
 * between channel counts and stem codes. DescribeEffects holds the GUI support up, gets an effect
 * descriptor and passes it to DescribeEffect, which adds the create procedures and a component for
 * each configuration that fits the channel limit. DescribeComponent fills such a component with
 * its fields, properties, process procedure and aux stems. Descriptors are filled before they are
 * added to their parent.
 */
#include "AAX_Description.h"

#include <mutex>

#include "AAX_CreateProcs.h"
#include "AAX_VPropertyMap.h"

namespace PelmorAAX {

// The first entry resolves to 18 in and 18 out and is skipped by the 8-channel limit; the second
// is described as 2 in, 2 out.
const sChannelConfig kChannelConfigs[2] = {{0, 18}, {0, 2}};

// Ten mono and three stereo stems make 10 + 3 * 2 = 16 channels, which must equal kAuxChannels.
const sAuxStem kAuxStems[13] = {
    {"Kick", kStemFormatMono},         {"Snare", kStemFormatMono},  {"HiHat", kStemFormatMono},
    {"Tom 1", kStemFormatMono},        {"Tom 2", kStemFormatMono},  {"Tom 3", kStemFormatMono},
    {"Tom 4", kStemFormatMono},        {"Flex 1", kStemFormatMono}, {"Flex 2", kStemFormatMono},
    {"Flex 3", kStemFormatMono},       {"Overhead", kStemFormatStereo},
    {"Room", kStemFormatStereo},       {"Bus", kStemFormatStereo},
};

namespace {
// Stem codes of 1 to 8 channels.
constexpr int32_t kStemFormats[8] = {0x00000001, 0x00010002, 0x00020003, 0x00040004,
                                     0x00050005, 0x00060006, 0x000B0007, 0x000C0008};

// The framework's GUI support must be up while the host reads the description (the create
// procedures are registered then) and is shut down again by the last user.
std::mutex gGUISupportLock;
int gGUISupportUsers = 0;

// Counts overlapping users. The lock is held through start-up and shutdown too, so a second user
// cannot proceed while the first is still initialising.
class cGUISupportUser {
public:
    cGUISupportUser()
    {
        std::lock_guard<std::mutex> lock(gGUISupportLock);
        if (gGUISupportUsers++ == 0)
            PelmorAAX_InitialiseGUISupport();
    }
    ~cGUISupportUser()
    {
        std::lock_guard<std::mutex> lock(gGUISupportLock);
        if (--gGUISupportUsers == 0)
            PelmorAAX_ShutdownGUISupport();
    }
    // A copy would lower the count in its destructor without having raised it.
    cGUISupportUser(const cGUISupportUser&) = delete;
    cGUISupportUser& operator=(const cGUISupportUser&) = delete;
};

template <class Proc>
void* procAddress(Proc* proc)
{
    return reinterpret_cast<void*>(proc);
}
} // namespace

int32_t StemFormatFromChannels(int32_t channels)
{
    if (channels < 1 || channels > 8)
        return kStemFormatNone;
    return kStemFormats[channels - 1];
}

// Matches whole codes from the table, so a code outside it gives 0 even if its low half holds a
// known count.
int32_t ChannelsFromStemFormat(int32_t stemFormat)
{
    for (int32_t i = 0; i < 8; ++i)
        if (kStemFormats[i] == stemFormat)
            return i + 1;
    return 0;
}

// Stereo in and out (0x00010002 for both) gives 2 inputs and 2 + 16 = 18 outputs.
sPlayLayout PlayLayoutFromStemFormats(int32_t inputFormat, int32_t outputFormat)
{
    return {ChannelsFromStemFormat(inputFormat), ChannelsFromStemFormat(outputFormat) + kAuxChannels};
}

// Refused calls do not stop the description: the host judges what it got.
void DescribeComponent(AAX_IComponentDescriptor& component, int32_t configIndex, int32_t inputs, int32_t outputs)
{
    component.AddAudioIn(kFieldAudioIn);
    component.AddAudioOut(kFieldAudioOut);
    component.AddAudioBufferLength(kFieldBufferLength);
    // Four bytes, the size UpdateBoolOrNumberPacket writes for a bool.
    component.AddDataInPort(kFieldBypassPort, sizeof(int32_t), 1);
    component.AddMIDINode(kFieldMIDINode, 0, kProductName, 0xFFFF);
    component.AddPrivateData(kFieldPrivateData, sizeof(void*), 0);

    AAX_IPropertyMap* properties = component.NewPropertyMap();
    if (properties) {
        properties->AddProperty(AAX_eProperty_ManufacturerID, kManufacturerID);
        properties->AddProperty(AAX_eProperty_ProductID, kProductID);
        properties->AddProperty(AAX_eProperty_CanBypass, 1);
        properties->AddProperty(AAX_eProperty_InputStemFormat, StemFormatFromChannels(inputs));
        properties->AddProperty(AAX_eProperty_OutputStemFormat, StemFormatFromChannels(outputs));
        // The index is the position in the configuration table, counting skipped entries, so 2 in,
        // 2 out gets base + 1.
        properties->AddProperty(AAX_eProperty_PlugInID_Native, kNativePlugInIDBase + configIndex);
    }
    component.AddNativeProcessProc(procAddress(&PelmorAAX_NativeProcess), properties, nullptr, nullptr, nullptr);

    for (const sAuxStem& stem : kAuxStems)
        component.AddAuxOutputStem(kFieldAudioIn, stem.format, stem.name);
}

void DescribeEffect(AAX_IEffectDescriptor& effect, const sChannelConfig* configs, size_t configCount)
{
    effect.AddName(kProductName);
    effect.AddName(kProductName);
    effect.AddCategory(kEffectCategory);
    effect.AddProcPointer(procAddress(&PelmorAAX_CreateEffectGUI), kProcIDEffectGUI);
    effect.AddProcPointer(procAddress(&PelmorAAX_CreateEffectParameters), kProcIDEffectParameters);

    for (size_t index = 0; index < configCount; ++index) {
        AAX_IComponentDescriptor* component = effect.NewComponentDescriptor();
        if (!component)
            continue;
        const int32_t outputs = configs[index].outputs;
        const int32_t inputs = configs[index].inputs == 0 ? outputs : configs[index].inputs;
        if (inputs > kMaxDescribedChannels || outputs > kMaxDescribedChannels)
            continue;
        DescribeComponent(*component, static_cast<int32_t>(index), inputs, outputs);
        effect.AddComponent(component);
    }

    AAX_IPropertyMap* properties = effect.NewPropertyMap();
    if (properties)
        properties->AddProperty(AAX_eProperty_UsesClientGUI, 1);
    effect.SetProperties(properties);
}

void DescribeEffect(AAX_IEffectDescriptor& effect)
{
    DescribeEffect(effect, kChannelConfigs, sizeof kChannelConfigs / sizeof kChannelConfigs[0]);
}

} // namespace PelmorAAX

AAX_Result DescribeEffects(AAX_ICollection* collection)
{
    using namespace PelmorAAX;
    // Must be a named object: a temporary would shut the support down again at the end of this
    // statement, before the description is written.
    const cGUISupportUser guiSupport;
    AAX_IEffectDescriptor* effect = collection ? collection->NewDescriptor() : nullptr;
    if (!effect)
        return AAX_ERROR_NULL_OBJECT;
    DescribeEffect(*effect);
    collection->AddEffect(kEffectID, effect);
    collection->SetManufacturerName(kManufacturerName);
    collection->AddPackageName(kProductName);
    collection->AddPackageName(kProductName);
    collection->SetPackageVersion(kPackageVersion);
    // The answers of the calls above are not examined, so success means only that a descriptor was
    // obtained.
    return AAX_SUCCESS;
}
