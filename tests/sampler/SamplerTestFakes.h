#pragma once
// Small in-memory stand-ins for the sampler tests: a sample source, a one-layer
// stack that counts its users and load requests, process globals with a stack
// table, and a store with the construct data of one sampler block.
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AESampleDataSupplier.h"
#include "AEStack.h"
#include "BlockInterfaces.h"
#include "Model.h"
#include "StubGlobals.h"

namespace SamplerTest {

// A constant-valued stereo source that is always resident.
class cFakeSource : public iAESampleDataSupplier {
public:
    cFakeSource(std::string name, float value, int length) : fName(std::move(name)), fValue(value), fLength(length) {}
    const std::string& getName() override { return fName; }
    bool isMono() override { return false; }
    int getLength() override { return fLength; }
    float getSampleRate() override { return 44100.0f; }
    int alignPosition(int frame) override { return frame; }
    bool isRangeLoaded(int, int) override { return fLoaded; }
    void requestRange(int priority, int, int) override
    {
        ++fRequestCount;
        fLastPriority = priority;
    }
    int ReadStereo(int offset, int count, float* left, float* right) override
    {
        for (int i = 0; i < count; ++i) {
            const bool inside = offset + i >= 0 && offset + i < fLength;
            left[i] = inside ? fValue : 0.0f;
            right[i] = inside ? fValue : 0.0f;
        }
        return count;
    }
    float getLevelAt(int) override { return std::fabs(fValue); }
    int getPeakPosition() override { return 0; }
    void addUsers(int delta) override { fUsers += delta; }
    int serviceLoadRequest(const sSampleLoadJob&, int progress) override { return progress; }
    void unload(int) override {}

    std::string fName;
    float fValue;
    int fLength;
    bool fLoaded = true;
    int fUsers = 0;
    int fRequestCount = 0;
    int fLastPriority = 0;
};

// One layer with one slot; the slot's parts are set by the test.
class cFakeLayer : public cAEStackLayer {
public:
    const tAESampleSlot& getCurrentSlot() const override { return fSlot; }
    const tAESampleSlot& getSlot(uint8_t) const override { return fSlot; }
    int32_t markCurrentSlot() override { return 0; }
    float getAmpEnvLevelDb(float) override { return 0.0f; }
    tAESampleSlot fSlot{};
};

// A one-layer stack that records what the slot parameters ask of it.
class cFakeStack : public iMultiSample {
public:
    explicit cFakeStack(std::string name) : fName(std::move(name)), fPartGains(9, 1.0f) {}
    bool selectLayerByLevel(float, cAEStackLayer*& layer, float* gainDb, float* restDb) override
    {
        layer = &fLayer;
        if (gainDb)
            *gainDb = 0.0f;
        if (restDb)
            *restDb = 0.0f;
        return true;
    }
    bool selectLayerByVelocity(int32_t, bool, float& gain, cAEStackLayer*& layer) override
    {
        gain = 1.0f;
        layer = &fLayer;
        return true;
    }
    bool selectLayerBetween(int32_t, int32_t, bool, float, float& gain, cAEStackLayer*& layer) override
    {
        gain = 1.0f;
        layer = &fLayer;
        return true;
    }
    void addUsers(int32_t delta, const int32_t* mask) override
    {
        for (int p = 0; p < 9; ++p)
            if (!mask || mask[p])
                fUsers[p] += delta;
    }
    void getLoadStatus(int32_t& head, int32_t& full, int32_t& total, const int32_t* mask, bool) override
    {
        ++fStatusQueries;
        total = 0;
        for (int p = 0; p < 9; ++p)
            if (!mask || mask[p])
                ++total;
        head = fResident ? total : 0;
        full = head;
    }
    void requestLoad(int32_t priority, int32_t offset, int32_t count, const int32_t* mask) override
    {
        std::vector<int32_t> parts;
        for (int p = 0; p < 9; ++p)
            if (!mask || mask[p])
                parts.push_back(p);
        fLoadRequests.push_back({priority, offset, count, parts});
    }
    const std::vector<float>& getPartGains() const override { return fPartGains; }
    double getPitch() const override { return 1.0; }
    void setPitch(double) override {}
    bool hasAmpEnv() const override { return false; }
    float getFirstLayerEnvLevel() override { return -60.0f; }
    float getLastLayerEnvLevel() override { return 0.0f; }
    int getLayerCount() const override { return 1; }
    cAEStackLayer* getLayer(int index) override { return index == 0 ? &fLayer : nullptr; }
    float getDynamicRange() const override { return 60.0f; }
    const std::string& getName() const override { return fName; }

