// The MIDI recorder: deltas at 1920 ticks per quarter note, armed starts on the
// bar, the control rows, pass-through, and a groove that survives the trip
// through the scratch pad into a MIDI file and back.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "MidiFile.h"
#include "MidiParserStreams.h"
#include "MidiRecorderBlock.h"
#include "midi/MidiTestSupport.h"

using namespace MidiTest;

namespace {

// An event at an absolute sample position.
struct cTimed {
    int32_t at;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
};

class MidiRecorder : public cMidiFixture {
protected:
    // Source -> Rec -> Cap -> outAudio, prepared at the rate.
    void build(float rate = 44100.0f, const std::string& conf = "", float tempo = 120.0f)
    {
        // The engine makes the transport rows before any block.
        setRow("HostTempo", tempo);
        fSource = addTest<GraphTest::cTestMidiSource>("Src");
        fSource->reserve(1024);
        fRec = dynamic_cast<Block::cMidiRecorderBlock*>(add("Rec", "cMidiRecorder", conf).get());
        ASSERT_NE(fRec, nullptr);
        fCapture = addTest<cMidiCapture>("Cap");
        connect("Src.outMidi", "Rec.inMidi");
        connect("Rec.outMidi", "Cap.inMidi");
        connect("Cap.out", "outAudio");
        prepare(rate);
        fPad = fStore->getMidiScratchPad();
    }

    // One batch in which the source has these events (it wakes even without any).
    void batch(int32_t tick, const std::vector<cMidiEvent>& events)
    {
        fSource->send(events, tick);
        run(tick);
    }

    // Plays events at absolute sample positions (ascending), batch by batch.
    void play(const std::vector<cTimed>& events)
    {
        size_t i = 0;
        while (i < events.size()) {
            const int32_t tick = events[i].at / 64 * 64;
            std::vector<cMidiEvent> in;
            for (; i < events.size() && events[i].at / 64 * 64 == tick; ++i)
                in.push_back(midiEvent(events[i].at - tick, events[i].status, events[i].data1, events[i].data2));
            batch(tick, in);
        }
    }

    std::vector<cMidiEvent> popAll()
    {
        std::vector<cMidiEvent> out;
        cMidiEvent e{};
        while (fPad->pop(e))
            out.push_back(e);
        return out;
    }

    static std::vector<int32_t> timesOf(const std::vector<cMidiEvent>& events)
    {
        std::vector<int32_t> out;
        for (const cMidiEvent& e : events)
            out.push_back(e.time);
        return out;
    }

    GraphTest::cTestMidiSource* fSource = nullptr;
    Block::cMidiRecorderBlock* fRec = nullptr;
    cMidiCapture* fCapture = nullptr;
    std::shared_ptr<Model::cMidiScratchPad> fPad;
};

}  // namespace

