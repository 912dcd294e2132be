#pragma once
// MIDI to parameter rows, key triggers from rows, and cross-modulation of pedal, bend and velocity.
#include <cstdint>
#include <memory>
#include <vector>

#include "BlockBase.h"
#include "MidiParamShared.h"
#include "MidiTrigRecord.h"
#include "Model.h"

namespace Block {

// Copies groups of row values when chosen notes or controllers arrive. Each
// conf line "kind,number,targetSet,sourceSet" (kind "note-on", "note-off" or
// "cc") names two rows holding lists of row numbers; the event copies
// sources[j] to targets[j]. Outputs nothing.
class cMidiToParamBlock : public abcMidiFilter {
public:
    struct cMapping {
        uint8_t kind = 0xFF;  // 0x90, 0x80, 0xB0; 0xFF matches nothing
        uint8_t number = 0;
        std::vector<int32_t> targets;
        std::vector<int32_t> sources;
    };

    explicit cMidiToParamBlock(const cConstructData& data);

    void processEvents(cMidiBatch& input) override;

    const std::vector<cMapping>& getMappings() const { return fMappings; }

private:
    std::vector<cMapping> fMappings;
};

// Repeats every event of a note for the further notes the user interface
// stored for it ("<prefix>KeyTrigInjected<n>", 21-byte records).
class cMidiTrigBlock : public abcMidiFilter, public Model::iObserver {
public:
    static constexpr int32_t kMaxTriggers = 20;

    explicit cMidiTrigBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processEvents(cMidiBatch& input) override;
    void objectChanged(int32_t row, int32_t userId) override;

    // The further notes of a note (0 ends the list early).
    const uint8_t* getTriggers(int32_t note) const { return fTriggers[note & 127]; }
    int32_t getTriggerRow(int32_t note) const { return fTriggerRows[note & 127]; }

private:
    std::shared_ptr<Model::iStore> fStore;
    uint8_t fTriggers[128][kMaxTriggers];
    int32_t fTriggerRows[128];
    std::vector<cKeyTrigRecord> fRecords;
};

// Performance controllers to model values: mod wheel, channel pressure and a
// learnable controller sum to the global "XMod"; pitch bend and the three
// pedals mirror rows (pedal rows set by the user interface come out as
// controllers); note-on velocities follow the global velocity curve; the
// sounding notes, the last note and an activity counter are published.
class cMidiXModBlock : public abcMidiOwnLayout, public Model::iObserver {
public:
    explicit cMidiXModBlock(const cConstructData& data);
    ~cMidiXModBlock() override;

    void prepare(float sampleRate) override;
    void processMidi(int32_t port, cMidiBatch& batch) override;
    void objectChanged(int32_t row, int32_t userId) override;

    // The curve applied to a note-on velocity (1 to 127).
    int32_t shapeVelocity(int32_t velocity) const;

    int32_t getNoteCount() const { return fNotes.count; }
    bool isNoteDown(int32_t note) const { return fNotes.down[note & 127]; }
    bool isNoteHeld(int32_t note) const { return fNotes.held[note & 127]; }
    float getXModValue() const { return fXModValue; }
    float getVelocityResponse() const { return fResponse; }

private:
    void writeCount();
    // Sets the pedal and its row from a controller value.
    void setPedal(bool& state, int32_t row, uint8_t value);

    std::shared_ptr<Model::iStore> fStore;
    int32_t fXModRow, fModEnableRow, fAftertouchEnableRow, fCCEnableRow, fCCNumberRow, fCCLearnRow;
    int32_t fPitchBendRow, fSustainRow, fSoftRow, fSostenutoRow, fLedRow, fLastNoteRow;
    int32_t fResponseRow, fResponseMinRow, fResponseMaxRow, fRangeNumberRow, fRangeEnableRow;
    int32_t fVolumeNumberRow, fVolumeEnableRow, fVolumeValueRow, fNoteOnCountRow, fTimeStampRow;
    Model::cFloatWrap fLastNote;

    bool fModEnabled = false;
    bool fAftertouchEnabled = false;
    bool fCCEnabled = false;
    float fModValue = 0.0f;
    float fAftertouchValue = 0.0f;
    float fCCValue = 0.0f;
    float fXModValue = -1.0f;
    uint8_t fLearnedNumber = 255;
    uint8_t fModLsb = 255;
    uint8_t fCCLsb = 255;
    bool fSoftDown = false;
    bool fSostenutoDown = false;
    bool fSustainDown = false;
    float fResponse = 0.5f;
    float fMax = 1.0f;
    float fMin = 0.0f;
    int32_t fRangeNumber = 17;
    bool fRangeEnabled = false;
    float fRangeValue = 0.5f;
    int32_t fVolumeNumber = 7;
    bool fVolumeEnabled = false;
    float fVolumeValue = 1.0f;
    std::vector<PlugWrap::cMidiEvent> fOutEvents;
    cSoundingNotes fNotes;
};

std::shared_ptr<iBlock> createMidiToParamBlock(const cConstructData& data);
std::shared_ptr<iBlock> createMidiTrigBlock(const cConstructData& data);
std::shared_ptr<iBlock> createMidiXModBlock(const cConstructData& data);

}  // namespace Block
