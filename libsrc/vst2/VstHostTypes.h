#pragma once
// What a VST2 host hands an effect through the opcodes and asks back: the event list of one
// block, MIDI and system-exclusive events, the transport, a pin's properties and the editor
// rectangle. 64-bit Linux layout.
#include <cstddef>
#include <cstdint>

struct VstEvent {
    int32_t type;  // kVstEventMidi, kVstEventSysex, ...
    int32_t byteSize;
    int32_t deltaFrames;  // frame of the next block
    int32_t flags;
    uint8_t data[16];
};
static_assert(sizeof(VstEvent) == 32, "event layout");

struct VstMidiEvent {
    int32_t type;
    int32_t byteSize;
    int32_t deltaFrames;
    int32_t flags;
    int32_t noteLength;
    int32_t noteOffset;
    uint8_t midiData[4];
    int8_t detune;
    uint8_t noteOffVelocity;
    uint8_t reserved1;
    uint8_t reserved2;
};
static_assert(sizeof(VstMidiEvent) == 32, "MIDI event layout");

// A count, then that many event pointers.
struct VstEventList {
    int32_t count;
    intptr_t reserved;
    VstEvent* events[2];
};
static_assert(offsetof(VstEventList, events) == 16, "event list layout");

constexpr int32_t kVstEventMidi = 1;
constexpr int32_t kVstEventSysex = 6;

struct VstTimeInfo {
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
static_assert(sizeof(VstTimeInfo) == 88, "time info layout");

enum : int32_t {
    kVstTimeChanged = 1 << 0,
    kVstTimePlaying = 1 << 1,
    kVstTimeCycleActive = 1 << 2,
    kVstTimeRecording = 1 << 3,
    kVstTimeNanosValid = 1 << 8,
    kVstTimePpqValid = 1 << 9,
    kVstTimeTempoValid = 1 << 10,
    kVstTimeBarsValid = 1 << 11,
    kVstTimeCyclePosValid = 1 << 12,
    kVstTimeSigValid = 1 << 13,
};

struct VstPinProperties {
    char label[64];
    int32_t flags;  // kVstPin*
    int32_t arrangementType;
    char shortLabel[8];
    uint8_t future[48];
};
static_assert(sizeof(VstPinProperties) == 128, "pin layout");

enum : int32_t { kVstPinActive = 1, kVstPinStereo = 2 };

struct VstEditorRect {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};
