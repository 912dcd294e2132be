// The MIDI event and note-map procs from the window's script: filters made by the script map
// events as the audio side's mapping block does, single events and key triggers reach their
// rows with clean data bytes, and the player transform checks its table before touching rows.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "BlockBase.h"
#include "MidiPlayerBlock.h"
#include "MidiTrigRecord.h"
#include "guiprocs/GuiMidiTestSupport.h"
#include "mapping/MappingTestSupport.h"

namespace {

using namespace midiproctest;

// The audio side's mapping block, run one batch at a time outside a graph.
class cOpenMapBlock : public Block::cMidiFilterMapBlock {
public:
    using Block::cMidiFilterMapBlock::cMidiFilterMapBlock;
    std::vector<cMidiEvent> runBatch(const std::vector<cMidiEvent>& events) {
        fOutEvents.clear();
        Block::cMidiBatch batch;
        batch.fEvents = events.data();
        batch.fCount = static_cast<int32_t>(events.size());
        processEvents(batch);
        return fOutEvents;
    }
};

// Key map of the small kit: 35 kick, 40 snare, 57 crash (choke 60), 50 a target past the
// note range, 51 ride bell, 46 hi-hat bow placeholder, 41 snare head.
// The text as the inside of a single-quoted Lua string.
std::string luaText(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

const std::vector<std::pair<int, int>> kKeyMap = {{35, 1}, {40, 2}, {57, 3}, {50, 4}, {51, 5}, {46, 6}, {41, 7}};

class GuiMidiEventProcs : public cMidiProcTest {
protected:
    void SetUp() override {
        cMidiProcTest::SetUp();
        makeWindow("-- empty\n");
        addPlayer(fStore, "G");
        addPlayer(fStore, "D");
        fConf = MappingTest::kitTable(MappingTest::smallKit());
    }
    // A map made by the script over the rows "K_..." with the small kit's key map.
    std::string createMap(const std::string& name = "K") {
        const std::string index = lua("return cpp:proc('createMidiFilterMap', '" + name + "', '" + luaText(fConf) + "')");
        for (const auto& km : kKeyMap)
            fStore->setFloat(Model::requireRow(fStore, name + "_MAP_KeyMap_0" + std::to_string(km.first)),
                             static_cast<float>(km.second));
        return index;
    }
    size_t rowSize(const std::string& name) {
        return static_cast<size_t>(fStore->getDataSize(Model::requireRow(fStore, name)));
    }
    std::string fConf;
};

TEST_F(GuiMidiEventProcs, FilterMapsAreNumberedInOrderOfCreation) {
    EXPECT_EQ(createMap("K"), "0");
    EXPECT_EQ(createMap("L"), "1");
    EXPECT_EQ(fWindow->getMidiFilterMaps().size(), 2u);
    EXPECT_GE(fStore->find("L_MAP_KeyMap_035"), 0);
    EXPECT_TRUE(fAlerts.texts.empty());
}

// Each map makes a few hundred rows named after its prefix: a prefix past 256 bytes is refused
// before any row is made.
TEST_F(GuiMidiEventProcs, FilterMapPrefixesAreBounded) {
    const int32_t rows = fStore->getObjectCount();
    expectAlertFrom("cpp:proc('createMidiFilterMap', string.rep('p', 512 * 1024), '" + luaText(fConf) + "')",
                    "createMidiFilterMap() Bad parameters!");
    expectAlertFrom("cpp:proc('createMidiFilterMap', string.rep('p', 257), '" + luaText(fConf) + "')",
                    "createMidiFilterMap() Bad parameters!");
    EXPECT_TRUE(fWindow->getMidiFilterMaps().empty());
    EXPECT_EQ(fStore->getObjectCount(), rows);
    fAlerts.texts.clear();
    EXPECT_EQ(createMap(std::string(256, 'p')), "0");
    EXPECT_TRUE(fAlerts.texts.empty()) << alert();
}

// One table of events through filterMapMidiFile and through the audio side's block, both built
// from the same conf text and the same parameter rows.
TEST_F(GuiMidiEventProcs, GuiFilterMapsAsTheAudioBlockDoes) {
    createMap("K");
    // Parameter rows changed after creation reach both sides by their flush.
    fStore->setFloat(Model::requireRow(fStore, "K_MAP_ST001_Vel_Modifier"), 0.25f);
    const std::vector<tEv> input = {
        {0, 0x90, 35, 100},  // kick
        {2, 0x99, 40, 90},   // snare, any channel
        {4, 0x80, 35, 0},    // note-off of a mapped note
        {6, 0x90, 57, 127},  // crash
        {8, 0x90, 60, 80},   // no entry
        {10, 0x90, 50, 70},  // target past the note range
        {12, 0x90, 35, 0},   // note-on of velocity 0
        {14, 0xB0, 7, 64},   // a controller nobody maps
        {16, 0xF8, 0, 0},    // clock: no channel
        {18, 0x9F, 36, 64},  // already on the output channel
        {20, 0x90, 0xB5, 0xE4},  // data bytes past 127
    };
    setEventRow(fStore, "Src", input);
    setEventRow(fStore, "Dst", {});
    set("G_LengthPPQ", 64.0f);
    lua("cpp:proc('filterMapMidiFile', 0, 'Src', 'Dst', 'G', false)");
    ASSERT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];

    Block::cConstructData data;
    data.fPath = "Root/Map";
    data.fType = "cMidiFilterMap";
    data.fStore = fStore;
    data.fModelPrefix = "K_";
    data.fConf = fConf;
    cOpenMapBlock block(data);
    block.prepare(44100.0f);
    const std::vector<tEv> audio = tups(block.runBatch(evs(input)));
    EXPECT_EQ(eventRow(fStore, "Dst"), audio);
    EXPECT_FALSE(audio.empty());
}

TEST_F(GuiMidiEventProcs, FilterMapMidiFileCopiesTheUnmappedEventsOnRequest) {
    createMap("K");
    const std::vector<tEv> input = {{0, 0x90, 35, 100}, {960, 0x90, 40, 90}};
    setEventRow(fStore, "Src", input);
    setEventRow(fStore, "Dst", {});
    setEventRow(fStore, "Copy", {{5, 0x90, 1, 1}});
    set("G_LengthPPQ", 3840.0f);
    struct sCase {
        const char* copyArg;
        std::vector<tEv> copyAfter;
    };
    const sCase cases[] = {
        {"", {{5, 0x90, 1, 1}}},
        {", ''", {{5, 0x90, 1, 1}}},
        {", 'Copy'", input},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.copyArg);
        lua(std::string("cpp:proc('filterMapMidiFile', 0, 'Src', 'Dst', 'G', false") + c.copyArg + ")");
        EXPECT_EQ(eventRow(fStore, "Copy"), c.copyAfter);
        EXPECT_EQ(eventRow(fStore, "Dst"), (std::vector<tEv>{{0, 0x9F, 36, 100}, {960, 0x9F, 38, 90}}));
    }
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiMidiEventProcs, FilterMapMidiFileRefusesBadIndexesAndRowsBeforeWriting) {
    createMap("K");
    setEventRow(fStore, "Src", {{0, 0x90, 35, 100}});
    setEventRow(fStore, "Dst", {{1, 0x90, 1, 1}});
    setEventRow(fStore, "Copy", {{1, 0x90, 1, 1}});
    struct sCase {
        const char* args;
        const char* alert;
    };
    const sCase cases[] = {
        {"-1, 'Src', 'Dst', 'G', false, 'Copy'", "filterMapMidiFile() Bad parameters!"},
        {"1, 'Src', 'Dst', 'G', false, 'Copy'", "filterMapMidiFile() Bad parameters!"},
        {"0, 'Nope', 'Dst', 'G', false, 'Copy'", "No such model param: Nope"},
        {"0, 'Src', 'Nope', 'G', false, 'Copy'", "No such model param: Nope"},
        {"0, 'Src', 'Dst', 'Q', false, 'Copy'", "No such model param: Q_LengthPPQ"},
        {"0, 'Src', 'Dst', 'G', false, 'Nope'", "No such model param: Nope"},
        {"0, 'Src', 'Dst', 'G'", "filterMapMidiFile() Bad parameters!"},
    };
    for (const sCase& c : cases) {
        expectAlertFrom(std::string("cpp:proc('filterMapMidiFile', ") + c.args + ")", c.alert);
        EXPECT_EQ(eventRow(fStore, "Dst"), (std::vector<tEv>{{1, 0x90, 1, 1}}));
        EXPECT_EQ(eventRow(fStore, "Copy"), (std::vector<tEv>{{1, 0x90, 1, 1}}));
    }
}

