/*
 * Runs the sample stream readers batch by batch over sources with known frames and compares the
 * output with values worked out separately. batchPositions tracks the expected position in double
 * beside the stream's own whole position and fraction, so a wrong step, drift or a bad refill
 * shows up as a wrong ramp value. A stream is prepared with the engine rate first and started on a
 * source afterwards, because preparing it again drops the source. Ramp sources need no loading,
 * while the compressed source depends on its recorded load jobs being served between reads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "AEQespSample.h"
#include "AERawSample.h"
#include "AESampleStream.h"
#include "CatmullRomTable.h"
#include "QespFile.h"
#include "SampleStreamTestSupport.h"
#include "SampleTestUtils.h"

using namespace sampletest;

namespace {

// Row i holds the weights of four neighbouring frames for the fraction t = i / 256 between the
// middle two. Row 0 must be exactly 0, 1, 0, 0, so that a whole position returns its frame
// unchanged.
TEST(CatmullRomTable, HoldsTheFourWeightsPerFraction) {
    const sCatmullRomTable& table = getCatmullRomTable();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(&table) % 16, 0u);
    EXPECT_EQ(table.w[0][0], 0.0f);
    EXPECT_EQ(table.w[0][1], 1.0f);
    EXPECT_EQ(table.w[0][2], 0.0f);
    EXPECT_EQ(table.w[0][3], 0.0f);
    for (int i = 0; i < kCatmullRomRows; ++i) {
        const double t = i / 256.0;
        const double expected[4] = {-t * (1 - t) * (1 - t) / 2, (1 - t) * (2 + 2 * t - 3 * t * t) / 2,
                                    t * (1 + 4 * t - 3 * t * t) / 2, -t * t * (1 - t) / 2};
        double sum = 0;
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(table.w[i][k], expected[k], 1e-7) << i << "," << k;
            sum += table.w[i][k];
        }
        // Weights that sum to one keep a constant signal at its level; the limit is wider than for
        // a single weight because four rounding errors add up.
        EXPECT_NEAR(sum, 1.0, 1e-6);
    }
    // Halfway between two frames the weights are symmetric: t = 0.5 gives -0.0625, 0.5625, 0.5625,
    // -0.0625.
    EXPECT_EQ(table.w[128][0], table.w[128][3]);
    EXPECT_EQ(table.w[128][1], table.w[128][2]);
}

// Frame positions of one batch as the readers define them, in double: group g advances by
// 4 * step(g), frame j of a group sits at j * step(g).
std::vector<double> batchPositions(double& position, double ratio, const float* pitch) {
    std::vector<double> out;
    for (int g = 0; g < kBatch / 4; ++g) {
        // One pitch value serves two groups, that is eight frames, and the step is capped at 16.
        // With ratio 1 and pitch 0.5 a group at p reads p, p + 0.5, p + 1 and p + 1.5, and the
        // next group starts at p + 2.
        const double step = std::min(ratio * pitch[g / 2], 16.0);
        for (int j = 0; j < 4; ++j)
            out.push_back(position + step * j);
        // The caller's position moves on with the groups, so call this exactly once per batch
        // read; afterwards it holds the start of the next batch.
        position += 4 * step;
    }
    return out;
}

// One streaming setup: the ratio, the eight pitch values of a batch, and the block size and read
// limit that shape the RampSource.
struct RatioCase {
    double rate;
    float pitch[8];
    int block;
    int maxRead;
};

// Catmull-Rom reproduces straight lines, so streaming a ramp at any step gives the ramp's
// value at the (1/256-quantised) position: window refills, block alignment and short reads
// anywhere in a batch must not show.
TEST(SampleStream, PlaysRampsAtEveryRatioThroughWindowRefills) {
    const std::vector<RatioCase> cases = {
        {1.0, {1, 1, 1, 1, 1, 1, 1, 1}, 1, 1 << 30},
        {0.5, {1, 1, 1, 1, 1, 1, 1, 1}, 64, 1 << 30},
        {1.5, {1, 1, 1, 1, 1, 1, 1, 1}, 64, 100},
        {1.37, {1, 1, 1, 1, 1, 1, 1, 1}, 64, 2048},
        {16.0, {1, 1, 1, 1, 1, 1, 1, 1}, 64, 1 << 30},
        {1.0, {1, 2, 0.5, 16, 1.25, 3, 0.01, 1}, 64, 300},
    };
    for (const RatioCase& c : cases) {
        const int length = 200000;
        RampSource source(length, c.block, c.maxRead);
        cAESampleStream stream;
        stream.prepare(44100.0);
        stream.start(&source, c.rate, 0);
        EXPECT_EQ(source.users, 1);
        double position = 0.0;
        std::vector<float> left(kBatch), right(kBatch);
        int batches = 0;
        // A batch covers at most 64 * 16 = 1024 frames, so stopping 2000 frames before the end
        // keeps each expected value on the ramp.
        while (position < length - 2000 && batches < 400) {
            const std::vector<double> at = batchPositions(position, c.rate, c.pitch);
            stream.readStereo(c.rate, c.pitch, left.data(), right.data());
            for (int i = 0; i < kBatch; ++i) {
                // Frame p of the ramp has the value p + 1. With a slope of one, an error in
                // position is the same error in value, hence the 1.5 / 256 for the quantised
                // fraction; the relative part covers float rounding of large values.
                const double want = at[size_t(i)] + 1.0;
                ASSERT_NEAR(left[size_t(i)], want, 1.5 / 256 + want * 1e-6)
                    << "rate " << c.rate << " batch " << batches << " frame " << i;
                ASSERT_NEAR(right[size_t(i)], -want, 1.5 / 256 + want * 1e-6);
            }
            ++batches;
        }
        // The fraction counts 256ths of a frame, so it is scaled before it is added to the whole
        // position.
        EXPECT_NEAR(stream.getReadPosition() + stream.getFraction() / 256.0, position, 0.02);
        // The window is refilled in reads of up to 1024 frames, not per group.
        const double consumed = position;
        // Sources with a small read limit need more calls and are left out. At ratio 1, 400
        // batches consume 25600 frames, which allows 28 + 12 + 3 = 43 calls; one read per group
        // would take 6400.
        if (c.maxRead > 2048) {
            EXPECT_LE(source.readCalls, int(consumed / (1024 - 128)) + 2 * batches / 64 + 3) << c.rate;
        }
        // Every refill keeps the next 32768 frames coming at priority 1.
        ASSERT_FALSE(source.requests.empty());
        EXPECT_EQ(source.requests.back().priority, 1);
        EXPECT_EQ(source.requests.back().count, 32768);
    }
}

TEST(SampleStream, ExactRatioOneReproducesTheSourceAndStartsOnItsFrame) {
    RampSource source(1000);
    cAESampleStream stream;
    stream.prepare(48000.0);
    const float pitch[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    // This ratio cancels the quotient of the two rates: 48000 / 44100 * 44100 / 48000 is a step of
    // exactly one source frame per output frame.
    const double rate = 48000.0 / 44100.0;  // source at 44100 played at the engine's 48000
    stream.start(&source, rate, 10);
    // The start offset counts output frames of silence before the source begins, so an offset of
    // 10 at step one puts the position at -10.
    EXPECT_EQ(stream.getReadPosition(), -10);
    EXPECT_EQ(stream.getFraction(), 0.0f);
    std::vector<float> left(kBatch), right(kBatch);
    stream.readStereo(rate, pitch, left.data(), right.data());
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(left[size_t(i)], 0.0f) << i;
    for (int i = 10; i < kBatch; ++i)
        EXPECT_EQ(left[size_t(i)], float(i - 10 + 1)) << i;
    // 64 frames on from -10.
    EXPECT_EQ(stream.getReadPosition(), 54);
    // Very high pitch is limited to 16 frames per frame.
    stream.start(&source, 40.0, 0);
    // 40 * 44100 / 48000 would be a step of 36.75. Capped at 16, the batch moves 1024 frames, and
    // its second output is frame 16 with the value 17.
    stream.readStereo(40.0, pitch, left.data(), right.data());
    EXPECT_EQ(stream.getReadPosition(), 16 * kBatch);
    EXPECT_EQ(left[1], 17.0f);
}

TEST(SampleStream, PastTheEndIsSilentAndFinished) {
    RampSource source(100);
    cAESampleStream stream;
    stream.prepare(44100.0);
    const float pitch[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    stream.start(&source, 1.0, 0);
    std::vector<float> left(kBatch), right(kBatch);
    stream.readStereo(1.0, pitch, left.data(), right.data());
    EXPECT_FALSE(stream.isFinished());
    // The second batch covers positions 64 to 127: output 35 is frame 99, the last one with the
    // value 100, and output 36 is already past the end.
    stream.readStereo(1.0, pitch, left.data(), right.data());
    EXPECT_EQ(left[35], 100.0f);
    EXPECT_EQ(left[36], 0.0f);
    EXPECT_EQ(left[63], 0.0f);
    EXPECT_TRUE(stream.isFinished());
}

TEST(SampleStream, HoldsOneUseOfItsSupplier) {
    RampSource a(100), b(100);
    {
        cAESampleStream stream;
        stream.prepare(44100.0);
        stream.start(&a, 1.0, 0);
        // Restarting on the same source must not add a second use, while a change of source has to
        // release the old one.
        stream.start(&a, 1.0, 5);
        EXPECT_EQ(a.users, 1);
        stream.start(&b, 1.0, 0);
        EXPECT_EQ(a.users, 0);
        EXPECT_EQ(b.users, 1);
        // Preparing releases the source as well and leaves the stream finished. The stream is
        // started once more below so that its destructor has a use to give back.
        stream.prepare(44100.0);
        EXPECT_EQ(b.users, 0);
        EXPECT_TRUE(stream.isFinished());
        stream.start(&a, 1.0, 0);
    }
    EXPECT_EQ(a.users, 0);
    // Without a supplier the readers write silence.
    cAESampleStream empty;
    // Filled with ones, so a zero afterwards proves that the reader wrote the buffer.
    std::vector<float> left(kBatch, 1.0f), right(kBatch, 1.0f);
    const float pitch[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    empty.readStereo(1.0, pitch, left.data(), right.data());
    EXPECT_EQ(left[3], 0.0f);
}

TEST(SampleStream, PairReaderKeepsBothStreamsAtOnePosition) {
    // The two sources differ in block size and read limit, so their windows refill at different
    // moments while the position has to stay common.
    RampSource first(50000, 64, 500), second(60000, 1);
    cAESampleStream a, b;
    a.prepare(44100.0);
    b.prepare(44100.0);
    a.start(&first, 1.3, 3);
    b.start(&second, 1.0, 0);  // position taken from the first stream
    const float pitch[8] = {1.2f, 1.2f, 0.9f, 0.9f, 2, 2, 1, 1};
    std::vector<float> out[4];
    for (auto& o : out)
        o.resize(kBatch);
    // Three output frames of lead-in at ratio 1.3 are 3.9 source frames.
    double position = -3 * 1.3;
    for (int batch = 0; batch < 50; ++batch) {
        const std::vector<double> at = batchPositions(position, 1.3, pitch);
        cAESampleStream::readPair(a, b, 1.3, pitch, out[0].data(), out[1].data(), out[2].data(),
                                  out[3].data());
        for (int i = 0; i < kBatch; ++i) {
            const double want = at[size_t(i)] + 1.0;
            // From position 0 on no exception is needed, although interpolation there also reads
            // frame -1: its silence equals the value 0 that the ramp would have at -1.
            if (at[size_t(i)] < 0.0)
                continue;  // the silence before the start is not part of the ramp
            ASSERT_NEAR(out[0][size_t(i)], want, 1.5 / 256 + want * 1e-6) << batch << "," << i;
            ASSERT_NEAR(out[2][size_t(i)], want, 1.5 / 256 + want * 1e-6) << batch << "," << i;
            ASSERT_NEAR(out[3][size_t(i)], -want, 1.5 / 256 + want * 1e-6);
        }
        ASSERT_EQ(a.getReadPosition(), b.getReadPosition());
        ASSERT_EQ(a.getFraction(), b.getFraction());
    }
    // A second stream without a supplier writes zeros on its outputs.
    b.detach();
    cAESampleStream::readPair(a, b, 1.3, pitch, out[0].data(), out[1].data(), out[2].data(),
                              out[3].data());
    EXPECT_EQ(out[2][10], 0.0f);
    EXPECT_NE(out[0][10], 0.0f);
}

TEST(SampleStream, CloseChannelGlidesGainAndBalance) {
    RampSource source(100000);
    cAECloseSampleStream stream;
    stream.prepare(0.0);
    // A rate of 0 gives the coefficient of 44100, since 2 * pi * 40 / 44100 is 0.0056990343. Other
    // rates use their own quotient, as the check at 192000 shows.
    EXPECT_FLOAT_EQ(stream.getCoefficient(), float(1.0 - std::exp(-0.0056990343)));
    stream.prepare(192000.0);
    EXPECT_FLOAT_EQ(stream.getCoefficient(), float(1.0 - std::exp(-2.0 * M_PI * 40.0 / 192000.0)));
    stream.prepare(44100.0);
    const float coefficient = stream.getCoefficient();
    stream.start(&source, 1.0, 0);
    // Setting the values directly puts both glides at 0.5, from where the read moves them towards
    // the targets passed to it.
    stream.setGain(0.5f);
    stream.setBalance(0.5f);
    const float pitch[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    std::vector<float> out(kBatch);
    // Balance 0.5 of a ramp and its negative cancels; move the gain and balance.
    float gain = 0.5f, balance = 0.5f;
    stream.readMono(1.0, pitch, 1.0f, 0.0f, out.data());
    for (int g = 0; g < kBatch / 4; ++g) {
        // Once per group of four frames, gain and balance cover the coefficient's share of the
        // distance left, and the frames inside the group go there in quarters. At 44100 the
        // coefficient is about 0.00568, so the first gain step is 0.5 * 0.00568 = 0.00284.
        const float dg = (1.0f - gain) * coefficient;
        const float db = (0.0f - balance) * coefficient;
        for (int j = 0; j < 4; ++j) {
            const float x = float(g * 4 + j + 1);
            const float gj = gain + dg * (j * 0.25f);
            const float bj = balance + db * (j * 0.25f);
            // The mono output is gain * ((1 - balance) * left + balance * right); right is -x
            // here, which gives the minus sign.
            EXPECT_NEAR(out[size_t(g * 4 + j)], gj * ((1 - bj) * x - bj * x), 1e-4);
        }
        gain += dg;
        balance += db;
    }
    EXPECT_NEAR(stream.getGain(), gain, 1e-6);
    // Within 0.0001 of the target: snaps.
    stream.setGain(0.99995f);
    stream.setBalance(0.00005f);
    stream.readMono(1.0, pitch, 1.0f, 0.0f, out.data());
    EXPECT_EQ(stream.getGain(), 1.0f);
    EXPECT_EQ(stream.getBalance(), 0.0f);
    // The second batch starts at frame 64, whose left value is 65. Exact equality requires gain
    // and balance to be on their targets from the first frame.
    EXPECT_EQ(out[0], float(kBatch + 1));
}

// A stream over a compressed source gives bit for bit what it gives over the same frames held
// raw: block alignment of the compressed source never shows.
TEST(SampleStream, CompressedAndRawSourcesStreamAlike) {
    const int frames = 20000;
    std::vector<float> l = makeSignal(frames, 0), r = makeSignal(frames, 1);
    const std::vector<uint8_t> bytes = encodeQespFile(l.data(), r.data(), frames, 2, 44100.0f);
    cQespFileView view(bytes.data(), bytes.size());
    // The raw source holds the decoded frames, not the signal that was encoded; otherwise coding
    // loss would count as a streaming difference.
    auto decodedLeft = std::make_shared<std::vector<float>>(size_t(frames));
    auto decodedRight = std::make_shared<std::vector<float>>(size_t(frames));
    view.readFrames(0, frames, decodedLeft->data(), decodedRight->data());
    cAERawSample raw(44100.0f, decodedLeft, decodedRight);

    auto catalog = std::make_shared<MemoryCatalog>();
    sSampleFileRecord record;
    record.baseName = "tom";
    record.mainEntry = sResourceEntryRef(catalog, catalog->add("tom.qesp", bytes));
    RecordingManager manager;
    cAEQespSample qesp(&manager, record);

    const float pitch[8] = {1, 1.01f, 0.99f, 1, 1.5f, 1, 1, 0.7f};
    for (double rate : {1.0, 1.37, 0.5, 16.0}) {
        cAESampleStream a, b;
        a.prepare(44100.0);
        b.prepare(44100.0);
        a.start(&raw, rate, 7);
        b.start(&qesp, rate, 7);
        qesp.requestRange(1, 0, 32768);  // as a voice does before it starts
        // The manager merely queues load jobs, so they are run here before the first read and
        // again after each batch to bring in what the readers asked for meanwhile.
        manager.serveAll();
        std::vector<float> al(kBatch), ar(kBatch), bl(kBatch), br(kBatch);
        // At ratio 16 a batch covers nearly 1000 frames, so the 20000 frames run out long before
        // 120 batches; the slower ratios stop at the batch limit.
        for (int batch = 0; batch < 120 && !a.isFinished(); ++batch) {
            a.readStereo(rate, pitch, al.data(), ar.data());
            b.readStereo(rate, pitch, bl.data(), br.data());
            manager.serveAll();
            ASSERT_EQ(al, bl) << rate << " batch " << batch;
            ASSERT_EQ(ar, br) << rate << " batch " << batch;
        }
    }
}

}  // namespace
