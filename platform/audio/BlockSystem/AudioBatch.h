#pragma once
// The records that travel between processors in one batch: 64 frames of audio
// with a level, and the MIDI events of one batch.
#include <cstdint>
#include "platform/PlugWrap/PlugWrap.h"

namespace Block {

// Every batch has exactly this many frames per channel.
constexpr int32_t kBatchFrames = 64;

// One batch of audio. Owns one 16-byte aligned allocation holding capacity x 64
// floats followed by the channel pointer table. The level is a gain on every
// sample: 0 = silence (samples carry nothing), 1 = samples as they are.
class cAudioBatchBuffer {
public:
    cAudioBatchBuffer() = default;
    explicit cAudioBatchBuffer(int32_t channelCount) { setChannelCount(channelCount); }
    ~cAudioBatchBuffer();
    cAudioBatchBuffer(cAudioBatchBuffer&& other) noexcept;
    cAudioBatchBuffer& operator=(cAudioBatchBuffer&& other) noexcept;
    cAudioBatchBuffer(const cAudioBatchBuffer&) = delete;
    cAudioBatchBuffer& operator=(const cAudioBatchBuffer&) = delete;

    // Grows the allocation when needed (contents are lost then); count = n.
    void setChannelCount(int32_t n);
    // Zeros every channel in use; the level is unchanged.
    void clear();
    // Multiplies every sample of the channels in use by g; the level is unchanged.
    void applyGain(float g);
    // Level 0 (or not a number).
    bool isSilent() const { return !(fLevel != 0.0f) || fLevel != fLevel; }
    // Silent source: only the level. Otherwise copies min(count, source.count)
    // channels, zeros the rest, takes the level. The tick is never copied.
    void copyFrom(const cAudioBatchBuffer& source);
    // Adds the source in. Different levels are folded into the samples and the
    // result has level 1 (channels beyond the source's are scaled too, so the
    // whole buffer stays consistent with its new level).
    void mixFrom(const cAudioBatchBuffer& source);

    float* fData = nullptr;         // start of the owned allocation
    float** fChannels = nullptr;    // channel i starts at fData + 64 i (may be moved by views)
    int32_t fCount = 0;             // channels in use
    int32_t fCapacity = 0;          // channels allocated
    float fLevel = 1.0f;
    int32_t fTick = 0;

private:
    void freeStorage();
};

// One batch of MIDI as handed out by a producer. The events belong to the
// producer and stay valid until it handles its next tick.
struct cMidiBatch {
    const PlugWrap::cMidiEvent* fEvents = nullptr;
    int32_t fCount = 0;
    int32_t fTick = 0;
};

// 64-frame channel kernels (16-byte aligned vector path, scalar otherwise).
void clearBatchChannel(float* channel);
void copyBatchChannel(float* destination, const float* source);
void scaleBatchChannel(float* channel, float gain);
// destination = source x gain
void scaleCopyBatchChannel(float* destination, const float* source, float gain);

// Stable in-place order of merged MIDI: time, then controllers before other
// messages, then lower status nibble, then note-ons by velocity and note.
void sortMidiEvents(PlugWrap::cMidiEvent* first, PlugWrap::cMidiEvent* last);
// The same, using the caller's scratch of scratchSize events when it is large
// enough (never allocates then).
void sortMidiEvents(PlugWrap::cMidiEvent* first, PlugWrap::cMidiEvent* last,
                    PlugWrap::cMidiEvent* scratch, int32_t scratchSize);
// True when a must come before b in the merged order.
bool midiEventPrecedes(const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b);
// Data bytes of 0x80 and above are not MIDI data; keep the low seven bits.
inline void maskMidiDataBytes(PlugWrap::cMidiEvent& e)
{
    e.data1 &= 0x7F;
    e.data2 &= 0x7F;
}

}  // namespace Block

// Copies n floats to a 16-byte aligned destination from a source of any
// alignment; returns the destination.
float* copyFloatsUnaligned(int32_t n, float* destination, const float* source);
// destination[i] = a[i] + b[i]; all three 16-byte aligned.
float* addFloats(int32_t n, float* destination, const float* a, const float* b);
