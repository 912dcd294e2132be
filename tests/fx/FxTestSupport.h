#pragma once
// What the effect block tests share: a graph fixture with row access, a signal source and a
// runner that collects the block's output batch by batch.
#include <cstdint>
#include <string>
#include <vector>

#include "graph/GraphTestSupport.h"

namespace fxtest {

class cFxGraphFixture : public GraphTest::cGraphFixture {
public:
    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }
    float get(const std::string& name) { return fStore->getFloat(fStore->find(name)); }

    // Runs batches from fTick on and appends both channels (samples times level).
    void runFrames(int frames, std::vector<float> out[2])
    {
        for (int done = 0; done < frames; done += 64) {
            const Block::cAudioBatchBuffer& b = run(fTick);
            fLevels.push_back(b.fLevel);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 64; ++i)
                    out[c].push_back(b.isSilent() ? 0.0f : b.fChannels[c][i] * b.fLevel);
            fTick += 64;
        }
    }

    GraphTest::cSignalSource* fSource = nullptr;
    int32_t fTick = 0;
    std::vector<float> fLevels;
};

}  // namespace fxtest
