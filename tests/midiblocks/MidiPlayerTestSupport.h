#pragma once
// A graph with a MIDI player feeding a capture block, and a host transport
// driven through the engine's host rows, one 64-frame batch at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "MidiPlayerBlock.h"
#include "midi/MidiTestSupport.h"

namespace PlayerTest {

using MidiTest::cMidiCapture;
using PlugWrap::cMidiEvent;

// An event as the consumer got it, with its frame counted from the first batch.
struct cHeardEvent {
    int64_t frame;
    int status;
    int data1;
    int data2;
};

struct cHostTransport {
    double tempo = 120.0;
    double position = 0.0;  // ticks at 1920 per quarter note, at the batch's first frame
    bool playing = false;
    double firstBeatOffset = 0.0;
};

class cPlayerFixture : public MidiTest::cMidiFixture {
protected:
    void SetUp() override
    {
        MidiTest::cMidiFixture::SetUp();
        for (const char* name : {"HostTempo", "HostIsPlaying", "HostPosition", "HostResyncPosition",
                                 "HostFirstBeatOffset"})
            Model::findOrCreateFloat(fStore, name, 0.0f);
        fHeard.reserve(65536);
    }

    // rows: player rows set before the block is made (names without the prefix).
    Block::cMidiPlayerBlock* addPlayer(const std::vector<std::pair<std::string, float>>& rows = {},
                                       const std::string& conf = "", float rate = 44100.0f)
    {
        for (const auto& r : rows)
            setRow(kPrefix + r.first, r.second);
        auto b = fFactory->create(data("Player", "cMidiPlayer", conf, kPrefix));
        fRootC->addBlock("Player", b);
        fPlayer = dynamic_cast<Block::cMidiPlayerBlock*>(b.get());
        EXPECT_NE(fPlayer, nullptr);
        fCapture = addTest<cMidiCapture>("Synth");
        connect("Player.outMidi", "Synth.inMidi");
        connect("Synth.out", "outAudio");
        fRate = rate;
        prepare(rate);
        return fPlayer;
    }

    void setEvents(int slot, const std::vector<cMidiEvent>& events) { setData("Events_" + std::to_string(slot), events); }
    void setData(const std::string& name, const std::vector<cMidiEvent>& events)
    {
        fStore->setData(fStore->find(kPrefix + name), events.empty() ? nullptr : events.data(),
                        static_cast<int32_t>(events.size() * sizeof(cMidiEvent)));
    }
    void set(const std::string& name, float v) { setRow(kPrefix + name, v); }
    float get(const std::string& name) { return row(kPrefix + name); }

    // Moves the host as its engine does after a jump: the position and the resync row.
    void jumpHost(double position)
    {
        fHost.position = position;
        const int32_t r = fStore->find("HostResyncPosition");
        const float p = static_cast<float>(position);
        if (fStore->getFloat(r) == p)
            fStore->setFloat(r, p + 1.0f);
        fStore->setFloat(r, p);
    }

    double ticksPerFrame() const { return fHost.tempo * 32.0 / fRate; }

    // One engine batch: the host rows, the run, what the consumer heard; then the host moves on.
    std::vector<cHeardEvent> batch()
    {
        writeHostRows();
        run(fTick);
        return finishBatch();
    }
    void writeHostRows()
    {
        setRow("HostTempo", static_cast<float>(fHost.tempo));
        setRow("HostIsPlaying", fHost.playing ? 1.0f : 0.0f);
        setRow("HostPosition", static_cast<float>(fHost.position));
        setRow("HostFirstBeatOffset", static_cast<float>(fHost.firstBeatOffset));
    }
    std::vector<cHeardEvent> finishBatch()
    {
        std::vector<cHeardEvent> now;
        if (fCapture->fTick == fTick)
            for (const cMidiEvent& e : fCapture->fLast)
                now.push_back({fTick + static_cast<int64_t>(e.time), e.status, e.data1, e.data2});
        fHeard.insert(fHeard.end(), now.begin(), now.end());
        if (fHost.playing && std::isfinite(ticksPerFrame()) && ticksPerFrame() > 0.0)
            fHost.position += 64.0 * ticksPerFrame();
        fTick += Block::kBatchFrames;
        return now;
    }
    void batches(int n)
    {
        for (int i = 0; i < n; ++i)
            batch();
    }

    static constexpr const char* kPrefix = "P_";
    Block::cMidiPlayerBlock* fPlayer = nullptr;
    cMidiCapture* fCapture = nullptr;
    cHostTransport fHost;
    std::vector<cHeardEvent> fHeard;
    int32_t fTick = 0;
    float fRate = 44100.0f;
};

// How the notes heard pair up: a note-on of a note already sounding (its note-off never came),
// and the notes still sounding at the end. Controllers 120 and 123 end a channel's notes.
struct cNotePairing {
    int noteOns = 0;
    int noteOffs = 0;
    int onWhileSounding = 0;
    int soundingAtEnd = 0;
};

inline cNotePairing notePairing(const std::vector<cHeardEvent>& heard)
{
    cNotePairing out;
    bool sounding[16][128] = {};
    for (const cHeardEvent& h : heard) {
        const int kind = h.status & 0xF0;
        const int c = h.status & 0x0F;
        if (kind == 0x90 && h.data2 > 0) {
            ++out.noteOns;
            if (sounding[c][h.data1 & 127])
                ++out.onWhileSounding;
            sounding[c][h.data1 & 127] = true;
        } else if (kind == 0x80 || kind == 0x90) {
            ++out.noteOffs;
            sounding[c][h.data1 & 127] = false;
        } else if (kind == 0xB0 && (h.data1 == 120 || h.data1 == 123)) {
            for (bool& s : sounding[c])
                s = false;
        }
    }
    for (const auto& channel : sounding)
        for (bool s : channel)
            out.soundingAtEnd += s ? 1 : 0;
    return out;
}

inline std::vector<cMidiEvent> noteGrid(int32_t length, int32_t step, std::vector<int> notes)
{
    std::vector<cMidiEvent> events;
    for (int32_t t = 0, i = 0; t < length; t += step, ++i)
        events.push_back(GraphTest::midiEvent(t, 0x99, static_cast<uint8_t>(notes[i % notes.size()]), 100));
    return events;
}

}  // namespace PlayerTest
