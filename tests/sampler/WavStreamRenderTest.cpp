// Kits rendered offline with their WAV samples streamed through caches of several ceilings,
// against the same kits held whole in memory: the output must not depend on the cache. The
// kit is the build's demo kit; without it the tests are skipped.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "AESampleManager.h"
#include "AEWavSample.h"
#include "BryAudioFiles.h"
#include "KitRender.h"
#include "PelmorGlobals.h"
#include "TempHome.h"
#include "TraceLines.h"

namespace {

namespace fs = std::filesystem;

constexpr float kStreamRate = 48000.0f;
constexpr double kSeconds = 10.0;
constexpr int64_t kMegabyte = int64_t(1) << 20;

std::string demoKit() {
    const std::string folder = std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav";
    return fs::exists(folder + "/Sampler.txt") ? folder : std::string();
}

std::string groove(const std::string& name) {
    return std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/" + name;
}

// Streaming settings for the managers made while it lives.
class cStreamingScope {
public:
    explicit cStreamingScope(const sSampleStreamingSettings& settings) : fSaved(getSampleStreamingSettings()) {
        setSampleStreamingSettings(settings);
    }
    ~cStreamingScope() { setSampleStreamingSettings(fSaved); }

private:
    sSampleStreamingSettings fSaved;
};

sSampleStreamingSettings streamed(int64_t ceiling) {
    sSampleStreamingSettings s;
    s.cacheCeiling = ceiling;
    return s;
}

sSampleStreamingSettings whole() {
    sSampleStreamingSettings s;
    s.streamWav = false;
    return s;
}

struct sRendered {
    std::vector<std::vector<float>> out;
    // Of the streaming cache, read while the renderer lived (-1: samples held whole).
    int64_t ceiling = -1;
    int64_t evictions = -1;
};

// The first kSeconds of a groove and a second of ringing; damage, when given, runs after the
// kit is loaded and before it plays.
sRendered renderKit(const std::string& kit, const std::string& grooveFile, const sSampleStreamingSettings& settings,
                    const std::function<void()>& damage = nullptr) {
    cStreamingScope scope(settings);
    kitrender::cKitRenderer renderer(kit, kStreamRate);
    EXPECT_TRUE(renderer.getLoadErrors().empty());
    std::vector<kitrender::sTimedEvent> events = kitrender::midiFileToFrames(groove(grooveFile), kStreamRate);
    while (!events.empty() && events.back().frame >= kSeconds * kStreamRate)
        events.pop_back();
    EXPECT_FALSE(events.empty());
    if (damage)
        damage();
    sRendered r;
    renderer.render(events, static_cast<int64_t>((kSeconds + 1.0) * kStreamRate), 512, r.out);
    // The renderer's globals are the process's while it lives.
    if (cAEWavCache* cache = getPelmorGlobals()->getSampleManager()->getWavCache()) {
        r.ceiling = cache->getCeiling();
        r.evictions = cache->getEvictions();
    }
    return r;
}

void expectIdentical(const sRendered& got, const sRendered& want) {
    ASSERT_EQ(got.out.size(), want.out.size());
    for (size_t c = 0; c < got.out.size(); ++c) {
        ASSERT_EQ(got.out[c].size(), want.out[c].size());
        if (std::memcmp(got.out[c].data(), want.out[c].data(), got.out[c].size() * sizeof(float)) == 0)
            continue;
        size_t i = 0;
        while (std::memcmp(&got.out[c][i], &want.out[c][i], sizeof(float)) == 0)
            ++i;
        ADD_FAILURE() << "channel " << c << " differs from frame " << i << ": " << got.out[c][i] << " instead of "
                      << want.out[c][i];
    }
}

float peakOf(const sRendered& r) {
    float peak = 0.0f;
    for (const std::vector<float>& channel : r.out)
        for (float x : channel)
            peak = std::isfinite(x) ? std::max(peak, std::fabs(x)) : INFINITY;
    return peak;
}

// A 24-bit PCM WAV file of decaying noise under a few partials.
std::vector<uint8_t> longWav(int channels, int rate, int frames, uint32_t seed) {
    const uint32_t dataBytes = uint32_t(frames) * uint32_t(channels) * 3u;
    std::vector<uint8_t> b;
    auto put = [&b](uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    b.insert(b.end(), {'R', 'I', 'F', 'F'});
    put(36 + dataBytes + (dataBytes & 1u), 4);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put(16, 4);
    put(1, 2);
    put(uint32_t(channels), 2);
    put(uint32_t(rate), 4);
    put(uint32_t(rate * channels * 3), 4);
    put(uint32_t(channels * 3), 2);
    put(24, 2);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put(dataBytes, 4);
    b.reserve(b.size() + dataBytes + 1);
    uint32_t state = seed * 2654435761u + 7u;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        const double envelope = std::exp(-0.45 * t);
        const double partials = 0.3 * std::sin(2.0 * M_PI * 523.0 * t) + 0.2 * std::sin(2.0 * M_PI * 1377.0 * t);
        for (int c = 0; c < channels; ++c) {
            state = state * 1664525u + 1013904223u;
            const double noise = double(int32_t(state)) / 2147483648.0;
            const double v = 0.6 * envelope * (0.5 * noise + partials);
            put(uint32_t(int32_t(std::lround(v * 8388607.0))), 3);
        }
    }
    if (dataBytes & 1u)
        b.push_back(0);
    return b;
}

// A copy of a kit in a temporary folder, removed with it.
class cKitCopy {
public:
    cKitCopy(const std::string& kit, const char* prefix) : fFolder(testhome::makeTempFolder(prefix)) {
        fs::copy(kit, fFolder, fs::copy_options::recursive);
    }
    ~cKitCopy() {
        std::error_code error;
        fs::remove_all(fFolder, error);
    }
    cKitCopy(const cKitCopy&) = delete;
    cKitCopy& operator=(const cKitCopy&) = delete;
    const std::string& path() const { return fFolder; }

private:
    std::string fFolder;
};

std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The demo kit with its crash and ride overhead samples made long (beyond what stays resident
// for a voice to start), made once and removed at exit.
class cLongKit : public cKitCopy {
public:
    cLongKit() : cKitCopy(demoKit(), "pelmor-long-kit") {
        uint32_t seed = 1;
        for (const char* piece : {"Crash", "Ride"})
            for (const fs::directory_entry& e : fs::directory_iterator(path() + "/Samples/" + piece)) {
                if (e.path().extension() != ".wav" || e.path().filename().string().find("_OH_") == std::string::npos)
                    continue;
                BryAudioFiles::MemoryByteReader bytes(readFile(e.path()));
                BryAudioFiles::WAVReader reader(bytes);
                const int rate = static_cast<int>(reader.getSampleRate());
                const std::vector<uint8_t> wav = longWav(reader.getNumChannels(), rate, 10 * rate, seed++);
                std::ofstream out(e.path(), std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
            }
    }
};

const std::string& longKit() {
    static cLongKit kit;
    return kit.path();
}

struct sKitCase {
    const char* label;
    bool longSamples;
    const char* groove;
    bool middleEvicts;  // the groove reads more than the middle ceiling holds besides the heads
                        // (and so more than the minimum's slots)
};

void PrintTo(const sKitCase& c, std::ostream* out) { *out << c.label; }

class WavStreamRender : public ::testing::TestWithParam<sKitCase> {};

TEST_P(WavStreamRender, StreamedIsBitIdenticalToWholeAtEveryCeiling) {
    if (demoKit().empty())
        GTEST_SKIP() << "no demo kit";
    const sKitCase& c = GetParam();
    const std::string kit = c.longSamples ? longKit() : demoKit();
    const sRendered reference = renderKit(kit, c.groove, whole());
    ASSERT_EQ(reference.evictions, -1);
    ASSERT_GT(peakOf(reference), 0.05f);

    struct sCeiling {
        const char* label;
        int64_t bytes;
        bool evicts;  // room for every head, not for all that the render reads after them
    };
    // The demo kit's heads take about 31 MB. Below that (the minimum) the heads stay beyond the
    // ceiling and the rest streams through the ceiling's worth of slots, evicting all the time
    // when the samples are long.
    const sCeiling ceilings[] = {
        {"default", 0, false},
        {"middle", 48 * kMegabyte, c.middleEvicts},
        {"minimum", cAEWavCache::kMinimumCeiling, c.middleEvicts},
    };
    for (const sCeiling& ceiling : ceilings) {
        SCOPED_TRACE(ceiling.label);
        const sRendered r = renderKit(kit, c.groove, streamed(ceiling.bytes));
        EXPECT_EQ(r.ceiling, ceiling.bytes ? ceiling.bytes : cAEWavCache::defaultCeiling());
        if (ceiling.evicts) {
            EXPECT_GT(r.evictions, 0);
        }
        expectIdentical(r, reference);
    }
}

INSTANTIATE_TEST_SUITE_P(WavStream, WavStreamRender,
                         ::testing::Values(sKitCase{"DemoDense", false, "dense.mid", false},
                                           sKitCase{"DemoPop", false, "pop.mid", false},
                                           sKitCase{"LongDense", true, "dense.mid", true},
                                           sKitCase{"LongPop", true, "pop.mid", false}),
                         [](const ::testing::TestParamInfo<sKitCase>& info) { return std::string(info.param.label); });

TEST(WavStreamRender, CeilingsOutsideTheUsableRangeAreClampedTracedAndRenderTheSame) {
    if (demoKit().empty())
        GTEST_SKIP() << "no demo kit";
    const int64_t memory = int64_t(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE);
    const sRendered reference = renderKit(demoKit(), "dense.mid", whole());
    struct sCase {
        const char* label;
        int64_t requested;  // as the render tool passes "--cache-mb 0" on, and far more than the memory
        int64_t used;
    };
    for (const sCase& c : {sCase{"zero", 1, cAEWavCache::kMinimumCeiling}, sCase{"beyond memory", 4 * memory, memory / 2}}) {
        SCOPED_TRACE(c.label);
        cTraceLines traces(true);
        const sRendered r = renderKit(demoKit(), "dense.mid", streamed(c.requested));
        EXPECT_EQ(r.ceiling, c.used);
        EXPECT_TRUE(traces.contains("Sample cache ceiling")) << c.label;
        expectIdentical(r, reference);
    }
}

// Long crash samples cut short and long ride samples removed once the kit is loaded: what they no
// longer hold plays as silence, the render runs to its end.
TEST(WavStreamRender, RenderOverAKitDamagedAfterLoadingFinishes) {
    if (demoKit().empty())
        GTEST_SKIP() << "no demo kit";
    const cKitCopy copy(longKit(), "pelmor-damaged-kit");
    const std::string& kit = copy.path();
    const sRendered reference = renderKit(kit, "dense.mid", whole());

    cTraceLines traces(true);
    const sRendered r = renderKit(kit, "dense.mid", streamed(cAEWavCache::kMinimumCeiling), [&] {
        for (const char* piece : {"Crash", "Ride"})
            for (const fs::directory_entry& e : fs::directory_iterator(kit + "/Samples/" + piece)) {
                if (e.path().filename().string().find("_OH_") == std::string::npos)
                    continue;
                if (piece[0] == 'C')
                    fs::resize_file(e.path(), 44 + 48000 * 6);  // a second of stereo
                else
                    fs::remove(e.path());
            }
    });
    ASSERT_EQ(r.out.size(), reference.out.size());
    for (size_t c = 0; c < r.out.size(); ++c)
        EXPECT_EQ(r.out[c].size(), reference.out[c].size());
    const float peak = peakOf(r);
    EXPECT_TRUE(std::isfinite(peak));
    EXPECT_LE(peak, peakOf(reference) * 1.5f);
    EXPECT_TRUE(traces.contains("ends early"));
}

}  // namespace
