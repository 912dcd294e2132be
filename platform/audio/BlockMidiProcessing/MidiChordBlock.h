#pragma once
// The chord transform ("cMidiChordTransform"): a second MIDI input,
// "inMidiChord", carries a chord (the notes held on it); per channel of
// "inMidi" a mode passes or drops the events, snaps each played note to the
// nearest chord note, or plays the held chord notes one per key in an
// arpeggio order. The current chord is published in two feedback rows.
#include <cstdint>
#include <memory>
#include <vector>

#include "BlockBase.h"
#include "ModelSyncedParameters.h"

namespace Block {

class cMidiChordTransformBlock : public abcMidiFilter, public abcModelSyncedParameters {
public:
    enum : int32_t { kChordReleaseTime = 0, kParameterCount = 1 };
    // Channel modes (the integer part of "Mode_%d").
    enum : int32_t {
        kArpUp = 0,
        kArpUpDown = 1,
        kArpDown = 2,
        kArpRandom = 3,
        kArpPlayed = 4,
        kArpByKey = 5,
        kChordFollow = 6,
        kDrop = 7,
        kPass = 8
    };

    explicit cMidiChordTransformBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processEvents(cMidiBatch& input) override;
    void describeParameter(int32_t index, const char** name, void* value, const void* newValue, int32_t* type,
                           float* defaultValue) override;

    // Inspection (tests, user interface tools).
    int32_t getBass() const { return fBass; }
    bool hasPitchClass(int32_t pc) const { return fFlags[pc % 12]; }
    int32_t getHeldCount(int32_t note) const { return fHeldCount[note & 127]; }
    int32_t getTotalHeld() const { return fTotalHeld; }
    int32_t getStep(int32_t channel) const { return fChannels[channel & 15].step; }

private:
    struct cChannelState {
        int32_t step = 0;
        int32_t echoedNote = -1;
        int32_t lastSustain = 0;
        int32_t sustainSent = 0;
        uint8_t pressed[128];
        uint8_t velocity[128];
        uint8_t outputOf[128];  // per input note: its output note, 255 = none
        uint8_t inputOf[128];   // per output note: the input note that made it, 255 = none
    };

    void append(int32_t time, uint8_t status, uint8_t data1, uint8_t data2);
    void readChordInput(const cMidiBatch& chord, bool& touched);
    void updateChord(int32_t time);
    void sendChordFeedback(int32_t time);
    bool isChordNote(int32_t note) const;
    // The nearest chord note to `note` that is not yet the output of another
    // input note on the channel, or -1.
    int32_t nearestFreeChordNote(const cChannelState& ch, int32_t note) const;
    void pair(cChannelState& ch, int32_t input, int32_t output);
    void forget(cChannelState& ch, int32_t input);
    void retargetAllChannels(int32_t eventTime);
    void chordFollow(const PlugWrap::cMidiEvent& e, int32_t channel);
    void arpeggio(const PlugWrap::cMidiEvent& e, int32_t channel, int32_t mode);

    // Parameters.
    float fChordReleaseTime = 0.3f;
    float fMode[16];
    float fNumOctaves[16];
    float fSingleNoteRepeat[16];

    // The chord input port.
    cConnection fChordConnection;
    cConnection* fChordEndpoint = &fChordConnection;

    int32_t fGlobalTimeRow = -1;
    int32_t fChordAndBassRow = -1;
    int32_t fBassRow = -1;

    // The chord: pitch-class flags and bass pitch class + 1 (0: no chord).
    bool fFlags[12] = {};
    int32_t fBass = 0;

    // The chord input.
    int32_t fHeldCount[128] = {};
    std::vector<uint8_t> fHeldList;  // held chord notes in the order played
    int32_t fTotalHeld = 0;
    float fVelocityScale = 0.5f;
    float fLastChordOn = 0.0f;
    float fLastChordRelease = 0.0f;
    int32_t fChordOnTime = 0;  // batch offset of this batch's last chord note-on
    bool fUpdatePending = false;
    bool fReleasePending = false;
    bool fChordChanged = false;

    cChannelState fChannels[16];
    float fSampleRate = 44100.0f;
};

std::shared_ptr<iBlock> createMidiChordTransformBlock(const cConstructData& data);

}  // namespace Block
