#pragma once
// The simple reverb block: per channel eight damped feedback combs into four
// series all-passes, fed by a pre-delayed mono sum and added to the dry signal.
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "DelayLine.h"
#include "Model.h"

namespace Block {

class cSimpleReverbBlock : public abcFilter {
public:
    struct cDelayComb {
        cFixedDelayLineBase<float> line;
        float feedback = 0.5f;
        float damp1 = 0.5f;
        float damp2 = 0.5f;
        float store = 0.0f;
    };
    struct cDelayAllPass {
        cFixedDelayLineBase<float> line;
        float gain = 0.5f;

        // One sample through the diffuser.
        float process(float x)
        {
            const float b = line.read();
            line.write(x + gain * b);
            line.advance();
            return b - x;
        }
    };
    static constexpr int kCombs = 8;
    static constexpr int kAllPasses = 4;

    explicit cSimpleReverbBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer& buffer) override;

    int32_t getCombLength(int channel, int index) const { return fComb[channel][index].line.length; }
    int32_t getAllPassLength(int channel, int index) const { return fAllPass[channel][index].line.length; }
    // Samples between the input and the combs.
    int32_t getPreDelay() const { return fPreDelay.length - 1; }
    // Samples of tail left (-1: not computed since the last sounding batch).
    int32_t getTailRemaining() const { return fTail; }
    int64_t getProcessedBatches() const { return fProcessedBatches; }

private:
    void updateParameters();
    void run(cAudioBatchBuffer& buffer, int32_t channels, bool switching, bool on);

    Model::cFloatWrap fEnable, fRoomSize, fDampening, fPreDelayRow, fMix;
    cFixedDelayLineBase<float> fPreDelay;
    cDelayComb fComb[2][kCombs];
    cDelayAllPass fAllPass[2][kAllPasses];
    float fAppliedRoom = -1.0f;
    float fAppliedDamp = -1.0f;
    float fAppliedPreDelay = -1.0f;
    int32_t fTail = -1;
    bool fWasOn = true;
    int64_t fProcessedBatches = 0;
};

std::shared_ptr<iBlock> createSimpleReverbBlock(const cConstructData& data);

}  // namespace Block
