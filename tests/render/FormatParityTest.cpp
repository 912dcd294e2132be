// The demo kit sounds the same from its WAV and its compressed samples: both formats give the
// voice stealer the same region levels, so a crowded passage keeps and cuts the same voices
// and the two renders differ only by the codec's error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "KitRender.h"
#include "TempHome.h"
#include "Model.h"
#include "RenderTestSupport.h"

namespace {

using rendertest::groove;
using rendertest::kitDir;
using rendertest::kRate;

// Rendered after the groove's last event: the tails ring out.
constexpr double kTailSeconds = 2.0;
// Chunks of the render, at whose ends the voice counter is read.
constexpr int64_t kChunkFrames = 2400;
// Windows of the local comparison: 50 ms.
constexpr int64_t kWindowFrames = 2400;

struct sRender {
    std::vector<std::string> names;
    std::vector<std::vector<float>> channels;
    int maxActiveVoices = 0;
};

// The dense groove (about 30 s) in chunks, noting the most voices sounding at once.
sRender renderDense(const char* kind) {
    kitrender::cKitRenderer renderer(kitDir(kind), kRate);
    EXPECT_TRUE(renderer.getLoadErrors().empty()) << kind;
    std::vector<kitrender::sTimedEvent> events = kitrender::midiFileToFrames(groove("dense.mid"), kRate);
    EXPECT_FALSE(events.empty());
    const int64_t total = (events.empty() ? 0 : events.back().frame) + static_cast<int64_t>(kTailSeconds * kRate);
    const int32_t counterRow = renderer.getStore()->find(std::string(kitrender::kPrefix) + "VoiceCounter");
    EXPECT_GE(counterRow, 0);

    sRender r;
    r.names = renderer.getChannelNames();
    r.channels.assign(r.names.size(), {});
    size_t next = 0;
    for (int64_t start = 0; start < total; start += kChunkFrames) {
        std::vector<kitrender::sTimedEvent> chunk;
        for (; next < events.size() && events[next].frame < start + kChunkFrames; ++next) {
            kitrender::sTimedEvent e = events[next];
            e.frame -= start;
            chunk.push_back(e);
        }
        std::vector<std::vector<float>> out;
        renderer.render(chunk, kChunkFrames, 512, out);
        for (size_t c = 0; c < out.size() && c < r.channels.size(); ++c)
            r.channels[c].insert(r.channels[c].end(), out[c].begin(), out[c].end());
        if (counterRow >= 0)
            r.maxActiveVoices =
                std::max(r.maxActiveVoices, static_cast<int>(renderer.getStore()->getFloat(counterRow)));
    }
    return r;
}

double energy(const std::vector<float>& v, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to; ++i)
        e += double(v[i]) * v[i];
    return e;
}

double errorEnergy(const std::vector<float>& a, const std::vector<float>& b, size_t from, size_t to) {
    double e = 0.0;
    for (size_t i = from; i < to; ++i) {
        const double d = double(a[i]) - b[i];
        e += d * d;
    }
    return e;
}

double snrDb(double signal, double error) {
    if (error <= 0.0)
        return 200.0;
    return 10.0 * std::log10(signal / error);
}

// The codec keeps each cluster's error energy 50 dB below the cluster's own energy (about
// 55 dB on a drum hit). A mix of voices keeps roughly that ratio; where voices partly cancel
// (the overhead and room pairs) a short window can lose several dB. A voice kept in one render
// and cut in the other leaves an error as loud as its tail: when the stealer judged the
// formats differently, the channels it touched fell to 8..27 dB overall and below 6 dB in
// their worst window. 40 dB overall and 30 dB in every audible window leave the codec 5 to
// 10 dB of margin and still catch a steal that differs between the formats.
constexpr double kMinChannelSnrDb = 40.0;
constexpr double kMinWindowSnrDb = 30.0;
// Windows quieter than this (-80 dBFS RMS) hold only the ends of tails, where the WAV's
// 24-bit steps and the codec's floor, not the mix, decide the ratio.
constexpr double kAudibleWindowRms = 1e-4;

TEST(FormatParity, CrowdedPassageSoundsTheSameFromWavAndCompressedSamples) {
    const sRender wav = renderDense("wav");
    const sRender qesp = renderDense("qesp");
    ASSERT_EQ(wav.names, qesp.names);
    ASSERT_EQ(wav.channels.size(), qesp.channels.size());
    // The passage crowds the pool well past the 4 voices from which the stealer may cut
    // (the counter is read between chunks, so it misses the densest moments).
    EXPECT_GE(wav.maxActiveVoices, 10);
    EXPECT_GE(qesp.maxActiveVoices, 10);

    for (size_t c = 0; c < wav.channels.size(); ++c) {
        SCOPED_TRACE(wav.names[c]);
        const std::vector<float>& a = wav.channels[c];
        const std::vector<float>& b = qesp.channels[c];
        ASSERT_EQ(a.size(), b.size());
        const double signal = energy(a, 0, a.size());
        ASSERT_GT(signal, 0.0);
        const double channelSnr = snrDb(signal, errorEnergy(a, b, 0, a.size()));

        double worstWindow = 200.0;
        size_t worstAt = 0;
        for (size_t w = 0; w + kWindowFrames <= a.size(); w += kWindowFrames) {
            const double s = energy(a, w, w + kWindowFrames);
            if (s < kAudibleWindowRms * kAudibleWindowRms * kWindowFrames)
                continue;
            const double snr = snrDb(s, errorEnergy(a, b, w, w + kWindowFrames));
            if (snr < worstWindow) {
                worstWindow = snr;
                worstAt = w;
            }
        }
        std::printf("[ parity   ] %-12s %6.1f dB overall, worst 50 ms window %6.1f dB at %.2f s\n",
                    wav.names[c].c_str(), channelSnr, worstWindow, worstAt / double(kRate));
        EXPECT_GE(channelSnr, kMinChannelSnrDb);
        EXPECT_GE(worstWindow, kMinWindowSnrDb) << "at " << worstAt / double(kRate) << " s";
    }
}

}  // namespace
