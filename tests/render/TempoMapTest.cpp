// The render tools' tempo map: where a MIDI file's events fall when its tempo changes, in type 0
// and type 1 files, and that a file of one tempo is timed exactly as before.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "KitRender.h"
#include "MidiFile.h"
#include "RenderTestSupport.h"
#include "TempoMap.h"
#include "TempoSong.h"

namespace fs = std::filesystem;
using kitrender::cTempoMap;

namespace {

// Whole songs and damaged bytes both go through here. The damaged ones are parsed while a case
// table is being built, so a throw from fromMidiFile would end that test before its first case.
cTempoMap mapOf(const std::vector<uint8_t>& bytes) { return cTempoMap::fromMidiFile(bytes.data(), bytes.size()); }

TEST(TempoMapTest, PlacesTicksByEveryTempoEventOfEveryTrack)
{
    struct sCase {
        const char* what;
        std::vector<uint8_t> file;
    };
    const sCase cases[] = {
        {"type 1, the map in a track of its own", temposong::tempoChangeSong(1)},
        {"type 0, the tempo event between notes", temposong::tempoChangeSong(0)},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        const cTempoMap map = mapOf(c.file);
        EXPECT_FALSE(map.isConstant());
        EXPECT_EQ(map.getDivision(), 480);
        for (int beat = 0; beat < 8; ++beat)
            EXPECT_NEAR(map.secondsAtTick(beat * 480.0), temposong::kBeatSeconds[beat], 1e-12) << beat;
        // Ten ticks past beat 7 at 60 bpm are 10/480 s, so this is about 5.0208 s.
        EXPECT_NEAR(map.secondsAtTick(7 * 480.0 + 10), temposong::kLastEventSeconds, 1e-12);
        // The way back, and the tempo on either side of the change.
        EXPECT_NEAR(map.quartersAtSeconds(1.0), 2.0, 1e-12);
        // The first 2 s hold 4 quarters at 120 bpm, and the 1.5 s left hold 1.5 more at 60.
        EXPECT_NEAR(map.quartersAtSeconds(3.5), 5.5, 1e-12);
        EXPECT_NEAR(map.secondsAtQuarters(6.0), 4.0, 1e-12);
        // A tempo owns its first instant: 1.999 s still has the old one, 2.0 s already the new.
        // The last tempo has no end, so 100 s gives 60 too.
        EXPECT_EQ(map.bpmAtSeconds(1.999), 120.0);
        EXPECT_EQ(map.bpmAtSeconds(2.0), 60.0);
        EXPECT_EQ(map.bpmAtSeconds(100.0), 60.0);
        EXPECT_EQ(map.firstBpm(), 120.0);
    }
}

TEST(TempoMapTest, OneTempoIsOneSegmentAndDamagedOrOddFilesFallBackSafely)
{
    using C = cTempoMap::sChange;
    struct sCase {
        const char* what;
        cTempoMap map;
        bool constant;
        double bpm;  // at 10 s
    };
    // Cut to 30 bytes, this song ends 8 bytes into its first track, after the 14-byte file header
    // and the 8-byte track header.
    const std::vector<uint8_t> song = temposong::tempoChangeSong(1);
    // Tempos are microseconds per quarter, and bpm is 60000000 divided by them: 600000 gives 100
    // and 400000 gives 150. Where no usable tempo is left, 120 is expected.
    const sCase cases[] = {
        {"no tempo event: 120 bpm", cTempoMap(96, {}), true, 120.0},
        {"the same tempo repeated", cTempoMap(96, {{0, 600000}, {960, 600000}, {4800, 600000}}), true, 100.0},
        {"two events at one tick: the later wins", cTempoMap(96, {{0, 500000}, {0, 1000000}}), true, 60.0},
        {"a tempo of 0 is left out", cTempoMap(96, {C{0, 400000}, C{96, 0}}), true, 150.0},
        {"a file cut inside its tempo track", mapOf(std::vector<uint8_t>(song.begin(), song.begin() + 30)), true, 120.0},
        {"not a MIDI file", mapOf(std::vector<uint8_t>(100, 0xFF)), true, 120.0},
        {"constant(90)", cTempoMap::constant(90.0), true, 90.0},
        {"constant(NaN)", cTempoMap::constant(std::nan("")), true, 120.0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.map.isConstant(), c.constant);
        EXPECT_DOUBLE_EQ(c.map.bpmAtSeconds(10.0), c.bpm);
        // A division or tempo of zero let through would show here as an infinite or NaN time.
        EXPECT_TRUE(std::isfinite(c.map.secondsAtTick(1e6)));
    }
}

class TempoMidiSong : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run side by side out of each other's folder.
        dir = (fs::temp_directory_path() / ("pelmor-tempo-" + std::to_string(::getpid()))).string();
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

TEST_F(TempoMidiSong, EventsFallWhereTheTempoMapPutsThem)
{
    for (int type : {0, 1}) {
        SCOPED_TRACE(type);
        const std::string path = dir + "/tempo.mid";
        temposong::write(path, temposong::tempoChangeSong(type));
        const kitrender::sMidiSong song = kitrender::readMidiSong(path, 48000.0);
        std::vector<int64_t> onsets;
        // The high half of the status byte marks a note-on whatever its channel. The song's last
        // event is not among these onsets and is checked by its own time.
        for (const kitrender::sTimedEvent& e : song.events)
            if ((e.event.status & 0xF0) == 0x90)
                onsets.push_back(e.frame);
        // Ends the test on a wrong count, since the loop below indexes eight onsets.
        ASSERT_EQ(onsets.size(), 8u);
        for (int beat = 0; beat < 8; ++beat)
            EXPECT_EQ(onsets[static_cast<size_t>(beat)], std::llround(temposong::kBeatSeconds[beat] * 48000.0)) << beat;
        // 5 s and 10 ticks at 60 bpm come to frame 240000 + 1000 = 241000.
        EXPECT_EQ(song.events.back().frame, std::llround(temposong::kLastEventSeconds * 48000.0));
    }
}

// A file of one tempo: every event on the frame that its ticks times the one tempo give, as
// before the map (the demo grooves hold one tempo event each).
TEST_F(TempoMidiSong, AFileOfOneTempoIsTimedAsBefore)
{
    const std::string path = rendertest::groove("pop.mid");
    const std::vector<uint8_t> bytes = rendertest::readBytes(path);
    cMidiFile file;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    ASSERT_EQ(file.read(source), 0);
    // The loop below walks track 0 alone, so the tracks have to be merged into it first.
    file.mergeTracks(0xFFFF, false);
    const double secondsPerTick = file.fTempo / 1e6 / (file.fDivision & 0xFFFF);
    double bpm = 0;
    const std::vector<kitrender::sTimedEvent> events = kitrender::midiFileToFrames(path, 44100.0, &bpm);
    EXPECT_EQ(bpm, 60e6 / file.fTempo);
    // Event times are steps from the event before. They are summed as whole ticks and turned into
    // a frame once per event, so no rounding builds up along the song.
    int64_t ticks = 0;
    size_t next = 0;
    for (const PlugWrap::cMidiEvent& e : file.fTracks[0].fEvents) {
        ticks += e.time;
        ASSERT_LT(next, events.size());
        EXPECT_EQ(events[next++].frame, std::llround(ticks * secondsPerTick * 44100.0));
    }
    // The loop catches frames that are missing; this catches events the renderer added.
    EXPECT_EQ(next, events.size());
}

}  // namespace
