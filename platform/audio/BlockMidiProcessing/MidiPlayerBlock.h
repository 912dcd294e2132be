#pragma once
// The MIDI player ("cMidiPlayer"): plays the event lists that the GUI stores in
// its slot rows, free-running or locked to the host transport, merged with the
// MIDI that passes through it and with events injected through a row. The
// engine drives it every batch, so it plays even when nobody pulls it.
#include <cstdint>
#include <memory>
#include <vector>

#include "AESequencer.h"
#include "BlockBase.h"
#include "ModelSyncedParameters.h"

namespace Block {

class cMidiPlayerBlock : public abcMidiFilter, public iModelTransfer, public abcModelSyncedParameters {
public:
    // Declared parameters (rows "<prefix><name>").
    enum : int32_t {
        kPlay = 0,
        kSynced = 1,
        kUseHostTempo = 2,
        kLooped = 3,
        kPosition = 4,
        kCurrentSlot = 5,
        kTempoBPM = 6,
        kLengthPPQ = 7,
        kHandlesMidiIn = 8,
        kParameterCount = 9
    };
    // Events each slot holds; a longer row plays its first events.
    static constexpr size_t kSlotCapacity = 100000;
    // Slots a "NumSlots" row may ask for.
    static constexpr int32_t kMaxSlots = 64;
    // Output room: the Play-off controllers of all channels with every
    // controller remembered, plus a busy batch.
    static constexpr size_t kOutputCapacity = 8192;
    // Events one take of the injected row hands over; a fuller row loses the rest.
    static constexpr size_t kInjectedCapacity = 1024;
    // The host transport is read again at least this often, in batches.
    static constexpr uint32_t kResyncPeriod = 70;

    // conf "MidiClock": slot 1 loops one clock message.
    explicit cMidiPlayerBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void drive(int32_t tick) override;
    void processEvents(cMidiBatch& input) override;

    void objectChanged(int32_t row, int32_t userId) override;
    void parameterChanged(int32_t index, int32_t type, int32_t row) override;
    void describeParameter(int32_t index, const char** name, void* value, const void* newValue, int32_t* type,
                           float* defaultValue) override;

    void getSequencerSettings(cSequencerSettings& settings) override;
    void getSequence(int32_t slot, cSequencerSlot& sequence) override;
    void setSequencerState(const cSequencerSettings& settings) override;
    void emitEvent(const PlugWrap::cMidiEvent& event) override;

    // Inspection (tests, tools).
    const cAESequencer& getSequencer() const { return fSequencer; }
    int32_t getSlotCount() const { return fSlotCount; }
    int32_t getDriveKey() const { return fDriveKey; }
    size_t getOutputCapacity() const { return fOutEvents.capacity(); }

private:
    struct cControllerMemory {
        uint8_t controller[128];
        uint8_t bendLsb;
        uint8_t bendMsb;
        uint8_t pressure;
    };
    static constexpr uint8_t kNoValue = 255;

    void append(const PlugWrap::cMidiEvent& event);
    void appendController(int32_t channel, uint8_t controller, uint8_t value);
    void remember(const PlugWrap::cMidiEvent& event);
    void sendPlayChange(bool playing);
    void loadSlots();
    void takeInjected();
    void readEvents(int32_t row, std::vector<PlugWrap::cMidiEvent>& out);
    float hostRow(int32_t row, float fallback) const;

    // Parameter members.
    bool fPlay = false;
    bool fSynced = false;
    bool fUseHostTempo = false;
    bool fLooped = true;
    float fPositionParam = 0.0f;
    float fCurrentSlot = 1.0f;
    float fTempoBPM = 120.0f;
    float fLengthPPQ = 0.0f;
    bool fHandlesMidiIn = false;

    cAESequencer fSequencer;
    int32_t fSlotCount = 1;
    std::vector<uint8_t> fSlotLoaded;
    std::vector<int32_t> fSlotRows;
    std::vector<std::vector<PlugWrap::cMidiEvent>> fSlotEvents;
    int32_t fInjectedRow = -1;
    std::vector<PlugWrap::cMidiEvent> fInjected;
    // The injected row changed since it was last taken.
    bool fInjectedPending = false;
    int32_t fPPQRow = -1;
    int32_t fTimeSignRow = -1;
    int32_t fHostTempoRow = -1;
    int32_t fHostIsPlayingRow = -1;
    int32_t fHostResyncPositionRow = -1;
    int32_t fHostPositionRow = -1;
    int32_t fHostFirstBeatOffsetRow = -1;
    cControllerMemory fControllers[16];
    uint32_t fBatchCounter = 0;
    bool fSettingsFresh = false;
    bool fSlotsLoaded = false;
    bool fHostFresh = false;
    bool fResyncFresh = false;
    // The host moved by itself (its resync row changed).
    bool fHostJumped = false;
    // The Play state the controllers were last sent for.
    bool fSentPlay = false;
    // The player is writing its own state rows.
    bool fWritingState = false;
    bool fConstructing = true;
    float fSampleRate = 44100.0f;
    std::shared_ptr<cDriveRegistration> fDrive;
    int32_t fDriveKey = -1;
};

std::shared_ptr<iBlock> createMidiPlayerBlock(const cConstructData& data);

}  // namespace Block
