#pragma once
// The VST2 binary interface as a host sees it on 64-bit Linux: the plug-in's record, the
// opcodes a host sends and answers, and the structures it passes. Written apart from the
// plug-in side's headers on purpose: a layout slip on either side shows up when they meet.
#include <cstddef>
#include <cstdint>

namespace hostabi {

struct PluginRecord;

using HostCallback = intptr_t (*)(PluginRecord* plugin, int32_t opcode, int32_t index, intptr_t value, void* ptr,
                                  float opt);
using EntryPoint = PluginRecord* (*)(HostCallback host);

struct PluginRecord {
    int32_t magic;
    int32_t pad0;
    intptr_t (*dispatcher)(PluginRecord* plugin, int32_t opcode, int32_t index, intptr_t value, void* ptr, float opt);
    void (*processAdding)(PluginRecord* plugin, float** in, float** out, int32_t frames);
    void (*setParameter)(PluginRecord* plugin, int32_t index, float value);
    float (*getParameter)(PluginRecord* plugin, int32_t index);
    int32_t programCount;
    int32_t parameterCount;
    int32_t inputCount;
    int32_t outputCount;
    int32_t flags;
    int32_t pad1;
    intptr_t unused1;
    intptr_t unused2;
    int32_t latency;
    int32_t unused3;
    int32_t unused4;
    float ioRatio;
    void* pluginObject;
    void* hostObject;
    int32_t id;
    int32_t pluginVersion;
    void (*process)(PluginRecord* plugin, float** in, float** out, int32_t frames);
    void (*process64)(PluginRecord* plugin, double** in, double** out, int32_t frames);
    char future[56];
};
static_assert(sizeof(PluginRecord) == 192, "plug-in record size");
static_assert(offsetof(PluginRecord, programCount) == 40 && offsetof(PluginRecord, flags) == 56 &&
                  offsetof(PluginRecord, latency) == 80 && offsetof(PluginRecord, pluginObject) == 96 &&
                  offsetof(PluginRecord, id) == 112 && offsetof(PluginRecord, process) == 120,
              "plug-in record layout");

constexpr int32_t kMagic = ('V' << 24) | ('s' << 16) | ('t' << 8) | 'P';
constexpr int32_t kFlagHasEditor = 1 << 0;
constexpr int32_t kFlagReplacing = 1 << 4;
constexpr int32_t kFlagChunks = 1 << 5;
constexpr int32_t kFlagInstrument = 1 << 8;

// What the host asks of the plug-in.
namespace op {
constexpr int32_t open = 0, close = 1, paramLabel = 6, paramDisplay = 7, paramName = 8, setRate = 10,
                  setBlock = 11, mains = 12, getChunk = 23, setChunk = 24, events = 25, outputPin = 34,
                  effectName = 45, vendorName = 47, productName = 48, vendorVersion = 49, vendorSpecific = 50, canDo = 51,
                  editorRect = 13, editorOpen = 14, editorClose = 15, editorIdle = 19;
}
// Our plug-ins' vendor-specific question (index; value: the buffer's size): why the instance did
// not open. 1 with the reason in the buffer, else 0.
constexpr int32_t kOpenProblemQuery = 0x50656C6F;

// What the plug-in asks of the host.
namespace hostop {
constexpr int32_t automate = 0, version = 1, currentId = 2, idle = 3, wantMidi = 6, timeInfo = 7, ioChanged = 13,
                  sizeWindow = 15, rate = 16, block = 17, inputLatency = 18, outputLatency = 19, processLevel = 23,
                  automationState = 24, vendor = 32, product = 33, vendorVersion = 34, canDo = 37, language = 38,
                  updateDisplay = 42, beginEdit = 43, endEdit = 44;
}

// The transport as the host reports it.
struct TimeInfo {
    double samplePos;
    double sampleRate;
    double nanoSeconds;
    double ppqPos;
    double tempo;
    double barStartPos;
    double cycleStartPos;
    double cycleEndPos;
    int32_t timeSigNumerator;
    int32_t timeSigDenominator;
    int32_t smpteOffset;
    int32_t smpteFrameRate;
    int32_t samplesToNextClock;
    int32_t flags;
};
static_assert(sizeof(TimeInfo) == 88, "time info layout");
constexpr int32_t kTimeChanged = 1 << 0, kTimePlaying = 1 << 1, kTimeNanosValid = 1 << 8, kTimePpqValid = 1 << 9,
                  kTimeTempoValid = 1 << 10, kTimeBarsValid = 1 << 11, kTimeSigValid = 1 << 13;

// One MIDI message at a frame of the block.
struct MidiEvent {
    int32_t type;  // kMidiType
    int32_t byteSize;
    int32_t deltaFrames;
    int32_t flags;
    int32_t noteLength;
    int32_t noteOffset;
    uint8_t data[4];
    int8_t detune;
    uint8_t noteOffVelocity;
    uint8_t reserved1;
    uint8_t reserved2;
};
static_assert(sizeof(MidiEvent) == 32, "MIDI event layout");
constexpr int32_t kMidiType = 1;

// The events of one block: a count, then that many event pointers.
struct EventList {
    int32_t count;
    intptr_t reserved;
    MidiEvent* events[1];  // count of them; the host allocates room for more
};
static_assert(offsetof(EventList, events) == 16, "event list layout");

// The editor's size as the plug-in reports it.
struct EditorRect {
    int16_t top, left, bottom, right;
};
static_assert(sizeof(EditorRect) == 8, "editor rectangle layout");

// What the plug-in says about one of its pins.
struct PinProperties {
    char label[64];
    int32_t flags;
    int32_t arrangement;
    char shortLabel[8];
    char future[48];
};
static_assert(sizeof(PinProperties) == 128, "pin layout");

}  // namespace hostabi
