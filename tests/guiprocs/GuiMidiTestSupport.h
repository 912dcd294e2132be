#pragma once
// What the MIDI proc tests share: events as tuples, MIDI files as bytes and hex text, player
// rows and event rows of the window's store.
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "MidiFile.h"
#include "gui/GuiTestSupport.h"
#include "MidiParserStreams.h"
#include "MidiPlayerData.h"
#include "Model.h"

namespace midiproctest {

using PlugWrap::cMidiEvent;
using tEv = std::tuple<int32_t, int, int, int>;  // time, status, data 1, data 2

inline cMidiEvent ev(const tEv& t) {
    cMidiEvent e{};
    e.time = std::get<0>(t);
    e.status = static_cast<uint8_t>(std::get<1>(t));
    e.data1 = static_cast<uint8_t>(std::get<2>(t));
    e.data2 = static_cast<uint8_t>(std::get<3>(t));
    return e;
}

inline std::vector<cMidiEvent> evs(const std::vector<tEv>& tuples) {
    std::vector<cMidiEvent> out;
    for (const tEv& t : tuples)
        out.push_back(ev(t));
    return out;
}

inline std::vector<tEv> tups(const std::vector<cMidiEvent>& events) {
    std::vector<tEv> out;
    for (const cMidiEvent& e : events)
        out.emplace_back(e.time, e.status, e.data1, e.data2);
    return out;
}

// A file of these tracks (event times are deltas) as SMF bytes.
inline std::string smf(const std::vector<std::vector<tEv>>& tracks, int32_t division = 960,
                       const char* firstName = "Groove") {
    cMidiFile file;
    file.fDivision = division;
    for (const auto& events : tracks) {
        cMidiTrack track;
        std::snprintf(track.fName, sizeof track.fName, "%s", file.fTracks.empty() ? firstName : "");
        track.fEvents = evs(events);
        file.fTracks.push_back(track);
    }
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    file.write(&sink, 0, nullptr);
    return std::string(bytes.begin(), bytes.end());
}

inline std::string hex(const std::string& bytes) {
    std::string out;
    char pair[3];
    for (unsigned char c : bytes) {
        std::snprintf(pair, sizeof pair, "%02X", c);
        out += pair;
    }
    return out;
}

// The first track of a file given as bytes (deltas), empty when it holds none.
inline cMidiFile parsed(const std::string& bytes) {
    cMidiFile file;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    file.read(source);
    return file;
}

inline bool contains(const std::string& bytes, const std::string& part) {
    return bytes.find(part) != std::string::npos;
}

inline std::vector<tEv> eventRow(const std::shared_ptr<Model::iStore>& store, const std::string& name) {
    std::vector<cMidiEvent> events;
    Model::getRawDataEvents(store, Model::requireRow(store, name), events);
    return tups(events);
}

inline void setEventRow(const std::shared_ptr<Model::iStore>& store, const std::string& name,
                        const std::vector<tEv>& tuples) {
    const std::vector<cMidiEvent> events = evs(tuples);
    store->setData(store->findOrCreate(name, Model::kObjectRow), events.empty() ? nullptr : events.data(),
                   static_cast<int32_t>(events.size() * sizeof(cMidiEvent)));
}

// The rows of a MIDI player and of its first two slots.
inline void addPlayer(const std::shared_ptr<Model::iStore>& store, const std::string& name) {
    Model::findOrCreateFloat(store, name + "_LengthPPQ", 0.0f);
    Model::findOrCreateFloat(store, name + "_TempoBPM", 120.0f);
    Model::findOrCreateString(store, name + "_TimeSign", "");
    for (int32_t slot = 1; slot <= 2; ++slot)
        Model::findOrCreateString(store, midiPlayerEventsRowName(name, slot), "");
}

inline std::vector<int32_t> ints(const std::shared_ptr<Model::iStore>& store, const std::string& name) {
    std::vector<int32_t> out;
    Model::getRawDataInts(store, Model::requireRow(store, name), out);
    return out;
}

// A window test that runs a chunk and looks for the alert it should raise.
class cMidiProcTest : public guitest::WindowTest {
protected:
    std::string alert() const { return fAlerts.texts.empty() ? std::string() : fAlerts.texts[0]; }
    void expectAlertFrom(const std::string& chunk, const std::string& part) {
        SCOPED_TRACE(chunk);
        fAlerts.texts.clear();
        lua(chunk);
        EXPECT_TRUE(fAlerts.any(part)) << alert();
    }
    void setText(const std::string& row, const std::string& text) {
        fStore->setData(fStore->findOrCreate(row, Model::kObjectRow), text.c_str(), -1);
    }
};

}  // namespace midiproctest
