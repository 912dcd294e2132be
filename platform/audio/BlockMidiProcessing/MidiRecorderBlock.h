#pragma once
// Records the MIDI that passes into the store's MIDI scratch pad, as deltas at
// 1920 ticks per quarter note, for the user interface to collect. Recording is
// switched by global rows: on demand ("RecordingMidi"), or armed
// ("AutoRecordMidi") to start at the next note-on, aligned to the bar of the
// host transport. The input passes through unchanged.
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "Model.h"

namespace Block {

class cMidiRecorderBlock : public abcBlock {
public:
    // conf "recOnlyOnHostIsPlaying": an armed start waits for the host to play.
    explicit cMidiRecorderBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void process(int32_t, cAudioBatchBuffer&) override {}
    // Hands the input through (first pull of a tick only) and records it.
    void processMidi(int32_t port, cMidiBatch& batch) override;
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { wakeEndpoint(fOutEndpoint, tick); }

    // Inspection: events the full pad refused, and deltas cut to the largest
    // value, since construction.
    int64_t getDroppedCount() const { return fDropped; }
    int64_t getClampedCount() const { return fClamped; }

    static constexpr uint32_t kMaxDelta = 0xFFFFFFF;

private:
    void startArmed(const cMidiBatch& batch, int32_t tick);
    void record(const cMidiBatch& batch, int32_t tick, bool first);
    void push(const PlugWrap::cMidiEvent& e);

    std::shared_ptr<Model::iStore> fStore;
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fOutEndpoint = nullptr;
    std::shared_ptr<Model::cMidiScratchPad> fPad;
    int32_t fRecordingRow;
    int32_t fAutoRecordRow;
    int32_t fResetRow;
    int32_t fHostTempoRow;
    int32_t fHostIsPlayingRow;
    int32_t fResyncBeatRow;
    int32_t fResyncTimeStampRow;
    int32_t fTimeSignRatioRow;
    float fSampleRate = 0.0f;
    int32_t fLastTick = -1;
    int32_t fReference = 0;
    double fFraction = 0.0;
    bool fWasRecording = false;
    bool fHostOnly = false;
    // One trace per recording for a full pad and for a cut delta.
    bool fDropTraced = false;
    bool fClampTraced = false;
    int64_t fDropped = 0;
    int64_t fClamped = 0;
};

std::shared_ptr<iBlock> createMidiRecorderBlock(const cConstructData& data);

}  // namespace Block
