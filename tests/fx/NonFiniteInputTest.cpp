// One sample that is not a number or infinite must not poison an effect: from the next batch on
// every block's output is finite again, stays so across a re-prepare and still carries sound.
// Also: every parameter row of every block starts inside its taper's range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "AllBlocks.h"
#include "EffectBlockTypes.h"
#include "FxTestBasics.h"
#include "FxTestSupport.h"

namespace {

using fxtest::kRate;
constexpr int kBadBatch = 30;

// The chain here holds a plain gain plug: what the plugs keep in their own state is theirs to
// guard (the plugs suite).
std::string chainConfFor(const std::string& key)
{
    return key == "cPlugChain" ? "stereo,Plug\tParam\tValue\tMin\tMax\ngain\tdb\t-6\n" : fxtest::confFor(key);
}

// Settings that make each block work on its input: feedback up, wet in, enabled.
fxtest::tRows activeRows(const std::string& key)
{
    fxtest::tRows rows = {{"FX_Enable", 1.0f}};
    const std::vector<std::pair<const char*, fxtest::tRows>> extra = {
        {"cTremolo", {{"FX_FilterEnable", 1.0f}, {"FX_Depth", 0.8f}, {"FX_PannerDepth", 0.5f}}},
        {"cBitColor", {{"FX_Feedback", 0.9f}, {"FX_Mix", 1.0f}}},
        {"cDelay", {{"FX_Time", 0.02f}, {"FX_Level", 0.9f}, {"FX_Filter_Hi", 0.8f}, {"FX_Filter_Lo", 0.2f}}},
        {"cChorus", {{"FX_Mix", 0.7f}}},
        {"cPhaser", {{"FX_Feedback", 0.95f}, {"FX_Level", 0.8f}}},
        {"cWobbler", {{"FX_Mix", 1.0f}, {"FX_LfoNoise", 0.5f}}},
        {"cFlutter", {{"FX_DropOutsAmount", 0.5f}}},
        {"cStereoWidth", {{"FX_Width", 0.8f}}},
        {"cPitchShifter", {{"FX_Pitch", 0.7f}, {"FX_Mix", 0.7f}, {"FX_LfoEnable", 1.0f}}},
        {"cLimiter", {{"FX_Threshold", 0.3f}}},
        {"cReso12", {{"FX_HiddenEnable", 1.0f}, {"FX_Decay", 0.95f}, {"FX_Level", 0.8f}}},
        {"cResoX",
         {{"FX_Decay", 0.95f}, {"FX_Level", 0.5f}, {"FX_StereoMode", 1.0f}, {"FX_PreWobbleNoise", 0.5f},
          {"FX_PreWobbleNoiseAmount", 0.5f}}},
        {"cReso1", {{"FX_Decay", 0.95f}, {"FX_Level", 0.5f}}},
        {"cSampleDegrader", {{"FX_AttackDepth", 0.9f}, {"FX_DecayDepth", 0.1f}, {"FX_LfoDepth", 0.5f}}},
        {"cSimpleComp", {{"FX_Threshold", 0.5f}}},
        {"cSimpleReverb", {{"FX_RoomSize", 0.9f}}},
    };
    for (const auto& [k, more] : extra)
        if (key == k)
            rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

// Every key the family's factory registers and the effect blocks made outside its table.
std::vector<std::string> effectKeys()
{
    std::vector<std::string> keys;
    for (const Block::sEffectBlockType& type : Block::getEffectBlockTypes())
        keys.push_back(type.key);
    for (const char* key : {"cTransientShaper", "cTransientShaperFX", "cShaperFXAutomation", "cTransientTrig"})
        keys.push_back(key);
    return keys;
}

class NonFiniteInputTest : public fxtest::cFxGraphFixture {};

TEST_F(NonFiniteInputTest, OneBadSampleLeavesEveryEffectFiniteFromTheNextBatchOn)
{
    const float bads[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()};
    const fxtest::tGen tone = fxtest::sine(0.3, 220.0, kRate, 0.7);
    constexpr int64_t badFrame = kBadBatch * 64 + 17;
    for (const std::string& key : effectKeys()) {
        // Whether the block sounds after a re-prepare when nothing went wrong.
        auto build = [&] {
            restart();
            setHostRows();
            addFx(key.c_str(), chainConfFor(key), kRate);
            setRows(activeRows(key));
        };
        auto lastPeak = [](const std::vector<float> out[2]) {
            return std::max(fxtest::peakOf(out[0], 64 * 30), fxtest::peakOf(out[1], 64 * 30));
        };
        build();
        fSource->fGen = tone;
        std::vector<float> clean[2], cleanAgain[2];
        runFrames(64 * 150, clean);
        prepare(kRate);
        runFrames(64 * 60, cleanAgain);
        const bool sounds = lastPeak(cleanAgain) > 0.01;

        for (const float bad : bads) {
            SCOPED_TRACE(key + (std::isnan(bad) ? " NaN" : " inf"));
            build();
            fSource->fGen = [tone, bad](int64_t n, int c) { return n == badFrame ? bad : tone(n, c); };

            std::vector<float> out[2];
            runFrames(64 * 150, out);
            int64_t firstBad = -1;
            for (int c = 0; c < 2; ++c)
                for (size_t n = (kBadBatch + 1) * 64; n < out[c].size() && firstBad < 0; ++n)
                    if (!(std::fabs(out[c][n]) < 100.0f))
                        firstBad = static_cast<int64_t>(n);
            EXPECT_EQ(firstBad, -1) << "the bad sample at frame " << badFrame;
            if (firstBad >= 0)
                continue;

            // A re-prepare starts from a clean state as well, and the block still sounds.
            prepare(kRate);
            std::vector<float> again[2];
            runFrames(64 * 60, again);
            expectFiniteBelow(again, 100.0f);
            EXPECT_EQ(lastPeak(again) > 0.01, sounds) << "peak " << lastPeak(again);
        }
    }
}

// A parameter row holds a normalised value: the one it starts at (its meta default when the
// block made it) lies within 0..1.
class RowDefaultsTest : public fxtest::cFxGraphFixture {};

TEST_F(RowDefaultsTest, EveryParameterRowStartsInsideItsRange)
{
    Block::cBlockFactory factory;
    Block::registerAllBlockTypes(factory);
    std::vector<std::string> keys = effectKeys();
    for (const std::string& key : factory.getBlockTypes())
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    const std::vector<std::string> effects = effectKeys();
    int checked = 0;
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        freshGraph();
        setHostRows();
        try {
            add("FX", key, fxtest::confFor(key), "FX_");
        } catch (const std::exception& e) {
            // Blocks of other families that need a conf or their environment are left out; the
            // effect blocks must all be made.
            const bool effect = std::find(effects.begin(), effects.end(), key) != effects.end();
            EXPECT_FALSE(effect) << e.what();
            continue;
        }
        for (int32_t r = 0; r < fStore->getObjectCount(); ++r) {
            const std::string name = fStore->getName(r);
            const size_t dot = name.rfind(".meta");
            if (name.rfind("FX_", 0) != 0 || dot == std::string::npos || dot + 5 != name.size())
                continue;
            const std::string rowName = name.substr(0, dot);
            const int32_t row = fStore->find(rowName);
            ASSERT_GE(row, 0) << rowName;
            std::string text;
            fStore->getString(r, text);
            Model::cMetaData meta;
            Model::cMetaData::parse(text, meta, false);
            // The basic sampler reads its slots' note numbers raw: -1 is no note.
            if (rowName.size() > 11 && rowName.compare(rowName.size() - 11, 11, "_NoteNumber") == 0 &&
                key == "cBasicSampler")
                continue;
            const float value = fStore->getFloat(row);
            EXPECT_TRUE(value >= 0.0f && value <= 1.0f) << rowName << " starts at " << value;
            EXPECT_TRUE(meta.defaultValue >= 0.0f && meta.defaultValue <= 1.0f)
                << rowName << " has the meta default " << meta.defaultValue;
            ++checked;
        }
    }
    EXPECT_GT(checked, 20);
}

}  // namespace
