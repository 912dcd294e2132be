// The player locked to a host transport: onsets land on the frame their tick
// asks for, within one sample, across tempos, starts, jumps and tempo changes.
#include <algorithm>
#include <cmath>
#include <ostream>

#include "MidiPlayerTestSupport.h"

using namespace PlayerTest;

namespace {

constexpr int32_t kLength = 3840;  // two quarter notes
constexpr int kBatches = 6000;

// The sequence: sixteenths on four notes, plus two events off the grid.
std::vector<cMidiEvent> grooveEvents()
{
    std::vector<cMidiEvent> events = noteGrid(kLength, 480, {36, 42, 38, 42});
    events.push_back(GraphTest::midiEvent(7, 0x99, 49, 90));
    events.push_back(GraphTest::midiEvent(1333, 0x99, 51, 90));
    std::stable_sort(events.begin(), events.end(),
                     [](const cMidiEvent& a, const cMidiEvent& b) { return a.time < b.time; });
    return events;
}

struct cTimingCase {
    const char* name;
    double tempo;
    float rate;
    double start;        // host position when it starts
    double firstBeat;    // "HostFirstBeatOffset"
    int changeBatch;     // -1: none
    bool jump;           // the change is a jump to changeValue, else a tempo change to it
    double changeValue;
};

std::ostream& operator<<(std::ostream& os, const cTimingCase& c) { return os << c.name; }

// A stretch of the host's time line with one tempo.
struct cSegment {
    int64_t firstFrame;
    double position;
    double tempo;
};

struct cExpected {
    double frame;
    int note;
};

std::vector<cExpected> expectedOnsets(const std::vector<cSegment>& segments, int64_t endFrame, float rate,
                                      double firstBeat, const std::vector<cMidiEvent>& events)
{
    std::vector<cExpected> out;
    for (size_t s = 0; s < segments.size(); ++s) {
        const cSegment& seg = segments[s];
        const int64_t last = s + 1 < segments.size() ? segments[s + 1].firstFrame : endFrame;
        const double tpf = seg.tempo * 32.0 / rate;
        const double endPosition = seg.position + static_cast<double>(last - seg.firstFrame) * tpf;
        for (const cMidiEvent& e : events) {
            const double first = std::ceil((seg.position - firstBeat - e.time) / kLength);
            for (double k = first;; ++k) {
                const double tick = firstBeat + e.time + k * kLength;
                if (tick >= endPosition)
                    break;
                if (tick >= seg.position)
                    out.push_back({static_cast<double>(seg.firstFrame) + (tick - seg.position) / tpf, e.data1});
            }
        }
    }
    return out;
}

class MidiPlayerSync : public cPlayerFixture {};

class MidiPlayerTiming : public cPlayerFixture, public ::testing::WithParamInterface<cTimingCase> {};

TEST_P(MidiPlayerTiming, OnsetsLandWithinOneSampleOfTheirTick)
{
    const cTimingCase& c = GetParam();
    addPlayer({{"Synced", 1}, {"UseHostTempo", 1}, {"LengthPPQ", kLength}, {"Looped", 1}}, "", c.rate);
    const std::vector<cMidiEvent> events = grooveEvents();
    setEvents(1, events);
    fHost.tempo = c.tempo;
    fHost.position = c.start;
    fHost.firstBeatOffset = c.firstBeat;
    fHost.playing = true;

    std::vector<cSegment> segments{{0, c.start, c.tempo}};
    for (int b = 0; b < kBatches; ++b) {
        if (b == c.changeBatch) {
            if (c.jump)
                jumpHost(c.changeValue);
            else
                fHost.tempo = c.changeValue;
            segments.push_back({static_cast<int64_t>(b) * 64, fHost.position, fHost.tempo});
        }
        batch();
    }
    const int64_t endFrame = static_cast<int64_t>(kBatches) * 64;
    std::vector<cExpected> expected = expectedOnsets(segments, endFrame, c.rate, c.firstBeat, events);
    ASSERT_GT(expected.size(), 40u);

    // Every onset heard matches one expected onset of its note within a sample, and
    // every expected onset is heard.
    std::vector<bool> used(expected.size(), false);
    int unexpected = 0;
    for (const cHeardEvent& h : fHeard) {
        if ((h.status & 0xF0) == 0xB0 || (h.status & 0xF0) == 0x80)
            continue;  // the controller resets when Play turns on, the notes released at a jump
        ASSERT_EQ(h.status, 0x99);
        bool found = false;
        for (size_t i = 0; i < expected.size() && !found; ++i)
            if (!used[i] && expected[i].note == h.data1 && std::fabs(expected[i].frame - static_cast<double>(h.frame)) <= 1.0) {
                used[i] = found = true;
            }
        if (!found && ++unexpected < 5)
            ADD_FAILURE() << "note " << h.data1 << " at frame " << h.frame << " was not asked for";
    }
    EXPECT_EQ(unexpected, 0);
    int missing = 0;
    for (size_t i = 0; i < expected.size(); ++i)
        if (!used[i] && expected[i].frame < static_cast<double>(endFrame) - 2.0 && ++missing < 5)
            ADD_FAILURE() << "note " << expected[i].note << " due at frame " << expected[i].frame << " not heard";
    EXPECT_EQ(missing, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Host, MidiPlayerTiming,
    ::testing::Values(cTimingCase{"90bpm", 90.0, 44100.0f, 0.0, 0.0, -1, false, 0.0},
                      cTimingCase{"120bpm", 120.0, 44100.0f, 0.0, 0.0, -1, false, 0.0},
                      cTimingCase{"174bpm", 174.0, 44100.0f, 0.0, 0.0, -1, false, 0.0},
                      cTimingCase{"174bpm_48k", 174.0, 48000.0f, 0.0, 0.0, -1, false, 0.0},
                      cTimingCase{"120bpm_startMidBar", 120.0, 44100.0f, 2900.25, 0.0, -1, false, 0.0},
                      cTimingCase{"90bpm_firstBeatOffset", 90.0, 44100.0f, 100.0, 960.0, -1, false, 0.0},
                      cTimingCase{"120bpm_jumpForward", 120.0, 44100.0f, 0.0, 0.0, 150, true, 20000.5},
                      cTimingCase{"174bpm_jumpBack", 174.0, 44100.0f, 5000.0, 0.0, 900, true, 123.75},
                      cTimingCase{"90bpm_jumpOffGrid", 90.0, 48000.0f, 0.0, 0.0, 333, true, 1234.567},
                      cTimingCase{"tempo120to150", 120.0, 44100.0f, 0.0, 0.0, 700, false, 150.0},
                      cTimingCase{"tempo174to90", 174.0, 48000.0f, 640.0, 0.0, 1001, false, 90.0}),
    [](const ::testing::TestParamInfo<cTimingCase>& info) { return std::string(info.param.name); });

// A start in the middle of a bar plays on the bar grid: the sequence's first
// tick sounds exactly when the host reaches the next bar line.
TEST_F(MidiPlayerSync, SyncedStartInTheMiddleOfABarKeepsTheBarGrid)
{
    addPlayer({{"Synced", 1}, {"UseHostTempo", 1}, {"LengthPPQ", 7680}});
    setEvents(1, {GraphTest::midiEvent(0, 0x99, 36, 100), GraphTest::midiEvent(5760, 0x99, 38, 100)});
    fHost.position = 4800.0;
    batches(3);
    EXPECT_TRUE(fHeard.empty()) << "nothing sounds while the host stands";
    EXPECT_EQ(get("Play"), 0.0f);

    const int64_t startFrame = fTick;
    fHost.playing = true;
    batches(600);
    std::vector<cHeardEvent> notes;
    for (const cHeardEvent& h : fHeard)
        if (h.status == 0x99)
            notes.push_back(h);
    fHeard = notes;
    ASSERT_GE(fHeard.size(), 2u);
    const double tpf = ticksPerFrame();
    EXPECT_EQ(fHeard[0].data1, 38);
    EXPECT_NEAR(static_cast<double>(fHeard[0].frame - startFrame), (5760.0 - 4800.0) / tpf, 1.0);
    EXPECT_EQ(fHeard[1].data1, 36);
    EXPECT_NEAR(static_cast<double>(fHeard[1].frame - startFrame), (7680.0 - 4800.0) / tpf, 1.0);
    EXPECT_EQ(get("Play"), 1.0f);
}

// A host jump puts a looped sequence at the host's phase counted from the
// first beat; the batch then plays 5.57 ticks on from there.
TEST_F(MidiPlayerSync, HostJumpLandsOnThePhaseFromTheFirstBeat)
{
    struct cJump {
        double position, firstBeat, phase;
    };
    for (const cJump& j : {cJump{10000, 0, 2320}, cJump{10000, 100, 2220}, cJump{50, 100, 7630}, cJump{7680 * 3, 0, 0},
                           cJump{-100, 0, 7580}, cJump{10000, 7680 + 100, 2220}}) {
        SCOPED_TRACE(testing::Message() << j.position << " offset " << j.firstBeat);
        freshGraph();
        SetUp();
        addPlayer({{"Synced", 1}, {"UseHostTempo", 1}, {"LengthPPQ", 7680}});
        setEvents(1, {GraphTest::midiEvent(7000, 0x99, 36, 100)});
        fHost.playing = true;
        fHost.firstBeatOffset = j.firstBeat;
        batches(5);
        jumpHost(j.position);
        batch();
        EXPECT_EQ(get("Position"), std::floor(j.phase + 5.5728));
    }
}

// Without the host tempo the player runs at its own; the host position is
// read again every 70th batch, which pulls it back onto the host's phase.
TEST_F(MidiPlayerSync, OwnTempoIsPulledBackToTheHostEvery70Batches)
{
    addPlayer({{"Synced", 1}, {"UseHostTempo", 0}, {"TempoBPM", 125}, {"LengthPPQ", 76800}});
    setEvents(1, {GraphTest::midiEvent(76000, 0x99, 36, 100)});
    fHost.playing = true;
    const double own = 64.0 * 125.0 * 32.0 / 44100.0;
    std::vector<float> positions;
    std::vector<double> hostStarts;
    for (int b = 0; b < 141; ++b) {
        hostStarts.push_back(fHost.position);
        batch();
        positions.push_back(get("Position"));
    }
    // Batch 69 is the 70th: it starts from the host's position.
    for (int b : {69, 139}) {
        EXPECT_NEAR(positions[b], std::floor(hostStarts[b] + own), 1.0) << b;
        EXPECT_GT(positions[b - 1] - hostStarts[b], 10.0) << "the own tempo ran ahead before batch " << b;
    }
    EXPECT_GT(positions[68], positions[69]);
}

// The free-running arithmetic: 5.5728 ticks per batch at 120 bpm and 44.1 kHz;
// an event two ticks into the batch sounds in the frame that tick falls in.
TEST_F(MidiPlayerSync, FreeRunningStepsCarryTheFraction)
{
    addPlayer({{"LengthPPQ", 7680}});
    setEvents(1, {GraphTest::midiEvent(2, 0x99, 36, 100)});
    set("Play", 1);
    batch();
    const Block::cAESequencer& seq = fPlayer->getSequencer();
    EXPECT_EQ(seq.getPosition(), 5);
    EXPECT_NEAR(seq.getFraction(), 0.5728, 1e-3);
    // 2 / (5.5728 / 64) = 22.97: the tick falls in frame 22.
    ASSERT_FALSE(fCapture->fLast.empty());
    EXPECT_EQ(fCapture->fLast.back().time, 22);
    batch();
    EXPECT_EQ(seq.getPosition(), 11);
    EXPECT_NEAR(seq.getFraction(), 0.1456, 1e-3);
    EXPECT_EQ(get("Position"), 11.0f);
}

// A tick that falls exactly on a frame sounds in that frame, however the ticks of the batches
// before it summed up; free-running and synced to the host.
TEST_F(MidiPlayerSync, TicksOnAFrameBoundarySoundInThatFrame)
{
    struct cCase {
        double tempo;
        float rate;
        bool synced;
    };
    // Ticks at whole frames: 3840 ticks are 60000 frames at 96 bpm and 48 kHz, 1920 ticks
    // 22050 frames at 120 bpm and 44.1 kHz.
    for (const cCase& c : {cCase{96.0, 48000.0f, false}, cCase{96.0, 48000.0f, true}, cCase{120.0, 44100.0f, false},
                           cCase{120.0, 44100.0f, true}}) {
        SCOPED_TRACE(testing::Message() << c.tempo << " bpm at " << c.rate << (c.synced ? " synced" : " free"));
        freshGraph();
        SetUp();
        fTick = 0;
        fHeard.clear();
        fHost = cHostTransport();
        fHost.tempo = c.tempo;
        std::vector<cMidiEvent> events;
        std::vector<int64_t> frames;
        for (int32_t tick = 0; tick < 7680; tick += 24) {
            const double frame = tick * 60.0 * c.rate / (c.tempo * 1920.0);
            if (frame == std::floor(frame)) {
                events.push_back(GraphTest::midiEvent(tick, 0x99, 36, 100));
                frames.push_back(static_cast<int64_t>(frame));
            }
        }
        ASSERT_GT(events.size(), 4u);
        if (c.synced) {
            addPlayer({{"Synced", 1}, {"UseHostTempo", 1}, {"LengthPPQ", 7680}}, "", c.rate);
            fHost.playing = true;
        } else {
            addPlayer({{"LengthPPQ", 7680}, {"TempoBPM", static_cast<float>(c.tempo)}, {"Play", 1}}, "", c.rate);
        }
        setEvents(1, events);
        batches(static_cast<int>(frames.back() / 64) + 2);
        std::vector<int64_t> heard;
        for (const cHeardEvent& h : fHeard)
            if (h.status == 0x99)
                heard.push_back(h.frame);
        EXPECT_EQ(heard, frames);
    }
}

// A host tempo that is not a positive number stands the sequence still.
TEST_F(MidiPlayerSync, BadHostTempoDoesNotAdvance)
{
    addPlayer({{"Synced", 1}, {"UseHostTempo", 1}, {"LengthPPQ", 7680}});
    setEvents(1, noteGrid(7680, 240, {36}));
    fHost.playing = true;
    batches(10);
    const size_t heard = fHeard.size();
    // (The store keeps a row's value when a NaN is written.)
    for (double tempo : {static_cast<double>(INFINITY), 0.0, -120.0, 1.0e-30}) {
        fHost.tempo = tempo;
        batch();  // the change is read in this batch
        const float p = get("Position");
        const size_t before = fHeard.size();
        batches(20);
        EXPECT_EQ(get("Position"), p) << tempo;
        EXPECT_EQ(fHeard.size(), before) << tempo;
        fHost.tempo = 120.0;
    }
    EXPECT_GT(heard, 0u);
}

}  // namespace
