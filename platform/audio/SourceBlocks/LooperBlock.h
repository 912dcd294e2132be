#pragma once
// An endless loop of a sample handed over in memory (a sample pointer list in a
// text row), played frame for frame into a stereo output.
#include <cstdint>
#include <memory>

#include "BasicSamplerBlock.h"
#include "BlockBase.h"
#include "BlockInterfaces.h"

namespace Block {

class cLooperBlock : public abcBlock {
public:
    explicit cLooperBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void process(int32_t port, cAudioBatchBuffer& buffer) override;
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t port, int32_t tick) override;

    int32_t getLength() const { return length; }
    int32_t getPosition() const { return position; }

private:
    void renderBatch(int32_t tick);

    std::shared_ptr<Model::iStore> store;
    int32_t sourcePtrRow = -1;
    int32_t sourcePtrCountRow = -1;
    cSamplePointerList pointers;
    cSamplePointerList incoming;
    int32_t length = 0;
    int32_t position = 0;
    int32_t loopStart = 0;
    int32_t loopEnd = 0;
    const float* left = nullptr;
    const float* right = nullptr;
    cConnection midiInConnection;
    cConnection* midiInEndpoint = &midiInConnection;
    cConnection* outEndpoint = nullptr;

    cStereoBatch rendered;
};

std::shared_ptr<iBlock> createLooperBlock(const cConstructData& data);

}  // namespace Block
