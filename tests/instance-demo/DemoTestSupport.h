#pragma once
// The demo app booted from its installed folder (PELMOR_DEMO_APP_DIR) through the render
// library, as a host would; the other domains point at a temporary tree.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Alert.h"
#include "PelmorGlobals.h"
#include "PlugRender.h"
#include "globals/GlobalsTestSupport.h"

namespace demotest {

constexpr float kRate = 48000.0f;

// The host channels of the demo app, in order.
inline const std::vector<std::string>& channelNames()
{
    static const std::vector<std::string> names = {"Mix",   "Mix",    "Kick",   "Snare",    "HiHat",    "Tom 1",
                                                   "Tom 2", "Tom 3",  "Tom 4",  "Crash",    "Ride",     "Extra",
                                                   "Overhead", "Overhead", "Room", "Room", "Bus", "Bus"};
    return names;
}
// Channels that no kit piece feeds.
inline const std::vector<int>& unfedChannels()
{
    static const std::vector<int> channels = {8, 11, 16, 17};
    return channels;
}

// A kit piece: its host parameters' prefix, a General MIDI note that plays it, and the host
// channel of its close microphone. Toms count from the highest, as drummers number them.
struct sPiece {
    const char* name;
    uint8_t note;
    int channel;
};
inline const std::vector<sPiece>& pieces()
{
    static const std::vector<sPiece> all = {{"Kick", 36, 2},  {"Snare", 38, 3}, {"HiHat", 42, 4}, {"Tom 1", 48, 5},
                                            {"Tom 2", 45, 6}, {"Tom 3", 41, 7}, {"Crash", 49, 9}, {"Ride", 51, 10}};
    return all;
}

inline plugrender::sTimedEvent noteOn(int64_t frame, uint8_t note, uint8_t velocity = 110)
{
    plugrender::sTimedEvent e;
    e.frame = frame;
    e.event.status = 0x90;
    e.event.data1 = note;
    e.event.data2 = velocity;
    return e;
}

// One hit of every kit piece, `spacing` frames apart from frame `first`.
inline std::vector<plugrender::sTimedEvent> everyPiece(int64_t first, int64_t spacing)
{
    std::vector<plugrender::sTimedEvent> events;
    for (size_t i = 0; i < pieces().size(); ++i)
        events.push_back(noteOn(first + static_cast<int64_t>(i) * spacing, pieces()[i].note));
    return events;
}

inline float peak(const std::vector<float>& channel)
{
    float p = 0.0f;
    for (float x : channel)
        p = std::max(p, std::fabs(x));
    return p;
}

using tParams = std::vector<std::pair<std::string, float>>;

class DemoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(std::string(PELMOR_DEMO_APP_DIR) + "/Params.csv"))
            GTEST_SKIP() << "demo content not installed";
        resetAlertStateForTesting();
    }
    void TearDown() override
    {
        fRenderer.reset();
        resetAlertStateForTesting();
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }

    // Every domain but the app in the temporary tree.
    std::vector<std::pair<std::string, std::string>> domains() const
    {
        std::vector<std::pair<std::string, std::string>> out;
        for (const char* domain : globalstest::cGlobalsFolders::kDomains)
            if (std::string(domain) != "app")
                out.emplace_back(domain, fFolders.folder(domain));
        return out;
    }

    plugrender::cPlugRenderer& boot()
    {
        fRenderer.reset();
        fRenderer = std::make_unique<plugrender::cPlugRenderer>(PELMOR_DEMO_APP_DIR, domains());
        return *fRenderer;
    }

    void setParams(const tParams& params)
    {
        for (const auto& p : params) {
            const int index = fRenderer->findParam(p.first);
            ASSERT_GE(index, 0) << p.first;
            fRenderer->getPlug().setParam(index, p.second);
        }
    }

    // Boots, sets the parameters, prepares for host buffers of `block` frames, waits for the
    // kit and renders.
    std::vector<std::vector<float>> render(const std::vector<plugrender::sTimedEvent>& events, int64_t frames,
                                           const tParams& params = {}, int block = 512)
    {
        boot();
        setParams(params);
        return prepareAndRender(events, frames, block);
    }

    std::vector<std::vector<float>> prepareAndRender(const std::vector<plugrender::sTimedEvent>& events,
                                                     int64_t frames, int block = 512)
    {
        fRenderer->prepare(kRate, block);
        fRenderer->waitForKit();
        std::vector<std::vector<float>> out;
        fRenderer->render(events, 120.0, frames, out);
        EXPECT_TRUE(fRenderer->takeAlerts().empty());
        return out;
    }

    globalstest::cGlobalsFolders fFolders;
    std::unique_ptr<plugrender::cPlugRenderer> fRenderer;
};

// The names of the demo kit's samples of the pieces (their folders' WAV files).
inline std::set<std::string> samplesOf(std::initializer_list<const char*> pieces)
{
    std::set<std::string> names;
    for (const char* piece : pieces) {
        const std::filesystem::path folder = std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav/Samples/" + piece;
        std::error_code error;
        for (const auto& e : std::filesystem::directory_iterator(folder, error))
            if (e.path().extension() == ".wav")
                names.insert(e.path().stem().string());
    }
    return names;
}

}  // namespace demotest
