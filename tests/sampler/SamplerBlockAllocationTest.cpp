// Once prepared, the drum sampler block renders, handles notes, pedals and
// controllers and steals voices without allocating. The counting allocation
// functions of this program live in VoiceAllocationTest.cpp.
#include <gtest/gtest.h>

#include <algorithm>

#include "AEVoicePool.h"
#include "SamplerTestFakes.h"
#include "TqSamplerBlock.h"
#include "graph/GraphTestSupport.h"

namespace voicetest {
// Drives a sampler block through 399 batches of 64 frames with dense notes, pedals and controller
// messages, and requires that no batch allocates. Setup, prepare and one warm-up batch come first,
// uncounted. In the loop the events are built and sent before counting is switched on, so only the
// graph's run is measured; the voice count is read after it is off again.
void setAllocationCounting(bool on);
long countedAllocations();
}  // namespace voicetest

namespace {

using namespace GraphTest;
using namespace SamplerTest;

class SamplerBlockAllocation : public cGraphFixture {};

TEST_F(SamplerBlockAllocation, BatchesAllocateNothing)
{
    auto globals = std::make_shared<cFakeGlobals>();
    const int32_t a = globals->addStrokeType("A");
    // The ids 5, 6 and 7 are what the selection rows below hold: 5 for the kick, 6 for the snare,
    // 7 for the kick's release.
    globals->addStack(5, a, 0.5f, 44100);
    globals->addStack(6, a, 0.25f, 44100);
    globals->addStack(7, a, 0.1f, 44100);
    fStore->setFloat(fStore->findOrCreate("Smp_Kick_KPSelection", Model::kFloatRow), 5.0f);
    fStore->setFloat(fStore->findOrCreate("Smp_Kick_ReleaseKPSelection", Model::kFloatRow), 7.0f);
    fStore->setFloat(fStore->findOrCreate("Smp_Snare_KPSelection", Model::kFloatRow), 6.0f);
    // A pool of 200 with limits of 150 and 190 is small against the 4 * 399 = 1596 note-ons sent,
    // so voices have to be reused. The bounds checked at the end come from these numbers.
    fStore->setFloat(fStore->findOrCreate("Smp_TotalVoiceCount", Model::kFloatRow), 200.0f);
    fStore->setFloat(fStore->findOrCreate("Smp_MinActiveVoiceCount", Model::kFloatRow), 150.0f);
    fStore->setFloat(fStore->findOrCreate("Smp_MaxActiveVoiceCount", Model::kFloatRow), 190.0f);
    const std::string conf = table({{"OutPortName"},
                                    {"Close", "1", "Close"},
                                    {"OH", "2", "OH_L", "OH_R"},
                                    {"---"},
                                    {"KPSlotName", "VoiceStealingGroup", "MonoMix", "OH_L", "OH_R"},
                                    {"Kick", "Drums", "Close", "OH_L", "OH_R"},
                                    {"Snare", "Drums", "Close", "OH_L", "OH_R"},
                                    {"---"},
                                    {"Note", "Slot", "Stroke"},
                                    {"36", "Kick", "A", "K"},
                                    {"38", "Snare", "A", "S", "K"},
                                    {"1", "Kick", "A"},
                                    {"2", "Kick", "A"}});
    cConstructData d = data("Sampler", "cTqSampler", conf, "Smp_");
    d.fGlobals = globals;
    auto block = fFactory->create(d);
    fRootC->addBlock("Sampler", block);
    auto* midi = addTest<cTestMidiSource>("M");
    midi->reserve(64);
    connect("M.outMidi", "Sampler.inMidi");
    connect("Sampler.OH", "outAudio");
    prepare();
    auto* sampler = dynamic_cast<Block::cTqSamplerBlock*>(block.get());
    fStore->setFloat(fStore->find("PitchBend"), 0.8f);
    // Batch 0 runs before the loop, so anything allocated on the first pass stays out of the
    // count.
    run(0);

    std::vector<cMidiEvent> events;
    events.reserve(64);
    long allocations = 0;
    int32_t maxVoices = 0;
    for (int32_t batch = 1; batch < 400; ++batch) {
        events.clear();
        // Four hits at frames 0, 16, 32 and 48, on the kick in odd batches and the snare in even
        // ones. Velocity stays within 1 to 127, since 0 would mean note-off: batch 18 gives 127
        // for n = 0, then wraps to 1 for n = 1.
        for (int n = 0; n < 4; ++n)
            events.push_back(midiEvent(n * 16, 0x90, batch % 2 ? 36 : 38, static_cast<uint8_t>(1 + (batch * 7 + n) % 127)));
        if (batch % 3 == 0)
            events.push_back(midiEvent(10, 0x80, 36, 0));
        // The sustain pedal goes down at batch 17, up at 34, down at 51; controller 66 below
        // alternates the same way from batch 23.
        if (batch % 17 == 0)
            events.push_back(midiEvent(20, 0xB0, 64, batch % 34 ? 127 : 0));
        if (batch % 23 == 0)
            events.push_back(midiEvent(30, 0xB0, 66, batch % 46 ? 127 : 0));
        if (batch % 29 == 0)
            events.push_back(midiEvent(40, 0xB0, 67, 100));
        // Controller 120 is all sound off, sent while many notes are in play; 121 at batch 300
        // resets the controllers.
        if (batch == 200)
            events.push_back(midiEvent(5, 0xB0, 120, 0));
        if (batch == 300)
            events.push_back(midiEvent(5, 0xB0, 121, 0));
        if (batch % 13 == 0)
            events.push_back(midiEvent(50, 0x90, 0xC4, 0xFF));  // bad data bytes
        midi->send(events, batch * 64);
        // Taking the difference around each run means the counter need not start at zero.
        const long before = voicetest::countedAllocations();
        voicetest::setAllocationCounting(true);
        run(batch * 64);
        voicetest::setAllocationCounting(false);
        allocations += voicetest::countedAllocations() - before;
        maxVoices = std::max(maxVoices, sampler->getEngine().getVoicePool()->countActive(true));
    }
    EXPECT_EQ(allocations, 0);
    EXPECT_GE(maxVoices, 150);
    EXPECT_LE(maxVoices, 200);
    // No batch runs after the loop, so the published counter and the pool must agree exactly.
    EXPECT_FLOAT_EQ(fStore->getFloat(fStore->find("Smp_VoiceCounter")),
                    static_cast<float>(sampler->getEngine().getVoicePool()->countActive(true)));
}

}  // namespace
