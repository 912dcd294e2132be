#pragma once
// Blocks that move audio between other blocks: the host audio input, the
// channel merger ("cMerge"), the input selector ("cSelector") and the
// mono-to-stereo spreader ("cMonoToStereo"). Blocks never write beyond the
// channel count of the buffer they are handed.
#include <memory>
#include <string>
#include <vector>

#include "BlockBase.h"
#include "Model.h"

namespace Block {

// The host audio input: copies the engine's input batch. No factory key.
class cAudioInBlock : public abcBlock {
public:
    cAudioInBlock(const cConstructData& data, const cAudioBatchBuffer* input);

    void prepare(float) override {}
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override { wakeEndpoint(fOutEndpoint, tick); }

private:
    const cAudioBatchBuffer* fInput;
    cConnection* fOutEndpoint = nullptr;
    int32_t fChannels = 2;
};

// Inputs i00, i01, ... with the channel counts of the conf's first row; "out"
// carries them side by side.
class cMergeBlock : public abcBlock {
public:
    explicit cMergeBlock(const cConstructData& data);

    void prepare(float) override {}
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override { wakeEndpoint(fOutEndpoint, tick); }

    int32_t getTotalChannels() const { return fTotalChannels; }

private:
    std::vector<cConnection> fInputs;
    std::vector<cConnection*> fInputEndpoints;
    std::vector<int32_t> fInputChannels;
    std::vector<float> fChannelLevels;
    int32_t fTotalChannels = 0;
    cConnection* fOutEndpoint = nullptr;
    std::shared_ptr<Model::iStore> fStore;
};

// Passes the input chosen by the row modelPrefix + "Switch".
class cSelectorBlock : public abcBlock, public Model::iObserver {
public:
    explicit cSelectorBlock(const cConstructData& data);

    void prepare(float) override {}
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override;
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getSelection() const { return fSelection; }
    int32_t getInputCount() const { return fInputCount; }

private:
    void select(float value);

    std::shared_ptr<Model::iStore> fStore;
    int32_t fSwitchRow = -1;
    int32_t fInputCount = 0;
    int32_t fSelection = -1;
    std::vector<cConnection> fInputs;
    std::vector<cConnection*> fInputEndpoints;
    cConnection* fOutEndpoint = nullptr;
};

// One (or "#n" / "#i" channels) in, two out, with a fixed or row-driven gain per side.
class cMonoToStereoBlock : public abcBlock {
public:
    explicit cMonoToStereoBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override { wakeEndpoint(fOutEndpoint, tick); }

    int32_t getInChannels() const { return fInChannels; }

private:
    cConnection fInConnection;
    cConnection* fInEndpoint = &fInConnection;
    cConnection* fOutEndpoint = nullptr;
    float fGains[2] = {1.0f, 1.0f};
    int32_t fGainRows[2] = {-1, -1};
    int32_t fInChannelsRow = -1;
    int32_t fInChannels = 1;
    int32_t fOutChannels = 2;
    std::shared_ptr<Model::iStore> fStore;
};

std::shared_ptr<iBlock> createAudioInBlock(const cConstructData& data, const cAudioBatchBuffer* input);
std::shared_ptr<iBlock> createMergeBlock(const cConstructData& data);
std::shared_ptr<iBlock> createSelectorBlock(const cConstructData& data);
std::shared_ptr<iBlock> createMonoToStereoBlock(const cConstructData& data);

}  // namespace Block
