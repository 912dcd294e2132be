// The trigger's loudness paths, seen through stacks that record what they are asked and answer
// with known gains: release strokes that follow the loudest sounding voice and the choke factor
// of LongerCrossFadeForStrongLowKeys, the soft pedal, gain rows and CC gains, TrigStyle 1 with
// the response curve, and entries that take their velocity from a group ('<').
// Expected values are computed here from the formulas, not by the engine's helpers.
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VoiceTestSupport.h"

using namespace voicetest;

namespace {

// Stroke ids of the rig's stroke names "hit", "cl", "ped", "op", "nz", which follow the numbered
// stroke types "000".."126".
constexpr int kHitId = 127;
constexpr int kOpenId = 130;

double taper18(double g) { return g < 0.005 ? 0.0 : std::pow(10.0, (18.0 * g - 7.0 - 1.0 / g) / 20.0); }

double velocityCurve(double x, double lo, double hi, double c) {
    if (hi - lo == 0.0)
        return hi;
    return lo + (hi - lo) * c * x / ((2.0 * c - 1.0) * x + 1.0 - c);
}

double responseCurve(double x, double a) {
    const double s = 1.0 - (1.0 - a) * (1.0 - a);
    const double knee = 0.7 * s * s + 0.1;
    double t = std::pow(x, 0.8) / knee;
    t = t < 0.0 ? 0.0 : (t > 1.0 ? 1.0 : t);
    return 1.0 - s + s * t * t * (3.0 - 2.0 * t);
}

double fromDb(double db) { return std::pow(10.0, db / 20.0); }

// A layer whose recorded level the test sets; its one slot plays the given sources.
class cProbeLayer : public cAEStackLayer {
public:
    const tAESampleSlot& getCurrentSlot() const override { return fSlot; }
    const tAESampleSlot& getSlot(uint8_t) const override { return fSlot; }
    int32_t markCurrentSlot() override { return 0; }
    float getAmpEnvLevelDb(float) override { return fEnvDb; }
    tAESampleSlot fSlot{};
    float fEnvDb = 0.0f;
};

// A stack that answers every layer choice with its one layer and programmed gains, and records
// what it was asked.
class cProbeStack : public iMultiSample {
public:
    struct sAsked {
        char how;  // 'L' by level, 'V' by velocity, 'B' between two velocities
        float level = 0.0f;
        int32_t velocityA = 0, velocityB = 0;
        bool flag = false;  // top (V) or random slot (B)
        float mix = 0.0f;
    };

    bool selectLayerByLevel(float level, cAEStackLayer*& layer, float* gainDb, float* restDb) override {
        fAsked.push_back({'L', level});
        if (fRefuseLevel > 0) {
            --fRefuseLevel;
            return false;
        }
        layer = &fLayer;
        if (gainDb)
            *gainDb = fLayerDb;
        if (restDb)
            *restDb = 0.0f;
        return true;
    }
    bool selectLayerByVelocity(int32_t velocity, bool top, float& gain, cAEStackLayer*& layer) override {
        fAsked.push_back({'V', 0.0f, velocity, 0, top});
        gain = fGain;
        layer = &fLayer;
        return true;
    }
    bool selectLayerBetween(int32_t a, int32_t b, bool random, float mix, float& gain,
                            cAEStackLayer*& layer) override {
        fAsked.push_back({'B', 0.0f, a, b, random, mix});
        gain = fGain;
        layer = &fLayer;
        return true;
    }
    void addUsers(int32_t, const int32_t*) override {}
    void getLoadStatus(int32_t& head, int32_t& full, int32_t& total, const int32_t*, bool) override {
        head = full = total = 1;
    }
    void requestLoad(int32_t, int32_t, int32_t, const int32_t*) override {}
    const std::vector<float>& getPartGains() const override { return fPartGains; }
    double getPitch() const override { return 1.0; }
    void setPitch(double) override {}
    bool hasAmpEnv() const override { return fHasEnvelope; }
    float getFirstLayerEnvLevel() override { return fFirstDb; }
    float getLastLayerEnvLevel() override { return fLastDb; }
    int getLayerCount() const override { return 1; }
    cAEStackLayer* getLayer(int index) override { return index == 0 ? &fLayer : nullptr; }
    float getDynamicRange() const override { return 60.0f; }
    const std::string& getName() const override { return fName; }

