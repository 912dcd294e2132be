// The host's MIDI merged into the engine's pending list: the held-note repair (an off and an
// on of a held note at the same time end it before it starts again) gives exactly what a
// plain scan of every later event gives, for held notes, duplicates, unsorted host times and
// notes held across buffers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "AudioBatch.h"
#include "EngineTestSupport.h"

using namespace enginetest;
using PlugWrap::cMidiEvent;

namespace {

struct sTimed {
    int64_t time;
    cMidiEvent event;
};

// The merge as first written: every held note-on looks at all the events after it.
class cReferenceMerge {
public:
    void merge(const std::vector<cMidiEvent>& events, int64_t bufferStart, int32_t numFrames) {
        const size_t first = fAll.size();
        for (const cMidiEvent& e : events)
            fAll.push_back({bufferStart + std::min(std::max(e.time, 0), std::max(numFrames - 1, 0)), e});
        for (size_t i = first; i < fAll.size(); ++i) {
            cMidiEvent& e = fAll[i].event;
            const int channel = e.status & 0x0F;
            const int kind = e.status & 0xF0;
            const int note = e.data1 & 0x7F;
            if (kind == 0x90) {
                if (fHeld[channel][note]) {
                    for (size_t j = i + 1; j < fAll.size(); ++j) {
                        cMidiEvent& other = fAll[j].event;
                        if (fAll[j].time > fAll[i].time || other.status != (0x80 | channel) ||
                            (other.data1 & 0x7F) != note)
                            continue;
                        std::swap(e.data2, other.data2);
                        e.status = static_cast<uint8_t>(0x80 | channel);
                        other.status = static_cast<uint8_t>(0x90 | channel);
                        break;
                    }
                }
                fHeld[channel][note] = true;
            } else if (kind == 0x80) {
                fHeld[channel][note] = false;
            } else if (kind == 0xB0 && (e.data1 == 120 || e.data1 == 123)) {
                std::memset(fHeld[channel], 0, sizeof fHeld[channel]);
            }
        }
    }

    // Everything in the order the batches hand it on: by time, then the batch order of
    // simultaneous events, host order among equals; clock bytes dropped.
    std::vector<sTimed> played() const {
        std::vector<sTimed> out = fAll;
        std::stable_sort(out.begin(), out.end(), [](const sTimed& a, const sTimed& b) {
            if (a.time != b.time)
                return a.time < b.time;
            cMidiEvent x = a.event, y = b.event;
            x.time = y.time = 0;
            return Block::midiEventPrecedes(x, y);
        });
        out.erase(std::remove_if(out.begin(), out.end(), [](const sTimed& t) { return t.event.status == 0xF8; }),
                  out.end());
        return out;
    }

private:
    std::vector<sTimed> fAll;
    bool fHeld[16][128] = {};
};

class EngineMidiMergeTest : public EngineTest {
protected:
    // Plays the buffers (64 frames each, then silent ones until nothing is pending) and checks
    // every event the batches hand on against the reference.
    void expectAsReference(const std::vector<std::vector<cMidiEvent>>& buffers, const char* what) {
        boot();
        publishPassThroughRoot(2, 2);
        fEngine->prepare(0, 2, 48000);
        cReferenceMerge reference;
        std::vector<sTimed> got;
        auto collect = [&] {
            const int64_t batchStart = fEngine->getBatchStartFrame() - Block::kBatchFrames;
            for (const cMidiEvent& e : fEngine->getBatchMidi())
                got.push_back({batchStart + e.time, e});
        };
        for (const auto& events : buffers) {
            reference.merge(events, fEngine->getFramesProcessed(), 64);
            processEvents(64, events);
            collect();
        }
        for (int i = 0; i < 4; ++i) {
            processEvents(64, {});
            collect();
        }
        EXPECT_EQ(fEngine->getPendingMidiCount(), 0) << what;
        const std::vector<sTimed> expected = reference.played();
        ASSERT_EQ(got.size(), expected.size()) << what;
        for (size_t i = 0; i < got.size(); ++i) {
            const cMidiEvent& g = got[i].event;
            const cMidiEvent& x = expected[i].event;
            ASSERT_TRUE(got[i].time == expected[i].time && g.status == x.status && g.data1 == x.data1 &&
                        g.data2 == x.data2)
                << what << ": event " << i << " is " << got[i].time << " " << int(g.status) << " " << int(g.data1)
                << " " << int(g.data2) << ", expected " << expected[i].time << " " << int(x.status) << " "
                << int(x.data1) << " " << int(x.data2);
        }
    }
};

// Events drawn from a few notes of two channels, at unsorted times some of which lie outside
// the buffer, with controllers that end every note of a channel.
std::vector<cMidiEvent> randomEvents(std::mt19937& random, int count) {
    std::vector<cMidiEvent> events;
    for (int i = 0; i < count; ++i) {
        const int channel = static_cast<int>(random() % 2) * 9;
        const int note = 60 + static_cast<int>(random() % 3) + (random() % 8 == 0 ? 0x80 : 0);
        const int time = static_cast<int>(random() % 70) - 3;
        const int velocity = 1 + static_cast<int>(random() % 127);
        const uint8_t on = static_cast<uint8_t>(0x90 | channel), off = static_cast<uint8_t>(0x80 | channel);
        const uint8_t n = static_cast<uint8_t>(note), v = static_cast<uint8_t>(velocity);
        switch (random() % 12) {
        case 0: events.push_back(midi(time, static_cast<uint8_t>(0xB0 | channel), 123, 0)); break;
        case 1: events.push_back(midi(time, on, n, 0)); break;
        case 2: events.push_back(midi(time, 0xF8, 0, 0)); break;
        case 3:
        case 4:
        case 5:
        case 6: events.push_back(midi(time, off, n, v)); break;
        default: events.push_back(midi(time, on, n, v)); break;
        }
    }
    return events;
}

}  // namespace

