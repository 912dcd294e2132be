#pragma once
// A drum sampler rig for the voice and trigger tests: in-memory sample sources with known
// frames and levels, stacks built from stack texts over them, process globals holding those
// stacks, and one cTqSamplerBlock whose engine is driven event by event and batch by batch.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "AESampleManager.h"
#include "AEStack.h"
#include "AEVoicePool.h"
#include "BlockBase.h"
#include "Model.h"
#include "StubGlobals.h"
#include "platform/PlugWrap/PlugWrap.h"
#include "TqSamplerBlock.h"
#include "VqAudioEngine.h"

namespace voicetest {

// The sampler test program counts allocations (VoiceAllocationTest.cpp replaces the global
// allocation functions): switch counting on and read the count.
void setAllocationCounting(bool on);
long countedAllocations();

// A stereo source of constant value inside [0, length), zeros outside (or, when fFrames is
// set, fFrames[f] inside, zeros past its end); counts users and head requests; its head can be
// marked as not yet loaded.
class cTestVoiceSource : public iAESampleDataSupplier {
public:
    cTestVoiceSource(std::string name, int length, float value, float level)
        : fName(std::move(name)), fLength(length), fValue(value), fLevel(level) {}
    const std::string& getName() override { return fName; }
    bool isMono() override { return false; }
    int getLength() override { return fLength; }
    float getSampleRate() override { return fRate; }
    int alignPosition(int frame) override { return frame; }
    bool isRangeLoaded(int, int) override { return fLoaded; }
    void requestRange(int priority, int, int) override {
        if (priority == 2)
            ++fHeadRequests;
    }
    int ReadStereo(int offset, int count, float* left, float* right) override {
        for (int i = 0; i < count; ++i) {
            const int64_t f = static_cast<int64_t>(offset) + i;
            const bool inside = f >= 0 && f < fLength;
            float x = inside ? fValue : 0.0f;
            if (inside && !fFrames.empty())
                x = f < static_cast<int64_t>(fFrames.size()) ? fFrames[static_cast<size_t>(f)] : 0.0f;
            left[i] = x;
            right[i] = x * fRightFactor;
        }
        return count;
    }
    float getLevelAt(int) override { return fLevel; }
    int getPeakPosition() override { return 0; }
    void addUsers(int delta) override { fUsers += delta; }
    int serviceLoadRequest(const sSampleLoadJob& job, int) override { return job.clusterCount; }
    void unload(int) override {}

    std::string fName;
    int fLength;
    float fValue;
    float fLevel;
    float fRate = 44100.0f;
    float fRightFactor = 1.0f;
    std::vector<float> fFrames;
    bool fLoaded = true;
    std::atomic<int> fUsers{0};
    int fHeadRequests = 0;
};

inline PlugWrap::cMidiEvent midi(uint8_t status, uint8_t d1, uint8_t d2, int32_t time = 0) {
    PlugWrap::cMidiEvent e{};
    e.time = time;
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    e.spare = 0;
    return e;
}

// What a stack is made of: n layers of equal range, slots per layer, the parts present.
struct sStackRecipe {
    int layers = 4;
    int slotsPerLayer = 1;
    int vdr = 10;
    std::vector<int> parts = {0, 1, 2};  // 0 close, 1 overhead, 2 room
    int length = 44100;
    float value = 0.5f;                   // frames of the close part; other parts: value / 2
    float level = 0.1f;                   // getLevelAt of every source
    std::string envelope;                 // version 6 envelope cells per layer ("" = none)
    bool emptyLayers = false;             // layer markers without slot rows
    std::string gains = "0\t0\t0";
};

// Output channels: Close, OHL, OHR, RML, RMR; slots Snare (Drums), HiHat (Cymbals),
// Kick (Drums). Keymap: 38 snare "hit"; 42 closed hat, 44 pedal hat (both choke group O);
// 46 open hat (group O); 36 kick with a companion snare "hit" on the same note; 1 / 2 the
// sustain-pedal pseudo-notes on the hi-hat "nz" stroke.
inline std::string defaultConfig() {
    return "OutPortName\tChannels\n"
           "outClose\t1\tClose\n"
           "outOH\t2\tOHL\tOHR\n"
           "outRM\t2\tRML\tRMR\n"
           "---\n"
           "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_L\tOH_R\tRM_L\tRM_R\n"
           "Snare\tDrums\tClose\tOHL\tOHR\tRML\tRMR\n"
           "HiHat\tCymbals\tClose\tOHL\tOHR\tRML\tRMR\n"
           "Kick\tDrums\tClose\tOHL\tOHR\tRML\tRMR\n"
           "---\n"
           "Note\tSlot\tStroke\tGroupA\tGroupB\tGain\tCC\n"
           "38\tSnare\thit\n"
           "42\tHiHat\tcl\tC\tO\n"
           "44\tHiHat\tped\tC\tO\n"
           "46\tHiHat\top\tO\n"
           "36\tKick\thit\n"
           "(36)\tSnare\thit\n"
           "(37)\tSnare\thit\n"
           "37\tKick\thit\n"
           "1\tHiHat\tnz\tP\n"
           "2\tHiHat\tnz\tP\n";
}

class cSamplerRig {
public:
    static constexpr int kChannels = 5;