TEST_F(MidiRecorder, DeltasFollowTempoAndRateAndCarryTheRounding)
{
    struct cCase {
        const char* what;
        float rate;
        float tempo;
        std::vector<int32_t> positions;  // samples after the batch in which recording started
        std::vector<int32_t> deltas;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<cCase> cases{
        {"two quarter notes at 120", 44100, 120, {0, 44100}, {0, 3840}},
        {"the rounding is carried", 44100, 120, {0, 5, 10, 15}, {0, 0, 1, 0}},
        {"48 kHz at 90", 48000, 90, {480, 48480}, {29, 2880}},
        {"96 kHz at 140, across batches", 96000, 140, {12000, 13000, 14000}, {560, 47, 46}},
        {"tempo 0 gives deltas of 0", 44100, 0, {0, 1000, 50000}, {0, 0, 0}},
        {"a negative tempo counts as 0", 44100, -120, {100, 2000}, {0, 0}},
        {"a tempo that is no number counts as 0", 44100, nan, {100, 2000}, {0, 0}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        freshGraph();
        build(c.rate, "", c.tempo);
        const int32_t start = 6400;
        setRow("RecordingMidi", 1);
        std::vector<cTimed> events;
        for (int32_t p : c.positions)
            events.push_back({start + p, 0x99, 36, 100});
        // The block sees the start in this batch, with or without events.
        if (events.front().at / 64 * 64 != start)
            batch(start, {});
        play(events);
        EXPECT_EQ(timesOf(popAll()), c.deltas);
    }
}

TEST_F(MidiRecorder, RunningSumStaysWithinHalfATickOfTheExactTime)
{
    build(48000, "", 133);
    setRow("RecordingMidi", 1);
    batch(0, {});
    std::mt19937 random(7);
    std::vector<cTimed> events;
    int32_t at = 0;
    for (int i = 0; i < 400; ++i) {
        at += static_cast<int32_t>(random() % 3000);
        events.push_back({at, static_cast<uint8_t>(i % 2 ? 0x80 : 0x90), 40, 90});
    }
    play(events);
    const std::vector<cMidiEvent> got = popAll();
    ASSERT_EQ(got.size(), events.size());
    const double k = 133.0 / 60.0 * 1920.0 / 48000.0;
    int64_t sum = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        sum += got[i].time;
        EXPECT_LE(std::fabs(static_cast<double>(sum) - events[i].at * k), 0.5 + 1e-6) << i;
    }
}

TEST_F(MidiRecorder, PassesItsInputOnceAndRecordsOnlyChannelMessages)
{
    build();
    setRow("RecordingMidi", 1);
    const std::vector<cMidiEvent> in{midiEvent(0, 0xF8, 0, 0), midiEvent(3, 0x90, 36, 100), midiEvent(9, 0xB1, 7, 64),
                                     midiEvent(12, 0xFE, 0, 0), midiEvent(20, 0x7F, 1, 1)};
    batch(0, in);
    EXPECT_EQ(fCapture->last(), tuplesOf(in));
    const std::vector<cMidiEvent> got = popAll();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(tupleOf(got[0]), (tEventTuple{0, 0x90, 36, 100}));
    EXPECT_EQ(tupleOf(got[1]), (tEventTuple{1, 0xB1, 7, 64}));  // 6 samples: 0.52 ticks

    // A second pull in the same batch gets nothing and records nothing more.
    Block::cMidiBatch again;
    again.fTick = 0;
    again.fCount = 99;
    fRec->processMidi(Block::kFirstOutputPort, again);
    EXPECT_EQ(again.fCount, 0);
    EXPECT_EQ(again.fEvents, nullptr);
    EXPECT_EQ(fPad->getCount(), 0);

    // Not recording: the events still pass, the pad stays empty.
    setRow("RecordingMidi", 0);
    batch(64, {midiEvent(1, 0x90, 38, 1)});
    EXPECT_EQ(fCapture->last(), (std::vector<tEventTuple>{{1, 0x90, 38, 1}}));
    EXPECT_EQ(fPad->getCount(), 0);
}

TEST_F(MidiRecorder, ArmedStartAlignsToTheBar)
{
    struct cCase {
        const char* what;
        float beat;                // "HostResyncBeatPosition"
        float stamp;               // "HostResyncTimeStamp"
        std::vector<cTimed> events;
        std::vector<tEventTuple> recorded;
    };
    // 4/4 at 44100 Hz and tempo 120: 22050 samples per quarter note, bars of 88200.
    const std::vector<cCase> cases{
        // The bar holding beat 5.5 began 33075 samples before the stamp.
        {"mid-bar resync", 5.5f, 100000, {{66925 + 40000, 0x90, 36, 90}}, {{3483, 0x90, 36, 90}}},
        // Beat 7.9 is within 0.2 of its bar's end: the next bar line (102205) starts it.
        {"late in the bar, first event on the next bar line",
         7.9f, 100000, {{102205, 0x90, 36, 90}, {102205 + 22050, 0x80, 36, 0}},
         {{0, 0x90, 36, 90}, {1920, 0x80, 36, 0}}},
        {"late in the bar, first event before the next bar line", 7.9f, 100000, {{100000, 0x90, 36, 90}},
         {{7488, 0x90, 36, 90}}},
        // A stamp after the batch comes from before the 2^24 wrap of the float row.
        {"stamp ahead of the batch", 4.0f, 100000, {{64000, 0x90, 36, 90}}, {{1457739, 0x90, 36, 90}}},
        // The reference lies inside the batch: what comes before it is skipped.
        {"events before the reference", 4.0f, 102200,
         {{102154, 0x90, 40, 90}, {102204, 0x90, 41, 90}, {102206, 0xB0, 1, 2}},
         {{0, 0x90, 41, 90}, {1, 0xB0, 1, 2}}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        freshGraph();
        build();
        setRow("HostTimeSignRatio", 1);
        setRow("HostResyncBeatPosition", c.beat);
        setRow("HostResyncTimeStamp", c.stamp);
        setRow("AutoRecordMidi", 1);
        // Left over from an earlier take: cleared when the start fires.
        fPad->push(midiEvent(5, 0x90, 1, 1));
        play(c.events);
        EXPECT_EQ(row("RecordingMidi"), 1.0f);
        EXPECT_EQ(row("AutoRecordMidi"), 1.0f);
        EXPECT_EQ(tuplesOf(popAll()), c.recorded);
    }
}

TEST_F(MidiRecorder, ArmedStartNeedsANoteOnAndWithHostOnlyAPlayingHost)
{
    struct cCase {
        const char* what;
        const char* conf;
        float playing;
        std::vector<cMidiEvent> events;
        bool starts;
    };
    const std::vector<cCase> cases{
        {"controllers do not start it", "", 0, {midiEvent(1, 0xB0, 1, 1), midiEvent(2, 0x80, 36, 0)}, false},
        {"a note-on of velocity 0 does", "", 0, {midiEvent(1, 0xB0, 1, 1), midiEvent(2, 0x95, 36, 0)}, true},
        {"host only, host stopped", "recOnlyOnHostIsPlaying", 0, {midiEvent(2, 0x90, 36, 90)}, false},
        {"host only, host playing", "recOnlyOnHostIsPlaying", 1, {midiEvent(2, 0x90, 36, 90)}, true},
        {"another conf does not wait for the host", "recOnlyOnHostIsPlaying ", 0, {midiEvent(2, 0x90, 36, 90)},
         true},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        freshGraph();
        build(44100, c.conf);
        setRow("HostIsPlaying", c.playing);
        setRow("AutoRecordMidi", 1);
        batch(640, c.events);
        EXPECT_EQ(row("RecordingMidi"), c.starts ? 1.0f : 0.0f);
        EXPECT_EQ(fPad->getCount(), c.starts ? static_cast<int32_t>(c.events.size()) : 0);
    }
}

TEST_F(MidiRecorder, ResetClearsAndStopsAndALaterStartMeasuresFromItsBatch)
{
    build();
    setRow("RecordingMidi", 1);
    play({{100, 0x90, 36, 90}, {200, 0x80, 36, 0}});
    EXPECT_EQ(fPad->getCount(), 2);

    setRow("ResetMidiRecording", 1);
    batch(6400, {midiEvent(0, 0x90, 38, 90)});
    EXPECT_EQ(fPad->getCount(), 0);
    EXPECT_EQ(row("RecordingMidi"), 0.0f);
    EXPECT_EQ(row("ResetMidiRecording"), 0.0f);
    // The input still passes.
    EXPECT_EQ(fCapture->last(), (std::vector<tEventTuple>{{0, 0x90, 38, 90}}));

    // Started again: the first delta counts from the batch that saw the start.
    setRow("RecordingMidi", 1);
    batch(64000, {});
    play({{64000 + 44100, 0x90, 36, 90}});
    EXPECT_EQ(timesOf(popAll()), (std::vector<int32_t>{3840}));

    // Stopped: the pad keeps what it has; nothing more is recorded.
    setRow("RecordingMidi", 0);
    fPad->push(midiEvent(7, 0x90, 1, 1));
    play({{200000, 0x90, 36, 90}});
    EXPECT_EQ(timesOf(popAll()), (std::vector<int32_t>{7}));
}

TEST_F(MidiRecorder, AFullPadAndAHugePauseAreCountedNotFatal)
{
    build(44100, "", 999);
    setRow("RecordingMidi", 1);
    // More events than the pad holds.
    std::vector<cMidiEvent> many;
    for (int i = 0; i < 256; ++i)
        many.push_back(midiEvent(i / 4, 0x90, static_cast<uint8_t>(i % 128), 1));
    int32_t tick = 0;
    for (int b = 0; b < 130; ++b, tick += 64)
        batch(tick, many);
    EXPECT_EQ(fPad->getCount(), 32768);
    EXPECT_EQ(fRec->getDroppedCount(), 130 * 256 - 32768);
    // The input passes whole whatever the pad holds.
    EXPECT_EQ(fCapture->fLast.size(), 256u);
    fPad->clear();

    // 4e8 samples at tempo 999 are about 2.9e8 ticks: the delta is cut to the
    // largest, and the next one is exact again.
    batch(0x18000000, {midiEvent(0, 0x90, 36, 90)});
    batch(0x18000000 + 44096, {midiEvent(4, 0x80, 36, 0)});
    EXPECT_EQ(timesOf(popAll()),
              (std::vector<int32_t>{static_cast<int32_t>(Block::cMidiRecorderBlock::kMaxDelta), 31968}));
    EXPECT_EQ(fRec->getClampedCount(), 1);
}

TEST_F(MidiRecorder, ARecordedGrooveComesBackFromAMidiFile)
{
    // One bar of a groove at 1920 ticks per quarter note: kick, snare, hats.
    std::vector<std::tuple<int32_t, uint8_t, uint8_t>> groove;  // tick, note, velocity
    for (int32_t step = 0; step < 16; ++step) {
        const int32_t t = step * 480 + (step % 2 ? 60 : 0);  // a little swing
        groove.emplace_back(t, 42, static_cast<uint8_t>(60 + step));
        if (step % 8 == 0)
            groove.emplace_back(t, 36, 110);
        if (step % 8 == 4)
            groove.emplace_back(t, 38, 100);
    }
    build(44100, "", 120);
    setRow("RecordingMidi", 1);
    std::vector<cTimed> events;
    const double samplesPerTick = 44100.0 * 60.0 / (120.0 * 1920.0);
    for (const auto& g : groove) {
        const int32_t at = static_cast<int32_t>(std::lround(std::get<0>(g) * samplesPerTick));
        events.push_back({at, 0x99, std::get<1>(g), std::get<2>(g)});
        events.push_back({at + 200, 0x89, std::get<1>(g), 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const cTimed& a, const cTimed& b) { return a.at < b.at; });
    play(events);

    cMidiFile file;
    file.fDivision = 1920;
    file.fTracks.emplace_back();
    file.fTracks[0].fEvents = popAll();
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    ASSERT_EQ(file.write(&sink, 0, nullptr), 0);

    cMidiFile back;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    ASSERT_EQ(back.read(source), 0);
    ASSERT_EQ(back.fDivision & 0xFFFF, 1920);
    std::vector<std::tuple<int32_t, uint8_t, uint8_t>> notes;
    int32_t now = 0;
    for (const cMidiTrack& track : back.fTracks) {
        now = 0;
        for (const cMidiEvent& e : track.fEvents) {
            now += e.time;
            if (e.status == 0x99)
                notes.emplace_back(now, e.data1, e.data2);
        }
    }
    EXPECT_EQ(notes, groove);
}
