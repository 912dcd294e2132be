// Damaged and hostile MIDI files: each gives 2 or a safe result, never a crash,
// a hang or room for more than the input can hold.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "MidiBytesSupport.h"
#include "MidiFile.h"
#include "MidiParserStreams.h"

namespace {

using midibytes::Bytes;
using midibytes::operator+;
using midibytes::text;
using midibytes::be32;

// Builds the 14-byte MThd chunk, high bytes first: length 6, format, track count, division. The
// format is 0 for up to one track and 1 above that; division 480 becomes 0x01 0xE0.
Bytes header(uint16_t tracks, uint16_t division = 96)
{
    return text("MThd") + be32(6) +
           Bytes{0, uint8_t(tracks > 1), uint8_t(tracks >> 8), uint8_t(tracks), uint8_t(division >> 8),
                 uint8_t(division)};
}

Bytes chunk(const Bytes& body)
{
    return text("MTrk") + be32(uint32_t(body.size())) + body;
}

// The stated length need not match the body, which lets a case claim more or fewer bytes than
// really follow.
Bytes chunkWithLength(uint32_t length, const Bytes& body)
{
    return text("MTrk") + be32(length) + body;
}

// Delta 0, then the end-of-track meta event. chunk doesn't add it, so a body that is to end
// properly must append it.
const Bytes kEnd = {0x00, 0xFF, 0x2F, 0x00};
const Bytes kNote = {0x00, 0x90, 60, 100};

Bytes repeat(const Bytes& part, int times)
{
    Bytes out;
    for (int i = 0; i < times; ++i)
        out = out + part;
    return out;
}

// A file that uses every construct the reader knows.
Bytes richFile()
{
    // This track yields five stored events: two note-ons, the second by running status, a
    // note-off, a program change and a pitch bend. The meta, 0xF0 and 0xF7 parts add none. Deltas
    // carry 7 bits per byte, so 0x83 0x60 is 3 * 128 + 96 = 480.
    const Bytes first = Bytes{0x00, 0xFF, 0x03, 0x03, 'K', 'i', 't'} + Bytes{0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20} +
                        Bytes{0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08} + Bytes{0x00, 0x99, 36, 100} +
                        Bytes{0x60, 42, 80} + Bytes{0x10, 0xF0, 0x03, 0x7E, 0x01, 0xF7} +
                        Bytes{0x01, 0xF7, 0x02, 0x01, 0x02} + Bytes{0x81, 0x00, 0x89, 36, 0} +
                        Bytes{0x00, 0xC9, 0x05} + Bytes{0x05, 0xFF, 0x01, 0x02, 'h', 'i'} +
                        Bytes{0x00, 0xE0, 0x00, 0x40} + Bytes{0x83, 0x60, 0xFF, 0x2F, 0x00};
    // Three events are stored from this track: the controller and the two note messages, including
    // the note-on with velocity 0. Song position (0xF2) and clock (0xF8) are read past.
    const Bytes second = Bytes{0x00, 0xFF, 0x03, 0x00} + Bytes{0x00, 0xB1, 0x07, 0x64} + Bytes{0x10, 0x91, 40, 0} +
                         Bytes{0x00, 0xF2, 0x01, 0x02} + Bytes{0x00, 0xF8} + Bytes{0x07, 0x81, 40, 0} + kEnd;
    return header(2, 480) + chunk(first) + chunk(second);
}

std::string toHex(const Bytes& bytes)
{
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// What a read may have made of `inputSize` bytes: each track takes a 12-byte
// chunk at least, each stored event 2 bytes at least.
void expectBoundedBy(const cMidiFile& file, size_t inputSize)
{
    // The 12 bytes are the 8-byte chunk header plus a 4-byte end of track.
    EXPECT_LE(file.fTracks.size() * 12, inputSize);
    // The capacity checks leave room for a vector that doubles as it grows, but fail when memory
    // is set aside for a count that the input merely claims. For 30 input bytes the limits are 2
    // tracks with capacity 5, and 15 events with capacity 76.
    EXPECT_LE(file.fTracks.capacity() * 12, std::max<size_t>(2 * inputSize, 12));
    size_t events = 0, capacity = 0;
    for (const cMidiTrack& track : file.fTracks) {
        events += track.fEvents.size();
        capacity += track.fEvents.capacity();
        // strnlen returns the array size when it finds no terminator, so this demands one inside
        // fName.
        EXPECT_LT(strnlen(track.fName, sizeof(track.fName)), sizeof(track.fName));
    }
    EXPECT_LE(events * 2, inputSize);
    EXPECT_LE(capacity, 2 * inputSize + 16);
}

int readChecked(const Bytes& bytes, cMidiFile& file)
{
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    const int result = file.read(source);
    // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a value.
    // The bounds below are checked after a refused read too, since file may then hold part of the
    // input.
    EXPECT_TRUE(result == 0 || result == 2) << result;
    EXPECT_LE(source.getPosition(), source.getSize());
    expectBoundedBy(file, bytes.size());
    return result;
}

// Whatever was read can be merged, written and read again.
void exerciseAfterRead(cMidiFile& file)
{
    Bytes out;
    cMidiParserWriteStreamMem sink(out);
    // Callers come here after refused reads as well, so whatever such a read left in file must
    // still write and read back.
    ASSERT_EQ(file.write(&sink, 0, "x"), 0);
    cMidiFile again;
    cMidiParserReadStreamMem source(out.size(), out.data());
    EXPECT_EQ(again.read(source), 0);
    // Comes last, so that the write above works on the tracks as they were read.
    file.mergeTracks(0xFFFF, true);
}

}  // namespace

TEST(MidiFileBadInput, HostileFilesGiveAnErrorOrASafeResult)
{
    struct Case {
        const char* what;
        Bytes bytes;
        int result;
    };
    // Deltas and lengths carry 7 bits per byte: 0x8F FF FF FF 7F is 2^32 - 1, and 0x87 FF FF FF 7F
    // is 2^31 - 1, the largest delta accepted here. Small steps may not add up past that either:
    // eight deltas of 2^28 - 1 make 2147483640, and 127 more goes beyond 2147483647. The sysex of
    // length 4 takes 01 00 FF 2F as its data and so swallows the end of track. Odd values that can
    // still be read, such as tempo 0, give 0.
    const Case cases[] = {
        {"chunk length past the end", header(1) + chunkWithLength(0xFFFFFFFF, kNote + kEnd), 2},
        {"chunk length 2^31", header(1) + chunkWithLength(0x80000000, kNote + kEnd), 2},
        {"chunk length too short", header(1) + chunkWithLength(3, kNote + kEnd), 2},
        {"chunk length zero", header(1) + chunkWithLength(0, kNote + kEnd), 2},
        {"second chunk length lies", header(2) + chunk(kNote + kEnd) + chunkWithLength(0x7FFFFFF0, kEnd), 2},
        {"delta of 2^32 - 1", header(1) + chunk(Bytes{0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 1} + kEnd), 2},
        {"delta of 2^31", header(1) + chunk(Bytes{0x88, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 1} + kEnd), 2},
        {"delta of 2^31 - 1", header(1) + chunk(Bytes{0x87, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 1} + kEnd), 0},
        {"carried time past 2^31",
         header(1) + chunk(repeat(Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xFE}, 9) + Bytes{0x00, 0x90, 60, 1} + kEnd), 2},
        {"end padding past 2^31", header(1) + chunk(repeat(Bytes{0xFF, 0xFF, 0xFF, 0x7F, 0xFE}, 8) + Bytes{0x7F, 0xFF, 0x2F, 0x00}), 2},
        {"endless continuation bytes", header(1) + chunk(Bytes(100000, 0x80)), 2},
        {"endless continuation to the end", header(1) + chunkWithLength(4, Bytes(5000, 0xFF)), 2},
        {"meta length 2^32 - 1", header(1) + chunk(Bytes{0x00, 0xFF, 0x01, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F} + kEnd), 2},
        {"name length 2^28 - 1", header(1) + chunk(Bytes{0x00, 0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0x7F, 'a'} + kEnd), 2},
        {"tempo length huge", header(1) + chunk(Bytes{0x00, 0xFF, 0x51, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3} + kEnd), 2},
        {"sysex length huge", header(1) + chunk(Bytes{0x00, 0xF0, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F, 0xF7} + kEnd), 2},
        {"escape length huge", header(1) + chunk(Bytes{0x00, 0xF7, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F} + kEnd), 2},
        {"sysex runs into end of track", header(1) + chunk(Bytes{0x00, 0xF0, 0x04, 0x01} + kEnd), 2},
        {"song position at the end", header(1) + chunk(Bytes{0x00, 0xF2, 0x01}), 2},
        {"track count 65535", header(65535) + chunk(kNote + kEnd), 2},
        {"track count 2 with one track", header(2) + chunk(kNote + kEnd), 2},
        {"tempo 0", header(1) + chunk(Bytes{0x00, 0xFF, 0x51, 0x03, 0, 0, 0} + kEnd), 0},
        {"division 0", header(1, 0) + chunk(kNote + kEnd), 0},
        {"time signature 0/0", header(1) + chunk(Bytes{0x00, 0xFF, 0x58, 0x04, 0, 0, 0, 0} + kEnd), 0},
        {"time signature power 255", header(1) + chunk(Bytes{0x00, 0xFF, 0x58, 0x04, 4, 255, 24, 8} + kEnd), 0},
        {"header only, truncated", text("MThd") + be32(6) + Bytes{0, 0, 0}, 2},
        {"hex-looking garbage", text("4D546864000000060000000100600000"), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cMidiFile file;
        EXPECT_EQ(readChecked(c.bytes, file), c.result);
        exerciseAfterRead(file);
    }
}

TEST(MidiFileBadInput, ZeroTempoAndDivisionAreSafeValues)
{
    cMidiFile file;
    ASSERT_EQ(readChecked(header(1, 0) + chunk(Bytes{0x00, 0xFF, 0x51, 0x03, 0, 0, 0} + kNote + kEnd), file), 0);
    // The zero in the file isn't kept; the result is 500000 microseconds per quarter note, the 120
    // beats per minute that MIDI files assume by default.
    EXPECT_EQ(file.fTempo, 500000);  // never 0
    EXPECT_EQ(file.fDivision, 0);    // kept; the player conversions refuse it
}

TEST(MidiFileBadInput, ImpossibleTrackCountMakesNoTracks)
{
    cMidiFile file;
    // The input is 30 bytes long, so 65535 tracks can't fit. Even the one whole track that follows
    // the header isn't kept.
    EXPECT_EQ(readChecked(header(65535) + chunk(kNote + kEnd), file), 2);
    EXPECT_TRUE(file.fTracks.empty());
}

TEST(MidiFileBadInput, EveryTruncationIsRefused)
{
    const Bytes whole = richFile();
    {
        cMidiFile file;
        // The uncut file must read well first, or the refusals below would prove nothing.
        ASSERT_EQ(readChecked(whole, file), 0);
        ASSERT_EQ(file.fTracks.size(), 2u);
        EXPECT_EQ(file.fTracks[0].fEvents.size(), 5u);
        EXPECT_EQ(file.fTracks[1].fEvents.size(), 3u);
    }
    // Stops one byte short of the whole. The header promises two tracks and the last byte belongs
    // to the second one's end of track, so each prefix lacks something required.
    for (size_t length = 0; length < whole.size(); ++length) {
        SCOPED_TRACE(length);
        const Bytes prefix(whole.begin(), whole.begin() + long(length));
        cMidiFile file;
        EXPECT_EQ(readChecked(prefix, file), 2);
        exerciseAfterRead(file);
    }
    // As hex text, cut after any character.
    const std::string hex = toHex(whole);
    // Odd lengths cut a byte between its two digits.
    for (size_t length = 0; length < hex.size(); ++length) {
        SCOPED_TRACE(length);
        const std::string prefix = hex.substr(0, length);
        cMidiParserReadTextMem source(prefix.c_str());
        cMidiFile file;
        EXPECT_EQ(file.read(source), 2);
    }
}

TEST(MidiFileBadInput, FlippedBytesNeverCrash)
{
    const Bytes whole = richFile();
    // Each mask damages one byte of a fresh copy. 0x80 flips the bit that tells status from data
    // and continues a delta or length; 0x10 turns note-on 0x99 into note-off 0x89.
    const uint8_t masks[] = {0x01, 0x02, 0x10, 0x40, 0x7F, 0x80, 0xFF};
    for (size_t at = 0; at < whole.size(); ++at) {
        for (uint8_t mask : masks) {
            Bytes damaged = whole;
            damaged[at] ^= mask;
            SCOPED_TRACE(testing::Message() << "byte " << at << " ^ " << int(mask));
            cMidiFile file;
            // The result isn't compared with a fixed value, since a flip in a velocity or a text
            // can leave a readable file. readChecked still demands 0 or 2.
            readChecked(damaged, file);
            exerciseAfterRead(file);
            // A failed ASSERT in a helper ends only that helper, so the loop has to stop itself to
            // keep the report to the first bad flip.
            if (testing::Test::HasFailure())
                return;
        }
    }
}

TEST(MidiFileBadInput, RandomDamageNeverCrashes)
{
    const Bytes whole = richFile();
    // The fixed seed gives the same sequence on each run, so a failing round can be repeated.
    std::mt19937 rng(2024);
    for (int round = 0; round < 3000; ++round) {
        Bytes damaged = whole;
        const int edits = 1 + int(rng() % 6);
        for (int e = 0; e < edits; ++e) {
            // Drawn anew for each edit, since inserts and erases change the size. The guard in
            // case 2 keeps at least one byte, so the remainder is never taken by zero.
            const size_t at = rng() % damaged.size();
            switch (rng() % 4) {
            case 0:
                damaged[at] = uint8_t(rng());
                break;
            case 1:
                damaged.insert(damaged.begin() + long(at), uint8_t(rng()));
                break;
            case 2:
                if (damaged.size() > 1)
                    damaged.erase(damaged.begin() + long(at));
                break;
            default:
                // Both values have the top bit set, so inside a delta or length they make it run
                // on into the next byte.
                damaged[at] = (rng() % 2) ? 0xFF : 0x80;
                break;
            }
        }
        SCOPED_TRACE(round);
        cMidiFile file;
        readChecked(damaged, file);
        exerciseAfterRead(file);
        // The same bytes as hex text give the same result.
        const std::string hex = toHex(damaged);
        cMidiParserReadTextMem textSource(hex.c_str());
        cMidiFile fromText;
        cMidiParserReadStreamMem byteSource(damaged.size(), damaged.data());
        cMidiFile fromBytes;
        EXPECT_EQ(fromText.read(textSource), fromBytes.read(byteSource));
        if (testing::Test::HasFailure())
            return;
    }
}

TEST(MidiFileBadInput, WriterRefusesMoreTracksThanTheHeaderCounts)
{
    cMidiFile file;
    // 65536 tracks are one more than the header's 16-bit count can hold; cut to 16 bits, the count
    // would read 0. The refusal has to come before the first byte is written, so out stays empty.
    file.fTracks.resize(0x10000);
    Bytes out;
    cMidiParserWriteStreamMem sink(out);
    EXPECT_EQ(file.write(&sink, 0, nullptr), 1);
    EXPECT_TRUE(out.empty());
}
