#pragma once
// The drum sampler engine of one cTqSampler block: the parsed configuration,
// the kit-piece slot parameters, the voice pool, the MIDI controller and pedal
// state, the engine's model rows and the loading status of the sample stacks.
//
// Threads: construction and destruction on the graph-building thread;
// handleMidiEvent, trigger, startVoice and render on the audio thread (no allocation,
// no lock); prepare on the host's thread in resume, never beside render; objectChanged
// (the "IdleTimerTick" row, direct handle) and updateLoadingStatus on the thread that
// writes that row. Prepare's lookup of stroke types and the tick take turns.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AEGlobals.h"
#include "AEKPSlotParams.h"
#include "AESampleDataSupplier.h"
#include "AEStack.h"
#include "BlockInterfaces.h"
#include "DspRecords.h"
#include "Model.h"

class iPelmorGlobals;
class cAEVoicePool;
class cAEVoice;

namespace Block {

// Trigger modes.
enum : int32_t { kTriggerNormal = 0, kTriggerPedalDownRepeat = 2, kTriggerPedalNoise = 3 };
// Group key of the voices of pedal-down repeats (mode 2).
constexpr int32_t kPedalDownGroupKey = -10;
constexpr int32_t kMaxVoices = 200;

// A built-in noise source named "test" (44100 frames at 44.1 kHz, always loaded).
class cTestSampleDataSupplier : public iAESampleDataSupplier {
public:
    const std::string& getName() override { return fName; }
    bool isMono() override { return false; }
    int getLength() override { return 44100; }
    float getSampleRate() override { return 44100.0f; }
    int alignPosition(int frame) override { return frame; }
    bool isRangeLoaded(int, int) override { return true; }
    void requestRange(int, int, int) override {}
    // count frames of white noise in [-1, 1], the same on both channels.
    int ReadStereo(int offset, int count, float* left, float* right) override;
    float getLevelAt(int) override { return 0.1f; }
    int getPeakPosition() override { return 66; }
    void addUsers(int) override {}
    int serviceLoadRequest(const sSampleLoadJob&, int) override { return 66; }
    void unload(int) override {}

private:
    std::string fName = "test";
    uint32_t fSeed = 1;
};

class cVqAudioEngine : public iOwnerCallbacks, public Model::iObserver {
public:
    // Reads the conf text of data into config (parseConfig), builds the slot
    // parameters and the voice pool, finds or creates the engine's rows and
    // listens to "IdleTimerTick". Configuration errors leave as xVqFormatException.
    cVqAudioEngine(const std::shared_ptr<scAEGlobals>& config, const cConstructData& data);
    ~cVqAudioEngine() override;
    cVqAudioEngine(const cVqAudioEngine&) = delete;
    cVqAudioEngine& operator=(const cVqAudioEngine&) = delete;

    // Reads the conf text of data into the empty configuration; pairNames gets the
    // output pair names of the slot header. Throws xVqFormatException on the first error.
    static void parseConfig(scAEGlobals& config, const cConstructData& data, std::vector<std::string>& pairNames);

    // ---- iOwnerCallbacks (slot parameters) ----
    void updateSoloState() override;
    int32_t getFilterEnvUpdateRate() override { return fFilterEnvUpdateRate.load(std::memory_order_relaxed); }
    void onSamplesChanged() override;
    // The kit counts as loading from the request on, not only from the swap; the request is
    // counted in "KitRequests".
    void onKitPieceRequested() override;
    // Whether some slot's requested kit piece is not swapped in yet.
    bool isKitPieceWaiting() const;

    // The idle tick: takes stacks read again, refreshes every slot's stacks, then the loading
    // status; tells once when pieces of the kit play silent or incomplete.
    void objectChanged(int32_t row, int32_t userId) override;
    void updateLoadingStatus();

    std::shared_ptr<scAEGlobals> getConfig() const { return fConfig; }
    // "HostPosition" x 60 / ("HostTempo" x 1920) when the tempo is above 0, else 0.
    double getHostSeconds() const;

    // Stores the rate, ends every voice, sets the XMod ramp's steps. Stroke types that were
    // unknown when the sampler was built are looked up again (prepare never runs beside
    // render, but may run beside the idle tick: it waits for a tick under way).
    void prepare(float sampleRate);

    // ---- audio thread ----
    // A batch was skipped: the pitch-bend and XMod ramps take their next target at once
    // (set to the present targets, so the jump counts as no change).
    void resetRamps();
    // Semitones of the "PitchBend" row: 0 inside +-0.05 of the centre, else scaled by
    // PitchBendRangeUp (up) or PitchBendRangeDown (down, negative range).
    float getPitchBendTarget() const;
    // One MIDI event of the batch (notes, pedals, controllers).
    void handleMidiEvent(const PlugWrap::cMidiEvent& event);
    // Turns one note event into voices through the keymap (mode: kTrigger...).
    void trigger(const PlugWrap::cMidiEvent& event, int32_t mode);
    // Whether the keymap leads a note on that channel (0..15) to a slot with a kit piece.
    bool reachesPiece(int32_t note, int32_t channel) const;
    // Checks that the routed parts of the sample slot are in memory (requesting them
    // otherwise) and allocates a voice; true when a voice started.
    bool startVoice(const sKeymapEntry& entry, cAEKPSlotParams& slot, const tAESampleSlot& sampleSlot,
                    float velNorm, float gain, const std::vector<float>& partGains, int32_t time,
                    cAEVoice* groupVoice, double rate, int32_t mode, const sAELayerHolder& layer);
    // The per-batch engine update and pool render into the buses (one 64-float bus per
    // output channel; silentBits: one bit per channel, set = silent).
    void render(uint32_t* silentBits, int32_t channelCount, float** buses);