    struct sLoadRequest {
        int32_t priority, offset, count;
        std::vector<int32_t> parts;
    };
    std::string fName;
    std::vector<float> fPartGains;
    cFakeLayer fLayer;
    std::array<int32_t, 9> fUsers{};
    std::vector<sLoadRequest> fLoadRequests;
    bool fResident = true;
    int fStatusQueries = 0;
};

// Process globals over a table of stacks, with stacks of fake sources made on request.
class cFakeGlobals : public cStubPelmorGlobals {
public:
    // A stack with one slot whose close, overhead and room parts are fake sources.
    std::shared_ptr<cFakeStack> addStack(int32_t kitPiece, int32_t stroke, float value = 0.5f, int length = 4410)
    {
        auto stack = std::make_shared<cFakeStack>("stack " + std::to_string(kitPiece) + "/" + std::to_string(stroke));
        for (int p = 0; p < 3; ++p) {
            fSources.push_back(std::make_shared<cFakeSource>(stack->fName + " part " + std::to_string(p), value, length));
            stack->fLayer.fSlot[static_cast<size_t>(p)] = fSources.back().get();
        }
        addMultiSample(kitPiece, stroke, stack);
        return stack;
    }

    std::vector<std::shared_ptr<cFakeSource>> fSources;
};

// A store with the queued handles and the construct data of one sampler block.
struct cSamplerModel {
    Model::tStorePtr fStore = Model::createStore(8192);
    Model::tHandlePtr fListener = fStore->createObserverHandle(nullptr, false);
    Model::tHandlePtr fParams = fStore->createObserverHandle(nullptr, false);
    std::shared_ptr<cFakeGlobals> fGlobals = std::make_shared<cFakeGlobals>();

    Block::cConstructData data(const std::string& conf, const std::string& prefix = "Smp_") const
    {
        Block::cConstructData d;
        d.fPath = "Root/Sampler";
        d.fType = "cTqSampler";
        d.fStore = fStore;
        d.fListenerHandle = fListener;
        d.fParameterHandle = fParams;
        d.fModelPrefix = prefix;
        d.fConf = conf;
        d.fAddToStateSet = true;
        d.fAddToBlockSet = true;
        d.fGlobals = fGlobals;
        return d;
    }
    float get(const std::string& name) const
    {
        const int32_t row = fStore->find(name);
        return row < 0 ? -12345.0f : fStore->getFloat(row);
    }
    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }
    void setText(const std::string& name, const std::string& text)
    {
        fStore->setData(fStore->findOrCreate(name, Model::kObjectRow), text.c_str(), -1);
    }
    // Delivers the queued notifications (as the engine's batch loop does).
    void flush() { fStore->flushObserver(fListener); }
};

// Joins cells with tabs and rows with line ends.
inline std::string table(const std::vector<std::vector<std::string>>& rows)
{
    std::string out;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            if (i)
                out += '\t';
            out += row[i];
        }
        out += '\n';
    }
    return out;
}

// A small kit: ports Main (Kick, Snare, OH_L, OH_R) and Kick; slots Kick and Snare
// with their close channel and one overhead pair; a keymap of both.
inline std::string smallKitConf(const std::string& keymap = "36\tKick\tA\n38\tSnare\tA\n")
{
    return table({{"OutPortName", "Channels"},
                  {"Main", "4", "Kick", "Snare", "OH_L", "OH_R"},
                  {"KickOut", "1", "Kick"},
                  {"---"},
                  {"KPSlotName", "VoiceStealingGroup", "MonoMix", "OH_L", "OH_R"},
                  {"Kick", "Drums", "Kick", "OH_L", "OH_R"},
                  {"Snare", "Drums", "Snare", "OH_L", "OH_R"},
                  {"---"},
                  {"Note", "Slot", "Stroke"}}) +
           keymap;
}

}  // namespace SamplerTest
