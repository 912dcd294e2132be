// The shaping blocks chained: velocities shaped first, triggered notes added,
// note-offs held by the pedal, and the count seeing what leaves the sustain.
#include <gtest/gtest.h>

#include "MidiParamAllocationCases.h"

using namespace ShapingTest;

namespace {

// Runs the whole chain from the shared fixture, once with exact expected events and once for many
// batches with only range checks.
class MidiShapingChain : public cShapingChainFixture {};

TEST_F(MidiShapingChain, BlocksWorkTogether)
{
    buildChain();
    setRow("GlobalVelocityResponse", 0.999f);
    EXPECT_EQ(batch({midiEvent(0, 0xB0, 64, 127), midiEvent(2, 0x90, 38, 64), midiEvent(5, 0x80, 38, 0)}),
              (tEvents{{2, 0x90, 38, 126}, {2, 0x90, 48, 126}, {2, 0x90, 50, 126}}));
    EXPECT_EQ(row("NoteOnCount"), 3.0f) << "the count block sees the triggered notes";
    // The snare is hit 1 and note 48 is hit 2; note 50 is not in the kit table and adds none.
    EXPECT_EQ(row("Sampler_TOM1_MidiFeedback"), 2.0f + 126.0f / 128.0f);
    EXPECT_EQ(batch({midiEvent(9, 0xB0, 64, 0)}), (tEvents{{9, 0x80, 38, 0}, {9, 0x80, 48, 0}, {9, 0x80, 50, 0}}));
    EXPECT_EQ(row("NoteOnCount"), 0.0f);
    batch({midiEvent(0, 0x90, 36, 1)});
    // The kick also reaches the parameter block, which copies Source3, 0.5 + 3, into Target3.
    EXPECT_EQ(row("Target3"), 3.5f);
}

TEST_F(MidiShapingChain, LongRunsKeepTheCountsSound)
{
    buildChain();
    playBatches(300);
    EXPECT_GE(row("NoteOnCount"), 0.0f);
    EXPECT_LE(row("NoteOnCount"), 128.0f);
    const float xmod = row("XMod");
    // Written as two comparisons so that a NaN fails as well.
    EXPECT_TRUE(xmod >= 0.0f && xmod <= 1.0f) << xmod;
    const float bend = row("PitchBend");
    EXPECT_TRUE(bend >= 0.0f && bend <= 1.0f) << bend;
}

}  // namespace
