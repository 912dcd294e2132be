// The note-mapping block in a graph: its parameter rows, the batch loop with
// its added note-offs, the ageing of the pedal tracker over skipped ticks,
// and bad rows and bad MIDI.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "MappingTestSupport.h"
#include "MidiFilterMapBlock.h"
#include "midi/MidiTestSupport.h"

using MappingTest::cRow;
using MappingTest::kitTable;
using MidiTest::tEventTuple;
using namespace NoteMapping;

namespace {

class MappingBlock : public MidiTest::cMidiFixture {
protected:
    // MidiIn -> Map ("E_") -> capture.
    void build(const std::string& conf, bool inSets = false, const std::map<std::string, float>& rowsBefore = {})
    {
        for (const auto& r : rowsBefore)
            setRow(r.first, r.second);
        addMidiIn();
        Block::cConstructData d = data("Map", "cMidiFilterMap", conf, "E_");
        d.fAddToBlockSet = d.fAddToStateSet = inSets;
        auto b = fFactory->create(d);
        fRootC->addBlock("Map", b);
        fBlock = dynamic_cast<Block::cMidiFilterMapBlock*>(b.get());
        ASSERT_NE(fBlock, nullptr);
        fCapture = addTest<MidiTest::cMidiCapture>("Cap");
        connect("MidiIn.outMidi", "Map.inMidi");
        connect("Map.outMidi", "Cap.inMidi");
        connect("Cap.out", "outAudio");
        prepare();
    }

    cVqMidiFilterEdrummingandCustomMapping& filter() { return fBlock->getMapping().getFilter(); }

    // One batch at the tick; the input is woken so the block runs.
    std::vector<tEventTuple> batchAt(int32_t tick, const std::vector<PlugWrap::cMidiEvent>& events)
    {
        fHost.assign(events.begin(), events.end());
        fMidiIn->wake(0, tick);
        run(tick);
        fTick = tick + 64;
        return fCapture->last();
    }
    std::vector<tEventTuple> batch(const std::vector<PlugWrap::cMidiEvent>& events) { return batchAt(fTick, events); }

    Block::cMidiFilterMapBlock* fBlock = nullptr;
    MidiTest::cMidiCapture* fCapture = nullptr;
    int32_t fTick = 0;
};

using MappingTest::ev;

std::string smallKitConf() { return kitTable(MappingTest::smallKit()); }

}  // namespace

TEST_F(MappingBlock, EveryParameterHasARowInTheSetsAndFollowsIt)
{
    build(smallKitConf(), true, {{"E_MAP_KeyMap_035", 1.0f}});
    const int32_t count = filter().getParamCount();
    ASSERT_EQ(count, 246 + 8);
    std::vector<int32_t> set, state;
    Model::getRawDataInts(*fStore, fStore->find("Set_E"), set);
    Model::getRawDataInts(*fStore, fStore->find("Set_State"), state);
    EXPECT_EQ(set.size(), static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const std::string name = "E_" + filter().getParamName(i);
        const int32_t r = fStore->find(name);
        ASSERT_GE(r, 0) << name;
        EXPECT_GE(fStore->find(name + ".Default"), 0) << name;
        EXPECT_NE(std::find(set.begin(), set.end(), r), set.end()) << name;
        EXPECT_NE(std::find(state.begin(), state.end(), r), state.end()) << name;
    }
    // The row set before construction is in force at once.
    EXPECT_EQ(batch({ev(0, 0x90, 35, 100)}), (std::vector<tEventTuple>{{0, 0x9F, 36, 100}}));
    // Row changes arrive at the start of the next batch.
    setRow("E_MAP_KeyMap_035", 2.0f);
    setRow("E_MAP_KeyMap_060", 1.0f);
    setRow("E_MAP_ST001_Vel_Modifier", 0.25f);
    EXPECT_EQ(batch({ev(0, 0x90, 35, 100), ev(1, 0x90, 60, 101)}),
              (std::vector<tEventTuple>{{0, 0x9F, 38, 100}, {1, 0x9F, 36, 51}}));
    EXPECT_FLOAT_EQ(row("E_MAP_KPS01_PostVel"), 51 / 127.0f);
}

TEST_F(MappingBlock, TheSampleRateComesFromTheGlobalRow)
{
    ASSERT_LT(fStore->find("SampleRate"), 0);
    build(smallKitConf());
    EXPECT_FLOAT_EQ(row("SampleRate"), 44100.0f);
    EXPECT_EQ(filter().getTracker().getWindow(), 5733);
    setRow("SampleRate", 96000.0f);
    setRow("E_MAP_Internal_SampleRate", 22050.0f);  // not listened to: the global row rules
    batch({});
    EXPECT_EQ(filter().getTracker().getWindow(), 12480);
}

TEST_F(MappingBlock, AnExistingSampleRateRowIsUsed)
{
    build(smallKitConf(), false, {{"SampleRate", 48000.0f}});
    EXPECT_EQ(filter().getTracker().getWindow(), 6240);
}

TEST_F(MappingBlock, SkippedTicksAgeThePedalTracker)
{
    build(smallKitConf());
    batchAt(0, {});
    EXPECT_EQ(filter().getTracker().getPending(), 64);
    batchAt(200, {});  // 136 skipped samples, then the batch's own 64
    EXPECT_EQ(filter().getTracker().getPending(), 64 + 136 + 64);
    batchAt(264, {});
    EXPECT_EQ(filter().getTracker().getPending(), 64 + 136 + 64 + 64);

    // A pedal event applies the pending time; a long pause forgets the closing.
    setRow("E_MAP_CCHihat_ChickSensitivity", 1.0f);
    batchAt(1000, {ev(0, 0xB0, 4, 127)});
    EXPECT_EQ(filter().getTracker().getPending(), 64) << "applied at the event, then the batch from it";
    EXPECT_EQ(batchAt(1064, {ev(5, 0xB0, 4, 100)}), (std::vector<tEventTuple>{{5, 0xBF, 4, 100}}));
    // 8000 samples later the close to 10 counts from 100 only: closing 90.
    EXPECT_EQ(batchAt(9064, {ev(0, 0xB0, 4, 10)}),
              (std::vector<tEventTuple>{{0, 0x9F, 48, 127}, {1, 0x8F, 48, 127}}));
    EXPECT_EQ(filter().getTracker().closingAmount(), 90);
}

