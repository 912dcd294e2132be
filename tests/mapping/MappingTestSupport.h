#pragma once
// Kit-piece tables and a filter fixture for the note-mapping tests.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "CSVTable.h"
#include "Model.h"
#include "NoteMappingFilter.h"

namespace MappingTest {

using PlugWrap::cMidiEvent;
using tEvent = std::tuple<int32_t, int, int, int>;

inline cMidiEvent ev(int32_t time, int status, int d1, int d2)
{
    cMidiEvent e{};
    e.time = time;
    e.status = static_cast<uint8_t>(status);
    e.data1 = static_cast<uint8_t>(d1);
    e.data2 = static_cast<uint8_t>(d2);
    return e;
}

inline tEvent tup(const cMidiEvent& e) { return tEvent{e.time, e.status, e.data1, e.data2}; }

inline std::vector<tEvent> tups(const std::vector<cMidiEvent>& events)
{
    std::vector<tEvent> out;
    for (const cMidiEvent& e : events)
        out.push_back(tup(e));
    return out;
}

struct cRow {
    int note;
    const char* slot;
    int choke;
};

// Header row, the skipped second row, then the entries in order.
inline std::string kitTable(const std::vector<cRow>& rows)
{
    std::string text = "Name,MasterMapNoteNr,KitPieceSlot,ChokeNoteNr\r\n-,-,-,-\r\n";
    int i = 0;
    for (const cRow& r : rows)
        text += "piece" + std::to_string(i++) + "," + std::to_string(r.note) + "," + r.slot + "," +
                std::to_string(r.choke) + "\r\n";
    return text;
}

// Entry 0 (never selected), kick 36, snare 38, crash 49 (choke 60), a target
// past the note range, the ride bell 4 (position compensated), the hi-hat
// bow placeholder 8, the snare head 5.
inline std::vector<cRow> smallKit()
{
    return {{0, "KPS_None", 0},   {36, "KPS_Kick", 0}, {38, "KPS_Snare", 0}, {49, "KPS_Cym1", 60},
            {200, "KPS_Tom1", 0}, {4, "KPS_Ride", 0},  {8, "KPS_Hihat", 0},  {5, "KPS_Snare", 0}};
}

// A filter over its own store, with the small kit and these key-map values:
// 35 kick, 40 snare, 57 crash, 50 the out-of-range target, 51 ride bell,
// 46 hi-hat bow, 41 snare head.
class cFilterFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        fStore = Model::createStore(4096);
        fFilter.reset(new cVqMidiFilterEdrummingandCustomMapping(fStore, "M_"));
        const std::string text = kitTable(smallKit());
        fFilter->loadKitPieceSlotTable(cCSVTable(text.c_str()));
        fFilter->setParam(NoteMapping::kSampleRate, 44100.0f);
        for (auto km : std::vector<std::pair<int, int>>{{35, 1}, {40, 2}, {57, 3}, {50, 4}, {51, 5}, {46, 6}, {41, 7}})
            fFilter->setParam(NoteMapping::kKeyMap + km.first, static_cast<float>(km.second));
    }

    // One 64-sample batch the way the block runs it (second pass on); the
    // added note-offs follow their event at time + 1.
    std::vector<tEvent> batch(const std::vector<cMidiEvent>& in)
    {
        std::vector<cMidiEvent> out;
        fFilter->beginBlock(64);
        for (cMidiEvent e : in) {
            bool addNoteOff = false;
            if (!fFilter->processEvent(e, addNoteOff, true))
                continue;
            out.push_back(e);
            if (addNoteOff)
                out.push_back(ev(e.time + 1, 0x80 | (e.status & 15), e.data1, e.data2));
        }
        fFilter->endBlock();
        return tups(out);
    }

    float row(const std::string& name)
    {
        const int32_t r = fStore->find(name);
        EXPECT_GE(r, 0) << name;
        return r < 0 ? -12345.0f : fStore->getFloat(r);
    }

    Model::tStorePtr fStore;
    std::unique_ptr<cVqMidiFilterEdrummingandCustomMapping> fFilter;
};

}  // namespace MappingTest
