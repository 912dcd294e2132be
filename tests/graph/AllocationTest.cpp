// After prepare, running batches allocates nothing. This program replaces the
// global allocation functions with counting ones.
#include <gtest/gtest.h>


#include "GraphTestSupport.h"

#include "CountingAllocator.h"

using testalloc::gAllocations;
using testalloc::gCounting;

using namespace GraphTest;

namespace {

// The bool parameter says whether the finished graph is optimised before prepare. Both variants
// run the same body, so the zero-allocation claim holds for a graph with all its ports and for one
// with ports bypassed.
class Allocation : public cGraphFixture, public ::testing::WithParamInterface<bool> {};

}  // namespace

TEST_P(Allocation, RunningBatchesAllocatesNothing)
{
    makeRoot("in,0,out,4");
    auto* m1 = addTest<cTestMidiSource>("M1");
    auto* m2 = addTest<cTestMidiSource>("M2");
    addTest<cTestMidiThrough>("Thru");
    addTest<cTestSynth>("Synth");
    auto* src1 = addTest<cTestSource>("Src1");
    auto* src2 = addTest<cTestSource>("Src2");
    addTest<cTestSource>("Src3", 1);
    const int32_t vol1 = fStore->findOrCreate("Vol1", Model::kFloatRow);
    const int32_t vol2 = fStore->findOrCreate("G2_Gain", Model::kFloatRow);
    fStore->setFloat(vol1, 1.0f);
    fStore->setFloat(vol2, 1.0f);
    add("G1", "cGain", "#2:Vol1");
    add("G2", "cGain", "", "G2_");
    add("Mix", "cMerge", "2,2");
    add("Sel", "cSelector", "in,2", "Sel_");
    add("MS", "cMonoToStereo", "1,0.5");
    add("Sub", "cContainer");
    auto* fx = addTest<cTestFilter>("Sub/Fx");
    fx->fRecord = false;

    connect("M1.outMidi", "Thru.inMidi");
    connect("M2.outMidi", "Thru.inMidi");
    connect("Thru.outMidi", "Synth.inMidi");
    connect("Src1.out", "G1.in");
    connect("Synth.out", "G2.in");
    connect("G1.out", "Mix.i00");
    connect("G2.out", "Mix.i01");
    connect("Mix.out", "outAudio");
    connect("Src2.out", "Sel.i00");
    connect("Synth.out", "Sel.i01");
    connect("Sub/in", "Sub/Fx.in");
    connect("Sub/Fx.out", "Sub/out");
    connect("Sel.out", "Sub.in");
    connect("Sub.out", "outB");
    connect("Src3.out", "MS.inMono");
    connect("MS.out", "outC");
    // Optimising has to wait until every connection exists and still come before prepare, since
    // the batches run on the graph as prepare finds it.
    if (GetParam())
        dynamic_cast<Block::cContainer*>(fRoot.get())->optimise();
    prepare();

    // This uses find, not findOrCreate, so the row must already exist from adding Sel with the
    // prefix "Sel_".
    const int32_t sel = fStore->find("Sel_Switch");
    int32_t iA = -1, iB = -1, iC = -1;
    Block::iProcessor* outA = rootPort("outAudio", &iA);
    Block::iProcessor* outB = rootPort("outB", &iB);
    Block::iProcessor* outC = rootPort("outC", &iC);
    cAudioBatchBuffer a(4), b(2), c(2);
    const int32_t timeStamp = fStore->findOrCreate("TimeStamp", Model::kFloatRow);
    const std::vector<cMidiEvent> notes{midiEvent(3, 0x90, 36, 100), midiEvent(3, 0xB0, 4, 90),
                                        midiEvent(40, 0x80, 36, 0)};
    // The last event carries data bytes 0x8A and 0x90, which lie above the 7-bit range of MIDI
    // data.
    const std::vector<cMidiEvent> more{midiEvent(3, 0x90, 38, 60), midiEvent(10, 0x90, 0x8A, 0x90)};
    long pulledLevels = 0;

    // Runs one 64-frame batch: queue events, change rows, flush, drive, then pull the three
    // outputs. The differing periods make the changes fall together in varying combinations; at n
    // = 15, for example, both MIDI sources send.
    auto batch = [&](int32_t n) {
        const int32_t tick = n * 64;
        if (n % 3 == 0)
            m1->send(notes, tick);
        if (n % 5 == 0)
            m2->send(more, tick);
        // Batch 10 sets 0.8, batch 110 sets 0 and batch 210 sets 0.8 again, so the gain moves in
        // and out of silence.
        if (n % 100 == 10)
            fStore->setFloat(vol1, (n / 100) % 2 ? 0.0f : 0.8f);
        // Batches 50, 150 and 250 select 0, 1 and 2, and batch 350 returns to 0.
        if (n % 100 == 50)
            fStore->setFloat(sel, static_cast<float>((n / 100) % 3));
        if (n % 70 == 0)
            src2->sound(src2->fLevel == 0.0f ? 1.0f : 0.0f, tick);
        if (n % 90 == 0) {
            src1->fLevel = src1->fLevel == 0.0f ? 0.5f : 0.0f;
            src1->sound(src1->fLevel, tick);
        }
        if (n % 250 == 0)
            fStore->setFloat(vol2, n % 500 ? 0.3f : 1.0f);
        fStore->setFloat(timeStamp, static_cast<float>(tick));
        // Row changes reach the bound parameter views only through a flush, so both flushes come
        // before anything is driven or pulled.
        fStore->flushObserver(fParams);
        fStore->flushObserver(fListener);
        fDrives->driveAll(tick);
        // Levels start at zero so that an output nobody writes to counts as silent in the sum
        // below.
        a.fTick = b.fTick = c.fTick = tick;
        a.fLevel = b.fLevel = c.fLevel = 0.0f;
        outA->process(iA, a);
        outB->process(iB, b);
        outC->process(iC, c);
        pulledLevels += (a.fLevel != 0.0f) + (b.fLevel != 0.0f) + (c.fLevel != 0.0f);
    };

    // Ten uncounted batches come first. Batch 0 already takes the branches with periods 3, 5, 70,
    // 90 and 250, while the Vol1 and selector changes first happen under counting, at batches 10
    // and 50.
    for (int32_t n = 0; n < 10; ++n)
        batch(n);
    gAllocations = 0;
    gCounting = true;
    for (int32_t n = 10; n < 1010; ++n)
        batch(n);
    // Counting stops before the expectations, because the test framework may allocate itself.
    gCounting = false;
    EXPECT_EQ(gAllocations.load(), 0);
    // At most 3 * 1010 = 3030 pulls can sound, warm-up included. Without this check a graph that
    // stayed silent would pass for free.
    EXPECT_GT(pulledLevels, 1000) << "the graph did sound";
    EXPECT_GT(fx->fCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Graph, Allocation, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Optimised" : "AsBuilt"; });
