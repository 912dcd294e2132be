// Raw sources report the peak of the 2048-frame region that holds a position, exactly as the
// compressed file of the same material stores it for its cluster, so the voice stealer sees
// the same levels whichever format a kit ships in. Spliced and looped sources report the
// level of the region that really plays.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "AELoopedSample.h"
#include "AEQespSample.h"
#include "AERawSample.h"
#include "AESplicedSample.h"
#include "QespEncoder.h"
#include "SampleTestUtils.h"

using namespace sampletest;

namespace {

constexpr int kRegion = 2048;

// Material whose region peaks are known: a quiet bed everywhere and one spike per region,
// on either channel, of either sign.
struct sMaterial {
    std::vector<float> left, right;
    std::vector<float> peaks;  // per region
};

struct sSpike {
    int frame;
    bool right;
    float value;
};

sMaterial makeMaterial(int frames, const std::vector<sSpike>& spikes, bool mono) {
    sMaterial m;
    m.left.resize(size_t(frames));
    for (int i = 0; i < frames; ++i)
        m.left[size_t(i)] = 0.01f * float(std::sin(0.05 * i));
    m.right = m.left;
    for (const sSpike& s : spikes) {
        if (mono || !s.right)
            m.left[size_t(s.frame)] = s.value;
        if (mono || s.right)
            m.right[size_t(s.frame)] = s.value;
    }
    const int regions = (frames + kRegion - 1) / kRegion;
    m.peaks.assign(size_t(regions), 0.0f);
    for (int i = 0; i < frames; ++i) {
        float& p = m.peaks[size_t(i / kRegion)];
        p = std::max({p, std::fabs(m.left[size_t(i)]), std::fabs(m.right[size_t(i)])});
    }
    return m;
}

// A raw and a compressed source of the same material.
struct sPair {
    sPair(const sMaterial& m, bool mono) {
        auto left = std::make_shared<std::vector<float>>(m.left);
        raw.reset(new cAERawSample(44100.0f, left, mono ? left : std::make_shared<std::vector<float>>(m.right)));
        const std::vector<uint8_t> bytes =
            encodeQespFile(m.left.data(), m.right.data(), int32_t(m.left.size()), mono ? 1 : 2, 44100.0f);
        catalog = std::make_shared<MemoryCatalog>();
        sSampleFileRecord record;
        record.baseName = "levels";
        record.mainEntry = sResourceEntryRef(catalog, catalog->add("levels.qesp", bytes));
        qesp = openSample(&manager, record);
        qesp->addUsers(1);
        qesp->requestRange(1, 0, -1);
        manager.serveAll();
    }
    RecordingManager manager;
    std::shared_ptr<MemoryCatalog> catalog;
    std::unique_ptr<iAESampleDataSupplier> raw;
    std::unique_ptr<iAESampleDataSupplier> qesp;
};

struct sLevelCase {
    const char* name;
    int frames;
    bool mono;
    std::vector<sSpike> spikes;
    int loudestRegion;
};

}  // namespace

TEST(RegionLevels, RawAndCompressedSourcesReportTheSameRegionPeaks) {
    const sLevelCase cases[] = {
        // A decaying hit: the first region is the loudest.
        {"decay", 5 * kRegion + 100, false,
         {{10, false, 0.9f}, {kRegion + 5, true, -0.5f}, {2 * kRegion, false, 0.25f},
          {4 * kRegion - 1, true, 0.125f}, {5 * kRegion + 99, false, -0.0625f}},
         0},
        // A slow swell: the loudest region comes later; a negative spike on the right counts
        // by its magnitude.
        {"swell", 4 * kRegion, false,
         {{100, false, 0.1f}, {kRegion + 100, false, 0.3f}, {3 * kRegion - 1, true, -0.8f}, {3 * kRegion, false, 0.4f}},
         2},
        // Two regions share the greatest level: the first of them is the peak.
        {"tie", 4 * kRegion, false,
         {{5, false, 0.2f}, {kRegion + 7, true, 0.7f}, {2 * kRegion + 9, false, -0.7f}, {3 * kRegion, false, 0.1f}},
         1},
        {"mono", 3 * kRegion + 1, true, {{7, false, 0.3f}, {kRegion + 1, false, -0.6f}, {3 * kRegion, false, 0.2f}}, 1},
        {"one frame", 1, false, {{0, true, -0.4f}}, 0},
        {"empty", 0, false, {}, 0},
    };
    for (const sLevelCase& c : cases) {
        SCOPED_TRACE(c.name);
        const sMaterial m = makeMaterial(c.frames, c.spikes, c.mono);
        sPair p(m, c.mono);
        EXPECT_EQ(p.raw->getPeakPosition(), c.loudestRegion * kRegion);
        EXPECT_EQ(p.qesp->getPeakPosition(), c.loudestRegion * kRegion);

        std::vector<int> offsets = {-kRegion, -1, c.frames, c.frames + 1, c.frames + 5 * kRegion};
        for (int r = 0; r * kRegion < c.frames; ++r)
            for (int f : {r * kRegion, r * kRegion + 1, std::min((r + 1) * kRegion, c.frames) - 1})
                offsets.push_back(f);
        for (int offset : offsets) {
            SCOPED_TRACE(offset);
            const int region = offset >= 0 ? offset / kRegion : -1;
            // Regions hold whole clusters: a position past the last frame but inside the last
            // region still has that region's level.
            const float expected = region >= 0 && region < int(m.peaks.size()) ? m.peaks[size_t(region)] : 0.0f;
            EXPECT_EQ(p.raw->getLevelAt(offset), expected);
            EXPECT_EQ(p.qesp->getLevelAt(offset), expected);
        }
    }
}

TEST(RegionLevels, SplicedAndLoopedSourcesFollowTheRegionThatPlays) {
    const sMaterial m = makeMaterial(4 * kRegion, {{0, false, 0.8f}, {kRegion, false, 0.4f}, {2 * kRegion, true, -0.2f},
                                                   {3 * kRegion, false, 0.1f}},
                                     false);
    sPair p(m, false);
    for (iAESampleDataSupplier* inner : {p.raw.get(), p.qesp.get()}) {
        // The first 3000 frames, then the material again from frame 5000 (region 2) on.
        cAESplicedSample spliced(inner, 3000, inner, 5000);
        EXPECT_EQ(spliced.getLevelAt(2999), m.peaks[1]);
        EXPECT_EQ(spliced.getLevelAt(3000), m.peaks[2]);
        EXPECT_EQ(spliced.getLevelAt(3000 + 3 * kRegion - 5000), m.peaks[3]);

        // Frames 1000 .. 2*2048+10 repeat: from the loop end on the loop's start plays again.
        const int end = 2 * kRegion + 10;
        cAELoopedSample looped(inner, 1000, end);
        EXPECT_EQ(looped.getLevelAt(end - 1), m.peaks[2]);
        EXPECT_EQ(looped.getLevelAt(end), m.peaks[0]);
        EXPECT_EQ(looped.getLevelAt(end + kRegion), m.peaks[1]);  // frame 1000 + 2048
        EXPECT_EQ(looped.getLevelAt(end + 10 * (end - 1000)), m.peaks[0]);
    }
}
