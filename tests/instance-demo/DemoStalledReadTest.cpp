// An offline render in a plug-in host over a kit whose Ride and Crash files stop answering (a
// network disk that hangs): the render waits for them no longer than the wait limit, every
// channel sounds as it does when those files are simply gone, and one alert names the files
// given up. Files that only pause for less than the limit render as a healthy kit, untold.
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "AESampleManager.h"
#include "AEWavSample.h"
#include "DemoTestSupport.h"
#include "PelmorInstance.h"
#include "TraceLines.h"
#include "samples/StuckSampleReads.h"

using namespace demotest;
using sampletest::cSlowSampleReads;
using sampletest::cStuckSampleReads;

namespace {

constexpr int kStallBlock = 512;
constexpr double kSeconds = 4.0;
// The kit wait's limit, and (shorter, so that the kit is in once the stuck files count as
// stalled and every note of the render starts as it does without them) the time after which a
// read that has not returned counts as stalled.
constexpr std::chrono::milliseconds kLimit(6000);
constexpr std::chrono::milliseconds kStall(2000);
// What the render may take beyond the limit.
constexpr std::chrono::milliseconds kSlack(10000);

// Two bars at 120 BPM: kick, snare, eighth hi-hats, ride on the beats, a crash on each bar.
std::vector<PlugWrap::cMidiEvent> groove(int64_t first, int n)
{
    struct sHit {
        double beat;
        uint8_t note;
        uint8_t velocity;
    };
    std::vector<sHit> hits;
    for (int beat = 0; beat < 8; ++beat) {
        hits.push_back({double(beat), uint8_t(beat % 2 ? 38 : 36), uint8_t(100 + 5 * (beat % 3))});
        hits.push_back({double(beat), 51, uint8_t(70 + 7 * beat)});
        hits.push_back({beat + 0.0, 42, 90});
        hits.push_back({beat + 0.5, 42, 60});
        if (beat % 4 == 0)
            hits.push_back({double(beat), 49, 120});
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

bool silent(const std::vector<float>& channel)
{
    for (float x : channel)
        if (x != 0.0f)
            return false;
    return true;
}

class DemoStalledReads : public DemoTest {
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
        std::chrono::milliseconds took{0};
        bool finished = false;
        std::vector<std::string> alerts;
    };

    // Boots and renders the groove offline as a host does: blocks on this thread, idle ticks on
    // a thread of their own from the start, the kit not waited for beforehand. A render that
    // takes longer than the limit and the slack is stopped (stuck, when given, lets go).
    sRun renderOffline(cStuckSampleReads* stuck)
    {
        sRun run;
        boot();
        cPelmorInstance* instance = fRenderer->getInstance();
        EXPECT_NE(instance, nullptr);
        if (!instance)
            return run;
        instance->setKitWaitLimit(kLimit);
        fRenderer->prepare(kRate, kStallBlock);
        const int channels = fRenderer->getChannelCount();
        std::atomic<bool> stop{false};
        std::thread ticks([&] {
            while (!stop.load()) {
                fRenderer->getPlug().idle();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        const auto start = std::chrono::steady_clock::now();
        auto render = std::async(std::launch::async, [&] {
            std::vector<std::vector<float>> out(static_cast<size_t>(channels));
            std::vector<std::vector<float>> buffers(static_cast<size_t>(channels), std::vector<float>(kStallBlock));
            std::vector<float*> pointers;
            for (auto& buffer : buffers)
                pointers.push_back(buffer.data());
            const int64_t total = static_cast<int64_t>(kSeconds * kRate);
            for (int64_t position = 0; position < total && !stop.load(); position += kStallBlock) {
                const std::vector<PlugWrap::cMidiEvent> events = groove(position, kStallBlock);
                for (auto& buffer : buffers)
                    std::fill(buffer.begin(), buffer.end(), 0.0f);
                cSampleReadWaitScope reads(true);
                cKitWaitScope kit(true);
                fRenderer->getPlug().process(kStallBlock, pointers.data(), 0, channels, static_cast<int>(events.size()),
                                             events.empty() ? nullptr : events.data());
                for (int c = 0; c < channels; ++c)
                    out[size_t(c)].insert(out[size_t(c)].end(), buffers[size_t(c)].begin(), buffers[size_t(c)].end());
            }
            return out;
        });
        run.finished = render.wait_for(kLimit + kSlack) == std::future_status::ready;
        run.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        if (!run.finished) {
            stop.store(true);
            if (stuck)
                stuck->release();
        }
        run.out = render.get();
        stop.store(true);
        ticks.join();
        // A host's timer after the last block (the second in case the first only queued it).
        for (int tick = 0; tick < 2; ++tick)
            fRenderer->getPlug().idle();
        run.alerts = fRenderer->takeAlerts();
        return run;
    }

    sSampleStreamingSettings fSaved;
};

}  // namespace

TEST_F(DemoStalledReads, ARenderWithTwoStuckPiecesFinishesWithinTheWaitLimitAndTheRestSoundsAsWithoutThem)
{
    const std::set<std::string> stuckNames = samplesOf({"Ride", "Crash"});
    ASSERT_FALSE(stuckNames.empty()) << "no demo kit";

    const sRun whole = renderOffline(nullptr);
    ASSERT_TRUE(whole.finished);
    EXPECT_TRUE(whole.alerts.empty()) << whole.alerts.front();
    const sRun gone = [&] {
        cStuckSampleReads files(stuckNames, cStuckSampleReads::eHow::kGone);
        return renderOffline(&files);
    }();
    ASSERT_TRUE(gone.finished);
    // Every read of those files pauses for under the stall limit: nothing is given up or told.
    const sRun paused = [&] {
        cSlowSampleReads files(stuckNames, kStall / 8, cSlowSampleReads::eWhich::kOpensAndReads);
        return renderOffline(nullptr);
    }();
    ASSERT_TRUE(paused.finished);
    EXPECT_TRUE(paused.alerts.empty()) << paused.alerts.front();
    ASSERT_EQ(paused.out.size(), whole.out.size());
    for (size_t c = 0; c < whole.out.size(); ++c)
        EXPECT_TRUE(paused.out[c] == whole.out[c]) << "channel " << c << " differs after a pause shorter than the limit";

    cTraceLines trace(true);
    cStuckSampleReads files(stuckNames, cStuckSampleReads::eHow::kHang);
    const sRun stalled = renderOffline(&files);
    EXPECT_TRUE(stalled.finished) << "not finished after " << stalled.took.count() << " ms";
    EXPECT_GT(files.held(), 0) << "no read of the stuck files was made";
    // The log names them while they hang (once they answer, no stalled read is left to name).
    const auto traced = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!trace.contains("has not answered a read") && std::chrono::steady_clock::now() < traced)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(trace.contains("has not answered a read"));
    files.release();
    // Told once, naming each file given up (none of the others) and saying that they come back.
    ASSERT_EQ(stalled.alerts.size(), 1u);
    const std::string& alert = stalled.alerts.front();
    std::printf("the alert: %s\n", plugrender::alertAsLine(alert).c_str());
    EXPECT_NE(alert.find("come back"), std::string::npos) << alert;
    size_t named = 0;
    for (const std::string& name : stuckNames)
        named += alert.find(name) != std::string::npos;
    EXPECT_GT(named, 0u) << alert;
    for (const std::string& name : samplesOf({"Kick", "Snare", "HiHat"}))
        EXPECT_EQ(alert.find(name), std::string::npos) << name << " answers, yet the alert names it: " << alert;
    std::printf("offline render of %.0f s: whole kit %lld ms, Ride and Crash gone %lld ms, stuck %lld ms\n", kSeconds,
                static_cast<long long>(whole.took.count()), static_cast<long long>(gone.took.count()),
                static_cast<long long>(stalled.took.count()));
    ASSERT_TRUE(stalled.finished);

    // The pieces play in the whole kit; without their files they are silent, stuck or gone.
    const std::vector<std::string>& names = channelNames();
    ASSERT_EQ(whole.out.size(), names.size());
    for (const char* piece : {"Ride", "Crash", "Kick", "Snare", "HiHat"}) {
        const size_t c = size_t(std::find(names.begin(), names.end(), piece) - names.begin());
        ASSERT_LT(c, names.size());
        EXPECT_FALSE(silent(whole.out[c])) << piece;
        const bool answers = std::string(piece) != "Ride" && std::string(piece) != "Crash";
        EXPECT_EQ(silent(gone.out[c]), !answers) << piece;
    }
    // Every channel of the stuck render is the one of the render without those files.
    ASSERT_EQ(stalled.out.size(), gone.out.size());
    for (size_t c = 0; c < gone.out.size(); ++c) {
        ASSERT_EQ(stalled.out[c].size(), gone.out[c].size());
        size_t i = 0;
        while (i < gone.out[c].size() && std::memcmp(&stalled.out[c][i], &gone.out[c][i], sizeof(float)) == 0)
            ++i;
        EXPECT_EQ(i, gone.out[c].size()) << "channel " << c << " (" << names[c] << ") differs from frame " << i;
    }
}
