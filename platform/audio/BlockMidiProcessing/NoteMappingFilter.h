#pragma once
// The note-mapping filter for electronic drum kits and custom maps: input
// notes select entries of a kit-piece table (target note, kit-piece slot,
// velocity amount, choke note) and leave on channel 16 with velocities shaped
// per slot; the hi-hat pedal controller becomes controller 4 plus "chick" and
// "splash" notes detected from the pedal's speed; snare and ride position
// controllers become controllers 16, 17 and 18; three hi-hat placeholder
// notes turn into hi-hat notes chosen by the pedal's openness. The same filter
// maps back from the internal layout to the kit's layout.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "LockFreeRing.h"
#include "platform/PlugWrap/PlugWrap.h"

class cCSVTable;

namespace Model {
class iStore;
}

// Numbered float parameters of an object driven by a parameter source.
class iVqSlimSlaveParamInterface {
public:
    virtual ~iVqSlimSlaveParamInterface() = default;
    virtual int32_t getParamCount() = 0;
    // Writes the name (NUL-terminated, cut to size) of a parameter; "" for an unknown index.
    virtual void getParamName(int32_t index, char* text, size_t size) = 0;
    virtual void setParam(int32_t index, float value) = 0;
};

class iVqMidiFilter : public iVqSlimSlaveParamInterface {
public:
    virtual void beginBlock(int32_t length) = 0;
    // Returns the samples of the block not yet given to the pedal tracker.
    virtual int32_t endBlock() = 0;
    // Maps one event in place; false drops it. addNoteOff asks the caller to
    // follow a kept event by a note-off one sample later.
    virtual bool processEvent(PlugWrap::cMidiEvent& event, bool& addNoteOff, bool secondPass) = 0;
    // From the internal layout back to the kit's layout; false drops the event.
    virtual bool reverseMapEvent(PlugWrap::cMidiEvent& event) = 0;
    // The name the window's procs use for reverseMapEvent of one event.
    bool processControllerEvent(PlugWrap::cMidiEvent& event) { return reverseMapEvent(event); }
    // Maps a whole list in place (one block of the given length in samples).
    virtual void processEvents(int32_t length, std::vector<PlugWrap::cMidiEvent>& events, bool reverse) = 0;
    virtual void addCustomEntry(int32_t note, int32_t slot, int32_t chokeNote) = 0;
    // Takes up to maximum processed-event items (status, data 1, data 2 in
    // bytes 3 to 5), then drops the rest; returns the number taken.
    virtual int32_t popOutputEvents(uint64_t* destination, int32_t maximum) = 0;
};

class iVqMidiFilterEdrummingandCustomMapping : public iVqMidiFilter {
public:
    virtual bool loadKitPieceSlotTable(const cCSVTable& table) = 0;
};

namespace NoteMapping {

constexpr int32_t kSlotCount = 18;
constexpr int32_t kHihatCurve = 18;
constexpr int32_t kFixedParamCount = 246;
constexpr int32_t kMaxEntries = 128;
constexpr int32_t kMaxPedalRecords = 49920;
// Mapped drum notes leave on this channel (status low nibble).
constexpr uint8_t kOutputChannel = 0x0F;

// Fixed parameter indexes.
enum : int32_t {
    kKeyMap = 0,
    kSlotTransform = 128,
    kHihatReverse = 200,
    kPedalController = 201,
    kPedalController2 = 202,
    kChickSensitivity = 203,
    kSplashSensitivity = 204,
    kHihatTransform = 205,
    kCCLearnActive = 215,
    kCCLearnKey = 216,
    kPosSnare = 217,
    kPosRide1 = 222,
    kPosRide2 = 227,
    kChokeStyleCym1 = 232,
    kChokeStyleRide1 = 238,
    kChokeStyleRide2 = 239,
    kGlobalVelLo = 240,
    kGlobalVelHi = 241,
    kNoProcessing = 242,
    kIgnoreAllMidi = 243,
    kSampleRate = 244,
    kBPM = 245,
    kVelModifier = 246
};

// Velocity and controller maps (single precision).
int32_t globalRangeMap(int32_t v, float lo, float hi);
int32_t globalRangeReverse(int32_t v, float lo, float hi);
int32_t amountMap(int32_t u, float amount);
int32_t amountReverse(int32_t u, float amount);
int32_t positionMap(int32_t v, float lo, float hi);
int32_t positionReverse(int32_t v, float lo, float hi);
int32_t velocityCompensation(int32_t v, float compensation, int32_t position);

// A piecewise-linear curve through (0, 0), its points and (end, end); with
// every point at (0, 0) it is the identity.
struct cTransformCurve {
    static constexpr int32_t kMaxPoints = 5;
    uint8_t x[kMaxPoints] = {};
    uint8_t y[kMaxPoints] = {};
    int32_t count = 2;
    uint8_t reverse = 0;

