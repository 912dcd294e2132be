#pragma once
// Pieces shared by the parameter, cross-modulation, sustain and note-count
// blocks: safe reads of row values, the row check for row numbers taken from
// the model, the time range of events the graph makes, the bookkeeping of
// sounding notes, and the base of the MIDI blocks that keep their own pull
// instead of the filter's.
#include <cstdint>

#include "BlockBase.h"
#include "Model.h"
#include "ModelSyncedParameters.h"

namespace Block {

// The integer part of a row value; rows hold any float, NaN included.
inline int32_t rowInteger(float v) { return abcModelSyncedParameters::integerParameter(v); }

// A row number read from the model names an existing float row of the store.
inline bool isWritableFloatRow(const Model::iStore& store, int32_t row)
{
    return row >= 0 && row < store.getObjectCount() && !store.isObject(row);
}

// Events a block makes itself stay inside the batch, whatever time the event
// that caused them carried.
inline int32_t batchOffset(int32_t time)
{
    return time < 0 ? 0 : (time >= kBatchFrames ? kBatchFrames - 1 : time);
}

inline PlugWrap::cMidiEvent makeMidiEvent(int32_t time, uint8_t status, uint8_t data1, uint8_t data2)
{
    PlugWrap::cMidiEvent e;
    e.time = time;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    e.spare = 0;
    return e;
}

// The counter the activity lamps blink with: one up per batch, 0 after 9998.
inline void stepEventLed(Model::iStore& store, int32_t row)
{
    store.setFloat(row, static_cast<float>((rowInteger(store.getFloat(row)) + 1) % 9999));
}

// Notes down, and held down by the sustain pedal, by note number (all
// channels together), with their count. A note-off of a note that is not
// down changes nothing, so the count never drops below 0.
struct cSoundingNotes {
    bool down[128] = {};
    bool held[128] = {};
    int32_t count = 0;

    // True when the note was not down before.
    bool noteOn(uint8_t note)
    {
        const bool fresh = !down[note & 127];
        if (fresh)
            ++count;
        down[note & 127] = true;
        held[note & 127] = false;
        return fresh;
    }
    // True when the note stopped counting (it was down and no pedal holds it).
    bool noteOff(uint8_t note, bool sustain)
    {
        note &= 127;
        if (!down[note])
            return false;
        if (sustain) {
            held[note] = true;
            return false;
        }
        down[note] = false;
        held[note] = false;
        --count;
        return true;
    }
    void holdAll()
    {
        for (int32_t n = 0; n < 128; ++n)
            held[n] = held[n] || down[n];
    }
    void clear()
    {
        for (int32_t n = 0; n < 128; ++n)
            down[n] = held[n] = false;
        count = 0;
    }
    // Ends every held note; true when any was.
    bool releaseHeld()
    {
        bool any = false;
        for (int32_t n = 0; n < 128; ++n) {
            if (!held[n])
                continue;
            held[n] = down[n] = false;
            if (count > 0)
                --count;
            any = true;
        }
        return any;
    }
};

// A MIDI block with its own pull: "inMidi" (0) and "outMidi" (1000), no audio,
// activity forwarded like a MIDI filter.
class abcMidiOwnLayout : public abcBlock {
public:
    explicit abcMidiOwnLayout(const cConstructData& data);

    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer&) override {}
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { wakeEndpoint(fOutEndpoint, tick); }

protected:
    // Pulls the source into batch (events none, count 0 first) when the input
    // is active, then clears the flag. Returns false when nothing was pulled.
    bool pullInput(cMidiBatch& batch);

    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fOutEndpoint = nullptr;
    int32_t fLastTick = -1;
};

}  // namespace Block
