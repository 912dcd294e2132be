// Voices over real sample sources: a compressed sample without frames plays as silence, and
// the stealer treats WAV (raw) and compressed samples of the same material alike, cutting the
// oldest tails first and never the newest hit.
#include <chrono>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "AEQespSample.h"
#include "AERawSample.h"
#include "QespEncoder.h"
#include "VoiceTestSupport.h"
#include "../samples/SampleTestUtils.h"

using namespace voicetest;

namespace {

constexpr float kRate = 44100.0f;

// A ringing hit: a decaying sine per channel, loudest at its start.
struct sMaterial {
    std::vector<float> left, right;
};

sMaterial ringingHit(int frames, double decaySeconds) {
    sMaterial m;
    m.left.resize(size_t(frames));
    m.right.resize(size_t(frames));
    for (int i = 0; i < frames; ++i) {
        const double t = i / double(kRate);
        const double env = 0.8 * std::exp(-t / decaySeconds);
        m.left[size_t(i)] = float(env * std::sin(2.0 * M_PI * 440.0 * t));
        m.right[size_t(i)] = float(env * std::sin(2.0 * M_PI * 440.0 * t + 0.7));
    }
    return m;
}

// A compressed source over the encoded material, held and fully loaded.
struct sLoadedQesp {
    sLoadedQesp(const sMaterial& m, iAESampleManager* manager = nullptr) {
        const std::vector<uint8_t> bytes =
            encodeQespFile(m.left.data(), m.right.data(), int32_t(m.left.size()), 2, kRate);
        catalog = std::make_shared<sampletest::MemoryCatalog>();
        record.baseName = "hit";
        record.mainEntry = sResourceEntryRef(catalog, catalog->add("hit.qesp", bytes));
        source = openSample(manager ? manager : &recorder, record);
    }
    void loadHere() {
        source->addUsers(1);
        source->requestRange(1, 0, -1);
        recorder.serveAll();
    }
    sampletest::RecordingManager recorder;
    std::shared_ptr<sampletest::MemoryCatalog> catalog;
    sSampleFileRecord record;
    std::unique_ptr<iAESampleDataSupplier> source;
};

}  // namespace

