/*
 * Maps ten control rows onto the twenty-one rows that drive the shaper, crossover, gain and
 * limiter stages; no audio is touched here. The constructor finds or creates the source rows and
 * listens to them, and prepare does the same for the target rows and applies the mapping once.
 * From then on each change of a source row recomputes the whole mapping from the store, so the
 * block keeps no copy of any setting. Bypass and an unrecognised mode are the two cases that end
 * early.
 */
#include "ShaperFXAutomationBlock.h"

#include <cmath>

#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {

struct sRowDefault {
    const char* name;
    float value;
};

// Indexed by eSource, so the entries must stay in the order of that enum. The value both creates a
// missing row and stands in when source() reads something that is not a number.
const sRowDefault kSourceRows[cShaperFXAutomationBlock::kSourceCount] = {
    {"sfx_Algo", 0.5f},          {"sfx_Mode", 1.0f},      {"sfx_Attack", 0.5f},
    {"sfx_Sustain", 0.5f},       {"sfx_KickTightness", 0.5f}, {"sfx_SnareBody", 0.5f},
    {"sfx_BusPresence", 0.5f},   {"sfx_OutLevel", 0.5f},  {"sfx_Limiter", 0.0f},
    {"sfx_Bypass", 0.0f},
};

// Indexed by eTarget in the same way; a swapped pair would send a computed value to the wrong
// stage.
const sRowDefault kTargetRows[cShaperFXAutomationBlock::kTargetCount] = {
    {"MaShaper_Attack", 0.5f},      {"MaShaper_Sustain", 0.5f},     {"MaShaper_AttackTime", 0.5f},
    {"MaShaper_SustainTime", 0.5f}, {"MaShaper_Natural", 0.0f},     {"MaShaper_Nat_D1", 0.5f},
    {"Crossover_Enable", 1.0f},     {"Crossover_Freq", 0.7f},       {"LoShaper_Attack", 0.5f},
    {"LoShaper_Sustain", 0.5f},     {"LoShaper_AttackTime", 0.5f},  {"LoShaper_SustainTime", 0.5f},
    {"LoShaper_Nat_D1", 0.5f},      {"HiShaper_Attack", 0.5f},      {"HiShaper_Sustain", 0.5f},
    {"HiShaper_AttackTime", 0.5f},  {"HiShaper_SustainTime", 0.5f}, {"HiShaper_Nat_D1", 0.5f},
    {"LoShaperGain", 1.0f},         {"OutGain", 1.0f},              {"Limiter_Enable", 0.0f},
};

}  // namespace

cShaperFXAutomationBlock::cShaperFXAutomationBlock(const cConstructData& data)
    : abcFilter(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    for (int i = 0; i < kSourceCount; ++i) {
        fSources[i] = findOrCreateGlobalRow(*fStore, kSourceRows[i].name, kSourceRows[i].value);
        listenToRow(d, d.fListenerHandle, fSources[i], this, 0);
    }
    // -1 marks a target without a row. objectChanged tests the first entry to see whether prepare
    // has run, because the sources are already being listened to by now.
    for (int32_t& t : fTargets)
        t = -1;
}

void cShaperFXAutomationBlock::prepare(float sampleRate)
{
    abcFilter::prepare(sampleRate);
    for (int i = 0; i < kTargetCount; ++i)
        fTargets[i] = findOrCreateGlobalRow(*fStore, kTargetRows[i].name, kTargetRows[i].value);
    // One call is enough, since the mapping reads all sources whichever row is named. The user id
    // -1 also gets it past the early return under bypass.
    objectChanged(fSources[kAlgo], -1);
}

float cShaperFXAutomationBlock::source(int i) const
{
    return bounded(fStore->getFloat(fSources[i]), 0.0f, 1.0f, kSourceRows[i].value);
}

void cShaperFXAutomationBlock::write(int target, float value)
{
    if (fTargets[target] >= 0)
        fStore->setFloat(fTargets[target], value);
}

