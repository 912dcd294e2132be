// The merged MIDI order: rules at equal time, stability, and agreement with the
// neighbour-exchange order it replaces, for small and large batches.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "AudioBatch.h"
#include "GraphTestSupport.h"

using GraphTest::midiEvent;
using PlugWrap::cMidiEvent;

namespace {

// The rules, written out one by one.
bool mustComeFirst(const cMidiEvent& later, const cMidiEvent& earlier)
{
    // Time outranks every other key, so a controller at time 9 still follows a note-on at time 3.
    if (later.time != earlier.time)
        return later.time < earlier.time;
    // The shift drops the low nibble, so 0x99 and 0x90 compare as the same kind and the low nibble
    // never affects the order.
    const int a = later.status >> 4;
    const int b = earlier.status >> 4;
    // Controllers need their own test before the numeric one: 0xBF against 0xA0 would lose on 0xB
    // > 0xA, yet it has to come first.
    if ((a == 0xB) != (b == 0xB))
        return a == 0xB;
    if (a != b)
        return a < b;
    // Only note-ons look at their data bytes, velocity before note number; other kinds tie here.
    if (a == 0x9) {
        if (later.data2 != earlier.data2)
            return later.data2 < earlier.data2;
        return later.data1 < earlier.data1;
    }
    // A full tie answers false whichever way round the events are passed, and this is what keeps
    // the exchange below stable.
    return false;
}

// The reference: a stable exchange of neighbours while the later must come first.
void exchangeSort(std::vector<cMidiEvent>& v)
{
    // Each pass carries the last-ranking remaining event to the end, so as many passes as there
    // are events always suffice.
    for (size_t pass = 0; pass < v.size(); ++pass) {
        bool swapped = false;
        // Starting at 1 keeps v[i - 1] in range and skips the body for empty and one-element
        // batches.
        for (size_t i = 1; i < v.size(); ++i)
            if (mustComeFirst(v[i], v[i - 1])) {
                std::swap(v[i], v[i - 1]);
                swapped = true;
            }
        if (!swapped)
            break;
    }
}

// Compares spare as well, because the random test stores the original position there and would
// otherwise miss swapped ties.
bool same(const std::vector<cMidiEvent>& a, const std::vector<cMidiEvent>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].time != b[i].time || a[i].status != b[i].status || a[i].data1 != b[i].data1 ||
            a[i].data2 != b[i].data2 || a[i].spare != b[i].spare)
            return false;
    return true;
}

void sortAll(std::vector<cMidiEvent>& v) { Block::sortMidiEvents(v.data(), v.data() + v.size()); }

}  // namespace

TEST(MidiSort, EqualTimeRules)
{
    struct Case {
        const char* name;
        cMidiEvent first;  // given second, must come out first
        cMidiEvent second;
    };
    const Case cases[] = {
        {"earlier time first", midiEvent(3, 0x90, 60, 100), midiEvent(9, 0xB0, 7, 1)},
        {"controller before note-on", midiEvent(5, 0xB0, 64, 127), midiEvent(5, 0x90, 60, 1)},
        {"controller before note-off", midiEvent(5, 0xB3, 64, 0), midiEvent(5, 0x80, 60, 0)},
        {"controller before lower nibble of another kind", midiEvent(5, 0xBF, 1, 0), midiEvent(5, 0xA0, 60, 5)},
        {"note-off before note-on", midiEvent(5, 0x81, 60, 0), midiEvent(5, 0x90, 61, 90)},
        {"lower status nibble first", midiEvent(5, 0xC0, 3, 0), midiEvent(5, 0xE0, 0, 64)},
        {"note-ons by velocity", midiEvent(5, 0x99, 70, 20), midiEvent(5, 0x90, 30, 90)},
        {"note-ons at equal velocity by note", midiEvent(5, 0x90, 30, 90), midiEvent(5, 0x91, 70, 90)},
    };
    for (const Case& c : cases) {
        // The pair goes in reversed, so a sort that leaves its input alone fails.
        std::vector<cMidiEvent> v{c.second, c.first};
        sortAll(v);
        EXPECT_TRUE(same(v, {c.first, c.second})) << c.name;
        sortAll(v);  // already in order: stays
        EXPECT_TRUE(same(v, {c.first, c.second})) << c.name;
    }
}

TEST(MidiSort, EqualKeysKeepTheirOrder)
{
    // Two controllers, two note-offs and two pitch bends at one time: each pair stays in order.
    std::vector<cMidiEvent> v{midiEvent(0, 0xE0, 1, 1), midiEvent(0, 0xB0, 1, 0), midiEvent(0, 0x80, 9, 0),
                              midiEvent(0, 0xB1, 2, 0), midiEvent(0, 0x80, 3, 0), midiEvent(0, 0xE0, 2, 2)};
    sortAll(v);
    // Note-off 9 stays ahead of note-off 3, since the note number ranks note-ons only.
    EXPECT_TRUE(same(v, {midiEvent(0, 0xB0, 1, 0), midiEvent(0, 0xB1, 2, 0), midiEvent(0, 0x80, 9, 0),
                         midiEvent(0, 0x80, 3, 0), midiEvent(0, 0xE0, 1, 1), midiEvent(0, 0xE0, 2, 2)}));
}

TEST(MidiSort, AgreesWithTheExchangeOrderAtEverySize)
{
    std::mt19937 rng(1234);
    const uint8_t statuses[] = {0x80, 0x90, 0x91, 0xB0, 0xB5, 0xC0, 0xE0, 0xA0};
    // The sizes cover empty and single batches and sit on both sides of 16, 32 and 256.
    for (int n : {0, 1, 2, 15, 16, 17, 31, 33, 100, 127, 255, 256, 257, 600, 1000}) {
        std::vector<cMidiEvent> v;
        for (int i = 0; i < n; ++i) {
            // Times run from -2 to 5 and data bytes from 0 to 3, which makes ties frequent in the
            // larger batches.
            cMidiEvent e = midiEvent(static_cast<int32_t>(rng() % 8) - 2, statuses[rng() % 8],
                                     static_cast<uint8_t>(rng() % 4), static_cast<uint8_t>(rng() % 4));
            e.spare = static_cast<uint8_t>(i & 0xFF);  // marks the original position
            v.push_back(e);
        }
        std::vector<cMidiEvent> expect = v;
        exchangeSort(expect);
        std::vector<cMidiEvent> got = v;
        sortAll(got);
        EXPECT_TRUE(same(got, expect)) << "n=" << n;

        // The scratch variant gives the same order.
        std::vector<cMidiEvent> scratch(static_cast<size_t>(n));
        // Starts again from the unsorted batch; the sorted result of the first call would prove
        // nothing.
        got = v;
        Block::sortMidiEvents(got.data(), got.data() + got.size(), scratch.data(), n);
        EXPECT_TRUE(same(got, expect)) << "scratch n=" << n;
    }
}
