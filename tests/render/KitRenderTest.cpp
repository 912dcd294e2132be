// The demo kit played through the MIDI input and drum sampler blocks, as the
// render tool and the demo do it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "BryWavWriter.h"
#include "KitRender.h"
#include "RenderTestSupport.h"
#include "TempHome.h"

#include "CountingAllocator.h"

using testalloc::gAllocations;
using testalloc::gCounting;

namespace {

using rendertest::groove;
using rendertest::kitDir;
using rendertest::kRate;
using rendertest::readBytes;

// Renders the demo kit inside the test process and checks the sound for silence, level, clicks,
// repeatability and heap use. Events come from midiFileToFrames with their times in frames,
// firstSeconds shortens them where a whole groove is not needed, and render fills either one
// vector per channel or a sink called stretch by stretch. The two allocation tests share the
// testalloc counters, which must be armed only around the measured second pass and put back
// afterwards.
std::vector<kitrender::sTimedEvent> firstSeconds(std::vector<kitrender::sTimedEvent> events, double seconds)
{
    // Relies on the events being in time order. An event exactly at the limit goes too, and a note
    // held across it loses its note-off.
    while (!events.empty() && events.back().frame >= seconds * kRate)
        events.pop_back();
    return events;
}

// Mixes in each sample's bit pattern byte by byte, XOR first and then multiply, as FNV-1a does. A
// change in a single bit or in the order of channels or samples gives another hash. The golden
// value below depends on these constants.
uint64_t hashChannels(const std::vector<std::vector<float>>& channels)
{
    uint64_t h = 1469598103934665603ull;
    for (const std::vector<float>& c : channels)
        for (float x : c) {
            uint32_t bits;
            std::memcpy(&bits, &x, 4);
            for (int i = 0; i < 4; ++i) {
                // Shifting takes the low byte first whatever the host's byte order.
                h ^= (bits >> (8 * i)) & 0xFF;
                h *= 1099511628211ull;
            }
        }
    return h;
}

// The names in silent must match those of getChannelNames; an empty list demands sound on every
// channel.
struct cGrooveCase {
    const char* kit;
    const char* file;
    std::vector<std::string> silent;  // channels the groove never feeds
};

class DemoGrooves : public ::testing::TestWithParam<cGrooveCase> {};

TEST_P(DemoGrooves, SoundOnEveryFedChannelZeroElsewhereAndNoClicks)
{
    const cGrooveCase& c = GetParam();
    kitrender::cKitRenderer renderer(kitDir(c.kit), kRate);
    EXPECT_TRUE(renderer.getLoadErrors().empty());
    std::vector<kitrender::sTimedEvent> events = kitrender::midiFileToFrames(groove(c.file), kRate);
    ASSERT_FALSE(events.empty());
    // One second past the last event, so that the tails are checked too.
    const int64_t frames = events.back().frame + static_cast<int64_t>(kRate);
    std::vector<std::vector<float>> out;
    renderer.render(events, frames, 512, out);
    std::vector<std::string> names = renderer.getChannelNames();
    ASSERT_EQ(names.size(), out.size());

    // Attack windows: 20 ms after every note-on (one batch of latency added).
    std::vector<char> attack(static_cast<size_t>(frames), 0);
    // The mask drops the MIDI channel, and a note-on with velocity 0 is a note-off, so it opens no
    // window. A hit at frame 1000 marks frames 1064 to 2023.
    for (const kitrender::sTimedEvent& e : events)
        if ((e.event.status & 0xF0) == 0x90 && e.event.data2 > 0)
            for (int64_t k = e.frame + 64; k < std::min(frames, e.frame + 64 + 960); ++k)
                attack[static_cast<size_t>(k)] = 1;

    for (size_t ch = 0; ch < out.size(); ++ch) {
        SCOPED_TRACE(names[ch]);
        float peak = 0.0f;
        for (float x : out[ch]) {
            // Tested sample by sample, because std::max below would pass over a NaN.
            ASSERT_TRUE(std::isfinite(x));
            peak = std::max(peak, std::fabs(x));
        }
        bool silent = std::find(c.silent.begin(), c.silent.end(), names[ch]) != c.silent.end();
        if (silent) {
            // Exactly zero, not merely quiet: nothing at all may leak into a channel that is not
            // fed.
            EXPECT_EQ(peak, 0.0f);
            continue;
        }
        EXPECT_GT(peak, 0.05f);
        // Float output is not clipped at 1.0, so loud hits may exceed it; 4.0 catches a runaway
        // level.
        EXPECT_LT(peak, 4.0f);
        // Tonal close microphones are smooth once the attack is over: a jump
        // there is a click (a voice cut off, a stale or skipped frame).
        bool tonal = names[ch] == "KickClose" || names[ch].rfind("Tom", 0) == 0;
        if (tonal) {
            float jump = 0.0f;
            for (size_t k = 1; k < out[ch].size(); ++k)
                if (!attack[k])
                    jump = std::max(jump, std::fabs(out[ch][k] - out[ch][k - 1]));
            // The limit follows the channel's own level: with a peak of 0.5, neighbouring samples
            // may differ by less than 0.05.
            EXPECT_LT(jump, 0.1f * peak);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(KitRender, DemoGrooves,
                         ::testing::Values(cGrooveCase{"wav", "pop.mid", {"RideClose"}},
                                           cGrooveCase{"wav", "dense.mid", {}},
                                           cGrooveCase{"qesp", "dense.mid", {}}));

TEST(KitRender, SameInputGivesBitIdenticalOutputWhateverTheHostBlockSize)
{
    std::vector<kitrender::sTimedEvent> events =
        firstSeconds(kitrender::midiFileToFrames(groove("dense.mid"), kRate), 3.0);
    std::vector<uint64_t> hashes;
    // 17 is smaller than the 64-frame batch and does not divide it, while 4096 spans 64 batches.
    for (int block : {512, 17, 64, 4096}) {
        // A new renderer for each block size, so no voice or other state carries over from the
        // previous render.
        kitrender::cKitRenderer renderer(kitDir("wav"), kRate);
        std::vector<std::vector<float>> out;
        renderer.render(events, static_cast<int64_t>(4 * kRate), block, out);
        hashes.push_back(hashChannels(out));
    }
    for (uint64_t h : hashes)
        EXPECT_EQ(h, hashes[0]);
    // Golden value of this render: changes only when the kit, the grooves or
    // the sampler's sound change on purpose.
    EXPECT_EQ(hashes[0], 0x4c22c50b8fcdf47bull) << std::hex << hashes[0];
}

TEST(KitRender, RenderingAllocatesNothingAfterWarmUp)
{
    kitrender::cKitRenderer renderer(kitDir("wav"), kRate);
    std::vector<kitrender::sTimedEvent> events =
        firstSeconds(kitrender::midiFileToFrames(groove("dense.mid"), kRate), 10.0);
    std::vector<std::vector<float>> out;
    // The first pass brings the streamed sample data in: an offline render reads what the cache
    // does not hold yet itself.
    renderer.render(events, static_cast<int64_t>(10 * kRate), 512, out);
    // Reset after the first pass, whose allocations are allowed.
    gAllocations = 0;
    // The sample manager's worker loads sample data meanwhile: only this thread counts.
    testalloc::gOnlyThread = std::this_thread::get_id();
    // Switched on last and off first, so that only the render between is counted, not the test's
    // own work.
    gCounting = true;
    renderer.render(events, static_cast<int64_t>(10 * kRate), 512, out);
    gCounting = false;
    // A default thread ID stands for no thread; the filter must not stay on this one for later
    // tests.
    testalloc::gOnlyThread = std::thread::id();
    EXPECT_EQ(gAllocations.load(), 0);
}

std::string scratchFile(const char* name)
{
    // The process ID keeps test runs side by side from sharing a file. The caller removes it.
    return (std::filesystem::temp_directory_path() / (std::string("pelmor-kitrender-") + std::to_string(::getpid()) +
                                                      "-" + name)).string();
}

TEST(KitRender, StreamedFileIsByteIdenticalToTheWholeSongBuiltInMemory)
{
    std::vector<kitrender::sTimedEvent> events =
        firstSeconds(kitrender::midiFileToFrames(groove("dense.mid"), kRate), 6.0);
    // Not a whole number of the sink's stretches: the last one is short.
    const int64_t frames = static_cast<int64_t>(7 * kRate) + 64;
    const std::string path = scratchFile("stream.wav");
    for (int block : {512, 17}) {
        SCOPED_TRACE(block);
        std::vector<std::vector<float>> out;
        kitrender::cKitRenderer(kitDir("wav"), kRate).render(events, frames, block, out);
        const std::vector<uint8_t> expected = kitrender::floatWavFile(out, static_cast<int>(kRate));

        // Both renders start from a fresh renderer, so only the way the output is collected
        // differs.
        kitrender::cKitRenderer renderer(kitDir("wav"), kRate);
        BryAudioFiles::cWavStreamWriter writer(path, renderer.getChannelCount(), static_cast<int>(kRate));
        int calls = 0;
        kitrender::sRenderResult r =
            renderer.render(events, frames, block, [&](const float* const* channels, int n) {
                writer.write(channels, n);
                ++calls;
            });
        // Must come before the file is read back, as the WAV header is completed last.
        writer.finish();
        EXPECT_EQ(r.frames, frames);
        // Division rounded up: with stretches of 1000 frames, 2500 frames would take (2500 + 999)
        // / 1000 = 3 calls.
        EXPECT_EQ(calls, (frames + kitrender::cKitRenderer::kSinkFrames - 1) / kitrender::cKitRenderer::kSinkFrames);
        // Compared inside EXPECT_TRUE so that a mismatch does not print the files' bytes.
        EXPECT_TRUE(readBytes(path) == expected);
    }
    std::remove(path.c_str());
}

TEST(KitRender, StreamingToAFileAllocatesNothingAfterWarmUp)
{
    kitrender::cKitRenderer renderer(kitDir("wav"), kRate);
    std::vector<kitrender::sTimedEvent> events =
        firstSeconds(kitrender::midiFileToFrames(groove("dense.mid"), kRate), 10.0);
    const std::string path = scratchFile("alloc.wav");
    BryAudioFiles::cWavStreamWriter writer(path, renderer.getChannelCount(), static_cast<int>(kRate));
    // Built before counting starts, so that only its calls are measured, not its construction.
    const kitrender::BlockSink sink = [&](const float* const* channels, int n) { writer.write(channels, n); };
    // The first pass brings the streamed sample data in.
    renderer.render(events, static_cast<int64_t>(10 * kRate), 512, sink);
    gAllocations = 0;
    // The sample manager's worker loads sample data meanwhile: only this thread counts.
    testalloc::gOnlyThread = std::this_thread::get_id();
    gCounting = true;
    renderer.render(events, static_cast<int64_t>(10 * kRate), 512, sink);
    gCounting = false;
    testalloc::gOnlyThread = std::thread::id();
    EXPECT_EQ(gAllocations.load(), 0);
    writer.finish();
    // Both passes went into the same writer: 10 s of warm-up and 10 s measured.
    EXPECT_EQ(writer.getFramesWritten(), static_cast<uint64_t>(20 * kRate));
    std::remove(path.c_str());
}

TEST(KitRender, UnreadableKitOrMidiIsAnError)
{
    // Each failure has to throw: a missing kit folder, a file that is no MIDI file and a missing
    // file. None may come back as an empty kit or event list.
    EXPECT_ANY_THROW(kitrender::cKitRenderer(std::string(PELMOR_BINARY_DIR) + "/no-such-kit", kRate));
    EXPECT_ANY_THROW(kitrender::midiFileToFrames(std::string(PELMOR_SOURCE_DIR) + "/README.md", kRate));
    EXPECT_ANY_THROW(kitrender::midiFileToFrames("/no/such/file.mid", kRate));
}

}  // namespace