    int32_t apply(int32_t a, int32_t end, bool backwards = false) const;
};

// Pedal movement within a sliding window: upward (rises) and downward (falls)
// sums of the values recorded in the last window of samples.
class cHihatPedalTracker {
public:
    cHihatPedalTracker();

    void setSampleRate(int32_t rate);
    void advance(int32_t samples);
    // Applies the pending time, then records the value.
    void record(int32_t value);
    int32_t closingAmount();
    int32_t openingAmount();
    void addPending(int32_t samples);

    int32_t getWindow() const { return fWindow; }
    int32_t getPending() const { return fPending; }
    int32_t getRecordCount() const { return fCount; }

    // Block position of the last pedal event; -1 outside a block.
    int32_t mark = -1;
    int32_t openness = 0;
    int32_t snarePosition = 0;
    int32_t ride1Position = 0;
    int32_t ride2Position = 0;
    bool chick = false;
    bool splash = false;
    cLockFreeRing<uint64_t> gui{128};

private:
    struct cRecord {
        int32_t gap;
        int32_t value;
    };
    void applyPending();
    void dropRecords();
    cRecord& newest() { return fRecords[(fFirst + fCount - 1) % kMaxPedalRecords]; }

    std::unique_ptr<cRecord[]> fRecords;
    int32_t fFirst = 0;
    int32_t fCount = 0;
    int32_t fBase = 0;
    int32_t fSinceNewest = kMaxPedalRecords;
    int32_t fWindow = kMaxPedalRecords;
    int32_t fRises = 0;
    int32_t fFalls = 0;
    int32_t fPending = 0;
};

}  // namespace NoteMapping

class cVqMidiFilterEdrummingandCustomMapping final : public iVqMidiFilterEdrummingandCustomMapping {
public:
    struct sNoteMapEntry {
        float amount = 0.5f;
        int32_t note = 0;       // 128 or more (or negative): events mapped to it are dropped
        uint8_t slot = 0;       // kit-piece slot code 0 to 17
        int32_t chokeNote = 0;  // outside 0 to 127: a choke plays nothing
        uint8_t chokeMode = 0;
    };

    // Creates the feedback rows under the prefix (store may be null: no rows).
    cVqMidiFilterEdrummingandCustomMapping(const std::shared_ptr<Model::iStore>& store, const std::string& prefix);

    int32_t getParamCount() override;
    void getParamName(int32_t index, char* text, size_t size) override;
    std::string getParamName(int32_t index);
    // The value that leaves a parameter as the filter starts out (neutral
    // velocity shaping, the usual pedal and position controllers).
    static float getParamDefault(int32_t index);
    void setParam(int32_t index, float value) override;
    void beginBlock(int32_t length) override;
    int32_t endBlock() override;
    bool processEvent(PlugWrap::cMidiEvent& event, bool& addNoteOff, bool secondPass) override;
    bool reverseMapEvent(PlugWrap::cMidiEvent& event) override;
    void processEvents(int32_t length, std::vector<PlugWrap::cMidiEvent>& events, bool reverse) override;
    void addCustomEntry(int32_t note, int32_t slot, int32_t chokeNote) override;
    int32_t popOutputEvents(uint64_t* destination, int32_t maximum) override;
    bool loadKitPieceSlotTable(const cCSVTable& table) override;

