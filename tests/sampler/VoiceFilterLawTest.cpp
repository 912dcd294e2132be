// The voice filter measured from what a voice plays: its cutoff law (cutoff, key and velocity
// tracking, XMod, filter envelope, sample rate) and the response of every filter type around
// the cutoff; and the vibrato depth with its XMod modulation, measured from the pitch of a
// played ramp. Expected values come from the law itself, computed here in double precision.
#include <algorithm>
#include <cmath>
#include <complex>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "VoiceTestSupport.h"

using namespace voicetest;

namespace {

constexpr double kPi = 3.14159265358979323846;

double clampTo(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

// One voice's filter settings and how it is played.
struct sFilterSetup {
    std::string what;
    float type = 0.0f;
    float resonance = 0.0f;
    float cutoff = 0.5f;
    float key2 = 0.5f;
    float vel2 = 0.5f;
    float xmod2 = 0.5f;
    float xmod = 0.0f;       // the engine's "XMod" row
    float envLevel = -1.0f;  // every filter-envelope level; < 0: the envelope is off
    float envAmount = 0.5f;  // FilterEnv_Amount
    float envVel2Amount = 0.0f;
    int velocity = 127;
    bool hiHat = false;      // note 46 (hi-hat "op", stroke index 2) instead of 38 (snare "hit", 0)
    float sampleRate = 44100.0f;
};

// The cutoff in Hz that the law gives for a setup.
double lawCutoffHz(const sFilterSetup& s) {
    const int strokeIndex = s.hiHat ? 2 : 0;  // position of the stroke in the slot's sorted strokes
    const double velNorm = (s.velocity - 1) / 126.0;
    double x = (s.xmod2 - 0.5) * 2.0;
    if (x != 0.0)
        x *= s.xmod;
    const double c = s.cutoff;
    const double k = x > 0.0 ? (1.0 - c) * x + c : (x + 1.0) * c;
    const double env = s.envLevel >= 0.0f ? s.envLevel * ((velNorm - 1.0) * s.envVel2Amount + 1.0) * s.envAmount : 0.0;
    double g = (2.0 * s.key2 - 1.0) * (strokeIndex - 84) + (k + env) * 120.0 + (2.0 * s.vel2 - 1.0) * velNorm * 120.0 + 12.0;
    g = clampTo(g, 12.0, 132.0);
    return std::min(440.0 * std::pow(2.0, (g - 69.0) / 12.0) / s.sampleRate, 0.4999) * s.sampleRate;
}

// What a voice playing a unit impulse on its close part and its first overhead part leaves on
// the close bus and the left overhead bus (the one-lane and the four-lane chain).
struct sPlayed {
    std::vector<float> close, overhead;
};

constexpr int kImpulseFrames = 16384;

sPlayed playImpulse(const sFilterSetup& s, bool filterOn) {
    sPlayed out;
    cSamplerRig rig(defaultConfig(), s.sampleRate);
    sStackRecipe recipe;
    recipe.layers = 1;
    recipe.parts = {0, 1};
    recipe.length = kImpulseFrames;
    const char* slot = s.hiHat ? "HiHat" : "Snare";
    const char* stroke = s.hiHat ? "op" : "hit";
    const int kit = s.hiHat ? 2 : 1;
    rig.addStack(kit, stroke, recipe);
    std::vector<float> impulse(kImpulseFrames, 0.0f);
    impulse[0] = 1.0f;
    for (int part : {0, 1}) {
        cTestVoiceSource* src = rig.source(kit, stroke, 1, 0, part);
        EXPECT_NE(src, nullptr);
        if (!src)
            return out;
        src->fFrames = impulse;
    }
    rig.build();
    rig.selectKit(slot, kit);
    const std::vector<std::pair<std::string, float>> rows = {
        {"EnvFiltersEnable", 1.0f},
        {"PitchEnv_Enable", 0.0f},
        {"Filter_Enable", filterOn ? 1.0f : 0.0f},
        {"Filter_Type", s.type},
        {"Filter_Resonance", s.resonance},
        {"Filter_Cutoff", s.cutoff},
        {"Filter_Key2Cutoff", s.key2},
        {"Filter_Vel2Cutoff", s.vel2},
        {"Filter_XMod2Cutoff", s.xmod2},
        {"FilterEnv_Enable", s.envLevel >= 0.0f ? 1.0f : 0.0f},
        {"FilterEnv_Amount", s.envAmount},
        {"FilterEnv_Vel2Amount", s.envVel2Amount},
    };
    for (const auto& r : rows)
        rig.setSlot(slot, r.first, r.second);
    if (s.envLevel >= 0.0f)
        for (const char* level : {"FilterEnv_StartLevel", "FilterEnv_AttackLevel", "FilterEnv_DecayLevel",
                                  "FilterEnv_SustainLevel", "FilterEnv_ReleaseLevel"})
            rig.setSlot(slot, level, s.envLevel);
    rig.set("XMod", s.xmod);
    for (int i = 0; i < 40; ++i)  // the XMod ramp settles
        rig.render();
    rig.noteOn(s.hiHat ? 46 : 38, s.velocity);
    for (int b = 0; b < kImpulseFrames / 64 + 4; ++b) {
        rig.render();
        out.close.insert(out.close.end(), rig.bus(0).begin(), rig.bus(0).end());
        out.overhead.insert(out.overhead.end(), rig.bus(1).begin(), rig.bus(1).end());
    }
    return out;
}

std::complex<double> spectrumAt(const std::vector<float>& h, double hz, double sampleRate) {
    std::complex<double> sum = 0.0, turn = 1.0;
    const std::complex<double> step = std::polar(1.0, -2.0 * kPi * hz / sampleRate);
    for (float x : h) {
        sum += static_cast<double>(x) * turn;
        turn *= step;
    }
    return sum;
}

// The filter's gain in dB at a frequency: the filtered output against the unfiltered one.
struct sMeasured {
    std::vector<float> filtered, plain;
    double sampleRate;
    double db(double hz) const {
        return 20.0 * std::log10(std::abs(spectrumAt(filtered, hz, sampleRate)) /
                                 std::abs(spectrumAt(plain, hz, sampleRate)));
    }
    // Where the gain crosses a level between lo and hi (gain monotonic there).
    double crossing(double levelDb, double lo, double hi) const {
        const bool risingWithFrequency = db(hi) > db(lo);
        for (int i = 0; i < 40; ++i) {
            const double mid = std::sqrt(lo * hi);
            if ((db(mid) < levelDb) == risingWithFrequency)
                lo = mid;
            else
                hi = mid;
        }
        return std::sqrt(lo * hi);
    }
};

std::pair<sMeasured, sMeasured> measure(const sFilterSetup& s) {
    const sPlayed filtered = playImpulse(s, true);
    const sPlayed plain = playImpulse(s, false);
    return {sMeasured{filtered.close, plain.close, s.sampleRate},
            sMeasured{filtered.overhead, plain.overhead, s.sampleRate}};
}

sFilterSetup setup(const char* what, const std::function<void(sFilterSetup&)>& edit) {
    sFilterSetup s;
    s.what = what;
    edit(s);
    return s;
}

}  // namespace

TEST(VoiceFilterLawTest, CutoffLawMovesTheMeasuredCorner) {
    // Low-pass type 0 without resonance has a Butterworth damping: its -3 dB corner is the
    // cutoff. Each case moves the cutoff by one term of the law.
    const std::vector<sFilterSetup> cases = {
        setup("cutoff alone", [](sFilterSetup& s) { s.cutoff = 0.45f; }),
        setup("key tracking, stroke index 0", [](sFilterSetup& s) { s.cutoff = 0.9f; s.key2 = 0.75f; }),
        setup("key tracking, stroke index 2",
              [](sFilterSetup& s) { s.cutoff = 0.9f; s.key2 = 0.75f; s.hiHat = true; }),
        setup("velocity tracking up", [](sFilterSetup& s) { s.cutoff = 0.1f; s.vel2 = 1.0f; s.velocity = 64; }),
        setup("velocity tracking down", [](sFilterSetup& s) { s.cutoff = 0.6f; s.vel2 = 0.25f; s.velocity = 64; }),
        setup("XMod opens", [](sFilterSetup& s) { s.cutoff = 0.2f; s.xmod2 = 1.0f; s.xmod = 0.5f; }),
        setup("XMod closes", [](sFilterSetup& s) { s.cutoff = 0.8f; s.xmod2 = 0.0f; s.xmod = 0.5f; }),
        setup("XMod without amount", [](sFilterSetup& s) { s.cutoff = 0.45f; s.xmod = 1.0f; }),
        setup("filter envelope", [](sFilterSetup& s) { s.cutoff = 0.3f; s.envLevel = 0.25f; s.envAmount = 1.0f; }),
        setup("filter envelope scaled by its amount",
              [](sFilterSetup& s) { s.cutoff = 0.35f; s.envLevel = 0.5f; s.envAmount = 0.5f; }),
        setup("filter envelope by velocity", [](sFilterSetup& s) {
            s.cutoff = 0.3f;
            s.envLevel = 0.25f;
            s.envAmount = 1.0f;
            s.envVel2Amount = 1.0f;
            s.velocity = 64;
        }),
        setup("48 kHz", [](sFilterSetup& s) { s.sampleRate = 48000.0f; }),
        setup("clamped at the lowest note", [](sFilterSetup& s) { s.key2 = 1.0f; }),
    };
    for (const sFilterSetup& s : cases) {
        SCOPED_TRACE(s.what);
        const double fc = lawCutoffHz(s);
        const auto m = measure(s);
        for (const sMeasured* chain : {&m.first, &m.second}) {
            SCOPED_TRACE(chain == &m.first ? "close" : "overhead");
            EXPECT_NEAR(chain->crossing(-3.0103, fc / 4.0, fc * 4.0) / fc, 1.0, 0.015) << "law cutoff " << fc;
            EXPECT_NEAR(chain->db(fc / 8.0), 0.0, 0.1);
        }
    }
}

TEST(VoiceFilterLawTest, EachTypeShapesTheResponseAroundTheCutoff) {
    // Cutoff 0.4 is note 60 (261.6 Hz). The 2x types have damping sqrt(2) at resonance 0; the
    // single-rate types get it from resonance 1 - 2^(-1/4), since their damping is
    // (1 - res)^2 * 2.
    const float singleRateButterworth = 1.0f - std::pow(2.0f, -0.25f);
    enum eShape { kLowPass, kHighPass, kBandPass, kNotch, kFlat };
    struct sTypeCase {
        int type;
        float resonance;
        eShape shape;
        double edgeDb;  // the gain at the cutoff
        double stopDb;  // the gain stays below this three octaves into the stop band
    };
    const sTypeCase cases[] = {
        {0, 0.0f, kLowPass, -3.0103, -30.0},
        {1, 0.0f, kLowPass, -6.0206, -60.0},
        {2, 0.0f, kHighPass, -3.0103, -30.0},
        {3, 0.0f, kBandPass, -3.0103, -15.0},
        {4, 0.0f, kNotch, -30.0, 0.0},
        {20, singleRateButterworth, kLowPass, -3.0103, -30.0},
        {21, singleRateButterworth, kLowPass, -6.0206, -60.0},
        {22, singleRateButterworth, kHighPass, -3.0103, -30.0},
        {23, singleRateButterworth, kBandPass, -3.0103, -15.0},
        {24, singleRateButterworth, kNotch, -30.0, 0.0},
        {25, singleRateButterworth, kHighPass, -6.0206, -60.0},
        {30, 0.0f, kLowPass, -3.0103, -15.0},
        {31, 0.0f, kHighPass, -3.0103, -15.0},
        {7, 0.0f, kFlat, 0.0, 0.0},  // not a filter type: unfiltered
    };
    for (const sTypeCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        sFilterSetup s;
        s.type = static_cast<float>(c.type);
        s.resonance = c.resonance;
        s.cutoff = 0.4f;
        const double fc = lawCutoffHz(s);
        ASSERT_NEAR(fc, 261.6256, 0.001);
        const auto m = measure(s);
        for (const sMeasured* chain : {&m.first, &m.second}) {
            SCOPED_TRACE(chain == &m.first ? "close" : "overhead");
            const double below = chain->db(fc / 8.0), at = chain->db(fc), above = chain->db(fc * 8.0);
            switch (c.shape) {
            case kLowPass:
                EXPECT_NEAR(below, 0.0, 0.1);
                EXPECT_NEAR(chain->crossing(c.edgeDb, fc / 4.0, fc * 4.0) / fc, 1.0, 0.015);
                EXPECT_LT(above, c.stopDb);
                break;
            case kHighPass:
                EXPECT_NEAR(above, 0.0, 0.5);
                EXPECT_NEAR(chain->crossing(c.edgeDb, fc / 4.0, fc * 4.0) / fc, 1.0, 0.015);
                EXPECT_LT(below, c.stopDb);
                break;
            case kBandPass:
                EXPECT_NEAR(at, c.edgeDb, 0.25);
                EXPECT_LT(below, c.stopDb);
                EXPECT_LT(above, c.stopDb);
                break;
            case kNotch:
                EXPECT_LT(at, c.edgeDb);
                EXPECT_NEAR(below, 0.0, 0.5);
                EXPECT_NEAR(above, 0.0, 0.5);
                break;
            case kFlat:
                for (double db : {below, at, above})
                    EXPECT_NEAR(db, 0.0, 1e-3);
                break;
            }
        }
    }
}

TEST(VoiceFilterLawTest, ResonanceRaisesTheGainAtTheCutoff) {
    // The low-pass gain at the cutoff is 1 / damping: 2x type damping (1 - res) * 1.3492136
    // + 0.065, single-rate (1 - res)^2 * 2.
    struct sCase {
        int type;
        float resonance;
        double damping;
    };
    const sCase cases[] = {
        {0, 0.5f, 0.5 * 1.3492136 + 0.065},
        {0, 0.8f, 0.2 * 1.3492136 + 0.065},
        {20, 0.5f, 0.5 * 0.5 * 2.0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type) + " resonance " + std::to_string(c.resonance));
        sFilterSetup s;
        s.type = static_cast<float>(c.type);
        s.resonance = c.resonance;
        s.cutoff = 0.4f;
        const auto m = measure(s);
        EXPECT_NEAR(m.first.db(lawCutoffHz(s)), -20.0 * std::log10(c.damping), 0.3);
        EXPECT_NEAR(m.second.db(lawCutoffHz(s)), -20.0 * std::log10(c.damping), 0.3);
    }
}

