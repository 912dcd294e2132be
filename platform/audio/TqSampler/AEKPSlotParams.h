#pragma once
// The sound parameters of one kit-piece slot: published as model rows named
// prefix + slot name + "_" + row name, listened to, and kept converted in the
// form the trigger and the voices read on the audio thread (without locks: a
// change takes effect at the next read). Kit-piece ids are 32-bit atomics.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AEGlobals.h"
#include "BlockInterfaces.h"
#include "Model.h"
#include "SegmentEnvelope.h"

class iPelmorGlobals;

namespace Block {

// The engine as its kit-piece slots see it.
class iOwnerCallbacks {
public:
    // Recomputes the engine's flag that some slot is soloed.
    virtual void updateSoloState() = 0;
    // Frames per filter-envelope step (1..64).
    virtual int32_t getFilterEnvUpdateRate() = 0;
    // A slot swapped stacks: starts a loading-status cycle.
    virtual void onSamplesChanged() = 0;
    // A slot asked for another kit piece, which the next idle tick swaps in.
    virtual void onKitPieceRequested() {}

protected:
    ~iOwnerCallbacks() = default;
};

// Stroke kinds of a slot.
enum : int32_t { kKindMain = 0, kKindRelease = 1, kKindPedalDown = 2, kKindNoises = 3, kKindCount = 4 };

constexpr int32_t kEqBands = 12;
constexpr int32_t kSlotBaseRows = 127;
constexpr int32_t kMaxLoadCheckStacks = 1024;

// Level, pan, width and polarity of one output pair, and its matrix.
struct sOutputPairParams {
    float fLevelGain = 1.0f;  // sign = polarity
    float fPan = 0.0f;        // -1..1
    float fWidth = 1.0f;      // -1..1
    float fSign = 1.0f;       // +1 or -1
    // calcPanWidthGains(pan, width) x level gain: L->L, R->L, L->R, R->R.
    float fGains[4] = {1.0f, 0.0f, 0.0f, 1.0f};
};

class cAEKPSlotParams : public Model::iObserver {
public:
    // Creates and registers the rows (listening on the construct data's
    // listener handle) and pushes every current value through objectChanged.
    // Throws xVqFormatException "Invalid Channel-Mixer" for a bad stored mixer text.
    cAEKPSlotParams(const cAEKPSlot& slot, const cConstructData& data, iOwnerCallbacks* owner,
                    const std::vector<std::string>& pairNames);
    // Releases the users of the current stacks.
    ~cAEKPSlotParams() override;
    cAEKPSlotParams(const cAEKPSlotParams&) = delete;
    cAEKPSlotParams& operator=(const cAEKPSlotParams&) = delete;

    // "SampleRate" row -> sample-rate update; the ChannelMixer row -> UpdateChannelMixer;
    // any other of the slot's rows -> its conversion.
    void objectChanged(int32_t row, int32_t userId) override;

    // Stores id as the requested kit piece of the kind (0..3) unless nothing changes.
    void UpdateKitPieceId(int32_t id, int32_t kind);
    // Swaps the kind's stacks to the requested kit piece (routed: the 9 routed flags to
    // use for the new users, null: the slot's own, and only when a change is pending).
    void UpdateStacksPointer(int32_t kind, const bool* routed);
    // Re-reads the channel mixer text of the row.
    void UpdateChannelMixer(int32_t row);
    // Adds users (and loads) on the stacks of the kind's current kit piece that the slot has
    // none on: stacks the globals added since it swapped the piece in. True when there were.
    bool takeAddedStacks(int32_t kind);

    // The requested / current kit-piece id of a kind (atomic reads).
    int32_t getRequestedKitPiece(int32_t kind) const { return fRequestedKP[kind].load(std::memory_order_acquire); }
    int32_t getCurrentKitPiece(int32_t kind) const { return fCurrentKP[kind].load(std::memory_order_acquire); }
    // Part mask of the stacks (1 for each of the 9 parts whose channel group is routed).
    const int32_t* getPartMask() const { return fPartMask.data(); }
    const cAEKPSlot& getSlot() const { return fSlot; }
    const std::string& getName() const { return fSlot.fName; }
    int32_t getRowCount() const { return static_cast<int32_t>(fRows.size()); }
    // The row of a base row index (0..126) or pair row (127 + 4k + 0..3).
    int32_t getRow(int32_t userId) const
    {
        return userId >= 0 && userId < static_cast<int32_t>(fRows.size()) ? fRows[static_cast<size_t>(userId)] : -1;
    }
    // Name (without prefix and slot) of a base row index 0..126.
    static const char* getBaseRowName(int32_t index);
    static float getBaseRowDefault(int32_t index);

