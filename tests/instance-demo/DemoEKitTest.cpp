// The demo app played through its note-mapping block "EKit", which maps General MIDI and an
// electronic drum kit to the instrument's note layout: a performance as the e-kit sends it
// (its own notes, the hi-hat pedal on controller 4) starts the same kit pieces and strokes,
// with the same velocities, as the same performance in General MIDI.
#include <string>
#include <tuple>
#include <vector>

#include "AEVoicePool.h"
#include "DemoTestSupport.h"
#include "Model.h"
#include "PelmorAudio.h"
#include "PelmorInstance.h"
#include "TqSamplerBlock.h"

using namespace demotest;

namespace {

// (host process call, kit-piece slot, stroke index, normalised velocity) of a started voice.
using tStart = std::tuple<int64_t, int32_t, int32_t, float>;

plugrender::sTimedEvent event(int64_t frame, uint8_t status, uint8_t data1, uint8_t data2)
{
    plugrender::sTimedEvent e;
    e.frame = frame;
    e.event.status = status;
    e.event.data1 = data1;
    e.event.data2 = data2;
    return e;
}

// One stroke: the e-kit's note and the General MIDI note of the same piece and stroke.
struct sStroke {
    uint8_t ekit;
    uint8_t gm;
    uint8_t velocity;
};

const std::vector<sStroke>& strokes()
{
    static const std::vector<sStroke> all = {
        {36, 36, 100}, {38, 38, 90},  {40, 40, 70},  // kick, snare head and rim
        {42, 42, 80},  {22, 42, 60},  {46, 46, 85},  {26, 46, 95}, {44, 44, 50},  // hi-hat bow, edge, pedal
        {48, 48, 100}, {50, 48, 40},  {45, 45, 90},  {47, 45, 30}, {43, 41, 110}, {58, 41, 20},  // toms
        {49, 49, 120}, {55, 57, 64},  // crash edge and bow
        {51, 51, 77},  {59, 59, 88},  {53, 51, 99},  // ride bow, edge and bell
    };
    return all;
}

class DemoEKit : public DemoTest {
protected:
    // Renders in 64-frame host buffers and lists the voices the sampler started.
    // The host restores `state` first, when given.
    std::vector<tStart> play(const std::vector<plugrender::sTimedEvent>& events, bool mapping, int64_t frames,
                             const PlugWrap::tStateMap* state = nullptr)
    {
        boot();
        if (state)
            fRenderer->getPlug().setState(*state);
        fRenderer->getStore()->setFloat(fRenderer->getStore()->find("EKit_MAP_Internal_NoProcessing"),
                                        mapping ? 0.0f : 1.0f);
        std::vector<tStart> starts;
        std::vector<std::tuple<bool, int32_t, int32_t, float>> seen;
        int64_t call = 0;
        fRenderer->setProcessHook([&](bool before) {
            if (before)
                return;
            ++call;
            auto* engine = dynamic_cast<cPelmorAudioEngine*>(fRenderer->getInstance()->getEngine());
            if (engine == nullptr || !engine->getRoot())
                return;
            auto* sampler = dynamic_cast<Block::cTqSamplerBlock*>(engine->getRoot()->asConstruct()->getBlock("Drums").get());
            if (sampler == nullptr)
                return;
            cAEVoicePool& pool = *sampler->getEngine().getVoicePool();
            seen.resize(static_cast<size_t>(pool.getTotalVoices()));
            for (int32_t i = 0; i < pool.getTotalVoices(); ++i) {
                cAEVoice& v = pool.getVoice(i);
                const auto now = std::make_tuple(v.active, v.slot, v.strokeIndex, v.velNorm);
                // A voice started in this call: newly active, or restarted for another stroke.
                if (v.active && (now != seen[static_cast<size_t>(i)] || v.elapsedSeconds() < 64.0f / kRate))
                    starts.emplace_back(call, v.slot, v.strokeIndex, v.velNorm);
                seen[static_cast<size_t>(i)] = now;
            }
        });
        prepareAndRender(events, frames, 64);
        fRenderer->setProcessHook(nullptr);
        return starts;
    }
};

// Every stroke, as the e-kit sends it and in General MIDI, a quarter second apart.
struct sPerformance {
    std::vector<plugrender::sTimedEvent> ekit, gm;
    int64_t frames = 0;
};

sPerformance performance()
{
    const int64_t spacing = static_cast<int64_t>(kRate / 4);
    sPerformance p;
    int64_t frame = 1000;
    for (const sStroke& s : strokes()) {
        // The hi-hat pedal moves slowly between strokes; controller 7 is dropped.
        for (auto* stream : {&p.ekit, &p.gm})
            stream->push_back(event(frame - 500, 0xB9, 4, static_cast<uint8_t>(frame / 1000 % 128)));
        p.ekit.push_back(event(frame - 400, 0xB9, 7, 100));
        p.ekit.push_back(event(frame, 0x99, s.ekit, s.velocity));
        p.ekit.push_back(event(frame + 100, 0x89, s.ekit, 0));
        p.gm.push_back(event(frame, 0x99, s.gm, s.velocity));
        p.gm.push_back(event(frame + 100, 0x89, s.gm, 0));
        frame += spacing;
    }
    p.frames = frame + spacing;
    return p;
}

}  // namespace