    // Inspection (tests, tools).
    const std::vector<sNoteMapEntry>& getEntries() const { return fEntries; }
    NoteMapping::cHihatPedalTracker& getTracker() { return fTracker; }
    const NoteMapping::cTransformCurve& getCurve(int32_t i) const { return fCurves[i]; }
    int32_t getKeyMap(int32_t note) const { return fKeyMap[note & 127]; }
    int32_t getSampleRate() const { return fSampleRate; }
    bool ignoresAllMidi() const { return fIgnoreAll; }

private:
    struct cPosition {
        int32_t reverse = 0;
        int32_t controller;
        float lo = 0.0f;
        float hi = 0.0f;
        float compensation = 0.5f;
    };

    // The entry a key-map value selects, or null (0, negative or past the table).
    const sNoteMapEntry* entryOf(int32_t note) const;
    void setRow(int32_t row, float value);
    bool mapNote(PlugWrap::cMidiEvent& e, bool& addNoteOff);
    bool mapController(PlugWrap::cMidiEvent& e, bool& addNoteOff);
    bool mapPedal(PlugWrap::cMidiEvent& e, bool& addNoteOff);
    void secondPass(PlugWrap::cMidiEvent& e);
    void rebuildReverseMap();
    void setChokeMode(int32_t entry, int32_t mode);

    std::shared_ptr<Model::iStore> fStore;
    std::string fPrefix;
    int32_t fKeyMap[128] = {};
    uint8_t fReverseMap[128] = {};
    bool fReverseCurrent = false;
    std::vector<sNoteMapEntry> fEntries;
    NoteMapping::cTransformCurve fCurves[19];
    int32_t fPedalA = 4;
    int32_t fPedalB = 1;
    float fChickSensitivity = -1.0f;
    float fSplashSensitivity = 0.0f;
    cPosition fSnare;
    cPosition fRide1;
    cPosition fRide2;
    float fGlobalLo = 0.0f;
    float fGlobalHi = 1.0f;
    bool fCCLearn = false;
    bool fNoProcessing = false;
    bool fIgnoreAll = false;
    float fBPM = 120.0f;
    int32_t fSampleRate = -1;
    int32_t fLength = 0;
    NoteMapping::cHihatPedalTracker fTracker;
    // The note each input note's last note-on went out as (-1: none), so that
    // its note-off reaches the same note after a map or openness change.
    int16_t fSounding[128];
    // The same for the hi-hat placeholder notes 7, 8 and 9.
    int16_t fPlaceholderSounding[3];
    // Rows: CC learn key and active, per slot pre/post velocity, pedal in/out,
    // position feedback.
    int32_t fLearnKeyRow = -1;
    int32_t fLearnActiveRow = -1;
    int32_t fPreVelRows[NoteMapping::kSlotCount];
    int32_t fPostVelRows[NoteMapping::kSlotCount];
    int32_t fHihatInRow = -1;
    int32_t fHihatOutRow = -1;
    int32_t fSnareFbRow = -1;
    int32_t fRide1FbRow = -1;
    int32_t fRide2FbRow = -1;
};

// Owns one filter.
class pVqMidiFilterEdrummingandCustomMapping {
public:
    pVqMidiFilterEdrummingandCustomMapping(const std::shared_ptr<Model::iStore>& store, const std::string& prefix)
        : fFilter(new cVqMidiFilterEdrummingandCustomMapping(store, prefix))
    {
    }
    cVqMidiFilterEdrummingandCustomMapping* get() const { return fFilter.get(); }
    cVqMidiFilterEdrummingandCustomMapping* operator->() const { return fFilter.get(); }

private:
    std::unique_ptr<cVqMidiFilterEdrummingandCustomMapping> fFilter;
};