TEST_F(MappingBlock, SecondPassAndAddedNoteOffs)
{
    std::vector<cRow> rows(40, cRow{40, "KPS_Tom1", 0});
    rows[1] = cRow{36, "KPS_Kick", 0};
    rows[2] = cRow{8, "KPS_Hihat", 0};
    rows[34] = cRow{49, "KPS_Cym1", 60};
    build(kitTable(rows), false,
          {{"E_MAP_KeyMap_057", 34}, {"E_MAP_KeyMap_035", 1}, {"E_MAP_KeyMap_046", 2}, {"E_MAP_ChokeStyle_Cym1", 1}});
    // A choke's note-off follows it at once, before the next input event's output,
    // on the same channel; at the batch's last frame it stays in the batch.
    EXPECT_EQ(batch({ev(10, 0xA0, 57, 90), ev(10, 0x90, 35, 100), ev(63, 0xA3, 57, 20)}),
              (std::vector<tEventTuple>{
                  {10, 0x9F, 60, 90}, {11, 0x8F, 60, 90}, {10, 0x9F, 36, 100}, {63, 0x9F, 60, 20}, {63, 0x8F, 60, 20}}));
    // The block's second pass picks hi-hat notes by the pedal's openness.
    EXPECT_EQ(batch({ev(0, 0xBF, 4, 100), ev(1, 0x90, 46, 80), ev(2, 0x9F, 8, 70)}),
              (std::vector<tEventTuple>{{0, 0xBF, 4, 100}, {1, 0x9F, 56, 80}, {2, 0x9F, 56, 70}}));
}

TEST_F(MappingBlock, AnUnknownSlotKeepsTheEntriesBeforeIt)
{
    build(kitTable({{0, "KPS_None", 0}, {36, "KPS_Kick", 0}, {38, "KPS_Conga", 0}, {40, "KPS_Snare", 0}}));
    EXPECT_EQ(filter().getEntries().size(), 2u);
    EXPECT_EQ(filter().getParamCount(), 248);
    EXPECT_GE(fStore->find("E_MAP_ST001_Vel_Modifier"), 0);
    EXPECT_LT(fStore->find("E_MAP_ST002_Vel_Modifier"), 0);
}

TEST_F(MappingBlock, BadRowsAndBadMidiStayInRange)
{
    build(smallKitConf());
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> values{nan, -1.0f, -1.0e30f, 1.0e30f, inf, -inf, 1.0e9f, 127.9f, 0.5f, 3.0f};
    const int32_t count = filter().getParamCount();
    int32_t tick = 0;
    for (size_t k = 0; k < values.size(); ++k) {
        // Every row gets a bad value, rotated so each parameter sees each value.
        for (int32_t i = 0; i < count; ++i)
            setRow("E_" + filter().getParamName(i), values[(k + static_cast<size_t>(i)) % values.size()]);
        for (int32_t status = 0; status < 256; status += 1) {
            std::vector<PlugWrap::cMidiEvent> events;
            for (int32_t d = 0; d < 256; d += 5)
                events.push_back(ev((d * 7 + status) % 64, status, d, 255 - d));
            const auto out = batchAt(tick, events);
            tick += 64 * (1 + status % 3);
            for (const auto& e : out) {
                EXPECT_GE(std::get<0>(e), 0);
                EXPECT_LE(std::get<0>(e), 63);
                EXPECT_LT(std::get<2>(e), 128);
                EXPECT_LT(std::get<3>(e), 128);
            }
        }
    }
}

TEST_F(MappingBlock, NoNoteIsLeftSounding)
{
    build(smallKitConf(), false,
          {{"E_MAP_KeyMap_035", 1}, {"E_MAP_KeyMap_040", 2}, {"E_MAP_KeyMap_046", 6}, {"E_MAP_KeyMap_041", 7}});
    // Notes go down on every channel; then the map and the openness change;
    // then every note comes up again (some as note-ons with velocity 0).
    std::vector<PlugWrap::cMidiEvent> downs, ups;
    for (int c = 0; c < 16; ++c)
        for (int n : {35, 40, 41, 46, 60}) {
            downs.push_back(ev(c, 0x90 | c, n, 100));
            ups.push_back(ev(c, (c % 2 ? 0x90 : 0x80) | c, n, 0));
        }
    std::set<int> sounding;
    auto track = [&](const std::vector<tEventTuple>& out) {
        for (const auto& e : out) {
            const int kind = std::get<1>(e) & 0xF0;
            const int key = (std::get<1>(e) & 15) * 128 + std::get<2>(e);
            if (kind == 0x90 && std::get<3>(e) > 0)
                sounding.insert(key);
            else if (kind == 0x80 || kind == 0x90)
                sounding.erase(key);
        }
    };
    track(batch({ev(0, 0xBF, 4, 0)}));
    track(batch(downs));
    setRow("E_MAP_KeyMap_035", 2);
    setRow("E_MAP_KeyMap_040", 0);
    setRow("E_MAP_KeyMap_041", 99);
    track(batch({ev(0, 0xBF, 4, 127)}));
    track(batch(ups));
    EXPECT_TRUE(sounding.empty()) << sounding.size() << " notes still down";
}