    // ---- held references -------------------------------------------------
    std::shared_ptr<Model::iStore> fStore;
    std::string fPrefix;
    int32_t fBaseRowCount = kSlotBaseRows;
    int32_t fSampleRateRow = -1;
    cAEKPSlot fSlot;
    std::array<std::atomic<int32_t>, kKindCount> fRequestedKP{};
    std::array<std::atomic<int32_t>, kKindCount> fCurrentKP{};
    std::shared_ptr<iPelmorGlobals> fGlobals;
    iOwnerCallbacks* fOwner = nullptr;
    // The block's listener handle, on which the slot listens to its rows.
    std::shared_ptr<Model::iObserverHandle> fListenerHandle;

    // ---- converted parameters (audio thread reads) -------------------------
    float fKindGain[kKindCount] = {1.0f, 1.0f, 1.0f, 1.0f};  // [0] 1; release, pedal-down, noises tapered
    bool fSolo = false;
    bool fMute = false;
    float fLevel = 1.0f;       // knobToGainPlus10dB(Level)
    float fMicBalance = 0.5f;  // weight of the close sample's right channel

    bool fEnvFiltersEnable = false;
    bool fResponseEnable = false;
    bool fPitchEnable = false;
    bool fPitchEnvEnable = true;
    bool fAmpEnvEnable = false;
    bool fFilterEnable = false;
    bool fFilterEnvEnable = true;
    bool fFilterHiLoEnable = false;
    bool fEqEnable = false;
    bool fNoteOffMode = false;
    bool fUseAlts = true;

    float fPitchSemitones = 0.0f;
    float fPitchCourse = 0.0f;       // octaves, 2v - 1
    float fPitchOHRoomOffset = 0.0f; // octaves, 2v - 1
    double fClosePitchRatio = 1.0;   // close channel
    double fOHRoomPitchRatio = 1.0;  // the pairs

    float fPitchEnvOffsetLevel = 0.0f;  // octaves, 4v - 2
    float fPitchEnvVelSens = 0.0f;
    float fAmpEnvVel2Attack = 0.0f;
    float fFilterEnvVel2Amount = 0.0f;
    float fFilterEnvVel2Attack = 0.0f;
    float fFilterEnvAmount = 0.5f;
    float fKey2Volume = 0.5f;
    float fSoftPedalAmount = 0.5f;
    float fLongerCrossFadeForStrongLowKeys = 0.0f;

    // Time knobs as stored (0..1); the segment rates are in the shapes.
    float fPitchEnvHold = 0.0f;
    float fPitchEnvRelease = 0.0f;
    float fAmpEnvAttack = 0.0f;
    float fAmpEnvDecay = 0.0f;
    float fAmpEnvSustainHold = 1.0f;
    float fAmpEnvRelease = 1.0f;
    float fFilterEnvAttack = 0.0f;
    float fFilterEnvDecay = 0.5f;
    float fFilterEnvSustainHold = 1.0f;
    float fFilterEnvRelease = 1.0f;
    float fEqEnvReleaseTime = 0.0f;

    float fAmpEnvLevels[4] = {1.0f, 1.0f, 1.0f, 0.0f};  // attack, decay, sustain (taperGain8), release
    float fFilterEnvLevels[5] = {0.5f, 1.0f, 0.5f, 0.5f, 0.0f};  // start, attack, decay, sustain, release

    float fFilterType = 0.0f;  // the voice uses (int)
    float fFilterCutoff = 0.5f;
    float fFilterXMod2Cutoff = 0.5f;
    float fFilterKey2Cutoff = 0.5f;
    float fFilterVel2Cutoff = 0.5f;
    float fFilterResonance = 0.0f;
    float fFilterDrive = 0.0f;
    float fFilterHiLoLoFreq = 20.0f;     // Hz
    float fFilterHiLoHiFreq = 20000.0f;  // Hz

