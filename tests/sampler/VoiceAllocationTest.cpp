// Triggering and rendering the drum sampler allocate nothing once the block is prepared. This
// file replaces the program's global allocation functions with counting ones.

#include "VoiceTestSupport.h"

#include "CountingAllocator.h"

using testalloc::gAllocations;
using testalloc::gCounting;

namespace voicetest {
// Switching the flag leaves the counter as it was, so a caller that wants a fresh count must zero
// gAllocations first.
void setAllocationCounting(bool on) { gCounting.store(on); }
long countedAllocations() { return gAllocations.load(); }
}  // namespace voicetest

using namespace voicetest;

TEST(VoiceAllocation, TriggerAndRenderAllocateNothing) {
    cSamplerRig rig;
    sStackRecipe recipe;
    recipe.slotsPerLayer = 3;
    recipe.envelope = "2\t0.05\t900\t0.5\t0.5\t600\t0.3";
    rig.addStack(1, "hit", recipe);
    for (const char* s : {"cl", "op", "ped", "nz"})
        rig.addStack(2, s, recipe);
    rig.build();
    rig.selectKit("Snare", 1);
    rig.selectKit("Snare", 1, "ReleaseKPSelection");
    rig.selectKit("HiHat", 2);
    rig.selectKit("HiHat", 2, "NoisesKPSelection");
    rig.selectKit("HiHat", 2, "PedalDownKPSelection");
    // These rows switch on the optional envelope, filter and EQ stages, so the count covers them
    // as well as plain playback.
    for (const char* row : {"EnvFiltersEnable", "AmpEnv_Enable", "Filter_Enable", "EQ_Enable", "EQ_Env_Enable",
                            "FilterHiLo_Enable"})
        rig.setSlot("Snare", row, 1.0f);
    rig.setSlot("Snare", "EQ_Band3_Freq", 0.5f);
    rig.setSlot("Snare", "OH_Pan", 0.8f);
    rig.set("S_Vibrato_Depth", 0.3f);
    rig.set("S_TotalVoiceCount", 40.0f);

    // The velocity stays within 1 to 127 and the offset within 0 to 63; batch 50 gives 1 + 1850 %
    // 127 = 73 at offset 50.
    auto play = [&rig](int batch) {
        rig.noteOn(38, 1 + (batch * 37) % 127, batch % 64);
        rig.noteOn(46, 100);
        if (batch % 3 == 0)
            rig.noteOn(42, 90, 5);
        if (batch % 5 == 0)
            rig.noteOff(38);
        // Multiples of 14 press the pedal and the other multiples of 7 lift it.
        if (batch % 7 == 0)
            rig.send(0xB0, 64, batch % 14 == 0 ? 127 : 0);
        if (batch % 11 == 0)
            rig.set("PitchBend", batch % 22 == 0 ? 0.9f : 0.5f);
        rig.render();
    };
    // Batches 0 to 49 take every branch of play, with both pedal and both bend values, before
    // counting starts, so first-use allocations are not counted.
    for (int b = 0; b < 50; ++b)
        play(b);

    gAllocations = 0;
    setAllocationCounting(true);
    for (int b = 50; b < 400; ++b)
        play(b);
    // Counting stops before the checks, since the test framework may allocate.
    setAllocationCounting(false);
    EXPECT_EQ(countedAllocations(), 0);
    EXPECT_TRUE(rig.allFinite());
}
