// At a step of exactly one frame from a whole position the streams copy their frames instead
// of interpolating them. Here every reader is run twice over the same source, once as it
// chooses and once with interpolation forced on, and the outputs must match bit for bit:
// raw, compressed and block-aligned sources, window refills inside and between batches,
// positions that turn fractional and whole again, and frames that are -0, subnormal, infinite
// or NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "AEQespSample.h"
#include "AERawSample.h"
#include "AESampleStream.h"
#include "SampleStreamTestSupport.h"
#include "SampleTestUtils.h"

using namespace sampletest;

namespace {

// A reader with access to the switch and the batch test.
template <class Base>
class Probe : public Base {
public:
    void interpolateAlways() { this->fInterpolateAlways = true; }
    bool isUnit(double rate, const float* pitch) const { return this->isUnitBatch(rate, pitch); }
};
using StereoProbe = Probe<cAESampleStream>;
using CloseProbe = Probe<cAECloseSampleStream>;

// Equal bits: a -0 against a +0, or NaN payloads, count as different.
::testing::AssertionResult sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0)
            return ::testing::AssertionFailure() << "frame " << i << ": " << a[i] << " against " << b[i];
    return ::testing::AssertionSuccess();
}

// The batches' pitch values, cycled: whole positions at ratio 1, then 8 frames at 1 + 1/32
// (the position turns fractional by a quarter frame), batches at 1 from that fraction, 8
// frames at 1 + 3/32 (whole again), and a batch whose one pitch value leaves 1.
std::vector<std::vector<float>> pitchPlan() {
    const std::vector<float> unit(8, 1.0f);
    std::vector<float> quarter = unit, threeQuarters = unit, wobble = unit;
    quarter[3] = 1.03125f;
    threeQuarters[0] = 1.09375f;
    wobble[5] = 0.5f;
    return {unit, unit, unit, quarter, unit, unit, threeQuarters, unit, unit, unit, wobble, unit, unit};
}

// Frames with values the copy must not take as they are: -0, subnormals, a run of +0 (kept
// as it is), an infinity and a NaN, each with its own neighbourhood.
std::vector<float> awkwardSignal(int frames, int channel) {
    std::vector<float> v = makeSignal(frames, channel);
    auto at = [&](int i, float x) {
        if (i < frames)
            v[size_t(i)] = x;
    };
    for (int i = 300; i < 340; ++i)
        at(i, 0.0f);
    at(410 + channel, -0.0f);
    at(555, std::numeric_limits<float>::denorm_min());
    at(556, -1e-40f);
    at(1500 + 3 * channel, std::numeric_limits<float>::infinity());
    at(2222, std::numeric_limits<float>::quiet_NaN());
    at(3000, -std::numeric_limits<float>::infinity());
    for (int i = 4100; i < 4200; i += 7)
        at(i, -0.0f);
    return v;
}

struct sSourceCase {
    const char* name;
    float rate;  // the source's and the engine's rate
};

void PrintTo(const sSourceCase& c, std::ostream* os) { *os << c.name << " at " << c.rate << " Hz"; }

class CopyPath : public ::testing::TestWithParam<sSourceCase> {
protected:
    void SetUp() override {
        const int frames = 12000;
        const std::string kind = GetParam().name;
        const float rate = GetParam().rate;
        if (kind == "compressed") {
            std::vector<float> l = makeSignal(frames, 0), r = makeSignal(frames, 1);
            for (int i = 5000; i < 7000; ++i)  // digital silence inside the sample
                l[size_t(i)] = r[size_t(i)] = 0.0f;
            const std::vector<uint8_t> bytes = encodeQespFile(l.data(), r.data(), frames, 2, rate);
            catalog = std::make_shared<MemoryCatalog>();
            sSampleFileRecord record;
            record.baseName = "tom";
            record.mainEntry = sResourceEntryRef(catalog, catalog->add("tom.qesp", bytes));
            qesp = std::make_unique<cAEQespSample>(&manager, record);
            source = qesp.get();
        } else if (kind == "blocks") {
            // Reads of whole 100-frame blocks, at most 300 frames at a time.
            blocks = std::make_unique<RampSource>(frames, 100, 300, rate);
            source = blocks.get();
        } else {
            raw = std::make_unique<cAERawSample>(rate, std::make_shared<std::vector<float>>(awkwardSignal(frames, 0)),
                                                 std::make_shared<std::vector<float>>(awkwardSignal(frames, 1)));
            source = raw.get();
        }
    }

    // After the readers started (they are the source's users): the first frames resident, as
    // a voice has them; the rest streams in while the readers run.
    void loadStart() {
        if (qesp) {
            qesp->requestRange(1, 0, 4096);
            manager.serveAll();
        }
    }

    std::shared_ptr<MemoryCatalog> catalog;
    RecordingManager manager;
    std::unique_ptr<cAEQespSample> qesp;
    std::unique_ptr<RampSource> blocks;
    std::unique_ptr<cAERawSample> raw;
    iAESampleDataSupplier* source = nullptr;
};