TEST(SampleFormatVoices, CompressedSampleWithoutFramesPlaysSilence) {
    // A stack whose overhead part is an empty compressed file, hit inside a batch so that its
    // stream reads from before the file's start. With a short hit in its place the same stack
    // sounds on the overheads.
    for (int overheadFrames : {0, 4096}) {
        SCOPED_TRACE(overheadFrames);
        cSamplerRig rig;
        std::vector<cAEQespSample*> sources;
        for (const char* part : {"CL", "OH"}) {
            sLoadedQesp qesp(ringingHit(part[0] == 'C' ? 8192 : overheadFrames, 0.05), rig.fManager.get());
            sources.push_back(dynamic_cast<cAEQespSample*>(qesp.source.get()));
            ASSERT_NE(sources.back(), nullptr);
            ASSERT_TRUE(rig.fManager->registerSample(std::string("000001_hit_") + part + "_v01_h0",
                                                     std::move(qesp.source)));
        }
        // Opened and loaded by the manager's worker, as a selected kit has them.
        rig.fManager->start();
        for (cAEQespSample* s : sources) {
            s->addUsers(1);
            s->requestRange(1, 0, -1);
        }
        for (int i = 0; i < 500 && !(sources[0]->isOpen() && sources[1]->isOpen() && rig.fManager->isIdle()); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(sources[0]->isOpen() && sources[1]->isOpen());
        ASSERT_EQ(sources[1]->getLength(), overheadFrames);

        sStackRecipe recipe;
        recipe.layers = 1;
        recipe.parts = {0, 1};
        rig.addStack(1, "hit", recipe);
        rig.build();
        rig.selectKit("Snare", 1);
        rig.render();
        // Inside the batch: every stream starts before frame 0 of its source.
        rig.noteOn(38, 127, 17);
        float close = 0.0f, overheads = 0.0f;
        for (int b = 0; b < 100; ++b) {
            rig.render();
            ASSERT_TRUE(rig.allFinite());
            close = std::max(close, rig.peak(0));
            overheads = std::max({overheads, rig.peak(1), rig.peak(2)});
        }
        EXPECT_GT(close, 0.1f);
        if (overheadFrames == 0)
            EXPECT_EQ(overheads, 0.0f);
        else
            EXPECT_GT(overheads, 0.01f);
        for (cAEQespSample* s : sources)
            s->addUsers(-1);
    }
}

// Hits of one slot and stroke every 70 ms (more than one 2048-frame region apart, so every
// voice sits in a region of its own) on a 4-second ringing sample, through the default pool
// (20 voices, stealing from 4 on, always from 16 on).
class SampleFormatStealing : public ::testing::Test {
protected:
    static constexpr int kHits = 60;
    static constexpr int kBatchesBetweenHits = 48;  // 3072 frames

    // For every hit, the earlier hits its allocation stole.
    std::vector<std::vector<int>> playHits(iAESampleDataSupplier& source) {
        cSamplerRig rig;
        rig.build();
        rig.render();
        cAEVoicePool& pool = rig.pool();
        tAESampleSlot slot;
        slot.fill(nullptr);
        slot[0] = &source;
        const float partGains[3] = {1.0f, 1.0f, 1.0f};

        std::map<const cAEVoice*, int> hitOf;
        std::vector<std::vector<int>> stolen;
        for (int hit = 0; hit < kHits; ++hit) {
            std::map<const cAEVoice*, bool> wasMuting;
            for (cAEVoice* v : rig.activeList())
                wasMuting[v] = v->muting;

            sAEVoiceStart s;
            s.params = &rig.slot(0);
            s.sampleSlot = &slot;
            s.velNorm = 1.0f;
            s.gain = 1.0f;
            s.partGains = partGains;
            s.partGainCount = 3;
            s.rate = 1.0;
            const cAEVoice* started = pool.allocateVoice(s);

            std::vector<int> cut;
            for (cAEVoice* v : rig.activeList())
                if (v != started && v->muting && wasMuting.count(v) && !wasMuting[v])
                    cut.push_back(hitOf[v]);
            hitOf[started] = hit;
            // Every voice cut was older than every voice left sounding.
            for (int c : cut) {
                for (cAEVoice* v : rig.activeList()) {
                    if (v != started && !v->muting) {
                        EXPECT_LT(c, hitOf[v]) << "hit " << hit << " cut hit " << c << " while hit " << hitOf[v]
                                               << " rings on";
                    }
                }
            }
            // The newest hit before this one always survives.
            for (int c : cut)
                EXPECT_LT(c, hit - 1) << "hit " << hit;
            stolen.push_back(cut);
            for (int b = 0; b < kBatchesBetweenHits; ++b)
                rig.render();
        }
        return stolen;
    }
};

TEST_F(SampleFormatStealing, OldestTailsGoFirstAndBothFormatsChooseAlike) {
    const sMaterial m = ringingHit(4 * int(kRate), 0.4);
    auto left = std::make_shared<std::vector<float>>(m.left);
    auto right = std::make_shared<std::vector<float>>(m.right);
    cAERawSample raw(kRate, left, right);
    sLoadedQesp qesp(m);
    qesp.loadHere();

    std::vector<std::vector<int>> fromRaw, fromQesp;
    {
        SCOPED_TRACE("raw");
        fromRaw = playHits(raw);
    }
    {
        SCOPED_TRACE("qesp");
        fromQesp = playHits(*qesp.source);
    }
    size_t cuts = 0;
    for (const auto& c : fromRaw)
        cuts += c.size();
    EXPECT_GT(cuts, size_t(kHits / 2));  // the pool was crowded: the stealer decided
    EXPECT_EQ(fromRaw, fromQesp);
}