TEST(VoiceVibratoTest, DepthFollowsXModAndSwingsThePitch) {
    // The close part plays a ramp: inside a batch the rate is constant, so the output's slope
    // against the slope without vibrato is the batch's playback ratio. The vibrato swings it by
    // +-2d semitones at the vibrato rate (Vibrato_Rate 0.5: 6 Hz, one oscillator step per batch).
    struct sCase {
        float depth, vibratoXMod, xmod;
        double expectedDepth;
    };
    const sCase cases[] = {
        {0.25f, 0.5f, 1.0f, 0.25},                       // Vibrato_XMod 0.5: XMod has no effect
        {0.25f, 1.0f, 0.5f, 0.25 + 0.75 * 0.5},          // m = 0.5 deepens towards 1
        {0.5f, 0.0f, 0.5f, 0.5 * 0.5},                   // m = -0.5 scales down
        {0.0f, 1.0f, 1.0f, 1.0},                         // XMod alone brings a vibrato
        {0.2f, 0.75f, 0.8f, 0.2 + 0.8 * 0.4},
        {0.3f, 1.0f, 0.0f, 0.3},                         // XMod at 0
    };
    constexpr int kRampFrames = 40000;
    constexpr double kStep = 1.0 / 32768.0;
    const double periodBatches = 44100.0 / (6.0 * 64.0);

    // Per-batch slopes of the played ramp.
    auto slopes = [&](float depth, float vibratoXMod, float xmod, int batches) {
        cSamplerRig rig;
        sStackRecipe recipe;
        recipe.layers = 1;
        recipe.parts = {0};
        recipe.length = kRampFrames;
        rig.addStack(1, "hit", recipe);
        cTestVoiceSource* src = rig.source(1, "hit", 1, 0, 0);
        std::vector<double> out;
        EXPECT_NE(src, nullptr);
        if (!src)
            return out;
        src->fFrames.resize(kRampFrames);
        for (int i = 0; i < kRampFrames; ++i)
            src->fFrames[static_cast<size_t>(i)] = static_cast<float>(i * kStep);
        rig.build();
        rig.selectKit("Snare", 1);
        rig.set("S_Vibrato_Rate", 0.5f);
        rig.set("S_Vibrato_Depth", depth);
        rig.set("S_Vibrato_XMod", vibratoXMod);
        rig.set("XMod", xmod);
        for (int i = 0; i < 40; ++i)
            rig.render();
        rig.noteOn(38, 127);
        for (int b = 0; b < batches; ++b) {
            rig.render();
            out.push_back((rig.bus(0)[63] - rig.bus(0)[1]) / 62.0);
        }
        return out;
    };
    const int batches = static_cast<int>(2.0 * periodBatches) + 4;
    const std::vector<double> plain = slopes(0.0f, 0.5f, 0.0f, batches);
    ASSERT_EQ(plain.size(), static_cast<size_t>(batches));
    for (size_t b = 2; b < plain.size(); ++b)
        ASSERT_NEAR(plain[b] / plain[2], 1.0, 3e-4) << "batch " << b;

    for (const sCase& c : cases) {
        SCOPED_TRACE("depth " + std::to_string(c.depth) + " Vibrato_XMod " + std::to_string(c.vibratoXMod) +
                     " XMod " + std::to_string(c.xmod));
        const std::vector<double> played = slopes(c.depth, c.vibratoXMod, c.xmod, batches);
        ASSERT_EQ(played.size(), plain.size());
        double high = -100.0, low = 100.0;
        std::vector<size_t> upCrossings;
        double previous = 0.0;
        for (size_t b = 2; b < played.size(); ++b) {
            const double semitones = 12.0 * std::log2(played[b] / plain[2]);
            high = std::max(high, semitones);
            low = std::min(low, semitones);
            if (b > 2 && previous < 0.0 && semitones >= 0.0)
                upCrossings.push_back(b);
            previous = semitones;
        }
        EXPECT_NEAR(high, 2.0 * c.expectedDepth, 0.01 * 2.0 * c.expectedDepth + 0.002);
        EXPECT_NEAR(low, -2.0 * c.expectedDepth, 0.01 * 2.0 * c.expectedDepth + 0.002);
        if (c.expectedDepth > 0.0) {
            ASSERT_GE(upCrossings.size(), 1u);
            // The swing starts rising at phase 0 (no host position), so it rises through 0
            // again after whole periods.
            EXPECT_NEAR(static_cast<double>(upCrossings[0]), periodBatches, 2.0);
        }
    }
}
