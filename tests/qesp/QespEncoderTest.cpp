// The content encoder: quality and size on a drum hit, the half-step promise
// per sample, and the shapes of its output for mono, silence and short input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include "QespDecoder.h"
#include "QespEncoder.h"
#include "QespFile.h"
#include "QespReference.h"
#include "QespTestSignals.h"

using QespTestSignals::sStereo;

namespace {

struct sDecoded {
    std::vector<float> left, right;
};

// Sizes the output by the header's frame count, so the result has the length of the original
// signal and can be compared with it frame by frame.
sDecoded decodeAll(const std::vector<uint8_t>& file) {
    const cQespFileView view(file.data(), file.size());
    sDecoded d;
    d.left.resize(size_t(view.header().frames));
    d.right.resize(size_t(view.header().frames));
    view.readFrames(0, view.header().frames, d.left.data(), d.right.data());
    return d;
}

// Counts clusters per kind pair, for the printed report only. operator[] starts a new pair at 0
// before the increment.
std::map<std::pair<int32_t, int32_t>, int32_t> kindPairs(const std::vector<uint8_t>& file) {
    const cQespFileView view(file.data(), file.size());
    std::map<std::pair<int32_t, int32_t>, int32_t> pairs;
    for (const auto& e : view.clusters())
        ++pairs[{e.kindA, e.kindB}];
    return pairs;
}

}  // namespace

TEST(QespEncoder, DrumHitQualityAndSize) {
    const int32_t frames = 48000;
    const sStereo hit = QespTestSignals::drumHit(frames);
    const auto file = encodeQespFile(hit.left.data(), hit.right.data(), frames, 2, 48000.0f);
    const sDecoded out = decodeAll(file);
    const double snr = QespTestSignals::snrDb(hit, out.left, out.right);
    // 48000 frames are 192000 bytes of PCM, so the limit of 0.55 below allows about 105600 bytes
    // for the whole file, headers and tables included.
    const double ratio = double(file.size()) / (double(frames) * 2 * 2);  // against 16-bit stereo PCM
    std::printf("drum hit: %zu bytes, %.1f %% of 16-bit PCM, SNR %.2f dB\n", file.size(), 100.0 * ratio, snr);
    for (const auto& p : kindPairs(file))
        std::printf("  kinds (%d, %d): %d clusters\n", p.first.first, p.first.second, p.second);
    EXPECT_GE(snr, 45.0);
    EXPECT_LE(ratio, 0.55);
    // The returned count of checked samples must exceed half of the 96000, so the check cannot
    // pass by having looked at next to nothing.
    EXPECT_GT(QespTestSignals::checkHalfStep(file, hit), int64_t(frames));
}

// A louder burst with a higher target: the encoder falls back to its most
// accurate kinds where the target cannot be met, and still keeps every sample
// within half a step.
TEST(QespEncoder, NoisyHitKeepsHalfStepPromise) {
    // Three full clusters and a fourth with only 100 frames, 6244 in all, so the padded end of a
    // file is covered too.
    const int32_t frames = 3 * kQespFramesPerCluster + 100;
    const sStereo hit = QespTestSignals::drumHit(frames, 44100.0, 0.5, 9u);
    sQespEncoderSettings settings;
    settings.targetSnrDb = 70.0;
    const auto file = encodeQespFile(hit.left.data(), hit.right.data(), frames, 2, 44100.0f, settings);
    // Here both channels of every frame must be counted: 2 * 6244 = 12488.
    EXPECT_EQ(QespTestSignals::checkHalfStep(file, hit), int64_t(frames) * 2);
    const double snr = QespTestSignals::snrDb(hit, decodeAll(file).left, decodeAll(file).right);
    // The floor lies far below the target of 70 because the encoder may run out of more accurate
    // kinds before reaching it.
    EXPECT_GT(snr, 30.0);
}

TEST(QespEncoder, HigherTargetCostsBytesAndGainsQuality) {
    const int32_t frames = 24000;
    const sStereo hit = QespTestSignals::drumHit(frames);
    double lastSnr = 0.0;
    size_t lastSize = 0;
    for (double target : {30.0, 45.0, 60.0}) {
        sQespEncoderSettings settings;
        settings.targetSnrDb = target;
        const auto file = encodeQespFile(hit.left.data(), hit.right.data(), frames, 2, 48000.0f, settings);
        const sDecoded out = decodeAll(file);
        const double snr = QespTestSignals::snrDb(hit, out.left, out.right);
        // Size may stay equal between targets, but quality must rise strictly. The targets have to
        // be listed in ascending order for this to hold.
        EXPECT_GE(file.size(), lastSize) << target;
        EXPECT_GT(snr, lastSnr) << target;
        lastSnr = snr;
        lastSize = file.size();
    }
}

TEST(QespEncoder, MonoAndSilence) {
    const int32_t frames = 5000;
    const sStereo hit = QespTestSignals::drumHit(frames);
    {
        SCOPED_TRACE("mono: one channel in the header, no difference channel");
        // With one channel the right pointer may be null; the same null with two channels is
        // rejected, as the last test shows.
        const auto file = encodeQespFile(hit.left.data(), nullptr, frames, 1, 48000.0f);
        const cQespFileView view(file.data(), file.size());
        EXPECT_EQ(view.header().channels, 1);
        for (const auto& e : view.clusters())
            EXPECT_EQ(e.kindB, 0);
        const sDecoded out = decodeAll(file);
        EXPECT_EQ(out.left, out.right);
        // The decoder repeats the left channel on the right when kind B is 0, so the signal to
        // measure against holds left twice.
        sStereo mono{hit.left, hit.left};
        EXPECT_GE(QespTestSignals::snrDb(mono, out.left, out.right), 45.0);
    }
    {
        SCOPED_TRACE("silence: kinds (0, 0) and no data bytes");
        const std::vector<float> zeros(size_t(frames), 0.0f);
        // Blocks of kinds (0, 0) take 0 bytes, so the table still lists clusters while the data
        // area stays empty.
        const auto file = encodeQespFile(zeros.data(), zeros.data(), frames, 2, 48000.0f);
        const cQespFileView view(file.data(), file.size());
        EXPECT_EQ(view.header().dataSize, 0);
        for (const auto& e : view.clusters()) {
            EXPECT_EQ(e.kindA, 0);
            EXPECT_EQ(e.kindB, 0);
        }
        EXPECT_EQ(decodeAll(file).left, zeros);
    }
    {
        SCOPED_TRACE("no frames");
        // Null channels are accepted here because there are no frames to read from them.
        const auto file = encodeQespFile(nullptr, nullptr, 0, 2, 48000.0f);
        const cQespFileView view(file.data(), file.size());
        EXPECT_EQ(view.header().frames, 0);
        EXPECT_EQ(view.header().clusterCount, 0);
    }
}

TEST(QespEncoder, RejectsBadArguments) {
    // Each call below departs from a valid one in a single argument, so the exception can be
    // traced to that argument. NaN needs its own case: it fails every ordering comparison, so a
    // test for rates at or below 0 would let it through.
    const float x[4] = {};
    EXPECT_THROW(encodeQespFile(x, x, 4, 3, 48000.0f), std::invalid_argument);
    EXPECT_THROW(encodeQespFile(x, x, -1, 2, 48000.0f), std::invalid_argument);
    EXPECT_THROW(encodeQespFile(x, nullptr, 4, 2, 48000.0f), std::invalid_argument);
    EXPECT_THROW(encodeQespFile(x, x, 4, 2, 0.0f), std::invalid_argument);
    EXPECT_THROW(encodeQespFile(x, x, 4, 2, NAN), std::invalid_argument);
}
