// Host MIDI as the product receives it.
#include "PluginTestSupport.h"

using namespace plugintest;

namespace {

// One host message as raw bytes. It may be empty, lack its status byte or carry more bytes than an
// event holds.
struct sRaw {
    int position;
    std::vector<uint8_t> bytes;
};
// The event the product should get. The spare field is not listed because the test expects 0 there
// in every case.
struct sExpected {
    int32_t time;
    uint8_t status, data1, data2;
};
struct sMidiCase {
    const char* name;
    int frames;
    std::vector<sRaw> messages;
    std::vector<sExpected> expected;
    // The state left for the next buffer, which can differ from the last stored status: in the
    // first case the note-on with velocity 0 is stored as 0x80, yet 0x90 stays the running status.
    uint8_t runningStatusAfter;
};

const std::vector<sMidiCase>& midiCases() {
    // Masking comes before the velocity check. With bytes 0x90 0xBC 0x80, 0xBC becomes 0x3C and
    // 0x80 becomes 0, so the event is stored as a note-off with status 0x80.
    static const std::vector<sMidiCase> cases = {
        {"running status note-on then velocity-0 note-off",
         256,
         {{0, {0x90, 0x3C, 0x64}}, {10, {0x3C, 0x00}}},
         {{0, 0x90, 0x3C, 0x64}, {10, 0x80, 0x3C, 0x00}},
         0x90},
        {"clock byte keeps the running status",
         256,
         {{0, {0x92, 0x40, 0x50}}, {1, {0xF8}}, {2, {0x41, 0x51}}},
         {{0, 0x92, 0x40, 0x50}, {2, 0x92, 0x41, 0x51}},
         0x92},
        {"song position clears the running status",
         256,
         {{0, {0x90, 0x40, 0x50}}, {1, {0xF2, 0x00, 0x00}}, {2, {0x41, 0x51}}},
         {{0, 0x90, 0x40, 0x50}, {2, 0x00, 0x41, 0x51}},
         0x00},
        {"sysex is skipped and clears the running status",
         256,
         {{0, {0xB0, 0x07, 0x64}}, {3, {0xF0, 0x7E, 0x7F, 0x09, 0x01, 0xF7}}, {4, {0x08, 0x10}}},
         {{0, 0xB0, 0x07, 0x64}, {4, 0x00, 0x08, 0x10}},
         0x00},
        {"positions clamped into the buffer",
         256,
         {{300, {0x90, 0x24, 0x40}}, {-5, {0x90, 0x26, 0x40}}},
         {{255, 0x90, 0x24, 0x40}, {0, 0x90, 0x26, 0x40}},
         0x90},
        {"one data byte gets data2 0",
         64,
         {{7, {0xC3, 0x05}}},
         {{7, 0xC3, 0x05, 0x00}},
         0xC3},
        {"a lone status byte only sets the running status",
         64,
         {{0, {0x91}}, {1, {0x30, 0x20}}},
         {{1, 0x91, 0x30, 0x20}},
         0x91},
        {"empty message skipped, extra bytes ignored",
         64,
         {{0, {}}, {1, {0x90, 0x30, 0x20, 0x55, 0x66}}},
         {{1, 0x90, 0x30, 0x20}},
         0x90},
        {"data bytes with the high bit are masked to 7 bits",
         64,
         {{0, {0x90, 0xBC, 0x80}}},
         {{0, 0x80, 0x3C, 0x00}},
         0x90},
        {"a data byte with no status known gets status 0",
         64,
         {{0, {0x40, 0x41}}},
         {{0, 0x00, 0x40, 0x41}},
         0x00},
    };
    return cases;
}

}  // namespace

TEST(HostMidiConversion, Cases) {
    for (const sMidiCase& c : midiCases()) {
        SCOPED_TRACE(c.name);
        juce::MidiBuffer midi;
        for (const sRaw& m : c.messages)
            addRaw(midi, m.position, m.bytes);
        // Room for 16 events is more than any case yields, so the capacity limit plays no part
        // here.
        std::vector<PlugWrap::cMidiEvent> events(16);
        // Conversion reads and updates this value. Starting from 0 in each case keeps a status
        // from leaking into the next one.
        uint8_t running = 0;
        const int count = convertHostMidi(midi, c.frames, running, events.data(), static_cast<int>(events.size()));
        // Fatal on a mismatch, because the loop below indexes the expected events by the returned
        // count.
        ASSERT_EQ(count, static_cast<int>(c.expected.size()));
        for (int i = 0; i < count; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(events[i].time, c.expected[i].time);
            EXPECT_EQ(events[i].status, c.expected[i].status);
            EXPECT_EQ(events[i].data1, c.expected[i].data1);
            EXPECT_EQ(events[i].data2, c.expected[i].data2);
            EXPECT_EQ(events[i].spare, 0);
        }
        EXPECT_EQ(running, c.runningStatusAfter);
    }
}

TEST_F(FilterTest, NineThousandNotesStoreTheFirstEightThousand) {
    make();
    juce::MidiBuffer midi;
    for (int i = 0; i < 9000; ++i)
        addRaw(midi, i % 512, {0x90, static_cast<uint8_t>(i % 128), static_cast<uint8_t>(1 + i % 100)});
    process(512, midi);
    // Must hold before the last event is read: with fewer stored, index 7999 would not belong to
    // this call.
    ASSERT_EQ(fLog.eventCount, JuceWrapFilter::kMaxMidiEvents);
    // Sorted by the buffer: the last stored is the 8000th message.
    const PlugWrap::cMidiEvent& last = fLog.events[7999];
    EXPECT_EQ(last.data1, 7999 % 128);
    EXPECT_EQ(last.data2, 1 + 7999 % 100);
    EXPECT_EQ(midi.getNumEvents(), 9000);  // the host buffer is left as received
}

TEST_F(FilterTest, RunningStatusLastsAcrossBuffersUntilPrepare) {
    make();
    juce::MidiBuffer first;
    addRaw(first, 0, {0x99, 0x24, 0x70});
    process(64, first);
    juce::MidiBuffer second;
    // No status byte here, so the event can only get 0x99 from the buffer before. The filter
    // itself keeps the running status between calls.
    addRaw(second, 3, {0x26, 0x70});
    process(64, second);
    ASSERT_EQ(fLog.eventCount, 1);
    EXPECT_EQ(fLog.events[0].status, 0x99);
    EXPECT_EQ(fLog.events[0].time, 3);

    // Preparing sets the running status back to 0, so the same two bytes that gave 0x99 now give
    // status 0.
    fFilter->prepareToPlay(48000.0, 512);
    process(64, second);
    ASSERT_EQ(fLog.eventCount, 1);
    EXPECT_EQ(fLog.events[0].status, 0x00);
}
