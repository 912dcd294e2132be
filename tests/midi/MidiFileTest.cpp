/*
 * Checks the MIDI file model, its byte and hex-text streams and its track operations against files
 * composed by hand. Tests build a file from header() and trackChunk() and read it with
 * readBytes(), or fill a cMidiFile and look at the result of writeBytes(); round trips do both.
 * Events are compared as tuples, so a mismatch prints their numbers. Merging is also checked
 * against literalMerge(), a slower and simpler walk over the same tracks. The tests share only
 * constants and helpers, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "MidiBytesSupport.h"
#include "MidiFile.h"
#include "MidiParserStreams.h"

namespace {

using midibytes::Bytes;
using midibytes::operator+;
using midibytes::text;
using midibytes::be32;
using midibytes::ev;

using EventTuple = std::tuple<int32_t, int, int, int, int>;

// Widens the byte fields to int, which makes a failure print numbers instead of characters. The
// spare field is included, so two events are equal only if that matches as well.
std::vector<EventTuple> tuples(const std::vector<PlugWrap::cMidiEvent>& events)
{
    std::vector<EventTuple> out;
    for (const auto& e : events)
        out.emplace_back(e.time, e.status, e.data1, e.data2, e.spare);
    return out;
}

// Numbers are stored with the high byte first. header(0, 1, 96) gives MThd, the length 6, then 00
// 00, 00 01 and 00 60. The track count is taken on trust, which lets tests announce more tracks
// than follow.
Bytes header(uint16_t format, uint16_t tracks, uint16_t division)
{
    return text("MThd") + be32(6) +
           Bytes{uint8_t(format >> 8), uint8_t(format), uint8_t(tracks >> 8), uint8_t(tracks),
                 uint8_t(division >> 8), uint8_t(division)};
}

// The length is computed from the body, but no end-of-track event is added. Callers append
// kEndOfTrack, or leave it out to build a broken chunk.
Bytes trackChunk(const Bytes& body)
{
    return text("MTrk") + be32(uint32_t(body.size())) + body;
}

// Delta 0, then the meta event 0x2F with length 0. A track chunk has to finish with such an event
// to be read without error.
const Bytes kEndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

int readBytes(cMidiFile& file, const Bytes& bytes)
{
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    return file.read(source);
}

// Uses EXPECT, since the ASSERT macros return without a value and cannot stand in a function that
// returns one. The sink's own count is compared with the bytes that really arrived, so every test
// that writes through here checks it too.
Bytes writeBytes(const cMidiFile& file, int flags = 0, const char* name = nullptr)
{
    Bytes out;
    cMidiParserWriteStreamMem sink(out);
    EXPECT_EQ(file.write(&sink, flags, name), 0);
    EXPECT_EQ(sink.getSize(), int32_t(out.size()));
    return out;
}

// strncpy gets one byte less than the array holds, so the last byte keeps its old value. A name
// that fills the rest is terminated only if that byte was already 0.
void setName(cMidiTrack& track, const char* name)
{
    std::strncpy(track.fName, name, sizeof(track.fName) - 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// Streams

TEST(MidiParserStreams, MemorySourceStopsAtItsEnd)
{
    // The source is told of two bytes although three exist. An overrun would return 0xFF, which
    // differs from the 0 expected at the end.
    const uint8_t bytes[3] = {0x10, 0x80, 0xFF};
    cMidiParserReadStreamMem source(2, bytes);
    EXPECT_EQ(source.getSize(), 2);
    EXPECT_EQ(source.peekByte(), 0x10);
    EXPECT_EQ(source.readByte(), 0x10);
    EXPECT_EQ(source.readByte(), 0x80);
    EXPECT_EQ(source.getPosition(), 2);
    // Beyond the end: 0, and the position stays (the third byte is not touched).
    EXPECT_EQ(source.peekByte(), 0);
    EXPECT_EQ(source.readByte(), 0);
    EXPECT_EQ(source.getPosition(), 2);

    // A null pointer makes an empty source whatever size is given with it, so the 100 must not be
    // believed.
    cMidiParserReadStreamMem none(100, nullptr);
    EXPECT_EQ(none.getSize(), 0);
    EXPECT_EQ(none.readByte(), 0);
}

TEST(MidiParserStreams, HexTextSourceDecodesPairs)
{
    struct Case {
        const char* text;
        Bytes bytes;
    };
    // Characters are taken in pairs and a bad digit still yields a byte, so the decoder stays in
    // step. In "x0y1-" the pair x0 gives F0, y1 gives F1, and the lone last character is dropped.
    const Case cases[] = {
        {"", {}},
        {"4D546864", {0x4D, 0x54, 0x68, 0x64}},
        {"ff7fA0a0", {0xFF, 0x7F, 0xA0, 0xA0}},
        {"0F1", {0x0F}},       // a last odd character is ignored
        {"G5", {0xF5}},        // bad first digit: high nibble F
        {"5G", {0xFF}},        // bad second digit: whole byte FF
        {"  ", {0xFF}},        // both bad
        {"x0y1-", {0xF0, 0xF1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        cMidiParserReadTextMem source(c.text);
        ASSERT_EQ(source.getSize(), int32_t(c.bytes.size()));
        // Positions count decoded bytes, not characters: the eight characters of "4D546864" move
        // the position from 0 to 4. Peeking before reading shows that a peek does not advance it.
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            EXPECT_EQ(source.getPosition(), int32_t(i));
            EXPECT_EQ(source.peekByte(), c.bytes[i]);
            EXPECT_EQ(source.readByte(), c.bytes[i]);
        }
        EXPECT_EQ(source.readByte(), 0);
        EXPECT_EQ(source.getPosition(), int32_t(c.bytes.size()));
    }
    cMidiParserReadTextMem null(nullptr);
    EXPECT_EQ(null.getSize(), 0);
    EXPECT_EQ(null.readByte(), 0);
}

TEST(MidiParserStreams, SinksAppendWithoutTerminator)
{
    // Both buffers start with one element, to show that the sinks append and do not clear.
    // getSize() counts the bytes written through the sink: 4 in both cases, though the text grew
    // by eight characters and the starting elements are not included.
    std::vector<char> chars = {'x'};
    cMidiParserWriteTextMem textSink(chars);
    Bytes bytes = {7};
    cMidiParserWriteStreamMem byteSink(bytes);
    for (uint8_t b : {0x00, 0x0A, 0xF5, 0xFF}) {
        EXPECT_EQ(textSink.writeByte(b), 1);
        EXPECT_EQ(byteSink.writeByte(b), 1);
    }
    EXPECT_EQ(std::string(chars.begin(), chars.end()), "x000AF5FF");
    EXPECT_EQ(textSink.getSize(), 4);
    EXPECT_EQ(bytes, (Bytes{7, 0x00, 0x0A, 0xF5, 0xFF}));
    EXPECT_EQ(byteSink.getSize(), 4);
}

// ---------------------------------------------------------------------------
// Variable-length quantities

TEST(MidiFileVariableLength, WritesAndReadsTheStandardExamples)
{
    struct Case {
        uint32_t value;
        Bytes bytes;
    };
    // Each byte carries seven bits, the highest group first, with bit 7 set on all but the last.
    // 0x2000 is 64 times 128, thus C0 00. 0x4000 needs a third group and becomes 81 80 00. A full
    // 32-bit value leaves four bits for the first of five bytes, hence 8F.
    const Case cases[] = {
        {0x00, {0x00}},
        {0x40, {0x40}},
        {0x7F, {0x7F}},
        {0x80, {0x81, 0x00}},
        {0x2000, {0xC0, 0x00}},
        {0x3FFF, {0xFF, 0x7F}},
        {0x4000, {0x81, 0x80, 0x00}},
        {0x100000, {0xC0, 0x80, 0x00}},
        {0x1FFFFF, {0xFF, 0xFF, 0x7F}},
        {0x200000, {0x81, 0x80, 0x80, 0x00}},
        {0x0FFFFFFF, {0xFF, 0xFF, 0xFF, 0x7F}},
        {0xFFFFFFFF, {0x8F, 0xFF, 0xFF, 0xFF, 0x7F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Bytes out;
        cMidiParserWriteStreamMem sink(out);
        writeVariableLength(c.value, sink);
        EXPECT_EQ(out, c.bytes);
        // The five-byte value is checked for writing only, as it does not fit the signed 32-bit
        // time of an event.
        if (c.value > 0x7FFFFFFF)
            continue;
        // Read back as the delta of a stored event.
        cMidiFile file;
        const Bytes body = c.bytes + Bytes{0x90, 60, 100} + kEndOfTrack;
        ASSERT_EQ(readBytes(file, header(0, 1, 96) + trackChunk(body)), 0);
        ASSERT_EQ(file.fTracks[0].fEvents.size(), 1u);
        EXPECT_EQ(uint32_t(file.fTracks[0].fEvents[0].time), c.value);
    }
}

// ---------------------------------------------------------------------------
// Reading

TEST(MidiFileRead, NewFileHasTheDefaults)
{
    // These values also apply to whatever a file leaves unsaid, because the reader changes just
    // what it finds. The 2 is the power of two of the denominator, so the signature is 4/4.
    cMidiFile file;
    EXPECT_EQ(file.fDivision, 960);
    EXPECT_EQ(file.fTempo, 500000);
    EXPECT_EQ(file.fTimeSign[0], 4);
    EXPECT_EQ(file.fTimeSign[1], 2);
    EXPECT_EQ(file.fTimeSign[2], 24);
    EXPECT_EQ(file.fTimeSign[3], 8);
    EXPECT_TRUE(file.fTracks.empty());
    static_assert(sizeof(PlugWrap::cMidiEvent) == 8, "events are 8-byte records");
}

TEST(MidiFileRead, KeepsChannelMessagesAndCarriesTheTimeOfEverythingElse)
{
    // Nearly every event has a delta of its own, so a skipped event whose time got lost would show
    // in the next kept one. The data lengths differ as well: song position has two data bytes,
    // song select one and the real-time byte none. A wrong count would put the reader out of step
    // for the rest of the track.
    const Bytes body = Bytes{0x00, 0xFF, 0x03, 0x04, 'K', 'i', 't', '1'}  // name
                       + Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}  // tempo 500000
                       + Bytes{0x00, 0xFF, 0x58, 0x04, 0x06, 0x03, 0x0C, 0x08}  // 6/8
                       + Bytes{0x10, 0x99, 36, 100}                       // note-on ch 10
                       + Bytes{0x05, 38, 90}                              // running status
                       + Bytes{0x03, 0xF0, 0x03, 0x43, 0x12, 0xF7}        // sysex
                       + Bytes{0x02, 0xF7, 0x02, 0x01, 0x02}              // escape with length
                       + Bytes{0x01, 0xFF, 0x01, 0x02, 'h', 'i'}          // text meta
                       + Bytes{0x01, 0xF8}                                // real-time byte
                       + Bytes{0x01, 0xF2, 0x10, 0x20}                    // song position
                       + Bytes{0x01, 0xF3, 0x05}                          // song select
                       + Bytes{0x04, 0x89, 36, 64}                        // note-off
                       + Bytes{0x00, 0x99, 38, 0}                         // note-on velocity 0
                       + Bytes{0x00, 0xC2, 0x05}                          // program change
                       + Bytes{0x01, 0xD2, 0x40}                          // channel pressure
                       + Bytes{0x01, 0xE2, 0x00, 0x40}                    // pitch bend
                       + Bytes{0x02, 0xB0, 0x07, 0x64}                    // controller
                       + Bytes{0x03, 0xFF, 0x06, 0x01, 'M'}               // marker after last event
                       + Bytes{0x07, 0xFF, 0x2F, 0x00};
    cMidiFile file;
    ASSERT_EQ(readBytes(file, header(0, 1, 480) + trackChunk(body)), 0);
    EXPECT_EQ(file.fDivision, 480);
    EXPECT_EQ(file.fTempo, 500000);
    EXPECT_EQ(file.fTimeSign[0], 6);
    EXPECT_EQ(file.fTimeSign[1], 3);
    EXPECT_EQ(file.fTimeSign[2], 12);
    EXPECT_EQ(file.fTimeSign[3], 8);
    ASSERT_EQ(file.fTracks.size(), 1u);
    const cMidiTrack& track = file.fTracks[0];
    EXPECT_STREQ(track.fName, "Kit1");
    // The third event gathers the time of all that was skipped before it: sysex 3, escape 2, text
    // 1, real-time 1, song position 1, song select 1, then its own 4, together 13. The note-on
    // with velocity 0 arrives as 0x89, and one-byte messages get a data2 of 0.
    EXPECT_EQ(tuples(track.fEvents), tuples({
                                         ev(0x10, 0x99, 36, 100),
                                         ev(0x05, 0x99, 38, 90),
                                         ev(3 + 2 + 1 + 1 + 1 + 1 + 4, 0x89, 36, 64),
                                         ev(0, 0x89, 38, 0),
                                         ev(0, 0xC2, 5, 0),
                                         ev(1, 0xD2, 0x40, 0),
                                         ev(1, 0xE2, 0x00, 0x40),
                                         ev(2, 0xB0, 0x07, 0x64),
                                     }));
    // No event follows the marker, so its 3 ticks join the 7 of the end-of-track event.
    EXPECT_EQ(track.fEndPadding, 3 + 7);
}

TEST(MidiFileRead, RunningStatusSurvivesMetaAndRealTimeButNotSysex)
{
    struct Case {
        const char* what;
        Bytes between;
        int status;  // status of the data-only event after it
        int data2;
    };
    // The bytes in between decide whether the status 0x92 survives. After a sysex, an escape or a
    // tune request it is forgotten, and the data bytes that follow are kept as an event with
    // status 0.
    const Case cases[] = {
        {"meta", {0x00, 0xFF, 0x01, 0x00}, 0x92, 50},
        {"real-time", {0x00, 0xFE}, 0x92, 50},
        {"sysex", {0x00, 0xF0, 0x01, 0xF7}, 0x00, 50},
        {"escape", {0x00, 0xF7, 0x00}, 0x00, 50},
        {"tune request", {0x00, 0xF6}, 0x00, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The third event is a delta of 0 with the data bytes 41 and 50. As 41 is below 0x80 it
        // cannot be a status, so the reader has to fall back on the one it remembers.
        const Bytes body = Bytes{0x00, 0x92, 40, 60} + c.between + Bytes{0x00, 41, 50} + kEndOfTrack;
        cMidiFile file;
        ASSERT_EQ(readBytes(file, header(0, 1, 96) + trackChunk(body)), 0);
        const auto& events = file.fTracks[0].fEvents;
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].status, c.status);
        EXPECT_EQ(events[1].data1, 41);
        EXPECT_EQ(events[1].data2, c.data2);
    }
}

TEST(MidiFileRead, DataByteWithoutRunningStatusIsKeptWithStatusZeroAndNotWritten)
{
    // 0x30 is below 0x80 and no status has been seen yet. The reader takes two data bytes all the
    // same, which leaves it at the right place for the delta 2 of the real note-on.
    const Bytes body = Bytes{0x00, 0x30, 0x31} + Bytes{0x02, 0x90, 60, 100} + kEndOfTrack;
    cMidiFile file;
    ASSERT_EQ(readBytes(file, header(0, 1, 96) + trackChunk(body)), 0);
    EXPECT_EQ(tuples(file.fTracks[0].fEvents), tuples({ev(0, 0x00, 0x30, 0x31), ev(2, 0x90, 60, 100)}));

    // The writer leaves out the event with status 0 and adds its delta to the next one. Here that
    // is 0 + 2, so the note-on keeps its time.
    cMidiFile back;
    ASSERT_EQ(readBytes(back, writeBytes(file)), 0);
    EXPECT_EQ(tuples(back.fTracks[0].fEvents), tuples({ev(2, 0x90, 60, 100)}));
}

TEST(MidiFileRead, TrackNameRules)
{
    const std::string longName(200, 'n');
    // The length is a variable-length quantity: 81 48 means 1 * 128 + 72 = 200.
    Bytes longMeta = {0x00, 0xFF, 0x03, 0x81, 0x48};  // length 200
    longMeta.insert(longMeta.end(), longName.begin(), longName.end());

    struct Case {
        const char* what;
        Bytes metas;
        std::string name;
    };
    // The first name that is not empty wins. Of the long name 127 bytes are kept, and the other 73
    // must still be skipped, or the end of the track would be looked for in the middle of the
    // text.
    const Case cases[] = {
        {"long name keeps 127", longMeta, std::string(127, 'n')},
        {"second name skipped", Bytes{0, 0xFF, 3, 1, 'A', 0, 0xFF, 3, 1, 'B'}, "A"},
        {"empty name leaves room", Bytes{0, 0xFF, 3, 0, 0, 0xFF, 3, 1, 'B'}, "B"},
        {"no name", Bytes{0, 0xFF, 1, 1, 'T'}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        ASSERT_EQ(readBytes(file, header(0, 1, 96) + trackChunk(c.metas + kEndOfTrack)), 0);
        EXPECT_EQ(std::string(file.fTracks[0].fName), c.name);
    }
}

TEST(MidiFileRead, FirstTempoAndTimeSignOfEachTrackAndTheLastTrackDecides)
{
    // A tempo is three bytes with the high byte first: 400000 is 0x061A80 and becomes 06 1A 80.
    auto tempo = [](uint32_t t) {
        return Bytes{0x00, 0xFF, 0x51, 0x03, uint8_t(t >> 16), uint8_t(t >> 8), uint8_t(t)};
    };
    auto timeSign = [](uint8_t n, uint8_t d) { return Bytes{0x00, 0xFF, 0x58, 0x04, n, d, 24, 8}; };

    struct Case {
        const char* what;
        std::vector<Bytes> tracks;
        int32_t tempo;
        int32_t numerator;
    };
    // Within a track the first usable value counts, across tracks the last track that has one. The
    // empty third track therefore does not bring back the defaults. A meta event that is too short
    // is ignored, while one that is too long gives its first three bytes, 0x010203, and the fourth
    // is skipped.
    const Case cases[] = {
        {"first of a track", {tempo(400000) + tempo(300000) + timeSign(3, 2) + timeSign(5, 2)}, 400000, 3},
        {"last track decides", {tempo(400000) + timeSign(3, 2), tempo(600000) + timeSign(7, 3), Bytes{}}, 600000, 7},
        // A tempo of 0 would later divide by zero: it is passed over.
        {"tempo 0 ignored", {tempo(0)}, 500000, 4},
        {"tempo 0 then a real one", {tempo(0) + tempo(250000)}, 250000, 4},
        {"short tempo meta", {Bytes{0x00, 0xFF, 0x51, 0x02, 0x01, 0x02}}, 500000, 4},
        {"long tempo meta", {Bytes{0x00, 0xFF, 0x51, 0x04, 0x01, 0x02, 0x03, 0x04}}, 0x010203, 4},
        {"short time sign", {Bytes{0x00, 0xFF, 0x58, 0x03, 9, 2, 24}}, 500000, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = header(1, uint16_t(c.tracks.size()), 96);
        for (const Bytes& metas : c.tracks)
            bytes = bytes + trackChunk(metas + kEndOfTrack);
        cMidiFile file;
        ASSERT_EQ(readBytes(file, bytes), 0);
        EXPECT_EQ(file.fTempo, c.tempo);
        EXPECT_EQ(file.fTimeSign[0], c.numerator);
    }
}

TEST(MidiFileRead, StructuralErrorsGiveTwo)
{
    const Bytes goodTrack = trackChunk(Bytes{0x00, 0x90, 60, 100} + kEndOfTrack);
    struct Case {
        const char* what;
        Bytes bytes;
        int result;
    };
    // A good file gives 0 and a damaged structure gives 2. The end-of-track event must have length
    // 0 and must finish exactly where the chunk does, so both a missing one and a byte after it
    // are errors. A header length other than 6 is refused. Bytes behind the last counted chunk are
    // not looked at.
    const Case cases[] = {
        {"good", header(0, 1, 96) + goodTrack, 0},
        {"no tracks", header(0, 0, 96), 0},
        {"format 2 read alike", header(2, 1, 96) + goodTrack, 0},
        {"bytes after the counted tracks", header(0, 1, 96) + goodTrack + text("junk"), 0},
        {"header length 8", text("MThd") + be32(8) + Bytes{0, 0, 0, 1, 0, 96, 0, 0} + goodTrack, 2},
        {"not MThd", text("RIFF") + be32(6) + Bytes{0, 0, 0, 1, 0, 96} + goodTrack, 2},
        {"empty", Bytes{}, 2},
        {"chunk not MTrk", header(0, 1, 96) + text("MTrx") + be32(8) + Bytes{0x00, 0x90, 60, 100} + kEndOfTrack, 2},
        {"fewer chunks than counted", header(1, 2, 96) + goodTrack + Bytes(12, 0), 2},
        {"no end of track", header(0, 1, 96) + trackChunk(Bytes{0x00, 0x90, 60, 100}), 2},
        {"trailing bytes in chunk", header(0, 1, 96) + trackChunk(Bytes{0x00, 0x90, 60, 100} + kEndOfTrack + Bytes{0}), 2},
        {"end of track announces data", header(0, 1, 96) + trackChunk(Bytes{0x00, 0xFF, 0x2F, 0x01, 0x00}), 2},
        {"empty chunk", header(0, 1, 96) + trackChunk(Bytes{}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        EXPECT_EQ(readBytes(file, c.bytes), c.result);
    }
}

TEST(MidiFileRead, FailureKeepsTheAnnouncedTracksAndEarlierOnesComplete)
{
    const Bytes first = trackChunk(Bytes{0x00, 0xFF, 0x03, 0x01, 'A', 0x00, 0x90, 60, 100} + kEndOfTrack);
    const Bytes broken = trackChunk(Bytes{0x00, 0x91, 61, 101});
    cMidiFile file;
    // Three tracks are announced: one good, one without an end, and twelve zero bytes where the
    // third should be. Reading stops at the second, yet the list already has its full size and the
    // second track keeps the event read before the error.
    ASSERT_EQ(readBytes(file, header(1, 3, 96) + first + broken + Bytes(12, 0)), 2);
    ASSERT_EQ(file.fTracks.size(), 3u);
    EXPECT_STREQ(file.fTracks[0].fName, "A");
    EXPECT_EQ(file.fTracks[0].fEvents.size(), 1u);
    EXPECT_EQ(file.fTracks[1].fEvents.size(), 1u);
    EXPECT_TRUE(file.fTracks[2].fEvents.empty());
}

TEST(MidiFileRead, ReadingAgainReplacesEarlierTracks)
{
    cMidiFile file;
    const Bytes bytes = header(0, 1, 96) + trackChunk(Bytes{0x00, 0x90, 60, 100} + kEndOfTrack);
    // The same object is read twice on purpose. If the reader appended instead of starting afresh,
    // there would be two tracks, or two events in the one.
    ASSERT_EQ(readBytes(file, bytes), 0);
    ASSERT_EQ(readBytes(file, bytes), 0);
    ASSERT_EQ(file.fTracks.size(), 1u);
    EXPECT_EQ(file.fTracks[0].fEvents.size(), 1u);
}

TEST(MidiFileRead, TrackBodyReadOnItsOwn)
{
    // Seven bytes of tempo (0F 42 40 is 1000000), four of note-on and four of end of track with
    // delta 5, which becomes the end padding.
    const Bytes body = {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, 0x00, 0x90, 60, 100, 0x05, 0xFF, 0x2F, 0x00};
    // Dropping the last three bytes leaves the delta 5 with nothing behind it, so the source runs
    // dry in the middle of an event.
    const Bytes noEnd(body.begin(), body.end() - 3);
    struct Case {
        const Bytes* bytes;
        int32_t bound;
        bool ended;
    };
    // A bound past the source neither makes room for more than the source holds
    // nor keeps the reader going once the source is used up.
    const Case cases[] = {{&body, int32_t(body.size()), true}, {&body, 0x7FFFFFFF, true}, {&body, 8, false},
                          {&body, 0, false}, {&noEnd, 0x7FFFFFFF, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bytes->size() << " bytes, bound " << c.bound);
        cMidiFile file;
        cMidiTrack track;
        cMidiParserReadStreamMem source(c.bytes->size(), c.bytes->data());
        EXPECT_EQ(readMidiTrack(file, track, source, c.bound), c.ended);
        // Reserving room by the bound alone would ask for about two thousand million events. The
        // capacity has to be limited by what the source really holds.
        EXPECT_LE(track.fEvents.capacity(), c.bytes->size());
        // Room for the one real note and one event pieced together at the point where the data
        // stops. More would mean that the reader went on making events from the zeros an exhausted
        // source returns.
        EXPECT_LE(track.fEvents.size(), 2u);
        if (c.ended) {
            EXPECT_EQ(file.fTempo, 1000000);
            EXPECT_EQ(tuples(track.fEvents), tuples({ev(0, 0x90, 60, 100)}));
            EXPECT_EQ(track.fEndPadding, 5);
        }
    }
}

TEST(MidiFileRead, SmpteDivisionIsKeptUninterpreted)
{
    cMidiFile file;
    // Bit 15 is set, which marks SMPTE timing. The field must hold 0xE728 as a positive number:
    // sign extension from 16 bits would make it negative and fail the comparison.
    ASSERT_EQ(readBytes(file, header(0, 0, 0xE728)), 0);
    EXPECT_EQ(file.fDivision, 0xE728);
    const Bytes out = writeBytes(file);
    EXPECT_EQ(out, header(0, 0, 0xE728));
}

TEST(MidiFileRead, HexTextInEitherCaseReadsLikeTheBytes)
{
    const Bytes bytes = header(0, 1, 96) + trackChunk(Bytes{0x00, 0xFF, 0x03, 0x02, 'a', 'b', 0x00, 0x9A, 0x3C, 0x7F} +
                                                     kEndOfTrack);
    std::string upper, lower;
    static const char* kUpper = "0123456789ABCDEF";
    static const char* kLower = "0123456789abcdef";
    // The high half of the byte comes first, in the same order in which the text source pairs its
    // digits.
    for (uint8_t b : bytes) {
        upper += kUpper[b >> 4];
        upper += kUpper[b & 15];
        lower += kLower[b >> 4];
        lower += kLower[b & 15];
    }
    cMidiFile fromBytes, fromUpper, fromLower;
    ASSERT_EQ(readBytes(fromBytes, bytes), 0);
    cMidiParserReadTextMem upperSource(upper.c_str());
    cMidiParserReadTextMem lowerSource(lower.c_str());
    ASSERT_EQ(fromUpper.read(upperSource), 0);
    ASSERT_EQ(fromLower.read(lowerSource), 0);
    for (const cMidiFile* f : {&fromUpper, &fromLower}) {
        EXPECT_STREQ(f->fTracks[0].fName, "ab");
        EXPECT_EQ(tuples(f->fTracks[0].fEvents), tuples(fromBytes.fTracks[0].fEvents));
    }

    // The text sink gives the upper-case text back, with no terminator.
    std::vector<char> written;
    cMidiParserWriteTextMem sink(written);
    ASSERT_EQ(fromLower.write(&sink, 0, nullptr), 0);
    // The text is compared with a fresh binary writing and not with the bytes read at the start.
    // Those had no tempo or time signature, and the writer adds both when the flags are 0.
    const Bytes rewritten = writeBytes(fromLower);
    std::string expected;
    for (uint8_t b : rewritten) {
        expected += kUpper[b >> 4];
        expected += kUpper[b & 15];
    }
    EXPECT_EQ(std::string(written.begin(), written.end()), expected);
    EXPECT_EQ(sink.getSize(), int32_t(rewritten.size()));
}

// ---------------------------------------------------------------------------
// Writing

TEST(MidiFileWrite, NoSinkWritesNothing)
{
    cMidiFile file;
    // Gives 1, which sets a missing sink apart from success (0). There is nothing to look at but
    // the result.
    EXPECT_EQ(file.write(nullptr, 0, nullptr), 1);
}

TEST(MidiFileWrite, NoTracksGivesTheHeaderOnly)
{
    cMidiFile file;
    // Tempo and time signature are stored in the first track, so without tracks they are not
    // written at all, in spite of the defaults set in the model.
    EXPECT_EQ(writeBytes(file), header(0, 0, 960));
}

TEST(MidiFileWrite, OneTrackExactBytes)
{
    cMidiFile file;
    file.fDivision = 480;
    file.fTempo = 0x0123456;
    file.fTimeSign[0] = 3;
    file.fTimeSign[1] = 3;
    file.fTimeSign[2] = 12;
    file.fTimeSign[3] = 8;
    file.fTracks.resize(1);
    cMidiTrack& track = file.fTracks[0];
    setName(track, "Groove");
    track.fEndPadding = 200;
    // Two entries do not belong in a file: 0xF8 is no channel message and 0x40 is no status at
    // all. Their deltas, 0 and 5, must reach the program change. Its data2 of 99 must not appear,
    // since that message has one data byte.
    track.fEvents = {ev(0, 0x99, 36, 100), ev(0, 0x99, 42, 80), ev(120, 0x89, 36, 0), ev(0, 0xF8, 0, 0),
                     ev(5, 0x40, 1, 2), ev(0, 0xC9, 7, 99), ev(0x80, 0x89, 42, 64)};
    // The name, tempo and time signature come first, each with delta 0. The second note-on drops
    // its status because it equals the one before. The delta 0x80 becomes 81 00, and the padding
    // 200 becomes 81 48 in front of the end-of-track event.
    const Bytes expected =
        header(0, 1, 480) +
        trackChunk(Bytes{0x00, 0xFF, 0x03, 0x06, 'G', 'r', 'o', 'o', 'v', 'e'} +
                   Bytes{0x00, 0xFF, 0x51, 0x03, 0x12, 0x34, 0x56} + Bytes{0x00, 0xFF, 0x58, 0x04, 3, 3, 12, 8} +
                   Bytes{0x00, 0x99, 36, 100, 0x00, 42, 80} + Bytes{0x78, 0x89, 36, 0} +
                   Bytes{0x05, 0xC9, 7} +  // skipped events' time goes on; one data byte
                   Bytes{0x81, 0x00, 0x89, 42, 64} + Bytes{0x81, 0x48, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(writeBytes(file), expected);
}

TEST(MidiFileWrite, FlagsLeaveOutMetaEvents)
{
    cMidiFile file;
    file.fTracks.resize(2);
    setName(file.fTracks[0], "First");
    setName(file.fTracks[1], "Second");
    struct Case {
        int flags;
        const char* name;
        std::vector<std::string> names;
        bool tempo;
        bool timeSign;
    };
    // The name argument replaces the name of the first track only, and only if its flag is set and
    // the pointer is not null. An empty argument still replaces, which leaves the first track
    // without a name. The flag against track names outweighs the argument.
    const Case cases[] = {
        {0, nullptr, {"First", "Second"}, true, true},
        {kMidiWriteNoTrackName, "X", {"", ""}, true, true},
        {kMidiWriteNoTempo, nullptr, {"First", "Second"}, false, true},
        {kMidiWriteNoTimeSign | kMidiWriteNoTempo, nullptr, {"First", "Second"}, false, false},
        {kMidiWriteNameArgument, "Named", {"Named", "Second"}, true, true},
        {kMidiWriteNameArgument, "", {"", "Second"}, true, true},
        {kMidiWriteNameArgument, nullptr, {"First", "Second"}, true, true},
        {kMidiWriteNameArgument | kMidiWriteNoTrackName, "Named", {"", ""}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        const Bytes bytes = writeBytes(file, c.flags, c.name);
        // The presence of a meta event is searched for in the raw bytes, because the values read
        // back could not tell an omitted event from one that holds the default. The patterns
        // contain no zero byte, so plain string literals will do.
        const std::string s(bytes.begin(), bytes.end());
        cMidiFile back;
        back.fTempo = 1;
        back.fTimeSign[0] = 1;
        ASSERT_EQ(readBytes(back, bytes), 0);
        ASSERT_EQ(back.fTracks.size(), 2u);
        EXPECT_EQ(back.fTracks[0].fName, c.names[0]);
        EXPECT_EQ(back.fTracks[1].fName, c.names[1]);
        EXPECT_EQ(s.find("\xFF\x51\x03") != std::string::npos, c.tempo);
        EXPECT_EQ(s.find("\xFF\x58\x04") != std::string::npos, c.timeSign);
    }
}

TEST(MidiFileWrite, ZeroTempoAndNumeratorAreNotWritten)
{
    cMidiFile file;
    file.fTempo = 0;
    file.fTimeSign[0] = 0;
    file.fTracks.resize(1);
    // The name is empty and is left out too, so the chunk holds the end-of-track event alone.
    EXPECT_EQ(writeBytes(file), header(0, 1, 960) + trackChunk(Bytes{0x00, 0xFF, 0x2F, 0x00}));
}

TEST(MidiFileWrite, EachTrackOfAFormatOneFileStartsWithItsStatus)
{
    cMidiFile file;
    file.fTracks.resize(2);
    // Both tracks start with the same status. The second chunk must repeat 0x90, because running
    // status does not reach across chunks and a reader would find a bare data byte there.
    file.fTracks[0].fEvents = {ev(0, 0x90, 60, 1)};
    file.fTracks[1].fEvents = {ev(0, 0x90, 61, 2)};
    const Bytes out = writeBytes(file, kMidiWriteNoTempo | kMidiWriteNoTimeSign);
    EXPECT_EQ(out, header(1, 2, 960) + trackChunk(Bytes{0x00, 0x90, 60, 1} + kEndOfTrack) +
                       trackChunk(Bytes{0x00, 0x90, 61, 2} + kEndOfTrack));
}

TEST(MidiFileWrite, ValuesFromScriptsCannotCorruptTheFile)
{
    // Event records may come from script tables: negative or huge deltas and data
    // bytes with bit 7 set must still give a file that reads back in step.
    cMidiFile file;
    file.fTracks.resize(1);
    // The negative delta becomes 0, and 0x7FFFFFFF is cut to 0x0FFFFFFF, the most that four bytes
    // can hold. Data bytes lose bit 7: 0xBC turns into 0x3C and 0xE4 into 0x64. The last event has
    // no valid status and is left out along with its 40 ticks.
    file.fTracks[0].fEvents = {ev(-5, 0x90, 0xBC, 0xE4), ev(0x7FFFFFFF, 0x80, 60, 0), ev(3, 0x90, 61, 1),
                               ev(40, 0x00, 1, 1)};
    file.fTracks[0].fEndPadding = 2;
    cMidiFile back;
    ASSERT_EQ(readBytes(back, writeBytes(file, kMidiWriteNoTempo | kMidiWriteNoTimeSign)), 0);
    EXPECT_EQ(tuples(back.fTracks[0].fEvents),
              tuples({ev(0, 0x90, 0x3C, 0x64), ev(0x0FFFFFFF, 0x80, 60, 0), ev(3, 0x90, 61, 1)}));
    // Only the padding follows the last written event.
    EXPECT_EQ(back.fTracks[0].fEndPadding, 2);
}

TEST(MidiFileWrite, OnlyTheEndPaddingFollowsTheLastWrittenEvent)
{
    struct cCase {
        const char* what;
        std::vector<PlugWrap::cMidiEvent> events;
        int32_t padding;
        std::vector<PlugWrap::cMidiEvent> back;
    };
    // Time of a skipped event moves on only if a written event follows: 20 + 4 + 3 gives 27 in the
    // middle case. At the end of a track it is dropped and not added to the padding.
    const std::vector<cCase> cases{
        {"nothing skipped", {ev(10, 0x90, 36, 100), ev(20, 0x80, 36, 0)}, 5,
         {ev(10, 0x90, 36, 100), ev(20, 0x80, 36, 0)}},
        {"skipped at the end", {ev(10, 0x90, 36, 100), ev(20, 0xF0, 0, 0)}, 5, {ev(10, 0x90, 36, 100)}},
        {"several skipped at the end, no padding",
         {ev(10, 0x90, 36, 100), ev(20, 0x00, 1, 1), ev(7, 0xFF, 0x2F, 0)}, 0, {ev(10, 0x90, 36, 100)}},
        {"skipped in the middle carry to the next event",
         {ev(10, 0x90, 36, 100), ev(20, 0xF8, 0, 0), ev(4, 0x7F, 1, 1), ev(3, 0x80, 36, 0)}, 5,
         {ev(10, 0x90, 36, 100), ev(27, 0x80, 36, 0)}},
        {"only skipped events", {ev(20, 0xFE, 0, 0)}, 5, {}},
    };
    for (const cCase& c : cases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        file.fTracks.resize(1);
        file.fTracks[0].fEvents = c.events;
        file.fTracks[0].fEndPadding = c.padding;
        const Bytes bytes = writeBytes(file, kMidiWriteNoTrackName | kMidiWriteNoTempo | kMidiWriteNoTimeSign);
        ASSERT_GE(bytes.size(), 4u);
        // The paddings used here are below 128 and take a single byte, so the last four bytes are
        // exactly that delta and the end-of-track event. A larger padding in a new case would
        // break this comparison.
        EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{uint8_t(c.padding), 0xFF, 0x2F, 0x00}));
        cMidiFile back;
        ASSERT_EQ(readBytes(back, bytes), 0);
        EXPECT_EQ(tuples(back.fTracks[0].fEvents), tuples(c.back));
        EXPECT_EQ(back.fTracks[0].fEndPadding, c.padding);
    }
}

TEST(MidiFileWrite, RoundTripKeepsEverything)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; ++round) {
        cMidiFile file;
        // The ranges leave out what would not come back: a tempo or numerator of 0 is not written,
        // and a division above 0x7FFF would be SMPTE timing.
        file.fDivision = int32_t(rng() % 0x7FFF) + 1;
        file.fTempo = int32_t(rng() % 0xFFFFFF) + 1;
        for (int32_t& v : file.fTimeSign)
            v = int32_t(rng() % 255) + 1;
        file.fTracks.resize(rng() % 4);
        for (size_t t = 0; t < file.fTracks.size(); ++t) {
            cMidiTrack& track = file.fTracks[t];
            // Up to 19 letters, a different letter for each track, so that exchanged names would
            // be noticed. An empty name can occur as well.
            std::string name(rng() % 20, 'a' + char(t));
            setName(track, name.c_str());
            track.fEndPadding = int32_t(rng() % 5000);
            const int count = int(rng() % 200);
            for (int i = 0; i < count; ++i) {
                const uint8_t status = uint8_t(0x80 + rng() % 0x70);
                uint8_t d2 = uint8_t(rng() % 128);
                // Velocity 0 would return as a note-off and fail the comparison, so it is replaced
                // by 1.
                if ((status & 0xF0) == 0x90 && d2 == 0)
                    d2 = 1;
                const bool oneByte = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0;
                // The limit is a random power of two from 1 to 2^27, which spreads the deltas over
                // all the lengths from one to four bytes. The largest possible, 2^27 - 1, stays
                // below the cut at 0x0FFFFFFF.
                const int32_t delta = (rng() % 3 == 0) ? 0 : int32_t(rng() % (1u << (rng() % 28)));
                track.fEvents.push_back(ev(delta, status, uint8_t(rng() % 128), oneByte ? 0 : d2));
            }
        }
        for (bool hex : {false, true}) {
            cMidiFile back;
            if (hex) {
                std::vector<char> chars;
                cMidiParserWriteTextMem sink(chars);
                ASSERT_EQ(file.write(&sink, 0, nullptr), 0);
                // The text sink writes no terminator, but the text source takes a C string and
                // would run past the end of the buffer without one.
                chars.push_back(0);
                cMidiParserReadTextMem source(chars.data());
                ASSERT_EQ(back.read(source), 0);
            } else {
                ASSERT_EQ(readBytes(back, writeBytes(file)), 0);
            }
            EXPECT_EQ(back.fDivision, file.fDivision);
            // Tempo and time signature travel inside the tracks.
            const cMidiFile defaults;
            // With no tracks nothing was stored, so the values read back are those of a new file
            // and not the random ones set above.
            const cMidiFile& meta = file.fTracks.empty() ? defaults : file;
            EXPECT_EQ(back.fTempo, meta.fTempo);
            for (int i = 0; i < 4; ++i)
                EXPECT_EQ(back.fTimeSign[i], meta.fTimeSign[i]);
            ASSERT_EQ(back.fTracks.size(), file.fTracks.size());
            for (size_t t = 0; t < file.fTracks.size(); ++t) {
                EXPECT_STREQ(back.fTracks[t].fName, file.fTracks[t].fName);
                EXPECT_EQ(back.fTracks[t].fEndPadding, file.fTracks[t].fEndPadding);
                EXPECT_EQ(tuples(back.fTracks[t].fEvents), tuples(file.fTracks[t].fEvents));
            }
        }
    }
}

TEST(MidiFileWrite, NoteOnWithVelocityZeroComesBackAsNoteOff)
{
    // The second event uses running status, so it is a note-on with velocity 0. It is stored as
    // 0x83. Since the status now differs from the one before, the writer has to spell it out, and
    // the chunk grows by one byte.
    const Bytes body = Bytes{0x00, 0x93, 50, 90, 0x10, 50, 0} + kEndOfTrack;
    cMidiFile file;
    ASSERT_EQ(readBytes(file, header(0, 1, 96) + trackChunk(body)), 0);
    EXPECT_EQ(tuples(file.fTracks[0].fEvents), tuples({ev(0, 0x93, 50, 90), ev(0x10, 0x83, 50, 0)}));
    const Bytes out = writeBytes(file, kMidiWriteNoTempo | kMidiWriteNoTimeSign);
    EXPECT_EQ(out, header(0, 1, 96) + trackChunk(Bytes{0x00, 0x93, 50, 90, 0x10, 0x83, 50, 0} + kEndOfTrack));
}

// ---------------------------------------------------------------------------
// Track operations

namespace {

// The merge walked literally: every tick, every track in order.
cMidiTrack literalMerge(const cMidiFile& file, uint32_t mask, bool dropDuplicates)
{
    const size_t n = file.fTracks.size();
    // For each track, cursor is the index of its next event, next is that event's absolute tick,
    // and done tells that no event is left. The ticks are 64 bits wide, so adding up many deltas
    // cannot overflow.
    std::vector<size_t> cursor(n, 0);
    std::vector<int64_t> next(n);
    std::vector<bool> done(n);
    for (size_t t = 0; t < n; ++t) {
        done[t] = file.fTracks[t].fEvents.empty();
        next[t] = done[t] ? 0 : file.fTracks[t].fEvents[0].time;
    }
    cMidiTrack merged;
    // Takes the name from the first track, so the caller must pass at least one.
    std::memcpy(merged.fName, file.fTracks[0].fName, sizeof(merged.fName));
    // T is the tick being handled and L the tick of the last event that passed the mask. Their
    // difference is the delta of the next one. The three bytes below hold that last event for the
    // duplicate test.
    int64_t T = 0, L = 0;
    uint8_t ls = 0, l1 = 0, l2 = 0;
    for (;;) {
        for (size_t t = 0; t < n; ++t) {
            // A track gives up all its events on this tick before the next track has its turn,
            // which is what puts the lower track first when ticks are equal.
            while (!done[t] && next[t] == T) {
                const auto& e = file.fTracks[t].fEvents[cursor[t]];
                // Bit n of the mask lets channel n through. A masked event leaves L alone, so its
                // time flows into the next kept event.
                if (mask & (1u << (e.status & 15))) {
                    // A duplicate has the same tick, status and data as the last event that passed
                    // the mask, even if that one was itself dropped. Three equal events in a row
                    // therefore shrink to one, while an equal event with a different one between
                    // them is kept.
                    if (!(dropDuplicates && T == L && e.status == ls && e.data1 == l1 && e.data2 == l2))
                        merged.fEvents.push_back(ev(int32_t(T - L), e.status, e.data1, e.data2));
                    L = T;
                    ls = e.status;
                    l1 = e.data1;
                    l2 = e.data2;
                }
                if (++cursor[t] == file.fTracks[t].fEvents.size())
                    done[t] = true;
                else
                    next[t] += file.fTracks[t].fEvents[cursor[t]].time;
            }
        }
        // T jumps straight to the earliest tick still waiting in any track. The flag is needed
        // because no tick value could mean "none found". Once every track is done it stays false
        // and the merge ends.
        bool any = false;
        int64_t smallest = 0;
        for (size_t t = 0; t < n; ++t)
            if (!done[t] && (!any || next[t] < smallest)) {
                smallest = next[t];
                any = true;
            }
        if (!any)
            break;
        T = smallest;
    }
    return merged;
}

}  // namespace

TEST(MidiFileTracks, MergeOrdersByTickThenTrack)
{
    cMidiFile file;
    file.fTracks.resize(3);
    setName(file.fTracks[0], "Drums");
    file.fTracks[0].fEndPadding = 77;
    // In absolute ticks the tracks are 10, 10, 20 for the first, 0, 10, 15 for the second and 5,
    // 20 for the third. At tick 10 the first track's two events must come before the equal one of
    // the second.
    file.fTracks[0].fEvents = {ev(10, 0x90, 36, 100), ev(0, 0x90, 36, 100), ev(10, 0x80, 36, 0)};
    file.fTracks[1].fEvents = {ev(0, 0x91, 1, 1), ev(10, 0x90, 36, 100), ev(5, 0x92, 2, 2)};
    file.fTracks[2].fEvents = {ev(5, 0x92, 3, 3), ev(15, 0x80, 36, 0)};

    cMidiFile all = file;
    all.mergeTracks(0xFFFF, false);
    ASSERT_EQ(all.fTracks.size(), 1u);
    EXPECT_STREQ(all.fTracks[0].fName, "Drums");
    // The 77 of the first track is not carried over: a merged track ends with its last event.
    EXPECT_EQ(all.fTracks[0].fEndPadding, 0);
    EXPECT_EQ(tuples(all.fTracks[0].fEvents),
              tuples({ev(0, 0x91, 1, 1), ev(5, 0x92, 3, 3), ev(5, 0x90, 36, 100), ev(0, 0x90, 36, 100),
                      ev(0, 0x90, 36, 100), ev(5, 0x92, 2, 2), ev(5, 0x80, 36, 0), ev(0, 0x80, 36, 0)}));

    cMidiFile noDoubles = file;
    // At tick 10 three equal note-ons from two tracks become one, and at tick 20 two equal
    // note-offs become one. The deltas of the events that remain do not change.
    noDoubles.mergeTracks(0xFFFF, true);
    EXPECT_EQ(tuples(noDoubles.fTracks[0].fEvents),
              tuples({ev(0, 0x91, 1, 1), ev(5, 0x92, 3, 3), ev(5, 0x90, 36, 100), ev(5, 0x92, 2, 2),
                      ev(5, 0x80, 36, 0)}));

    // Channels 1 and 2 masked out: their time goes to the next kept event.
    cMidiFile channelZero = file;
    // The first kept event is at tick 10, so its delta is 10 and not the 5 it had after the event
    // on channel 2. The note-off at tick 20 gets 10, as the event at 15 is gone.
    channelZero.mergeTracks(0x0001, false);
    EXPECT_EQ(tuples(channelZero.fTracks[0].fEvents),
              tuples({ev(10, 0x90, 36, 100), ev(0, 0x90, 36, 100), ev(0, 0x90, 36, 100), ev(10, 0x80, 36, 0),
                      ev(0, 0x80, 36, 0)}));
}

TEST(MidiFileTracks, MergeMatchesTheTickByTickWalk)
{
    std::mt19937 rng(99);
    for (int round = 0; round < 200; ++round) {
        cMidiFile file;
        file.fTracks.resize(2 + rng() % 6);
        for (auto& track : file.fTracks) {
            const int count = int(rng() % 30);
            // Two thirds of the deltas are 0 and the rest at most 7, with four channels, three
            // notes and a fixed data2. That makes equal ticks and equal events frequent, which is
            // where the order and the duplicate rule matter.
            for (int i = 0; i < count; ++i)
                track.fEvents.push_back(
                    ev(int32_t(rng() % 3 ? 0 : rng() % 8), uint8_t(0x90 | (rng() % 4)), uint8_t(rng() % 3), 5));
        }
        // Four bits cover the four channels in use. A mask of 0 also occurs and must give a single
        // track without events.
        const uint32_t mask = rng() % 16;
        const bool drop = rng() % 2;
        // Has to come before mergeTracks(), which replaces the tracks this walk reads.
        const cMidiTrack expected = literalMerge(file, mask, drop);
        file.mergeTracks(mask, drop);
        ASSERT_EQ(file.fTracks.size(), 1u);
        ASSERT_EQ(tuples(file.fTracks[0].fEvents), tuples(expected.fEvents)) << "round " << round;
    }
}

TEST(MidiFileTracks, MergeOfFewerThanTwoTracksChangesNothing)
{
    cMidiFile file;
    file.mergeTracks(0, true);
    EXPECT_TRUE(file.fTracks.empty());
    file.fTracks.resize(1);
    file.fTracks[0].fEndPadding = 9;
    file.fTracks[0].fEvents = {ev(3, 0x95, 1, 1)};
    // A mask of 0 would drop every event if the merge ran. With a single track it does not, so the
    // event and the padding both stay.
    file.mergeTracks(0, true);
    EXPECT_EQ(file.fTracks[0].fEndPadding, 9);
    EXPECT_EQ(file.fTracks[0].fEvents.size(), 1u);
}

TEST(MidiFileTracks, AppendCopiesTracksThatHoldEvents)
{
    cMidiFile a, b;
    a.fTracks.resize(1);
    setName(a.fTracks[0], "A");
    a.fTracks[0].fEvents = {ev(0, 0x90, 1, 1)};
    b.fTracks.resize(3);
    setName(b.fTracks[0], "empty");
    setName(b.fTracks[1], "B1");
    b.fTracks[1].fEvents = {ev(1, 0x90, 2, 2)};
    setName(b.fTracks[2], "B2");
    b.fTracks[2].fEvents = {ev(2, 0x90, 3, 3)};
    // The first track of b has a name but no events and is passed over, so 1 + 2 tracks remain, in
    // the order they had in b.
    a.appendTracks(b);
    ASSERT_EQ(a.fTracks.size(), 3u);
    EXPECT_STREQ(a.fTracks[1].fName, "B1");
    EXPECT_STREQ(a.fTracks[2].fName, "B2");
    b.fTracks[1].fEvents.clear();  // copies, not shared
    EXPECT_EQ(a.fTracks[1].fEvents.size(), 1u);

    // Source and target are the same list here. The operation has to settle how many tracks to
    // copy before it grows the list, and must not lean on elements that move when the storage is
    // enlarged. Three tracks become six.
    a.appendTracks(a);
    ASSERT_EQ(a.fTracks.size(), 6u);
    EXPECT_STREQ(a.fTracks[5].fName, "B2");
}

TEST(MidiFileTracks, HasNoteOns)
{
    cMidiFile file;
    EXPECT_FALSE(file.hasNoteOns());
    file.fTracks.resize(2);
    // A note-off and a controller do not count, so the test must look at the kind of message and
    // not merely for events.
    file.fTracks[0].fEvents = {ev(0, 0x80, 1, 0), ev(0, 0xB0, 1, 0)};
    EXPECT_FALSE(file.hasNoteOns());
    // 0x9F is a note-on on the last channel and sits in the second track, so neither the channel
    // nor the track may be fixed in the search.
    file.fTracks[1].fEvents = {ev(0, 0x9F, 1, 1)};
    EXPECT_TRUE(file.hasNoteOns());

    // A note-on with velocity 0 is read as a note-off.
    cMidiFile read;
    ASSERT_EQ(readBytes(read, header(0, 1, 96) + trackChunk(Bytes{0x00, 0x90, 60, 0} + kEndOfTrack)), 0);
    EXPECT_FALSE(read.hasNoteOns());
}