TEST_F(GuiMidiEventProcs, SendMidiEventAppendsOneCleanEvent) {
    createMap("K");
    struct sCase {
        const char* args;
        tEv stored;
    };
    const sCase cases[] = {
        {"7, 0x99, 36, 100", {7, 0x99, 36, 100}},
        // Data bytes keep their low seven bits; the status its eighth.
        {"7, 0x99, 200, 300", {7, 0x99, 72, 44}},
        // Indexes that name no map are ignored.
        {"7, 0x99, 36, 100, -1", {7, 0x99, 36, 100}},
        {"7, 0x99, 36, 100, 1", {7, 0x99, 36, 100}},
        // Back from the internal layout: kit note 35, the status reduced to its kind.
        {"7, 0x9F, 36, 100, 0", {7, 0x90, 35, 100}},
        // No mapping: sent on channel 16 all the same.
        {"7, 0x90, 60, 100, 0", {7, 0x9F, 60, 100}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.args);
        setEventRow(fStore, "Out", {});
        lua(std::string("cpp:proc('sendMidiEvent', 'Out', ") + c.args + ")");
        EXPECT_EQ(rowSize("Out"), 8u);
        EXPECT_EQ(eventRow(fStore, "Out"), std::vector<tEv>{c.stored});
    }
    lua("cpp:proc('sendMidiEvent', 'Out', 9, 0x80, 36, 0)");
    EXPECT_EQ(eventRow(fStore, "Out"), (std::vector<tEv>{{7, 0x9F, 60, 100}, {9, 0x80, 36, 0}}));
    EXPECT_TRUE(fAlerts.texts.empty());

    expectAlertFrom("cpp:proc('sendMidiEvent', 'Nope', 0, 0x90, 36, 100)", "No such model param: Nope");
}