void cShaperFXAutomationBlock::objectChanged(int32_t row, int32_t userId)
{
    if (fTargets[0] < 0)
        return;  // not prepared: prepare applies the mapping
    if (fStore->getFloat(fSources[kBypass]) > 0.5f) {
        // Under bypass the neutral values are already in place, so moving another control must not
        // write anything. Only the bypass row itself or the call from prepare goes on.
        if (userId >= 0 && row != fSources[kBypass])
            return;
        // Only levels and switches are neutralised; times, crossover frequency and the natural
        // rows keep their values. That is enough, because leaving bypass rewrites every target
        // below.
        for (int t : {kMaAttack, kMaSustain, kLoAttack, kLoSustain, kHiAttack, kHiSustain})
            write(t, 0.5f);
        write(kCrossoverEnable, 0.0f);
        write(kLoGain, 1.0f);
        write(kOutGain, 1.0f);
        write(kLimiterEnable, 0.0f);
        return;
    }
    // Only compared: other values (even out of range) keep their meaning.
    const float algo = fStore->getFloat(fSources[kAlgo]);
    const float mode = fStore->getFloat(fSources[kMode]);
    // Any algorithm other than exactly 0 counts as natural, while kMaNatD1 further down singles
    // out exactly 1. A value of 0.5 is therefore natural with a D1 of 0.5.
    const bool nat = algo != 0.0f;
    const float atk = source(kAttack);
    const float sus = source(kSustain);
    const bool atkHi = atk >= 0.5f;
    const bool susHi = sus >= 0.5f;

    float crossoverFreq = 0.37f, loNatD1 = 0.36f, hiAttack = 0.5f, hiSustain = 0.5f, hiNatD1 = 0.5f;
    float shaperSustainTime = 0.35f, shaperAttackTime = 0.4f;
    float C = 0.0f, D = 0.0f, loSustain = 0.5f, loGain = 1.0f;
    // The mode is matched exactly against 0, 0.5 and 1, without rounding to the nearest.
    if (mode == 0.0f) {
        // Runs from 1 at tightness 0 to -1 at tightness 1. Tightness 0.25 gives k = 0.5, hence a
        // high attack of 0.465 and a low gain of 0.9; tightness 0.75 gives k = -0.5, hence 0.54
        // and 1.225.
        const float k = (0.5f - source(kKickTightness)) * 2.0f;
        C = susHi ? (nat ? 0.63f : 0.48f) : (nat ? 0.45f : 0.41f);
        D = nat ? 0.65f : (atkHi ? 0.56f : 0.67f);
        if (k >= 0.0f) {
            hiAttack = 0.5f - 0.07f * k;
            loGain = 1.0f - 0.2f * k;
            loSustain = 0.9f;
            shaperSustainTime = 0.5f * k;
            shaperAttackTime = 0.82f;
            hiSustain = 0.54f;
        } else {
            hiAttack = 0.5f - 0.08f * k;
            loGain = 1.0f - 0.45f * k;
            loSustain = k + 0.5f;
            shaperSustainTime = 0.81f;
            shaperAttackTime = 0.7f;
        }
    } else if (mode == 0.5f) {
        crossoverFreq = 0.68f;
        loNatD1 = 0.34f;
        D = nat ? (atkHi ? 0.65f : 0.71f) : (atkHi ? 0.6f : 0.7f);
        C = nat ? (susHi ? 0.6f : 0.52f) : (susHi ? 0.59f : 0.48f);
        // Runs from -1 to 1. Snare body 1 gives a low sustain of 0.96 and a low gain of 0.85,
        // snare body 0 gives 0.04 and 1.2; the gain moves against the sustain.
        const float b = (source(kSnareBody) - 0.5f) * 2.0f;
        loSustain = 0.46f * b + 0.5f;
        loGain = b >= 0.0f ? 1.0f - 0.15f * b : 1.0f - 0.2f * b;
    } else if (mode == 1.0f) {
        D = nat ? (atkHi ? 0.65f : 0.75f) : (atkHi ? 0.55f : 0.8f);
        C = nat ? (susHi ? 0.69f : 0.41f) : (susHi ? 0.51f : 0.49f);
        hiAttack = source(kBusPresence);
        crossoverFreq = 0.66f;
        hiNatD1 = 0.29f;
        shaperSustainTime = 0.33f;
        shaperAttackTime = 0.68f;
        loNatD1 = 0.5f;
    } else {
        // An unknown mode leaves all targets at their last values; nothing has been written up to
        // this point.
        return;
    }

    write(kMaNatural, nat ? 1.0f : 0.0f);
    write(kMaNatD1, algo == 1.0f ? 0.23f : 0.5f);
    write(kMaAttack, atk);
    write(kMaSustain, sus);
    write(kMaAttackTime, D);
    write(kMaSustainTime, C);
    write(kCrossoverEnable, 1.0f);
    write(kCrossoverFreq, crossoverFreq);
    write(kLoAttack, 0.5f);
    write(kLoSustain, loSustain);
    // The low and the high shaper share one pair of times, so both bands must be written together.
    write(kLoAttackTime, shaperAttackTime);
    write(kLoSustainTime, shaperSustainTime);
    write(kLoNatD1, loNatD1);
    write(kHiAttack, hiAttack);
    write(kHiSustain, hiSustain);
    write(kHiAttackTime, shaperAttackTime);
    write(kHiSustainTime, shaperSustainTime);
    write(kHiNatD1, hiNatD1);
    write(kLoGain, loGain);
    // Decibels to a linear factor over a span of 24 dB: 0.5 gives 1, 1 gives +12 dB or about 3.98,
    // and 0 gives -12 dB or about 0.25.
    write(kOutGain, std::pow(10.0f, (source(kOutLevel) - 0.5f) * 24.0f * 0.05f));
    write(kLimiterEnable, fStore->getFloat(fSources[kLimiter]) > 0.5f ? 1.0f : 0.0f);
}

std::shared_ptr<iBlock> createShaperFXAutomationBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createShaperFXAutomationBlock");
    return makeBlock<cShaperFXAutomationBlock>(data);
}

}  // namespace Block