    // The slot parameters of a slot index; null outside the configuration.
    cAEKPSlotParams* getSlotParams(int32_t slot) const
    {
        return slot >= 0 && slot < static_cast<int32_t>(fSlotParams.size()) ? fSlotParams[static_cast<size_t>(slot)].get()
                                                                            : nullptr;
    }
    cAEVoicePool* getVoicePool() const { return fVoicePool.get(); }
    const std::vector<std::string>& getOutputPairNames() const { return fOutputPairNames; }
    // The controller table value of a channel 0..15 and number 0..127.
    uint8_t getController(int32_t channel, int32_t number) const
    {
        return fControllers[static_cast<size_t>(channel & 15)][static_cast<size_t>(number & 127)];
    }

    // ---- state (read by the trigger, the voices and tests) ----
    std::shared_ptr<Model::iObserverHandle> fObserverHandle;
    cTestSampleDataSupplier fTestSource;
    std::unique_ptr<cAEVoicePool> fVoicePool;
    float fSampleRate = -1.0f;
    std::atomic<bool> fAnySoloed{false};
    std::shared_ptr<scAEGlobals> fConfig;
    std::vector<std::shared_ptr<cAEKPSlotParams>> fSlotParams;
    std::shared_ptr<Model::iStore> fStore;

    using tChannelTable = std::array<std::array<uint8_t, kMidiNumbers>, kMidiChannels>;
    tChannelTable fControllers{};
    tChannelTable fNoteDownCounts{};
    tChannelTable fSustainHeld{};
    tChannelTable fSostenutoHeld{};

    bool fVoiceStarted = false;
    std::atomic<int32_t> fFilterEnvUpdateRate{2};
    cLinearRamp fPitchBendRamp;
    cLinearRamp fXModRamp;
    float fPitchBendValue = 0.0f;  // semitones, the pitch-bend ramp's output
    float fVibratoRate = 0.0f;
    float fVibratoDepth = 0.0f;
    float fXModValue = 0.0f;
    std::shared_ptr<iPelmorGlobals> fGlobals;

    // Model rows, -1 until found.
    int32_t fVoiceCounterRow = -1;
    int32_t fTotalVoiceCountRow = -1;
    int32_t fMinActiveVoiceCountRow = -1;
    int32_t fMaxActiveVoiceCountRow = -1;
    int32_t fTraceFilenamesRow = -1;
    int32_t fLoadingProgressRow = -1;
    int32_t fLoadingDataRow = -1;
    // Kit piece requests made so far, and their count when the kit was last found loaded:
    // whoever waits for the kit compares the two, so that a request that comes while a tick
    // clears "LoadingData" still counts.
    int32_t fKitRequestsRow = -1;
    int32_t fLoadedRequestsRow = -1;
    int32_t fFilterEnvUpdateRateRow = -1;
    int32_t fPitchBendRow = -1;
    int32_t fPitchBendRangeUpRow = -1;
    int32_t fPitchBendRangeDownRow = -1;
    std::array<int32_t, kMidiNumbers> fNoteTuningRows{};
    int32_t fVibratoRateRow = -1;
    int32_t fVibratoDepthRow = -1;
    int32_t fVibratoXModRow = -1;
    int32_t fXModRow = -1;
    int32_t fHostTempoRow = -1;
    int32_t fHostPositionRow = -1;
    int32_t fFXResetCounterRow = -1;
    int32_t fIdleTimerTickRow = -1;

    // A voice count row's value as the pool takes it: (int) clamped to 1..200.
    static int32_t voiceCountFromRow(float value);

private:
    void resolveUnknownStrokeTypes();
    // Looks the slot's unknown stroke types (-1) up again; true when one was found.
    static bool resolveStrokeIds(cAEKPSlot& slot, iPelmorGlobals& globals);
    // One slot's loading check with a budget of stacks to examine.
    void checkSlotLoading(cAEKPSlotParams& slot, int32_t budget);
    // The stack at position j of the slot's enumeration, resuming from the cached position.
    std::shared_ptr<iMultiSample> findSlotStack(cAEKPSlotParams& slot, int32_t position);
    int32_t countSlotStacks(cAEKPSlotParams& slot);
    void noteOff(const PlugWrap::cMidiEvent& event);
    void pedalPseudoNotes(const PlugWrap::cMidiEvent& event, int32_t firstNote, int32_t secondNote);
    // Leaves the idle tick, ends the voices and releases the slots (destructor and failed build).
    void teardown();

    // Under the tick's lock: the slots take the stacks that the globals added since the last
    // tick (stack files read again once they answered).
    void takeStacksReadAgain();
    // Once per sampler: an alert naming the slots whose kit pieces' stack files were given up,
    // or else the sample files whose reads were.
    void tellKitGivenUp();
    // The alert's text (empty: nothing given up) and the log's words.
    std::string stacksGivenUpText(std::string& trace);
    std::string samplesGivenUpText(std::string& trace);

    bool fSamplesChangedEarly = false;
    uint64_t fStacksGeneration = 0;
    bool fToldKitGivenUp = false;
    int32_t fKitGivenUpTries = 0;
    // Held by the idle tick and by prepare's lookup of the slots' stroke types.
    std::mutex fTickMutex;

    std::vector<std::string> fOutputPairNames;
};

}  // namespace Block