TEST_F(EngineMidiMergeTest, HeldNoteRepairMatchesAPlainScan) {
    std::vector<cMidiEvent> manyHeld;
    for (int i = 0; i < 8000; ++i)
        manyHeld.push_back(midi(i * 64 / 8000, 0x90, 60, static_cast<uint8_t>(1 + i % 127)));
    manyHeld.push_back(midi(63, 0x80, 60, 1));
    manyHeld.push_back(midi(40, 0x80, 60, 2));
    // Eight notes struck, then struck again with an off at the same time, over and over.
    std::vector<cMidiEvent> manyRestruck;
    for (int i = 0; i < 4000; ++i) {
        const uint8_t note = static_cast<uint8_t>(36 + i % 8);
        manyRestruck.push_back(midi(i / 64, 0x90, note, static_cast<uint8_t>(1 + i % 127)));
        if (i >= 8)
            manyRestruck.push_back(midi(i / 64, 0x80, note, static_cast<uint8_t>(i % 128)));
    }
    const struct {
        const char* what;
        std::vector<std::vector<cMidiEvent>> buffers;
    } cases[] = {
        {"no events", {{}}},
        {"one note", {{midi(5, 0x90, 60, 100)}}},
        {"one held note struck again with an off",
         {{midi(0, 0x90, 60, 90), midi(9, 0x90, 60, 100), midi(9, 0x80, 60, 40)}}},
        {"8000 note-ons of one held note, two offs at the end", {manyHeld}},
        {"4000 re-strikes of eight notes", {manyRestruck}},
        {"duplicates",
         {{midi(3, 0x90, 60, 10), midi(3, 0x90, 60, 20), midi(3, 0x90, 60, 30), midi(3, 0x80, 60, 1),
           midi(3, 0x80, 60, 2), midi(3, 0x80, 60, 3), midi(3, 0x80, 60, 4), midi(3, 0x90, 60, 50)}}},
        {"an off earlier in time but later in the list",
         {{midi(0, 0x90, 62, 90), midi(20, 0x90, 62, 100), midi(30, 0x80, 62, 7), midi(10, 0x80, 62, 8),
           midi(20, 0x80, 62, 9)}}},
        {"offs of other notes and channels, a note-on of velocity 0, data bytes with the top bit",
         {{midi(0, 0x91, 60, 90), midi(0, 0x90, 60, 90), midi(4, 0x91, 60, 100), midi(4, 0x81, 61, 1),
           midi(4, 0x80, 60, 2), midi(4, 0x91, 0xBC, 0), midi(4, 0x81, 0xBC, 3), midi(4, 0x81, 60, 5)}}},
        {"all notes off in between",
         {{midi(0, 0x90, 60, 90), midi(2, 0xB0, 123, 0), midi(2, 0x90, 60, 100), midi(2, 0x80, 60, 3)}}},
        {"notes held across buffers",
         {{midi(0, 0x90, 60, 90), midi(0, 0x93, 40, 90)},
          {},
          {midi(7, 0x80, 60, 11), midi(7, 0x90, 60, 101), midi(7, 0x93, 40, 102)},
          {midi(63, 0x90, 60, 102), midi(63, 0x93, 40, 103), midi(63, 0x83, 40, 12), midi(63, 0x80, 60, 13)}}},
        {"times outside the buffer",
         {{midi(-9, 0x90, 60, 90)}, {midi(100, 0x90, 60, 91), midi(63, 0x80, 60, 14), midi(-1, 0x90, 60, 92),
                                     midi(0, 0x80, 60, 15)}}},
    };
    for (const auto& c : cases)
        expectAsReference(c.buffers, c.what);

    std::mt19937 random(7);
    for (int run = 0; run < 40; ++run) {
        std::vector<std::vector<cMidiEvent>> buffers;
        for (int b = 0; b < 3; ++b)
            buffers.push_back(randomEvents(random, run % 5 == 0 ? 600 : 40));
        expectAsReference(buffers, ("random buffers, run " + std::to_string(run)).c_str());
    }
}
