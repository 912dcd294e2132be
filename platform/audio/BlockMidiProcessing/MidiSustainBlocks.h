#pragma once
// The sustain pedal applied to notes, and the note counter with its feedback rows.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "BlockBase.h"
#include "MidiParamShared.h"
#include "Model.h"

namespace Block {

// Renders the sustain pedal into note timing: while a channel's pedal is down
// its note-offs are held back and leave when the pedal goes up. The pedal
// controller itself never leaves the block.
class cMidiSustainBlock : public abcMidiFilter {
public:
    // Note-offs all channels' pedals may hold back at once (4 per note and channel on
    // average; any one note may take more). Beyond it a note-off leaves at once.
    static constexpr size_t kHeldCapacity = 128 * 16 * 4;

    explicit cMidiSustainBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processEvents(cMidiBatch& input) override;
    // Outputs the held-back note-offs of the note on every channel at the time.
    void releaseDeferred(int32_t note, int32_t time);

    bool isPedalDown(int32_t channel) const { return fPedalDown[channel & 15]; }
    size_t getDeferredCount(int32_t note, int32_t channel) const { return fDeferred[note & 127][channel & 15].count; }

private:
    // The held-back note-offs of one note and channel: a chain through fHeld, oldest first.
    struct cHeldList {
        int32_t first = -1;
        int32_t last = -1;
        uint32_t count = 0;
    };
    struct cHeldEvent {
        PlugWrap::cMidiEvent event;
        int32_t next;
    };
    // False when the store is full.
    bool hold(int32_t note, int32_t channel, const PlugWrap::cMidiEvent& event);
    void output(const PlugWrap::cMidiEvent& event);

    bool fPedalDown[16] = {};
    bool fNotesOffPending[16] = {};
    uint8_t fLastPedalValue[16] = {};
    uint8_t fStrikes[128][16] = {};
    cHeldList fDeferred[128][16];
    // kHeldCapacity entries, sized at construction; the unused ones chained from fFreeHeld.
    std::vector<cHeldEvent> fHeld;
    int32_t fFreeHeld = -1;
};

// Passes its input on unchanged and publishes to global rows how many notes
// sound ("NoteOnCount"), an activity counter ("MidiEventLed") and, with a
// kit-piece table as conf, a hit value per kit piece and a flash counter per
// stroke type.
class cMidiNoteCountBlock : public abcMidiOwnLayout {
public:
    static constexpr int32_t kPieceCount = 18;
    static constexpr int32_t kFlashCount = 81;

    explicit cMidiNoteCountBlock(const cConstructData& data);

    void processMidi(int32_t port, cMidiBatch& batch) override;

    int32_t getNoteCount() const { return fNotes.count; }
    bool isNoteDown(int32_t note) const { return fNotes.down[note & 127]; }
    bool isNoteHeld(int32_t note) const { return fNotes.held[note & 127]; }
    // The feedback index of a note, or -1 when the table does not list it.
    int32_t getPieceOf(int32_t note) const { return fInTable[note & 127] ? fPieceOf[note & 127] : -1; }
    int32_t getIdOf(int32_t note) const { return fIdOf[note & 127]; }
    bool hasFeedbackRows() const { return fHasTable; }

    // The feedback index of a kit-piece slot name, or -1.
    static int32_t slotIndex(const char* name);

private:
    void parseTable(const std::string& conf);

    std::shared_ptr<Model::iStore> fStore;
    int32_t fLedRow;
    int32_t fCountRow;
    cSoundingNotes fNotes;
    bool fSustain = false;
    uint8_t fPieceOf[128] = {};
    int32_t fIdOf[128] = {};
    bool fInTable[128] = {};
    bool fHasTable = false;
    int32_t fFeedbackRows[kPieceCount];
    int32_t fFlashRows[kFlashCount];
    float fLastFeedback = 0.0f;
    float fFlashCounter = 0.0f;
};

std::shared_ptr<iBlock> createMidiSustainBlock(const cConstructData& data);
std::shared_ptr<iBlock> createMidiNoteCountBlock(const cConstructData& data);

}  // namespace Block