    std::string fName = "probe";
    cProbeLayer fLayer;
    std::vector<float> fPartGains = std::vector<float>(9, 1.0f);
    float fLayerDb = 0.0f;  // gain dB of a choice by level
    float fGain = 1.0f;     // gain of a choice by velocity or between velocities
    int fRefuseLevel = 0;   // choices by level that fail first
    bool fHasEnvelope = false;
    float fFirstDb = -60.0f, fLastDb = 0.0f;
    std::vector<sAsked> fAsked;
};

// Notes added to the rig's keymap: 50 snare in group R; 51 the snare's numbered stroke "000"
// (the one that note transposition moves); 60..66 gain rows and CC gains (65 with
// a companion kick, 66 with a second main entry); 70 open hi-hat in group H; 71 a snare that
// takes its velocity from H, with a CC gain.
std::string probeConfig() {
    return defaultConfig() +
           "50\tSnare\thit\tR\n"
           "51\tSnare\t000\n"
           "60\tSnare\thit\t-\t-\tTrigGainA\n"
           "61\tSnare\thit\t-\t-\t-\tCC11 GAMMA 1\n"
           "62\tSnare\thit\t-\t-\t-\tCC11 INV\n"
           "63\tSnare\thit\t-\t-\t-\tCC11 GAMMA 0.5\n"
           "64\tSnare\thit\t-\t-\tTrigGainB\tCC11 INV GAMMA 2\n"
           "65\tSnare\thit\t-\t-\tTrigGainA\n"
           "(65)\tKick\thit\t-\t-\tTrigGainC\n"
           "66\tSnare\thit\t-\t-\tTrigGainB\n"
           "66\tKick\thit\n"
           "70\tHiHat\top\tH\n"
           "71\tSnare\thit\t-\t<H\t-\tCC12 INV\n";
}

// The rig with probe stacks. The sources are declared first so that they outlive the voices.
struct sProbeRig {
    std::vector<std::unique_ptr<cTestVoiceSource>> sources;
    cSamplerRig rig{probeConfig()};

    sProbeRig() {
        EXPECT_EQ(rig.fGlobals->strokeTypeNameToId("hit"), kHitId);
        EXPECT_EQ(rig.fGlobals->strokeTypeNameToId("op"), kOpenId);
        rig.build();
    }

    // A probe stack for a kit piece and stroke id whose slot holds close, overhead and room
    // sources of the given level.
    std::shared_ptr<cProbeStack> probe(int kitPiece, int strokeId, float level = 0.1f) {
        auto stack = std::make_shared<cProbeStack>();
        for (int part = 0; part < 3; ++part) {
            sources.push_back(std::make_unique<cTestVoiceSource>(
                "probe " + std::to_string(kitPiece) + "/" + std::to_string(strokeId) + "/" + std::to_string(part),
                44100, 0.25f, level));
            stack->fLayer.fSlot[static_cast<size_t>(part)] = sources.back().get();
        }
        rig.fGlobals->addMultiSample(kitPiece, strokeId, stack);
        return stack;
    }

    // The voices that fn starts.
    std::vector<cAEVoice*> startedBy(const std::function<void()>& fn) {
        cAEVoicePool& pool = rig.pool();
        std::vector<bool> before(static_cast<size_t>(pool.getTotalVoices()));
        for (int i = 0; i < pool.getTotalVoices(); ++i)
            before[static_cast<size_t>(i)] = pool.getVoice(i).isActive();
        fn();
        std::vector<cAEVoice*> out;
        for (int i = 0; i < pool.getTotalVoices(); ++i)
            if (!before[static_cast<size_t>(i)] && pool.getVoice(i).isActive())
                out.push_back(&pool.getVoice(i));
        return out;
    }
    cAEVoice* startOne(const std::function<void()>& fn) {
        auto v = startedBy(fn);
        EXPECT_EQ(v.size(), 1u);
        return v.size() == 1 ? v[0] : nullptr;
    }
};

// Gain of a TrigStyle 0 hit at a velocity with the default curves and a layer gain of 0 dB.
double hitGain(int velocity) {
    const double velNorm = (velocity - 1) / 126.0;
    const double c = velocityCurve((velNorm * 126.0 + 1.0) / 127.0, 0.0, 1.0, 0.5);
    return c * c;
}

}  // namespace

