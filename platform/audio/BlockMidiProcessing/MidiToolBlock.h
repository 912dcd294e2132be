#pragma once
// The general-purpose MIDI conditioner ("cMidiTool"): blocks channels, notes
// or everything, restricts notes to a range, transposes, keeps note-on/off
// pairs consistent per channel (releasing hanging notes when its settings
// change), remaps channels, publishes one controller (or pitch bend) as a
// parameter value, can turn note-ons into key-switch controllers, and can show
// per-key activity and the last other message in model rows.
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "ModelSyncedParameters.h"

namespace Block {

class cMidiToolBlock : public abcMidiFilter, public abcModelSyncedParameters {
public:
    // Declared parameters (rows "<prefix><name>").
    enum : int32_t {
        kBlockAll = 0,
        kBlockNotes = 1,
        kRangeBegin = 2,
        kRangeEnd = 3,
        kReset = 4,
        kFixNoteOnNoteOff = 5,
        kTranspose = 6,
        kChannelBlockMask = 7,
        kCCNumberToParam = 8,
        kParamOutput = 9,
        kParamRef = 10,
        kKeySwitchMode = 11,
        kChannelMatrix01 = 12,  // to kChannelMatrix01 + 15
        kParameterCount = 28
    };

    // conf: "hasKeyFeedback" (per-key rows), "hasFullFeedback" (per-key rows
    // and the last-message rows), anything else: no feedback rows.
    explicit cMidiToolBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processEvents(cMidiBatch& input) override;

    void parameterChanged(int32_t index, int32_t type, int32_t row) override;
    void describeParameter(int32_t index, const char** name, void* value, const void* newValue, int32_t* type,
                           float* defaultValue) override;

    // Note-offs (velocity 64) for every down note of the channel (-1: all
    // channels), only the held ones with heldOnly; without heldOnly also a
    // sustain-off for a sustained channel. The events get the given time.
    void releaseNotes(int32_t channel, bool heldOnly, int32_t time = 0);
    // The channel map from the matrix parameters (a value outside 1 to 16 gives channel 1).
    void buildChannelMap();

    // Inspection (tests, user interface tools).
    bool isNoteDown(int32_t channel, int32_t note) const { return fNotes[channel & 15].down[note & 127] != 0; }
    bool isNoteHeld(int32_t channel, int32_t note) const { return fNotes[channel & 15].held[note & 127] != 0; }
    bool isSustained(int32_t channel) const { return fNotes[channel & 15].sustain; }
    int32_t getMappedChannel(int32_t channel) const { return fChannelMap[channel & 15]; }
    bool isIdentityMap() const { return fIdentity; }
    bool hasKeyFeedback() const { return fKeyFeedback; }
    bool hasFullFeedback() const { return fFullFeedback; }

private:
    struct cChannelNotes {
        uint8_t down[128];
        uint8_t held[128];
        bool sustain;
    };

    void append(int32_t time, uint8_t status, uint8_t data1, uint8_t data2);
    // Applies the channel map in force to the output events not mapped yet.
    void mapPendingEvents();
    void writeParamRef(int32_t row, float value);

    // Parameter members.
    bool fBlockAll = false;
    bool fBlockNotes = false;
    float fRangeBegin = 0.0f;
    float fRangeEnd = 127.0f;
    bool fReset = false;
    bool fFixNoteOnNoteOff = true;
    float fTranspose = 0.0f;
    float fChannelBlockMask = 0.0f;
    float fCCNumberToParam = -1.0f;
    float fParamOutput = 0.0f;
    float fParamRef = -1.0f;
    bool fKeySwitchMode = false;
    float fChannelMatrix[16];

    cChannelNotes fNotes[16];
    int32_t fChannelMap[16];
    bool fIdentity = true;
    int32_t fLastTranspose = 0;
    bool fKeyFeedback = false;
    bool fFullFeedback = false;
    int32_t fKeyFeedbackRows[128][16];
    int32_t fLastStatusRow = -1;
    int32_t fLastData1Row = -1;
    int32_t fLastData2Row = -1;
    bool fConstructing = true;
    // Output events [0, fMappedCount) already carry their output channel.
    size_t fMappedCount = 0;
};

std::shared_ptr<iBlock> createMidiToolBlock(const cConstructData& data);

}  // namespace Block