// Pad hits go through the player's injected row while the player, on the audio thread, takes
// it every 64-frame batch: each numbered event is played once, whatever the interleaving.
TEST_F(GuiMidiEventProcs, SentEventsReachAPlayerOnTheAudioThreadExactlyOnce) {
    Block::cConstructData data;
    data.fPath = "Root/Groove";
    data.fType = "cMidiPlayer";
    data.fStore = fStore;
    data.fModelPrefix = "Groove_";
    const std::shared_ptr<Block::iBlock> player = Block::createMidiPlayerBlock(data);
    player->prepare(44100.0f);
    const int32_t injected = Model::requireRow(fStore, "Groove_EventsInjected");

    // Event i: its number in the data bytes and the channel, as a note of the demo's pads.
    constexpr int kEvents = 16384;
    lua("function sendBurst(from, to)\n"
        "  for i = from, to do\n"
        "    local ch = math.floor(i / 16384)\n"
        "    cpp:proc('sendMidiEvent', 'Groove_EventsInjected', 0, 0x90 + ch, i % 128, math.floor(i / 128) % 128)\n"
        "  end\n"
        "end\n");

    std::atomic<bool> sent{false};
    std::vector<int> heard(kEvents, 0);
    int strays = 0;
    std::thread audio([&] {
        Model::cRealTimeScope realTime;
        int32_t tick = 0;
        int quietAfterSent = 0;
        while (quietAfterSent < 16) {
            const bool done = sent.load();
            Block::cMidiBatch batch;
            batch.fTick = tick;
            player->processMidi(Block::kFirstOutputPort, batch);
            tick += Block::kBatchFrames;
            for (int32_t k = 0; k < batch.fCount; ++k) {
                const PlugWrap::cMidiEvent& e = batch.fEvents[k];
                const int i = ((e.status & 0x0F) << 14) | (e.data2 << 7) | e.data1;
                if ((e.status & 0xF0) == 0x90 && i < kEvents)
                    ++heard[static_cast<size_t>(i)];
                else
                    ++strays;
            }
            quietAfterSent = done && batch.fCount == 0 ? quietAfterSent + 1 : 0;
            std::this_thread::yield();
        }
    });
    for (int from = 0; from < kEvents; from += 16) {
        // No more than the player takes in one batch is left waiting in the row.
        while (fStore->getDataSize(injected) > 512 * 8)
            std::this_thread::yield();
        lua("sendBurst(" + std::to_string(from) + ", " + std::to_string(from + 15) + ")");
    }
    sent.store(true);
    audio.join();

    int lost = 0, doubled = 0;
    for (int n : heard) {
        lost += n == 0 ? 1 : 0;
        doubled += n > 1 ? 1 : 0;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_EQ(doubled, 0);
    EXPECT_EQ(strays, 0);
    EXPECT_EQ(fStore->getDataSize(injected), 0);
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiMidiEventProcs, SetKeyTrigAppendsRecordsOfAtMostTwentyTriggers) {
    Model::findOrCreateString(fStore, "KeyTrigInjected", "");
    const auto records = [this] {
        std::vector<cKeyTrigRecord> out;
        Model::getRawDataKeyTrigs(fStore, Model::requireRow(fStore, "KeyTrigInjected"), out);
        return out;
    };
    lua("cpp:proc('setKeyTrig', 'KeyTrigInjected', 38)");
    ASSERT_EQ(rowSize("KeyTrigInjected"), 21u);
    const cKeyTrigRecord first = records()[0];
    EXPECT_EQ(first.note, 38);
    for (uint8_t t : first.triggers)
        EXPECT_EQ(t, 0);

    std::string twenty;
    for (int i = 1; i <= 20; ++i)
        twenty += ", " + std::to_string(i == 2 ? 200 : 40 + i);
    lua("cpp:proc('setKeyTrig', 'KeyTrigInjected', 36" + twenty + ")");
    ASSERT_EQ(records().size(), 2u);
    EXPECT_EQ(records()[1].note, 36);
    EXPECT_EQ(records()[1].triggers[0], 41);
    EXPECT_EQ(records()[1].triggers[1], 200 & 0x7F);
    EXPECT_EQ(records()[1].triggers[19], 60);
    EXPECT_TRUE(fAlerts.texts.empty());

    // More trigger bytes than a record holds: refused, nothing appended.
    for (int extra : {21, 25}) {
        std::string args;
        for (int i = 0; i < extra; ++i)
            args += ", 40";
        expectAlertFrom("cpp:proc('setKeyTrig', 'KeyTrigInjected', 36" + args + ")", "setKeyTrig() Bad parameters!");
        EXPECT_EQ(records().size(), 2u);
    }
    expectAlertFrom("cpp:proc('setKeyTrig', 'Nope', 36)", "No such model param: Nope");
    expectAlertFrom("cpp:proc('setKeyTrig', 'KeyTrigInjected')", "setKeyTrig() Bad parameters!");
}

class GuiProcessMidiFile : public GuiMidiEventProcs {
protected:
    void SetUp() override {
        GuiMidiEventProcs::SetUp();
        set("G_LengthPPQ", 7680.0f);
        set("G_TempoBPM", 97.0f);
        setTimeSign("G", {4, 2, 24, 8});
        setEventRow(fStore, "G_Events_1", fGroove);
        set("D_LengthPPQ", 1.0f);
        set("D_TempoBPM", 1.0f);
        setEventRow(fStore, "D_Events_2", {{1, 0x90, 1, 1}});
    }
    void setTimeSign(const std::string& player, const std::vector<int32_t>& values) {
        fStore->setData(Model::requireRow(fStore, player + "_TimeSign"), values.empty() ? nullptr : values.data(),
                        static_cast<int32_t>(values.size() * 4));
    }
    std::vector<tEv> fGroove = {{0, 0x99, 36, 100}, {1920, 0x99, 38, 100}, {3840, 0x99, 36, 90}};
};

TEST_F(GuiProcessMidiFile, DefaultsCopyTheSlotAndItsTiming) {
    lua("cpp:proc('processMidiFile', {}, 'G', 1, 'D', 2)");
    ASSERT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
    EXPECT_EQ(value("D_TempoBPM"), 97.0f);
    EXPECT_EQ(ints(fStore, "D_TimeSign"), (std::vector<int32_t>{4, 2, 24, 8}));
    EXPECT_EQ(value("D_LengthPPQ"), 7680.0f);
    EXPECT_EQ(eventRow(fStore, "D_Events_2"), fGroove);
}

TEST_F(GuiProcessMidiFile, TheSourceTimeSignatureSetsTheBar) {
    // One bar of the source's signature: its length shows the signature used.
    struct sCase {
        std::vector<int32_t> timeSign;
        float length;
    };
    const sCase cases[] = {
        {{}, 7680.0f},              // none: 4/4
        {{4, 2, 24, 8}, 7680.0f},
        {{3, 2, 24, 8}, 5760.0f},
        {{6, 3, 24, 8}, 5760.0f},
        {{7, 99}, 840.0f},  // the exponent held to the transform's range
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.timeSign.size());
        setTimeSign("G", c.timeSign);
        lua("cpp:proc('processMidiFile', {Enable = 1, Bar_Count = 1 / 32}, 'G', 1, 'D', 2)");
        EXPECT_EQ(value("D_LengthPPQ"), c.length);
        EXPECT_EQ(ints(fStore, "D_TimeSign"), c.timeSign);
    }
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiProcessMidiFile, ABadTableChangesNoRow) {
    const char* tables[] = {
        "{enable = 1}",              // names compare exactly
        "{Enable = 1, Nope = 2}",
        "{[1] = 1}",
        "{Enable = 1, Speed = 0 / 0}",
        "{Enable = 1, Speed = 1e300}",
        "{Enable = 1, Speed = math.huge}",
    };
    for (const char* table : tables) {
        expectAlertFrom(std::string("cpp:proc('processMidiFile', ") + table + ", 'G', 1, 'D', 2)",
                        "processMidiFile paramparse Failed!");
        EXPECT_EQ(value("D_TempoBPM"), 1.0f);
        EXPECT_EQ(value("D_LengthPPQ"), 1.0f);
        EXPECT_TRUE(ints(fStore, "D_TimeSign").empty());
        EXPECT_EQ(eventRow(fStore, "D_Events_2"), (std::vector<tEv>{{1, 0x90, 1, 1}}));
    }
}

