#pragma once
// The step sequencer behind the MIDI player: plays event lists at 1920 ticks
// per quarter note, free-running or locked to the host transport. It knows
// nothing of the model; it reads its settings and sequences and writes its
// state back through iModelTransfer.
#include <cstdint>
#include <vector>

#include "platform/PlugWrap/PlugWrap.h"

namespace Block {

struct cSequencerSettings {
    bool fPlay = false;
    bool fSynced = false;
    bool fUseHostTempo = false;
    bool fLooped = true;
    bool fPositionChanged = false;
    int32_t fPosition = 0;  // ticks
};

struct cSequencerSlot {
    float fTempo = 120.0f;  // beats per minute
    int32_t fLength = 0;    // ticks
    int32_t fCount = 0;
    const PlugWrap::cMidiEvent* fEvents = nullptr;  // absolute ticks, in playing order
};

class iModelTransfer {
public:
    virtual void getSequencerSettings(cSequencerSettings& settings) = 0;
    virtual void getSequence(int32_t slot, cSequencerSlot& sequence) = 0;
    virtual void setSequencerState(const cSequencerSettings& settings) = 0;
    virtual void emitEvent(const PlugWrap::cMidiEvent& event) = 0;

protected:
    ~iModelTransfer() = default;
};

// A row value as whole ticks (or a count): NaN gives 0, and the result stays
// within +-1e9 so that sums of a few of them cannot overflow.
int32_t wholeTicks(double value);

class cAESequencer {
public:
    // Ticks per quarter note.
    static constexpr int32_t kPPQ = 1920;
    // Tempos are kept at or below this; a batch then covers a bounded number of ticks.
    static constexpr float kMaxTempo = 10000.0f;

    cAESequencer() = default;
    virtual ~cAESequencer() = default;

    void setTransfer(iModelTransfer* transfer) { fTransfer = transfer; }
    // Sized on a building thread; the audio thread only refills the entries.
    void setSlotCount(int32_t count) { fSlots.assign(static_cast<size_t>(count < 0 ? 0 : count), cSequencerSlot()); }
    int32_t getSlotCount() const { return static_cast<int32_t>(fSlots.size()); }
    cSequencerSlot& slot(int32_t index) { return fSlots[static_cast<size_t>(index)]; }
    // Index from 0; any value, one outside the slots plays an empty slot.
    void setCurrentSlot(int32_t index) { fCurrentSlot = index; }
    int32_t getCurrentSlot() const { return fCurrentSlot; }

    // Reads the settings; every refresh moves the running position to the
    // one the settings report.
    void refreshSettings();
    // Plays one batch of frames at the own or the host tempo.
    void advance(int32_t frames, float sampleRate);
    // Plays ticks (exact, fractional) spread over frames; event times are
    // timeBase plus the frame in which their tick falls.
    void InternalDriveSequencer(int32_t timeBase, int32_t frames, double ticks);
    // Follows the host while synced: Play follows its playing state, and the
    // position is locked to the host position (in ticks, fraction kept): its
    // phase within the sequence, counted from the first-beat offset, when
    // looped; the ticks since the host started or jumped otherwise. jumped:
    // the host moved by itself or Play was switched, not a periodic check.
    void UpdateHostTransport(float hostTempo, bool hostPlaying, double hostPosition, double firstBeatOffset,
                             bool jumped);

    // Note-offs, at batch offset `time`, for every note the sequencer started
    // and has not ended yet.
    void releaseSounding(int32_t time);
    // The owner silenced every channel itself (all notes off).
    void forgetSounding();

    // Inspection.
    int32_t getSoundingCount() const { return fSoundingCount; }
    int32_t getPosition() const { return fPosition; }
    double getFraction() const { return fFraction; }
    float getHostTempo() const { return fHostTempo; }
    bool isHostPlaying() const { return fHostPlaying; }
    bool isFreeRunning() const { return fFreeRunning; }
    const cSequencerSettings& getSettings() const { return fSettings; }

private:
    static const cSequencerSlot kEmptySlot;
    const cSequencerSlot& currentSlot() const;
    // Hands an event on and keeps track of the notes it starts and ends.
    void emit(const PlugWrap::cMidiEvent& event);

    std::vector<cSequencerSlot> fSlots;
    int32_t fCurrentSlot = 0;
    cSequencerSettings fSettings;
    iModelTransfer* fTransfer = nullptr;
    float fHostTempo = 120.0f;
    bool fHostPlaying = false;
    bool fFreeRunning = true;
    // Play turned on while synced to a playing host.
    bool fAlignPending = false;
    // The exact position is fPosition + fFraction, fFraction in [0, 1); a
    // tick at the exact position has not been played yet.
    int32_t fPosition = 0;
    double fFraction = 0.0;
    double fLastHostPosition = 0.0;
    // The notes started and not yet ended, per channel; a move of the position
    // skips their note-offs, so it releases them.
    bool fSounding[16][128] = {};
    int32_t fSoundingCount = 0;
    // Where a sequence that does not loop started on the host's time line.
    double fHostAnchor = 0.0;
    bool fHostAnchorValid = false;
};

}  // namespace Block
