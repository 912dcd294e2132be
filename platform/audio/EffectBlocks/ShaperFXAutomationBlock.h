#pragma once
// Turns the few user-level "sfx_" controls of the transient shaper effect into
// the many rows of the shaper, crossover, gain and limiter blocks that the
// audio script builds around it. Passes its audio through untouched.
#include <cstdint>
#include <memory>

#include "BlockBase.h"
#include "Model.h"

namespace Block {

class cShaperFXAutomationBlock : public abcFilter, public Model::iObserver {
public:
    enum eSource { kAlgo, kMode, kAttack, kSustain, kKickTightness, kSnareBody, kBusPresence, kOutLevel, kLimiter,
                   kBypass, kSourceCount };
    enum eTarget {
        kMaAttack, kMaSustain, kMaAttackTime, kMaSustainTime, kMaNatural, kMaNatD1,
        kCrossoverEnable, kCrossoverFreq,
        kLoAttack, kLoSustain, kLoAttackTime, kLoSustainTime, kLoNatD1,
        kHiAttack, kHiSustain, kHiAttackTime, kHiSustainTime, kHiNatD1,
        kLoGain, kOutGain, kLimiterEnable, kTargetCount
    };

    explicit cShaperFXAutomationBlock(const cConstructData& data);

    void prepare(float sampleRate) override;
    void processInPlace(cAudioBatchBuffer&) override {}
    // A change of one of the "sfx_" rows (user id 0); prepare calls it with user id -1.
    void objectChanged(int32_t row, int32_t userId) override;

    int32_t getSourceRow(int i) const { return fSources[i]; }
    int32_t getTargetRow(int i) const { return fTargets[i]; }

private:
    // A source row within 0..1 (its default when not a number).
    float source(int i) const;
    void write(int target, float value);

    std::shared_ptr<Model::iStore> fStore;
    int32_t fSources[kSourceCount];
    int32_t fTargets[kTargetCount];
};

std::shared_ptr<iBlock> createShaperFXAutomationBlock(const cConstructData& data);

}  // namespace Block
