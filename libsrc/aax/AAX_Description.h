// The plug-in's AAX description: one instrument effect with its names, identifiers, channel
// configuration, aux output stems and MIDI input, written through the host's collection.
#pragma once

#include <cstddef>
#include <cstdint>

#include "AAX_IDescription.h"

namespace PelmorAAX {

constexpr const char* kEffectID = "com.vemoraaudio.brontal2";
constexpr const char* kManufacturerName = "Vemora Audio";
constexpr const char* kProductName = "Brontal 2";
constexpr uint32_t kPackageVersion = 0x20109;
constexpr uint32_t kEffectCategory = 0x800;
constexpr int32_t kManufacturerID = 0x76656D41; // 'vemA'
constexpr int32_t kProductID = 0x78547132;      // 'xTq2'
constexpr int32_t kNativePlugInIDBase = 0x6A636161;
constexpr int32_t kMaxDescribedChannels = 8;

constexpr int32_t kStemFormatNone = static_cast<int32_t>(0xFF9C0000u);
constexpr int32_t kStemFormatMono = 0x00000001;
constexpr int32_t kStemFormatStereo = 0x00010002;

// Create-procedure ids the host knows them by.
constexpr int32_t kProcIDEffectParameters = 0;
constexpr int32_t kProcIDEffectGUI = 1;

// Component fields, in the order the processing side reads them.
enum EField : uint32_t {
    kFieldAudioIn = 0,
    kFieldAudioOut = 1,
    kFieldBufferLength = 2,
    kFieldBypassPort = 3,
    kFieldMIDINode = 4,
    kFieldPrivateData = 5,
};

struct sChannelConfig {
    int32_t inputs; // 0: as many as outputs
    int32_t outputs;
};
// The configurations offered, in order; only those with at most 8 channels each way reach the host.
extern const sChannelConfig kChannelConfigs[2];

struct sAuxStem {
    const char* name;
    int32_t format;
};
extern const sAuxStem kAuxStems[13];
// Channels the aux stems add after the main outputs.
constexpr int32_t kAuxChannels = 16;

// Unknown counts give kStemFormatNone, unknown codes 0 channels.
int32_t StemFormatFromChannels(int32_t channels);
int32_t ChannelsFromStemFormat(int32_t stemFormat);

struct sPlayLayout {
    int32_t inputs;
    int32_t outputs; // main outputs followed by the aux stems
};
// The processor's layout for the stem formats the host reports.
sPlayLayout PlayLayoutFromStemFormats(int32_t inputFormat, int32_t outputFormat);

void DescribeComponent(AAX_IComponentDescriptor& component, int32_t configIndex, int32_t inputs, int32_t outputs);
void DescribeEffect(AAX_IEffectDescriptor& effect, const sChannelConfig* configs, size_t configCount);
void DescribeEffect(AAX_IEffectDescriptor& effect);

} // namespace PelmorAAX

// Registration's entry into the description: 0, or AAX_ERROR_NULL_OBJECT without a descriptor.
AAX_Result DescribeEffects(AAX_ICollection* collection);
