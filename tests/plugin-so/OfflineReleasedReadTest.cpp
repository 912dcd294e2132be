// An offline render over a kit whose Ride and Crash files stop answering after the kit was
// registered (a network disk that hangs), the disk answering again mid-render: every Ride note
// from then on sounds as with the whole kit, instead of being dropped because its head is not
// in memory yet. The demo app through the render library, in this process, with the reads held
// by the sample engine's test hook.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "AESampleManager.h"
#include "AEWavSample.h"
#include "PelmorGlobals.h"
#include "PelmorInstance.h"
#include "instance-demo/DemoTestSupport.h"
#include "samples/SampleTestUtils.h"
#include "samples/StuckSampleReads.h"

namespace releasedread {

using namespace demotest;
using sampletest::cStuckSampleReads;

constexpr int kBlock = 512;
constexpr double kSeconds = 8.0;
// The reads return when the render reaches this frame (2.1 s); the next Ride note is at 2.5 s.
constexpr int64_t kReleaseFrame = 100800;
constexpr int64_t kNextRideFrame = 120000;
// The kit wait's limit, and the stall limit, longer: the wait gives up while the held files do
// not count as stalled yet, so their notes find no head in memory (nor silence to play).
constexpr std::chrono::milliseconds kLimit(3000);
constexpr std::chrono::milliseconds kStall(5000);
// Only a render that hangs takes this long (a loaded machine slows the rest several times over).
constexpr std::chrono::milliseconds kSlack(90000);

// Kick, snare and hi-hats for four bars at 120 BPM; the ride on and after every beat (at
// velocities that reach several layers), but for a rest around the release.
std::vector<PlugWrap::cMidiEvent> groove(int64_t first, int n)
{
    struct sHit {
        double beat;
        uint8_t note;
        uint8_t velocity;
    };
    std::vector<sHit> hits;
    for (int beat = 0; beat < 16; ++beat) {
        hits.push_back({double(beat), uint8_t(beat % 2 ? 38 : 36), uint8_t(100 + 5 * (beat % 3))});
        hits.push_back({beat + 0.0, 42, 90});
        hits.push_back({beat + 0.5, 42, 60});
        // None from 1 s to 2.5 s: the ride sounds only from notes after the release then.
        if (beat < 2 || beat >= 5) {
            hits.push_back({double(beat), 51, uint8_t(60 + 7 * (beat % 8))});
            hits.push_back({beat + 0.25, 51, uint8_t(110 - 9 * (beat % 6))});
        }
    }
    std::vector<PlugWrap::cMidiEvent> events;
    for (const sHit& h : hits) {
        const int64_t frame = static_cast<int64_t>(h.beat * 0.5 * kRate);
        if (frame < first || frame >= first + n)
            continue;
        PlugWrap::cMidiEvent e{};
        e.time = static_cast<int32_t>(frame - first);
        e.status = 0x90;
        e.data1 = h.note;
        e.data2 = h.velocity;
        events.push_back(e);
    }
    std::stable_sort(events.begin(), events.end(),
                     [](const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b) { return a.time < b.time; });
    return events;
}

class OfflineReleasedRead : public DemoTest {
protected:
    void SetUp() override
    {
        DemoTest::SetUp();
        fSaved = getSampleStreamingSettings();
        sSampleStreamingSettings settings = fSaved;
        settings.stallLimitMilliseconds = kStall.count();
        setSampleStreamingSettings(settings);
    }
    void TearDown() override
    {
        DemoTest::TearDown();
        setSampleStreamingSettings(fSaved);
    }

    struct sRun {
        std::vector<std::vector<float>> out;
        bool finished = false;
        bool releasedInTime = true;
    };