    float fEqBandFreq[kEqBands] = {};  // Hz; 0 = band off
    float fEqBandGain[kEqBands] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    float fEqBandQ[kEqBands] = {0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f, 0.7f};
    float fEqEnvEnable = 0.0f;     // 1.0 or 0.0
    float fEqEnvInitialLevel = 0.0f;  // (v - 2/3) 1.5
    float fEqEnvReleaseLevel = 0.0f;  // (v - 2/3) 1.5

    float fMuteTime = 0.06f;      // seconds
    float fHalfMuteTime = 0.24f;  // seconds
    float fAmpByVelMin = 0.0f;
    float fAmpByVelMax = 1.0f;
    float fAmpByVelCurve = 0.5f;
    float fLayerByVelMin = 0.0f;
    float fLayerByVelMax = 1.0f;
    float fLayerByVelCurve = 0.5f;

    int32_t fRateShiftSemitones = 0;  // -12..12
    double fRateShiftRatio = 1.0;     // 2^(s/12)
    int32_t fNoteTranspose = 0;
    int32_t fDisableReleaseFromKey = 128;
    int32_t fNoteRangeLow = 0;
    int32_t fNoteRangeHigh = 127;
    int32_t fTrigStyle = 0;

    // Output pair k (0..7): level, pan, width, polarity and matrix.
    sOutputPairParams fOutputPairs[kMaxOutputPairs];
    int32_t fOutputPairCount = 0;

    // ---- channel mixer ------------------------------------------------------
    // Column -> sample channel (-1 none).
    int32_t fMixerColumns[kSampleChannels];
    // Sample channel -> first output channel (-1 none) and further ones (ended by -1).
    int32_t fFirstOutput[kSampleChannels];
    int32_t fFurtherOutputs[kSampleChannels][kSampleChannels + 1];
    // Routed per group: channel 0, pairs 1-2, 3-4, ..., 15-16.
    bool fRouted[kSampleChannelGroups] = {};
    bool fAnyChannelRouted = false;

    // ---- envelopes ------------------------------------------------------------
    sEnvelopeShape fPitchEnvShape;   // step 8 frames
    sEnvelopeShape fEqEnvShape;      // step 8 frames
    sEnvelopeShape fAmpEnvShape;     // step 2 frames
    sEnvelopeShape fFilterEnvShape;  // step FilterEnvUpdateRate frames
    // Lowest amplitude segment from which the levels never rise again (from 4 down).
    int32_t fAmpEnvTailIndex = 4;

    float fSampleRate = 44100.0f;
    float fMuteStep = 0.0f;   // fade-gain decrement per 2-frame step while muting
    float fFadeStep = 0.0f;   // the same for a soft fade (times the fade speed)
    float fSmoothingCoefficient = 0.0f;  // 40 Hz one-pole, per group of 4 frames
    float fBandLowPass = 1.0f;   // band filter a (1: off)
    float fBandHighPass = 0.0f;  // band filter b (0: off)

    // ---- loading check (idle thread only) ------------------------------------
    int32_t fStackCount = 0;
    int32_t fDoneCount = 0;
    uint8_t fDone[kMaxLoadCheckStacks] = {};
    int32_t fCursor = 0;
    int32_t fCachedPosition[3] = {0, 0, 0};  // stack position, kit-piece index, stroke index

private:
    void applyValue(int32_t index, float v);
    void applyPairValue(int32_t pair, int32_t which, float v);
    void updateSampleRate();
    void updateSegmentRates();
    void updateMuteSteps();
    void updateBandCoefficients();
    void updatePitchRatios();
    void updateAmpLevels();
    void updateHoldSegments();
    float readFloat(int32_t row) const;
    void removeListeners();

    std::vector<int32_t> fRows;  // row per user id
    std::array<int32_t, kSampleChannelGroups> fPartMask{};
    // Per kind and stroke index: whether the slot added users on that stack. A swap drops the
    // users it added, also when stacks were added to the kit since. Sized once (no allocation
    // in a swap).
    std::array<std::vector<uint8_t>, kKindCount> fHasUsers;
    std::vector<uint8_t> fHasUsersNext;
};

}  // namespace Block
