#pragma once
// The in-memory record through which a VST2 host sees an effect, and the types exchanged with
// the host. 64-bit Linux layout: every pointer-size field is 8 bytes and naturally aligned, as
// the hosts of this platform expect.
#include <cstddef>
#include <cstdint>

struct VstEffectRecord;

// How the plug-in calls its host: (record, host opcode, index, value, pointer, opt) -> result.
using VstHostCallback = intptr_t (*)(VstEffectRecord* record, int32_t opcode, int32_t index, intptr_t value,
                                     void* pointer, float opt);

using VstDispatchFunction = intptr_t (*)(VstEffectRecord* record, int32_t opcode, int32_t index, intptr_t value,
                                         void* pointer, float opt);
using VstProcessFunction = void (*)(VstEffectRecord* record, float** inputs, float** outputs, int32_t frames);
using VstProcessDoubleFunction = void (*)(VstEffectRecord* record, double** inputs, double** outputs,
                                          int32_t frames);
using VstSetParameterFunction = void (*)(VstEffectRecord* record, int32_t index, float value);
using VstGetParameterFunction = float (*)(VstEffectRecord* record, int32_t index);

struct VstEffectRecord {
    int32_t magic;                                // kVstRecordMagic
    VstDispatchFunction dispatch;                 // opcodes
    VstProcessFunction processAccumulating;       // adds into the outputs
    VstSetParameterFunction setParameter;
    VstGetParameterFunction getParameter;
    int32_t numPrograms;
    int32_t numParameters;
    int32_t numInputs;
    int32_t numOutputs;
    int32_t flags;                                // kVstFlag*
    intptr_t reserved1;
    intptr_t reserved2;
    int32_t initialDelay;                         // latency in samples
    int32_t field52;
    int32_t field56;
    float ratio;
    void* object;                                 // the owning AudioEffect
    void* hostData;                               // the host's own pointer
    int32_t uniqueId;                             // four-character code
    int32_t version;
    VstProcessFunction processReplacing;
    VstProcessDoubleFunction processDoubleReplacing;
    uint8_t reserved[56];
};

static_assert(offsetof(VstEffectRecord, dispatch) == 8, "record layout");
static_assert(offsetof(VstEffectRecord, processAccumulating) == 16, "record layout");
static_assert(offsetof(VstEffectRecord, setParameter) == 24, "record layout");
static_assert(offsetof(VstEffectRecord, getParameter) == 32, "record layout");
static_assert(offsetof(VstEffectRecord, numPrograms) == 40, "record layout");
static_assert(offsetof(VstEffectRecord, numOutputs) == 52, "record layout");
static_assert(offsetof(VstEffectRecord, flags) == 56, "record layout");
static_assert(offsetof(VstEffectRecord, reserved1) == 64, "record layout");
static_assert(offsetof(VstEffectRecord, reserved2) == 72, "record layout");
static_assert(offsetof(VstEffectRecord, initialDelay) == 80, "record layout");
static_assert(offsetof(VstEffectRecord, field52) == 84, "record layout");
static_assert(offsetof(VstEffectRecord, field56) == 88, "record layout");
static_assert(offsetof(VstEffectRecord, ratio) == 92, "record layout");
static_assert(offsetof(VstEffectRecord, object) == 96, "record layout");
static_assert(offsetof(VstEffectRecord, hostData) == 104, "record layout");
static_assert(offsetof(VstEffectRecord, uniqueId) == 112, "record layout");
static_assert(offsetof(VstEffectRecord, version) == 116, "record layout");
static_assert(offsetof(VstEffectRecord, processReplacing) == 120, "record layout");
static_assert(offsetof(VstEffectRecord, processDoubleReplacing) == 128, "record layout");
static_assert(offsetof(VstEffectRecord, reserved) == 136, "record layout");
static_assert(sizeof(VstEffectRecord) == 192, "record layout");

// "VstP" read as a big-endian four-character code.
constexpr int32_t kVstRecordMagic = 0x56737450;
// The answer to opcode 22: "NvEf".
constexpr intptr_t kVstIdentifyAnswer = 0x4E764566;
// The unique identifier of a record before the effect sets its own: "NoEf".
constexpr int32_t kVstDefaultUniqueId = 0x4E6F4566;

enum : int32_t {
    kVstFlagHasEditor = 0x1,
    kVstFlag2 = 0x2,
    kVstFlag4 = 0x4,
    kVstFlag8 = 0x8,
    kVstFlagReplacing = 0x10,
    kVstFlagChunks = 0x20,
    kVstFlag100 = 0x100,
    kVstFlag200 = 0x200,
    kVstFlag400 = 0x400,
    kVstFlag800 = 0x800,
    kVstFlag1000 = 0x1000,
};

// One channel of a channel layout (opcodes 42 and 69).
struct VstChannelEntry {
    float values[4];
    char name[64];  // zero-terminated, at most 63 characters
    int32_t type;
    uint8_t reserved[28];
};
static_assert(sizeof(VstChannelEntry) == 112, "channel entry layout");

// A channel layout: this header, then channelCount entries right after it.
struct VstChannelLayout {
    int32_t layoutType;
    int32_t channelCount;

    VstChannelEntry* entries() { return reinterpret_cast<VstChannelEntry*>(this + 1); }
    const VstChannelEntry* entries() const { return reinterpret_cast<const VstChannelEntry*>(this + 1); }
};
static_assert(sizeof(VstChannelLayout) == 8, "channel layout layout");

// The editor key record of opcodes 59 and 60.
struct VstKeyRecord {
    int32_t character;
    uint8_t virtualKey;
    uint8_t modifiers;
};