TEST_P(CopyPath, StereoReadsMatchTheInterpolation) {
    const double engineRate = GetParam().rate;
    const std::vector<std::vector<float>> pitches = pitchPlan();
    for (int offset : {0, 7, 61}) {
        SCOPED_TRACE(offset);
        StereoProbe copied, reference;
        copied.prepare(engineRate);
        reference.prepare(engineRate);
        reference.interpolateAlways();
        copied.start(source, 1.0, offset);
        reference.start(source, 1.0, offset);
        loadStart();
        std::vector<float> cl(kBatch), cr(kBatch), rl(kBatch), rr(kBatch);
        int unitBatches = 0;
        for (int batch = 0; batch < 200 && !reference.isFinished(); ++batch) {
            const float* pitch = pitches[size_t(batch) % pitches.size()].data();
            unitBatches += copied.isUnit(1.0, pitch) ? 1 : 0;
            copied.readStereo(1.0, pitch, cl.data(), cr.data());
            reference.readStereo(1.0, pitch, rl.data(), rr.data());
            manager.serveAll();
            ASSERT_TRUE(sameBits(cl, rl)) << "left, batch " << batch;
            ASSERT_TRUE(sameBits(cr, rr)) << "right, batch " << batch;
            ASSERT_EQ(copied.getReadPosition(), reference.getReadPosition());
            ASSERT_EQ(copied.getFraction(), reference.getFraction());
        }
        // The fixture runs the copy most of the time, also after a fractional stretch.
        EXPECT_GT(unitBatches, 100);
    }
}

TEST_P(CopyPath, PairReadsMatchTheInterpolation) {
    const double engineRate = GetParam().rate;
    const std::vector<std::vector<float>> pitches = pitchPlan();
    // Both streams fed, and a pair whose first stream has no source (the second leads).
    for (bool firstFed : {true, false}) {
        SCOPED_TRACE(firstFed);
        StereoProbe a, b, refA, refB;
        for (StereoProbe* s : {&a, &b, &refA, &refB})
            s->prepare(engineRate);
        refA.interpolateAlways();
        refB.interpolateAlways();
        a.start(firstFed ? source : nullptr, 1.0, 5);
        refA.start(firstFed ? source : nullptr, 1.0, 5);
        b.start(source, 1.0, 5);
        refB.start(source, 1.0, 5);
        loadStart();
        std::vector<std::vector<float>> out(4, std::vector<float>(kBatch)), ref(4, std::vector<float>(kBatch));
        for (int batch = 0; batch < 200 && !refB.isFinished(); ++batch) {
            const float* pitch = pitches[size_t(batch) % pitches.size()].data();
            cAESampleStream::readPair(a, b, 1.0, pitch, out[0].data(), out[1].data(), out[2].data(), out[3].data());
            cAESampleStream::readPair(refA, refB, 1.0, pitch, ref[0].data(), ref[1].data(), ref[2].data(),
                                      ref[3].data());
            manager.serveAll();
            for (int k = 0; k < 4; ++k)
                ASSERT_TRUE(sameBits(out[size_t(k)], ref[size_t(k)])) << "lane " << k << ", batch " << batch;
            ASSERT_EQ(b.getReadPosition(), refB.getReadPosition());
        }
    }
}

TEST_P(CopyPath, CloseReadsMatchTheInterpolation) {
    const double engineRate = GetParam().rate;
    const std::vector<std::vector<float>> pitches = pitchPlan();
    CloseProbe copied, reference;
    copied.prepare(engineRate);
    reference.prepare(engineRate);
    reference.interpolateAlways();
    copied.start(source, 1.0, 3);
    reference.start(source, 1.0, 3);
    loadStart();
    // Gain and balance glide to new targets now and then.
    std::vector<float> out(kBatch), ref(kBatch);
    for (int batch = 0; batch < 200 && !reference.isFinished(); ++batch) {
        const float* pitch = pitches[size_t(batch) % pitches.size()].data();
        const float gain = (batch / 20) % 2 ? 0.3f : 0.9f;
        const float balance = (batch / 30) % 2 ? 0.2f : 0.5f;
        copied.readMono(1.0, pitch, gain, balance, out.data());
        reference.readMono(1.0, pitch, gain, balance, ref.data());
        manager.serveAll();
        ASSERT_TRUE(sameBits(out, ref)) << "batch " << batch;
        ASSERT_EQ(copied.getGain(), reference.getGain());
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, CopyPath,
                         ::testing::Values(sSourceCase{"raw", 44100.0f}, sSourceCase{"raw", 48000.0f},
                                           sSourceCase{"compressed", 44100.0f}, sSourceCase{"blocks", 96000.0f}),
                         [](const ::testing::TestParamInfo<sSourceCase>& info) {
                             return std::string(info.param.name) + std::to_string(int(info.param.rate));
                         });

}  // namespace
