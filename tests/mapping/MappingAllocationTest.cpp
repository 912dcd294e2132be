// After prepare, the note-mapping block maps busy batches (a moving pedal,
// chokes, chicks and splashes, parameter changes) without allocating. This
// file replaces the global allocation functions of the whole program.
#include <gtest/gtest.h>

#include <cstdlib>

#include "MappingTestSupport.h"
#include "MidiFilterMapBlock.h"
#include "midi/MidiTestSupport.h"

#include "CountingAllocator.h"


namespace {
class MappingAllocation : public MidiTest::cMidiFixture {};
}  // namespace

TEST_F(MappingAllocation, BusyBatchesAllocateNothing)
{
    // All 72 rows start alike; rows 1, 2 and 34 are then replaced, the ones that the key map
    // entries below choose for notes 35, 46 and 49.
    std::vector<MappingTest::cRow> rows(72, MappingTest::cRow{40, "KPS_Tom1", 0});
    rows[1] = {36, "KPS_Kick", 0};
    rows[2] = {8, "KPS_Hihat", 0};
    rows[34] = {49, "KPS_Cym1", 57};
    setRow("M_MAP_KeyMap_035", 1);
    setRow("M_MAP_KeyMap_046", 2);
    setRow("M_MAP_KeyMap_049", 34);
    setRow("M_MAP_ChokeStyle_Cym1", 1);
    setRow("M_MAP_CCHihat_ChickSensitivity", 1);
    setRow("M_MAP_CCHihat_SplashSensitivity", 1);
    addMidiIn();
    Block::cConstructData d = data("Map", "cMidiFilterMap", MappingTest::kitTable(rows), "M_");
    fRootC->addBlock("Map", fFactory->create(d));
    auto* capture = addTest<MidiTest::cMidiCapture>("Cap");
    connect("MidiIn.outMidi", "Map.inMidi");
    connect("Map.outMidi", "Cap.inMidi");
    connect("Cap.out", "outAudio");
    prepare();
    // Looked up once here, so that the batches change the parameter by index and not by name.
    const int32_t amount = fStore->find("M_MAP_ST001_Vel_Modifier");
    ASSERT_GE(amount, 0);

    auto batch = [&](int n) {
        // clear() keeps the vector's capacity, so once it has held 64 events, refilling it does
        // not allocate.
        std::vector<PlugWrap::cMidiEvent>& host = fHost;
        host.clear();
        for (int32_t i = 0; i < 64; ++i) {
            // The pedal swings over 0..127 in about 20 batches.
            const int32_t pedal = std::abs(((n * 64 + i) / 10) % 254 - 127);
            switch (i % 4) {
            case 0: host.push_back(MappingTest::ev(i, 0xB0, 4, pedal)); break;
            // Note 35 at i = 1, 9, 17 and so on, note 46 at i = 5, 13, 21. Velocity stays in
            // 1..127, since a note-on with velocity 0 means note-off in MIDI.
            case 1: host.push_back(MappingTest::ev(i, 0x90, i % 8 == 1 ? 35 : 46, 1 + (n + i) % 127)); break;
            case 2: host.push_back(MappingTest::ev(i, 0xA0, 49, i)); break;
            default: host.push_back(MappingTest::ev(i, 0x80, 46, 0)); break;
            }
        }
        // Successive changes carry different values: 0.25 at n = 0, 0.32 at n = 7, 0.74 at n = 49,
        // 0.31 at n = 56.
        if (n % 7 == 0)
            fStore->setFloat(amount, 0.25f + 0.01f * static_cast<float>(n % 50));
        fMidiIn->wake(0, n * 64);
        run(n * 64);
    };
    EXPECT_EQ(testalloc::allocationsOverBatches(1000, batch), 0);
    // Without this, a graph that passed no events would also show zero allocations; 1000 batches
    // of 64 send 64000.
    EXPECT_GT(capture->fTotal, 20000) << "events did flow";
}