    explicit cSamplerRig(const std::string& config = defaultConfig(), float sampleRate = 44100.0f) {
        fStore->setFloat(Model::findOrCreateFloat(*fStore, "SampleRate", sampleRate), sampleRate);
        for (const char* stroke : {"hit", "cl", "ped", "op", "nz"})
            fGlobals->addStrokeType(stroke);
        fConfig = config;
        fSampleRate = sampleRate;
        for (auto& b : fBusData)
            b.assign(64, 0.0f);
        for (int c = 0; c < kChannels; ++c)
            fBuses[c] = fBusData[c].data();
    }

    // Builds the block (after the stacks are in the globals) and prepares it.
    void build() {
        Block::cConstructData d;
        d.fPath = "Root/Sampler";
        d.fType = "cTqSampler";
        d.fStore = fStore;
        d.fListenerHandle = fListener;
        d.fParameterHandle = fParams;
        d.fModelPrefix = "S_";
        d.fConf = fConfig;
        d.fGlobals = fGlobals;
        fBlock = Block::makeBlock<Block::cTqSamplerBlock>(d);
        fSampler = static_cast<Block::cTqSamplerBlock*>(fBlock.get());
        fSampler->prepare(fSampleRate);
    }

    Block::cVqAudioEngine& engine() { return fSampler->getEngine(); }
    cAEVoicePool& pool() { return *engine().getVoicePool(); }
    Block::cAEKPSlotParams& slot(int i) { return *engine().getSlotParams(i); }

    // A stack for a kit piece and stroke name over fresh sources; returns it.
    std::shared_ptr<iMultiSample> addStack(int kitPiece, const std::string& stroke, const sStackRecipe& recipe) {
        static const char* codes[3] = {"CL", "OH", "RM"};
        std::string t = "Version 6\n\nProduct 1\n\nLayers\n";
        t += std::to_string(recipe.layers) + "\t" + std::to_string(recipe.vdr * recipe.layers) + "\n\n\n";
        for (int m = recipe.layers; m >= 1; --m) {
            t += std::to_string(m) + "\t" + std::to_string(recipe.vdr);
            if (!recipe.envelope.empty())
                t += "\t" + recipe.envelope;
            t += "\n";
        }
        t += "\n\n" + recipe.gains + "\n";
        int slotNumber = 0;
        for (int layer = 1; layer <= recipe.layers; ++layer) {
            t += " --- Layer " + std::to_string(layer) + " ---\n";
            if (recipe.emptyLayers)
                continue;
            for (int k = 0; k < recipe.slotsPerLayer; ++k, ++slotNumber) {
                char base[64];
                std::snprintf(base, sizeof base, "%06d_%-3.3s_XX_v%02d_h%d", kitPiece, stroke.c_str(), layer, k);
                std::string name = base;
                for (int part : recipe.parts) {
                    std::string n = name;
                    n.replace(11, 2, codes[part]);
                    if (!fManager->findSample(n)) {
                        auto src = std::make_unique<cTestVoiceSource>(n, recipe.length,
                                                                      part == 0 ? recipe.value : recipe.value / 2,
                                                                      recipe.level);
                        fSources[n] = src.get();
                        fManager->registerSample(n, std::move(src));
                    }
                }
                std::string file = name;
                file.replace(11, 2, codes[recipe.parts.empty() ? 0 : recipe.parts[0]]);
                t += std::to_string(slotNumber) + "\t-1\t-1\t-1\t" + file + ".wav\n";
            }
        }
        auto stack = createAEStack(stroke, t, 1, 16.0f, 0, fManager);
        fGlobals->addMultiSample(kitPiece, fGlobals->strokeTypeNameToId(stroke), stack);
        return stack;
    }