TEST_F(GuiProcessMidiFile, MissingRowsAreNamed) {
    struct sCase {
        const char* args;
        const char* alert;
    };
    const sCase cases[] = {
        {"{}, 'Q', 1, 'D', 2", "No such model param: Q_LengthPPQ"},
        {"{}, 'G', 1, 'Q', 2", "No such model param: Q_LengthPPQ"},
        {"{}, 'G', 7, 'D', 2", "No such model param: G_Events_7"},
        {"{}, 'G', 1, 'D', 7", "No such model param: D_Events_7"},
        {"{}, 'G', 1, 'D'", "processMidiFile() Bad parameters!"},
    };
    for (const sCase& c : cases)
        expectAlertFrom(std::string("cpp:proc('processMidiFile', ") + c.args + ")", c.alert);
}

TEST_F(GuiProcessMidiFile, ANonFiniteSourceLengthNeverReachesTheDestination) {
    for (float length : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(length);
        set("G_LengthPPQ", length);
        lua("cpp:proc('processMidiFile', {Enable = 1, Speed = 0.25}, 'G', 1, 'D', 2)");
        EXPECT_TRUE(std::isfinite(value("D_LengthPPQ")));
    }
    EXPECT_TRUE(fAlerts.texts.empty());
}

}  // namespace