    // Boots and renders offline as a host does (blocks on one thread, idle ticks on another from
    // the start); stuck, when given, lets go at the release frame, and the render goes on once
    // the held reads have returned.
    sRun renderOffline(cStuckSampleReads* stuck)
    {
        sRun run;
        boot();
        cPelmorInstance* instance = fRenderer->getInstance();
        EXPECT_NE(instance, nullptr);
        if (!instance)
            return run;
        instance->setKitWaitLimit(kLimit);
        fRenderer->prepare(kRate, kBlock);
        const int channels = fRenderer->getChannelCount();
        std::atomic<bool> stop{false};
        std::thread ticks([&] {
            while (!stop.load()) {
                fRenderer->getPlug().idle();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        auto render = std::async(std::launch::async, [&] {
            std::vector<std::vector<float>> out(static_cast<size_t>(channels));
            std::vector<std::vector<float>> buffers(static_cast<size_t>(channels), std::vector<float>(kBlock));
            std::vector<float*> pointers;
            for (auto& buffer : buffers)
                pointers.push_back(buffer.data());
            const int64_t total = static_cast<int64_t>(kSeconds * kRate);
            for (int64_t position = 0; position < total && !stop.load(); position += kBlock) {
                if (stuck && position <= kReleaseFrame && kReleaseFrame < position + kBlock) {
                    // The disk answers from here on: the held reads have returned to their
                    // samples, not only left the disk (a reader still finishing one keeps its
                    // file stalled, and a note on it silent).
                    stuck->release();
                    run.releasedInTime = sampletest::waitFor(
                        [&] {
                            cAEWavCache* cache = getPelmorGlobals()->getSampleManager()->getWavCache();
                            return stuck->held() == 0 && (!cache || cache->getReadsOutstanding() == 0);
                        },
                        std::chrono::seconds(10));
                }
                const std::vector<PlugWrap::cMidiEvent> events = groove(position, kBlock);
                for (auto& buffer : buffers)
                    std::fill(buffer.begin(), buffer.end(), 0.0f);
                cSampleReadWaitScope reads(true);
                cKitWaitScope kit(true);
                fRenderer->getPlug().process(kBlock, pointers.data(), 0, channels, static_cast<int>(events.size()),
                                             events.empty() ? nullptr : events.data());
                for (int c = 0; c < channels; ++c)
                    out[size_t(c)].insert(out[size_t(c)].end(), buffers[size_t(c)].begin(), buffers[size_t(c)].end());
            }
            return out;
        });
        run.finished = render.wait_for(kLimit + kSlack) == std::future_status::ready;
        if (!run.finished) {
            stop.store(true);
            if (stuck)
                stuck->release();
        }
        run.out = render.get();
        stop.store(true);
        ticks.join();
        return run;
    }

    sSampleStreamingSettings fSaved;
};

// The first frame from `from` on where the channels differ; the length when they do not.
size_t firstDifference(const std::vector<float>& a, const std::vector<float>& b, size_t from)
{
    size_t i = from;
    while (i < a.size() && i < b.size() && std::memcmp(&a[i], &b[i], sizeof(float)) == 0)
        ++i;
    return i < a.size() || i < b.size() ? i : a.size();
}

TEST_F(OfflineReleasedRead, RideNotesAfterTheDiskAnswersAgainSoundAsWithTheWholeKit)
{
    const std::set<std::string> stuckNames = samplesOf({"Ride", "Crash"});
    ASSERT_FALSE(stuckNames.empty()) << "no demo kit";

    const sRun whole = renderOffline(nullptr);
    ASSERT_TRUE(whole.finished);

    cStuckSampleReads files(stuckNames, cStuckSampleReads::eHow::kHang);
    const sRun released = renderOffline(&files);
    ASSERT_TRUE(released.finished);
    EXPECT_TRUE(released.releasedInTime);

    const std::vector<std::string>& names = channelNames();
    ASSERT_EQ(whole.out.size(), names.size());
    ASSERT_EQ(released.out.size(), names.size());
    // Before the release the held files play as silence (once the kit wait has given up, a note
    // on them waits until they count as stalled); every Ride note from then on sounds as with the
    // whole kit, and the other pieces do throughout.
    const size_t ride = size_t(std::find(names.begin(), names.end(), "Ride") - names.begin());
    for (const char* piece : {"Ride", "Kick", "Snare", "HiHat"}) {
        const size_t c = size_t(std::find(names.begin(), names.end(), piece) - names.begin());
        ASSERT_LT(c, names.size());
        const size_t from = c == ride ? size_t(kNextRideFrame) : 0;
        ASSERT_GT(peak(std::vector<float>(whole.out[c].begin() + from, whole.out[c].end())), 0.0f) << piece;
        const size_t at = firstDifference(released.out[c], whole.out[c], from);
        EXPECT_EQ(at, whole.out[c].size()) << piece << " differs from frame " << at << " (" << at / kRate << " s)";
    }
}

}  // namespace releasedread