    // The source of a stack's part by kit piece, stroke, layer (1-based), slot and part.
    cTestVoiceSource* source(int kitPiece, const std::string& stroke, int layer, int slot, int part) {
        static const char* codes[3] = {"CL", "OH", "RM"};
        char base[64];
        std::snprintf(base, sizeof base, "%06d_%-3.3s_%s_v%02d_h%d", kitPiece, stroke.c_str(), codes[part], layer,
                      slot);
        auto it = fSources.find(base);
        return it == fSources.end() ? nullptr : it->second;
    }

    int32_t row(const std::string& name) { return fStore->find(name); }
    void set(const std::string& name, float v) {
        int32_t r = fStore->find(name);
        if (r < 0)
            r = Model::findOrCreateFloat(*fStore, name, v);
        fStore->setFloat(r, v);
        fStore->flushObserver(fListener);
        fStore->flushObserver(fParams);
    }
    void setText(const std::string& name, const std::string& text) {
        int32_t r = fStore->find(name);
        ASSERT_GE(r, 0) << name;
        fStore->setData(r, text.data(), static_cast<int32_t>(text.size()));
        fStore->flushObserver(fListener);
        fStore->flushObserver(fParams);
    }
    // A slot row: "S_" + slot + "_" + name.
    void setSlot(const std::string& slotName, const std::string& name, float v) { set("S_" + slotName + "_" + name, v); }

    // Selects a kit piece for a slot's stroke kind and lets the idle tick make it current.
    void selectKit(const std::string& slotName, int kitPiece, const char* kindRow = "KPSelection") {
        setSlot(slotName, kindRow, static_cast<float>(kitPiece));
        idleTick();
    }
    void idleTick() {
        const int32_t r = Model::findOrCreateFloat(*fStore, "IdleTimerTick", 0.0f);
        fStore->setFloat(r, fStore->getFloat(r) + 1.0f);
    }

    void send(uint8_t status, uint8_t d1, uint8_t d2, int32_t time = 0) {
        engine().handleMidiEvent(midi(status, d1, d2, time));
    }
    void noteOn(int note, int velocity, int time = 0) { send(0x90, uint8_t(note), uint8_t(velocity), time); }
    void noteOff(int note, int time = 0) { send(0x80, uint8_t(note), 64, time); }

    // One batch of the engine into the five buses.
    void render() {
        fSilent[0] = 0;
        engine().render(fSilent, kChannels, fBuses);
    }
    const std::vector<float>& bus(int c) const { return fBusData[c]; }
    bool silent(int c) const { return (fSilent[0] >> c) & 1u; }
    float peak(int c) const {
        float p = 0.0f;
        for (float x : fBusData[c])
            p = std::max(p, std::fabs(x));
        return p;
    }
    bool allFinite() const {
        for (const auto& b : fBusData)
            for (float x : b)
                if (!std::isfinite(x))
                    return false;
        return true;
    }

    // Voices in use that are active (all, muting included).
    int activeVoices() { return pool().countActive(true); }
    // The most recently started voice: the active voice whose close stream is nearest its start.
    std::vector<cAEVoice*> activeList() {
        std::vector<cAEVoice*> out;
        for (int i = 0; i < pool().getTotalVoices(); ++i)
            if (pool().getVoice(i).isActive())
                out.push_back(&pool().getVoice(i));
        return out;
    }

    Model::tStorePtr fStore = Model::createStore(20000);
    Model::tHandlePtr fListener = fStore->createObserverHandle(nullptr, false);
    Model::tHandlePtr fParams = fStore->createObserverHandle(nullptr, false);
    std::shared_ptr<scAESampleManager> fManager = createSampleManager();
    std::shared_ptr<cStubPelmorGlobals> fGlobals = std::make_shared<cStubPelmorGlobals>();
    std::map<std::string, cTestVoiceSource*> fSources;
    std::string fConfig;
    float fSampleRate;
    std::shared_ptr<Block::iBlock> fBlock;
    Block::cTqSamplerBlock* fSampler = nullptr;
    std::vector<float> fBusData[kChannels];
    float* fBuses[kChannels];
    uint32_t fSilent[1] = {0};
};

}  // namespace voicetest