TEST(TriggerPathsTest, ReleaseStrokeFollowsTheLoudestSoundingVoice) {
    // The release gain is min(L / lastLayerLevel, 1) * 0.42 / releaseLayerGain * ReleaseKPGain,
    // L being the loudest group voice's layer level times its start gain; the release stack is
    // asked for the layer at the group voice's position between its softest and loudest layer.
    struct sCase {
        const char* what;
        std::vector<int> hits;  // velocities of the sounding group voices, in order
        float envDb, firstDb, lastDb;  // the hits' layer level and their stack's layer range
        float releaseLayerDb;
        float releaseKPGain;
        bool noLayerByLevel;  // the release stack chooses no layer by the level position
        bool muteHitsFirst;
    };
    const sCase cases[] = {
        {"one hit", {127}, -12.0f, -40.0f, 0.0f, 0.0f, 0.5f, false, false},
        {"quieter loudest layer, softer release layer", {127}, -12.0f, -40.0f, -6.0f, -10.0f, 0.5f, false, false},
        {"level above the loudest layer is capped", {127}, 0.0f, -40.0f, -6.0f, -20.0f, 0.5f, false, false},
        {"soft hit then loud hit", {40, 127}, -12.0f, -40.0f, 0.0f, -3.0f, 0.5f, false, false},
        {"loud hit then soft hit", {127, 40}, -12.0f, -40.0f, 0.0f, -3.0f, 0.5f, false, false},
        {"soft hit alone", {40}, -12.0f, -40.0f, 0.0f, -3.0f, 0.5f, false, false},
        {"release kit-piece gain", {127}, -12.0f, -40.0f, 0.0f, 0.0f, 0.75f, false, false},
        {"no layer by level: the group level itself", {100}, -12.0f, -40.0f, 0.0f, 0.0f, 0.5f, true, false},
        {"muted voices do not count", {127}, -12.0f, -40.0f, 0.0f, 0.0f, 0.5f, false, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        sProbeRig r;
        auto hit = r.probe(1, kHitId);
        auto release = r.probe(5, kHitId);
        hit->fLayer.fEnvDb = c.envDb;
        hit->fFirstDb = c.firstDb;
        hit->fLastDb = c.lastDb;
        release->fLayerDb = c.releaseLayerDb;
        release->fRefuseLevel = c.noLayerByLevel ? 1 : 0;
        r.rig.selectKit("Snare", 1);
        r.rig.selectKit("Snare", 5, "ReleaseKPSelection");
        r.rig.setSlot("Snare", "ReleaseKPGain", c.releaseKPGain);

        std::vector<cAEVoice*> hits;
        double loudest = 0.0;
        for (int v : c.hits) {
            hits.push_back(r.startOne([&] { r.rig.noteOn(50, v); }));
            ASSERT_NE(hits.back(), nullptr);
            loudest = std::max(loudest, fromDb(c.envDb) * hitGain(v));
        }
        r.rig.render();
        if (c.muteHitsFirst)
            r.rig.send(0xB0, 120, 0);

        cAEVoice* voice = r.startOne([&] { r.rig.noteOff(50); });
        ASSERT_NE(voice, nullptr);
        double expected;
        if (c.muteHitsFirst)
            expected = 0.0;
        else if (c.noLayerByLevel)
            expected = loudest;
        else
            expected = std::min(loudest / fromDb(c.lastDb), 1.0) * 0.42 / fromDb(c.releaseLayerDb);
        expected *= taper18(c.releaseKPGain);
        EXPECT_NEAR(voice->startGain, expected, 1e-5 * expected + 1e-9);
        EXPECT_EQ(voice->groupKey, 'R');

        if (!c.muteHitsFirst) {
            ASSERT_FALSE(release->fAsked.empty());
            EXPECT_EQ(release->fAsked[0].how, 'L');
            EXPECT_NEAR(release->fAsked[0].level, (c.envDb - c.firstDb) / (c.lastDb - c.firstDb), 1e-5);
            // The release softly chokes what it follows, at the normal speed.
            for (cAEVoice* h : hits) {
                EXPECT_TRUE(h->fading);
                EXPECT_FALSE(h->muting);
                EXPECT_FLOAT_EQ(h->fadeSpeed, 1.0f);
            }
        }
    }
}

TEST(TriggerPathsTest, LongerCrossFadeSlowsTheChokeOfStrongLowKeys) {
    // Fade speed of the choked voices: 1 / (x * releaseLayerGain * (1 - t/44)^2 + 1), with
    // t = stroke id - 20 clamped to 0..44 (the id after NoteTranspose).
    struct sCase {
        float x;
        int transpose;
        float releaseLayerDb;
    };
    const sCase cases[] = {
        {0.0f, 0, 0.0f},    {1.0f, 0, 0.0f},    {2.0f, 42, 0.0f},   {1.0f, 64, 0.0f},
        {1.0f, 90, 0.0f},   {3.0f, 10, -6.0f},  {1.0f, 31, -20.0f}, {0.5f, 20, -3.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE("x " + std::to_string(c.x) + " transpose " + std::to_string(c.transpose) + " layer dB " +
                     std::to_string(c.releaseLayerDb));
        sProbeRig r;
        const int id = c.transpose;  // from the stroke "000"
        r.probe(1, id);
        auto release = r.probe(5, id);
        release->fLayerDb = c.releaseLayerDb;
        r.rig.selectKit("Snare", 1);
        r.rig.selectKit("Snare", 5, "ReleaseKPSelection");
        r.rig.setSlot("Snare", "NoteTranspose", static_cast<float>(c.transpose));
        r.rig.setSlot("Snare", "LongerCrossFadeForStrongLowKeys", c.x);
        cAEVoice* hit = r.startOne([&] { r.rig.noteOn(51, 127); });
        ASSERT_NE(hit, nullptr);
        r.rig.render();
        r.rig.noteOff(51);
        const double t = std::min(std::max(id - 20, 0), 44);
        const double u = 1.0 - t / 44.0;
        const double expected = 1.0 / (c.x * fromDb(c.releaseLayerDb) * u * u + 1.0);
        EXPECT_TRUE(hit->fading);
        EXPECT_NEAR(hit->fadeSpeed, expected, 1e-5);
    }
}

TEST(TriggerPathsTest, SoftPedalScalesTheVelocityOfNoteOns) {
    // velNorm = (v - 1) / 126 * (1 - (1 - SoftPedalAmount) * cc67 / 127); TrigStyle 0 then
    // asks for the layer at int(velNorm * 127) / 127 and applies the AmpByVel curve squared.
    struct sCase {
        int velocity, pedal;
        float amount;
    };
    const sCase cases[] = {
        {100, 0, 0.5f}, {100, 127, 0.5f}, {100, 64, 0.2f}, {100, 127, 1.0f}, {127, 127, 0.0f}, {1, 127, 0.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE("velocity " + std::to_string(c.velocity) + " pedal " + std::to_string(c.pedal) + " amount " +
                     std::to_string(c.amount));
        sProbeRig r;
        auto stack = r.probe(1, kHitId);
        r.rig.selectKit("Snare", 1);
        r.rig.setSlot("Snare", "SoftPedalAmount", c.amount);
        r.rig.send(0xB0, 67, static_cast<uint8_t>(c.pedal));
        cAEVoice* v = r.startOne([&] { r.rig.noteOn(50, c.velocity); });
        ASSERT_NE(v, nullptr);
        const double velNorm = (c.velocity - 1) / 126.0 * (1.0 - (1.0 - c.amount) * c.pedal / 127.0);
        EXPECT_NEAR(v->velNorm, velNorm, 1e-6);
        int level = static_cast<int>(velNorm * 127.0);
        level = level < 1 ? 1 : (level > 127 ? 127 : level);
        ASSERT_EQ(stack->fAsked.size(), 1u);
        EXPECT_NEAR(stack->fAsked[0].level, level / 127.0, 1e-6);
        const double amp = velocityCurve((velNorm * 126.0 + 1.0) / 127.0, 0.0, 1.0, 0.5);
        EXPECT_NEAR(v->startGain, amp * amp, 1e-5);
    }

    // A note-off's release stroke keeps its own velocity whatever the pedal.
    sProbeRig r;
    r.probe(1, kHitId);
    r.probe(5, kHitId);
    r.rig.selectKit("Snare", 1);
    r.rig.selectKit("Snare", 5, "ReleaseKPSelection");
    r.rig.setSlot("Snare", "SoftPedalAmount", 0.0f);
    r.rig.send(0xB0, 67, 127);
    cAEVoice* release = r.startOne([&] { r.rig.noteOff(50); });
    ASSERT_NE(release, nullptr);
    EXPECT_NEAR(release->velNorm, 63.0 / 126.0, 1e-6);
}

TEST(TriggerPathsTest, GainRowsAndControllerGainsScaleTheEntry) {
    // gain *= gainTaper18(row value) and (c / 127)^gamma, c the controller value (127 - c with
    // INV) on the event's channel; a companion entry keeps its main entry's gain and adds its own.
    const double a = 0.75, b = 0.3, cRow = 0.6;
    const int cc = 90;
    struct sCase {
        const char* what;
        int note;
        double expected;
    };
    const sCase cases[] = {
        {"gain row", 60, taper18(a)},
        {"CC", 61, cc / 127.0},
        {"CC INV", 62, (127 - cc) / 127.0},
        {"CC GAMMA 0.5", 63, std::pow(cc / 127.0, 0.5)},
        {"gain row and CC INV GAMMA 2", 64, taper18(b) * std::pow((127 - cc) / 127.0, 2.0)},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        sProbeRig r;
        r.probe(1, kHitId);
        r.rig.selectKit("Snare", 1);
        r.rig.set("TrigGainA", static_cast<float>(a));
        r.rig.set("TrigGainB", static_cast<float>(b));
        r.rig.send(0xB0, 11, cc);
        r.rig.send(0xB1, 11, 10);  // another channel's controller is not read
        cAEVoice* v = r.startOne([&] { r.rig.noteOn(c.note, 127); });
        ASSERT_NE(v, nullptr);
        EXPECT_NEAR(v->startGain, c.expected, 1e-5 * c.expected);
    }

    // The companion kick of note 65 multiplies its gain row onto the snare's.
    {
        sProbeRig r;
        r.probe(1, kHitId);
        r.probe(3, kHitId);
        r.rig.selectKit("Snare", 1);
        r.rig.selectKit("Kick", 3);
        r.rig.set("TrigGainA", static_cast<float>(a));
        r.rig.set("TrigGainC", static_cast<float>(cRow));
        auto voices = r.startedBy([&] { r.rig.noteOn(65, 127); });
        ASSERT_EQ(voices.size(), 2u);
        for (cAEVoice* v : voices) {
            const double expected = v->slot == 0 ? taper18(a) : taper18(a) * taper18(cRow);
            EXPECT_NEAR(v->startGain, expected, 1e-5 * expected) << "slot " << v->slot;
        }
    }

    // A main entry starts from gain 1 again: the kick after the snare of note 66.
    {
        sProbeRig r;
        r.probe(1, kHitId);
        r.probe(3, kHitId);
        r.rig.selectKit("Snare", 1);
        r.rig.selectKit("Kick", 3);
        r.rig.set("TrigGainB", static_cast<float>(b));
        auto voices = r.startedBy([&] { r.rig.noteOn(66, 127); });
        ASSERT_EQ(voices.size(), 2u);
        for (cAEVoice* v : voices) {
            const double expected = v->slot == 0 ? taper18(b) : 1.0;
            EXPECT_NEAR(v->startGain, expected, 1e-5 * expected) << "slot " << v->slot;
        }
    }

    // A gain row below 0.00001 silences its entry: no voice at all.
    {
        sProbeRig r;
        r.probe(1, kHitId);
        r.rig.selectKit("Snare", 1);
        r.rig.set("TrigGainA", 0.000001f);
        EXPECT_TRUE(r.startedBy([&] { r.rig.noteOn(60, 127); }).empty());
    }
}

TEST(TriggerPathsTest, TrigStyleOneChoosesBetweenVelocitiesWithTheResponseCurve) {
    // With EnvFiltersEnable and ResponseEnable: nv = int(LayerByVel curve(v / 127) * 127 + 0.5);
    // AmpByVelMin a < 0.5 mixes by (0.5 - a) * 2, a >= 0.5 scales the gain by the response curve
    // of (a - 0.5) * 2. Otherwise the layer is chosen between v and v. No AmpByVel curve after.
    struct sCase {
        const char* what;
        bool envFilters, response;
        float ampMin, layerMin, layerMax, layerCurve;
        bool useAlts;
        int velocity;
    };
    const sCase cases[] = {
        {"response off", true, false, 0.8f, 0.2f, 0.9f, 0.3f, true, 100},
        {"envelopes and filters off", false, true, 0.8f, 0.2f, 0.9f, 0.3f, true, 100},
        {"mix below the middle", true, true, 0.2f, 0.2f, 0.9f, 0.3f, true, 100},
        {"response curve", true, true, 0.8f, 0.0f, 1.0f, 0.5f, true, 100},
        {"response curve, soft note", true, true, 0.8f, 0.0f, 1.0f, 0.5f, true, 10},
        {"full response", true, true, 1.0f, 0.0f, 1.0f, 0.5f, true, 60},
        {"middle: no mix, flat response", true, true, 0.5f, 0.1f, 0.6f, 0.7f, true, 90},
        {"fixed slot", true, true, 0.2f, 0.2f, 0.9f, 0.3f, false, 40},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        sProbeRig r;
        auto stack = r.probe(1, kHitId);
        stack->fGain = 0.5f;
        r.rig.selectKit("Snare", 1);
        r.rig.setSlot("Snare", "TrigStyle", 1.0f);
        r.rig.setSlot("Snare", "EnvFiltersEnable", c.envFilters ? 1.0f : 0.0f);
        r.rig.setSlot("Snare", "ResponseEnable", c.response ? 1.0f : 0.0f);
        r.rig.setSlot("Snare", "AmpByVelMin", c.ampMin);
        r.rig.setSlot("Snare", "LayerByVelMin", c.layerMin);
        r.rig.setSlot("Snare", "LayerByVelMax", c.layerMax);
        r.rig.setSlot("Snare", "LayerByVelCurve", c.layerCurve);
        r.rig.setSlot("Snare", "UseAlts", c.useAlts ? 1.0f : 0.0f);
        cAEVoice* v = r.startOne([&] { r.rig.noteOn(50, c.velocity); });
        ASSERT_NE(v, nullptr);

        int nv = c.velocity;
        double mix = 0.0, response = 1.0;
        if (c.envFilters && c.response) {
            const double x = c.velocity / 127.0;
            nv = static_cast<int>(velocityCurve(x, c.layerMin, c.layerMax, c.layerCurve) * 127.0 + 0.5);
            nv = nv < 1 ? 1 : (nv > 127 ? 127 : nv);
            if (c.ampMin < 0.5f)
                mix = (0.5 - c.ampMin) * 2.0;
            else
                response = responseCurve(x, (c.ampMin - 0.5) * 2.0);
        }
        ASSERT_EQ(stack->fAsked.size(), 1u);
        const cProbeStack::sAsked& asked = stack->fAsked[0];
        EXPECT_EQ(asked.how, 'B');
        EXPECT_EQ(asked.velocityA, nv);
        EXPECT_EQ(asked.velocityB, c.velocity);
        EXPECT_EQ(asked.flag, c.useAlts);
        EXPECT_NEAR(asked.mix, mix, 1e-6);
        EXPECT_NEAR(v->startGain, 0.5 * response, 1e-5);
    }
}

TEST(TriggerPathsTest, GroupVelocityEntriesFollowTheLoudestVoiceOfGroupB) {
    // Note 71 ('<H') looks up group H (the open hi-hat of note 70): its summed level L (close,
    // overhead and room level times their part gains) becomes the velocity
    // (20 log10 L + 80) * 126 / 60 + 1 (1..127) of the layer choice; a stack without an envelope
    // then chokes group H hard. The entry's CC gain (CC12 INV, CC12 at 32) scales the layer's gain.
    struct sCase {
        float sourceLevel;
        bool useAlts;
    };
    const std::vector<float> partGains = {1.0f, 0.5f, 0.25f};
    const sCase cases[] = {
        {0.05f / 1.75f, true}, {0.003f / 1.75f, true}, {0.0002f / 1.75f, true},
        {0.5f / 1.75f, true},  {0.00005f / 1.75f, true}, {0.02f / 1.75f, false},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE("source level " + std::to_string(c.sourceLevel) + (c.useAlts ? "" : ", UseAlts off"));
        sProbeRig r;
        auto hat = r.probe(2, kOpenId, c.sourceLevel);
        for (size_t p = 0; p < partGains.size(); ++p)
            hat->fPartGains[p] = partGains[p];
        auto snare = r.probe(1, kHitId);
        snare->fGain = 0.7f;
        r.rig.selectKit("Snare", 1);
        r.rig.selectKit("HiHat", 2);
        r.rig.setSlot("Snare", "UseAlts", c.useAlts ? 1.0f : 0.0f);
        r.rig.send(0xB0, 12, 32);
        cAEVoice* open = r.startOne([&] { r.rig.noteOn(70, 127); });
        ASSERT_NE(open, nullptr);
        r.rig.render();

        cAEVoice* v = r.startOne([&] { r.rig.noteOn(71, 30); });
        ASSERT_NE(v, nullptr);
        const double level = c.sourceLevel * (partGains[0] + partGains[1] + partGains[2]);
        const double x = (20.0 * std::log10(level) + 80.0) * 126.0 / 60.0 + 1.0;
        const int velocity = x <= 1.0 ? 1 : (x >= 127.0 ? 127 : static_cast<int>(x));
        ASSERT_EQ(snare->fAsked.size(), 1u);
        EXPECT_EQ(snare->fAsked[0].how, 'V');
        EXPECT_EQ(snare->fAsked[0].velocityA, velocity);
        EXPECT_EQ(snare->fAsked[0].flag, !c.useAlts);  // top layer without alternates
        // The layer's gain and the CC gain: no velocity curve on top.
        EXPECT_NEAR(v->startGain, 0.7 * 95.0 / 127.0, 1e-6);
        EXPECT_TRUE(open->muting);
    }

    // Without a sounding voice in group H the entry plays nothing; a muting one does not count.
    {
        sProbeRig r;
        r.probe(2, kOpenId);
        r.probe(1, kHitId);
        r.rig.selectKit("Snare", 1);
        r.rig.selectKit("HiHat", 2);
        EXPECT_TRUE(r.startedBy([&] { r.rig.noteOn(71, 127); }).empty());
        ASSERT_NE(r.startOne([&] { r.rig.noteOn(70, 127); }), nullptr);
        r.rig.send(0xB0, 120, 0);
        EXPECT_TRUE(r.startedBy([&] { r.rig.noteOn(71, 127); }).empty());
    }

    // A stack with an envelope follows group H's level like a release stroke (its gain is that
    // level gain alone) and chokes it softly.
    {
        sProbeRig r;
        auto hat = r.probe(2, kOpenId);
        hat->fLayer.fEnvDb = -20.0f;
        hat->fFirstDb = -50.0f;
        hat->fLastDb = -4.0f;
        auto snare = r.probe(1, kHitId);
        snare->fHasEnvelope = true;
        snare->fLayerDb = -8.0f;
        r.rig.selectKit("Snare", 1);
        r.rig.selectKit("HiHat", 2);
        cAEVoice* open = r.startOne([&] { r.rig.noteOn(70, 127); });
        ASSERT_NE(open, nullptr);
        r.rig.render();
        cAEVoice* v = r.startOne([&] { r.rig.noteOn(71, 127); });
        ASSERT_NE(v, nullptr);
        ASSERT_EQ(snare->fAsked.size(), 1u);
        EXPECT_EQ(snare->fAsked[0].how, 'L');
        EXPECT_NEAR(snare->fAsked[0].level, (-20.0 + 50.0) / (-4.0 + 50.0), 1e-5);
        const double expected = std::min(fromDb(-20.0) / fromDb(-4.0), 1.0) * 0.42 / fromDb(-8.0);
        EXPECT_NEAR(v->startGain, expected, 1e-5 * expected);
        EXPECT_TRUE(open->fading);
        EXPECT_FALSE(open->muting);
        EXPECT_FLOAT_EQ(open->fadeSpeed, 1.0f);
    }
}