TEST_F(DemoEKit, TheEKitPlaysTheSamePiecesAndStrokesAsGeneralMidi)
{
    const sPerformance p = performance();
    const std::vector<plugrender::sTimedEvent>& ekit = p.ekit;
    const std::vector<plugrender::sTimedEvent>& gm = p.gm;
    const int64_t frames = p.frames;
    const std::vector<tStart> reference = play(gm, true, frames);
    ASSERT_GE(reference.size(), strokes().size()) << "every General MIDI stroke starts a voice";
    EXPECT_EQ(play(ekit, true, frames), reference);
    // Without the mapping neither is in the instrument's layout.
    EXPECT_NE(play(gm, false, frames), reference);
    EXPECT_NE(play(ekit, false, frames), reference);
}

// A state that lacks the key map's rows (a project saved while the map's block was left out)
// plays the e-kit and General MIDI as a fresh instance does: a row the state does not hold takes
// the value the map gave it, not 0 ("unused").
TEST_F(DemoEKit, AStateWithoutTheKeyMapPlaysAsAFreshInstance)
{
    const sPerformance p = performance();
    const std::vector<tStart> reference = play(p.gm, true, p.frames);
    ASSERT_GE(reference.size(), strokes().size());
    PlugWrap::tStateMap state;
    fRenderer->getPlug().getState(state);
    size_t dropped = 0;
    for (auto it = state.begin(); it != state.end();)
        if (it->first.rfind("EKit_MAP_KeyMap_", 0) == 0) {
            it = state.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    ASSERT_GE(dropped, 128u);
    EXPECT_EQ(play(p.gm, true, p.frames, &state), reference);
    EXPECT_EQ(play(p.ekit, true, p.frames, &state), reference);
}

// The e-kit's pedal as e-kits send it: controller 4 at 127 (pressed) closes the hi-hat, 0 (up)
// opens it, and a file with no pedal data (a groove drawn in a DAW) plays its closed hi-hat
// closed. The instrument's own layout on channel 16 keeps its openness (0 closed).
TEST_F(DemoEKit, TheHiHatPedalClosesAt127AndAFileWithoutItPlaysClosed)
{
    const int64_t frames = 4000;
    // The instrument's own closed (49) and open (57) hi-hat notes, on channel 16.
    auto own = [&](uint8_t note) {
        return play({event(1000, 0x9F, note, 90), event(1100, 0x8F, note, 0)}, true, frames);
    };
    const std::vector<tStart> closed = own(49);
    const std::vector<tStart> open = own(57);
    ASSERT_FALSE(closed.empty());
    ASSERT_NE(closed, open);
    struct sCase {
        const char* what;
        std::vector<plugrender::sTimedEvent> pedal;
        const std::vector<tStart>& expected;
    };
    const std::vector<sCase> cases = {
        {"pedal pressed (127)", {event(500, 0xB9, 4, 127)}, closed},
        {"pedal up (0)", {event(500, 0xB9, 4, 0)}, open},
        {"no pedal data", {}, closed},
        {"pressed, then up", {event(300, 0xB9, 4, 127), event(500, 0xB9, 4, 0)}, open},
        {"openness 127 in the instrument's layout", {event(500, 0xBF, 4, 127)}, open},
    };
    for (const sCase& c : cases) {
        std::vector<plugrender::sTimedEvent> events = c.pedal;
        events.push_back(event(1000, 0x99, 42, 90));
        events.push_back(event(1100, 0x89, 42, 0));
        EXPECT_EQ(play(events, true, frames), c.expected) << c.what;
    }
}
