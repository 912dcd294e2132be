// Writes the seed corpora of the fuzz targets: a few small valid inputs of each format and a
// few edge inputs. Output is deterministic; run it again after a format change:
//   build/bin/pelmor-fuzz-seeds tests/fuzz/corpus
// Crash inputs are not written here; they live in tests/fuzz/crashes/<target>/.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "QespEncoder.h"
#include "QespFile.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Corpus folder from the command line. main sets it before the seed functions run, since writeSeed
// builds its paths from it.
std::string gRoot;

// Writes one file into the folder named after the target, replacing a file of the same name. The
// result of mkdir is ignored because the folder usually exists already; if it could not be made,
// fopen fails and the program ends with code 1. Files whose seed was renamed or removed here stay
// on disk.
void writeSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
    const std::string folder = gRoot + "/" + target;
    ::mkdir(folder.c_str(), 0777);
    const std::string path = folder + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    // An empty seed still leaves a file of zero length; the test avoids handing fwrite the
    // possibly null data pointer of an empty vector.
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// Copies by the string's length, so zeros inside it survive. A caller that needs them must build a
// std::string, as a plain literal would end at its first NUL.
void writeText(const std::string& target, const std::string& name, const std::string& text) {
    writeSeed(target, name, Bytes(text.begin(), text.end()));
}

// Takes exactly four characters, so t must have at least that many.
void tag(Bytes& b, const char* t) { b.insert(b.end(), t, t + 4); }
// Low byte first: 0x1234 in 2 bytes becomes 34 12. Negative values arrive converted to unsigned
// and keep their two's complement bytes. n must not exceed 4, or the shift passes the width of v.
void le(Bytes& b, uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
        b.push_back(uint8_t(v >> (8 * i)));
}
// High byte first: 6 in 4 bytes becomes 00 00 00 06. The limit of 4 bytes holds here too.
void be(Bytes& b, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i)
        b.push_back(uint8_t(v >> (8 * i)));
}

// Frame i of channel c, full scale 1.
double wave(int i, int c) { return 0.6 * std::sin(0.07 * i + c) + 0.2 * std::sin(0.31 * i * (c + 1)); }

// Sample bytes of `frames` frames, little- or big-endian, integers of `bits` or 32-bit float.
Bytes samples(int frames, int channels, int bits, bool isFloat, bool bigEndian, bool unsigned8) {
    Bytes b;
    // Rounded up to whole bytes, so 12-bit samples take 2.
    const int bytes = (bits + 7) / 8;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) {
            uint32_t word;
            if (isFloat) {
                const float v = float(wave(i, c));
                // Copies the bit pattern of the float, which needs bits to be 32 so that all four
                // bytes are written.
                std::memcpy(&word, &v, 4);
            } else {
                // The scale follows the container, not the bit depth: 12-bit samples fill 2 bytes
                // and are scaled by 32767. The wave stays within 0.8 of full scale, so even 32-bit
                // values fit in v.
                const double scale = std::ldexp(1.0, bytes * 8 - 1) - 1.0;
                int32_t v = int32_t(std::lround(wave(i, c) * scale));
                // 8-bit WAV samples are unsigned with silence at 128. The scaled wave reaches at
                // most 102 either way, so the result lies between 26 and 230.
                if (unsigned8)
                    v += 128;
                word = uint32_t(v);
            }
            if (bigEndian)
                be(b, word, bytes);
            else
                le(b, word, bytes);
        }
    return b;
}

// ---- WAV ----

struct WavSpec {
    const char* name;
    int channels, bits;
    bool isFloat, extensible;
    int frames;
    bool listBeforeFormat;  // an odd-sized chunk ahead of "fmt " (padded)
    int cutData;            // bytes of sample data left out of the file
};

// Builds the format and sample bytes first, because their sizes go in front of them, then the
// chunks, then the RIFF header around the whole. s.cutData must not exceed the size of the sample
// data.
Bytes makeWav(const WavSpec& s) {
    const int blockAlign = (s.bits + 7) / 8 * s.channels;
    Bytes data = samples(s.frames, s.channels, s.bits, s.isFloat, false, s.bits <= 8);
    Bytes fmt;
    // The standard format codes: 1 for integer PCM, 3 for float, 0xFFFE when the real code stands
    // in the extension.
    le(fmt, s.extensible ? 0xFFFE : (s.isFloat ? 3 : 1), 2);
    le(fmt, s.channels, 2);
    le(fmt, 44100, 4);
    le(fmt, 44100 * blockAlign, 4);
    le(fmt, blockAlign, 2);
    le(fmt, s.bits, 2);
    // The extension is 22 bytes: 2 for the valid bits, 4 for the speaker mask and 16 for the
    // subformat, whose first byte carries the real format code. The mask is 3 for front left and
    // right, or 4 for front centre.
    if (s.extensible) {
        le(fmt, 22, 2);
        le(fmt, s.bits, 2);
        le(fmt, s.channels == 2 ? 3 : 4, 4);
        static const uint8_t tail[15] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        fmt.push_back(s.isFloat ? 3 : 1);
        fmt.insert(fmt.end(), tail, tail + 15);
    }
    Bytes body;
    tag(body, "WAVE");
    if (s.listBeforeFormat) {
        tag(body, "LIST");
        // The size says 5 while 6 bytes follow, the last being padding. A reader that does not
        // round odd sizes up would look for the next chunk one byte early and miss "fmt ".
        le(body, 5, 4);
        body.insert(body.end(), {'I', 'N', 'F', 'O', 'x', 0});
    }
    tag(body, "fmt ");
    le(body, uint32_t(fmt.size()), 4);
    body.insert(body.end(), fmt.begin(), fmt.end());
    tag(body, "data");
    le(body, uint32_t(data.size()), 4);
    // The chunk size above still counts the whole data, while the RIFF size below counts what is
    // really there. In cut_data.wav 120 bytes are announced and 83 present, which is 20 frames and
    // 3 bytes, so the file ends inside a sample.
    body.insert(body.end(), data.begin(), data.end() - s.cutData);
    Bytes out;
    tag(out, "RIFF");
    le(out, uint32_t(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void wavSeeds() {
    const WavSpec specs[] = {
        {"pcm16_stereo.wav", 2, 16, false, false, 40, false, 0},
        {"pcm16_mono.wav", 1, 16, false, false, 33, false, 0},
        {"pcm8_mono.wav", 1, 8, false, false, 20, false, 0},
        {"pcm24_stereo.wav", 2, 24, false, false, 17, false, 0},
        {"pcm32_mono.wav", 1, 32, false, false, 9, false, 0},
        {"pcm12_mono.wav", 1, 12, false, false, 9, false, 0},
        {"float_stereo.wav", 2, 32, true, false, 12, false, 0},
        {"ext_pcm24.wav", 2, 24, false, true, 8, false, 0},
        {"ext_float.wav", 1, 32, true, true, 8, false, 0},
        {"list_first.wav", 1, 16, false, false, 10, true, 0},
        {"zero_frames.wav", 2, 16, false, false, 0, false, 0},
        {"cut_data.wav", 2, 16, false, false, 30, false, 37},
        {"six_channels.wav", 6, 16, false, false, 5, false, 0},
    };
    for (const WavSpec& s : specs)
        writeSeed("wav", s.name, makeWav(s));
}

// ---- AIFF ----

// 80-bit extended of a positive integer rate.
void extended(Bytes& b, uint32_t rate) {
    // The rate sits in the upper half of the mantissa, so this exponent is right if bit 63 is
    // already set; each shift left then lowers it by one. For 48000 there are 16 shifts and the
    // exponent ends at 16398. A rate of 0 would never leave the loop.
    int exponent = 16383 + 31;
    uint64_t mantissa = uint64_t(rate) << 32;
    while (!(mantissa & (uint64_t(1) << 63))) {
        mantissa <<= 1;
        --exponent;
    }
    be(b, uint32_t(exponent), 2);
    be(b, uint32_t(mantissa >> 32), 4);
    be(b, uint32_t(mantissa), 4);
}

struct AiffSpec {
    const char* name;
    const char* type;  // null: plain AIFF
    int channels, bits, frames;
    uint32_t ssndOffset;
};

// Same plan as makeWav, with big-endian sizes. An AIFC type adds the version chunk and extends
// COMM by the type and its name; a null type leaves both out and uses big-endian integers.
Bytes makeAiff(const AiffSpec& s) {
    const bool aifc = s.type != nullptr;
    const std::string type = aifc ? s.type : "NONE";
    const bool isFloat = type == "fl32";
    // These two types get little-endian samples; the others, float included, are big-endian.
    const bool little = type == "sowt" || type == "lpcm";
    Bytes comm;
    be(comm, s.channels, 2);
    be(comm, s.frames, 4);
    be(comm, s.bits, 2);
    extended(comm, 48000);
    if (aifc) {
        tag(comm, type.c_str());
        comm.insert(comm.end(), {4, 'n', 'a', 'm', 'e', 0});  // pascal name, padded to even
    }
    Bytes data = samples(s.frames, s.channels, s.bits, isFloat, !little, false);
    Bytes body;
    tag(body, aifc ? "AIFC" : "AIFF");
    if (aifc) {
        tag(body, "FVER");
        be(body, 4, 4);
        be(body, 0xA2805140u, 4);
    }
    tag(body, "COMM");
    be(body, uint32_t(comm.size()), 4);
    body.insert(body.end(), comm.begin(), comm.end());
    tag(body, "SSND");
    // The 8 covers the offset and block size fields that follow. With 11 mono 24-bit frames and an
    // offset of 6 the size is 8 + 6 + 33 = 47.
    be(body, uint32_t(8 + s.ssndOffset + data.size()), 4);
    be(body, s.ssndOffset, 4);
    be(body, 0, 4);
    // Filler that a reader must skip; one that ignored the offset would take it as sound.
    body.insert(body.end(), s.ssndOffset, 0xEE);
    body.insert(body.end(), data.begin(), data.end());
    // Chunks are padded to even length. The pad byte is not in the SSND size written above but
    // does count in the FORM size below.
    if (body.size() & 1)
        body.push_back(0);
    Bytes out;
    tag(out, "FORM");
    be(out, uint32_t(body.size()), 4);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void aiffSeeds() {
    const AiffSpec specs[] = {
        {"aiff16_stereo.aif", nullptr, 2, 16, 30, 0},
        {"aiff8_mono.aif", nullptr, 1, 8, 21, 0},
        {"aiff24_mono_offset.aif", nullptr, 1, 24, 11, 6},
        {"aifc_none.aifc", "NONE", 2, 16, 10, 0},
        {"aifc_twos.aifc", "twos", 1, 16, 10, 0},
        {"aifc_sowt.aifc", "sowt", 2, 16, 10, 0},
        {"aifc_in24.aifc", "in24", 1, 24, 10, 0},
        {"aifc_in32.aifc", "in32", 1, 32, 10, 0},
        {"aifc_lpcm.aifc", "lpcm", 2, 24, 7, 0},
        {"aifc_fl32.aifc", "fl32", 2, 32, 9, 0},
        {"aiff_zero_frames.aif", nullptr, 2, 16, 0, 0},
    };
    for (const AiffSpec& s : specs)
        writeSeed("aiff", s.name, makeAiff(s));
}

// ---- MIDI ----

void varLen(Bytes& b, uint32_t v) {
    // Seven bits per byte, highest group first, with bit 7 set on all but the last. 480 becomes 83
    // 60, and 0 still gives one byte.
    Bytes groups{uint8_t(v & 0x7F)};
    while (v >>= 7)
        groups.insert(groups.begin(), uint8_t(0x80 | (v & 0x7F)));
    b.insert(b.end(), groups.begin(), groups.end());
}

// Adds the header with the true length but no end-of-track event. Callers supply that themselves,
// which lets a seed leave it out.
Bytes track(const Bytes& events) {
    Bytes b;
    tag(b, "MTrk");
    be(b, uint32_t(events.size()), 4);
    b.insert(b.end(), events.begin(), events.end());
    return b;
}

// Writes the real track count but does not check it against the format or the division, so odd
// combinations are up to the caller.
Bytes midiFile(int format, int division, const std::vector<Bytes>& tracks) {
    Bytes b;
    tag(b, "MThd");
    be(b, 6, 4);
    be(b, format, 2);
    be(b, uint32_t(tracks.size()), 2);
    be(b, division, 2);
    for (const Bytes& t : tracks) {
        Bytes chunk = track(t);
        b.insert(b.end(), chunk.begin(), chunk.end());
    }
    return b;
}

Bytes endOfTrack(uint32_t delta) {
    Bytes b;
    varLen(b, delta);
    b.insert(b.end(), {0xFF, 0x2F, 0x00});
    return b;
}

// Eight steps of two notes, followed by the end of the track. Each step holds its notes for 120
// ticks and the next begins 240 later, so steps start 360 ticks apart. The notes are ended in two
// ways, by a note-off and by a note-on of velocity 0.
Bytes groove() {
    Bytes e;
    e.insert(e.end(), {0x00, 0xFF, 0x03, 0x06, 'G', 'r', 'o', 'o', 'v', 'e'});
    // Tempo in microseconds per quarter note: 0x07A120 is 500000, or 120 BPM.
    e.insert(e.end(), {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    // The denominator is stored as a power of two, so 4 and 2 mean 4/4.
    e.insert(e.end(), {0x00, 0xFF, 0x58, 0x04, 0x04, 0x02, 0x18, 0x08});
    for (int step = 0; step < 8; ++step) {
        varLen(e, step == 0 ? 0 : 240);
        e.insert(e.end(), {0x99, uint8_t(step % 4 == 0 ? 36 : 42), uint8_t(60 + 8 * step)});
        e.insert(e.end(), {0x00, uint8_t(step % 2 ? 38 : 46), 100});  // running status
        varLen(e, 120);
        // The note expression must match the one in the note-on above, or the note would never
        // end. The same holds for the second pair.
        e.insert(e.end(), {0x89, uint8_t(step % 4 == 0 ? 36 : 42), 0x40});
        e.insert(e.end(), {0x00, 0x99, uint8_t(step % 2 ? 38 : 46), 0x00});  // note-on velocity 0
    }
    Bytes end = endOfTrack(480);
    e.insert(e.end(), end.begin(), end.end());
    return e;
}

Bytes otherEvents() {
    Bytes e;
    // The length of 5 includes the closing F7.
    e.insert(e.end(), {0x00, 0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7});  // sysex
    e.insert(e.end(), {0x10, 0xB0, 0x04, 0x7F});                          // pedal controller
    e.insert(e.end(), {0x10, 0xC3, 0x05});                                // program change
    e.insert(e.end(), {0x00, 0xD3, 0x40});                                // channel pressure
    e.insert(e.end(), {0x05, 0xE0, 0x00, 0x40});                          // pitch bend
    e.insert(e.end(), {0x05, 0xF7, 0x02, 0x01, 0x02});                    // escape
    e.insert(e.end(), {0x00, 0xFF, 0x01, 0x03, 'a', 'b', 'c'});           // text
    e.insert(e.end(), {0x07, 0xA9, 0x2A, 0x50});                          // aftertouch
    e.insert(e.end(), {0x00, 0xF8});                                      // clock, no data
    e.insert(e.end(), {0x03, 0x99, 0x24, 0x7F});
    Bytes end = endOfTrack(0);
    e.insert(e.end(), end.begin(), end.end());
    return e;
}

// Returns the files instead of writing them, because they are used twice, as bytes and as hex
// text. Names need a four-character ending, which midiAndHexSeeds cuts off.
std::vector<std::pair<std::string, Bytes>> midiSeeds() {
    std::vector<std::pair<std::string, Bytes>> seeds;
    seeds.push_back({"format0_groove.mid", midiFile(0, 480, {groove()})});
    seeds.push_back({"format1_two_tracks.mid", midiFile(1, 960, {groove(), otherEvents()})});
    seeds.push_back({"empty_track.mid", midiFile(1, 96, {endOfTrack(0), endOfTrack(7)})});
    seeds.push_back({"no_tracks.mid", midiFile(0, 480, {})});
    // A division with the top bit set counts by time code: E7 is -25 as a signed byte, for 25
    // frames a second, and 0x28 gives 40 ticks a frame.
    seeds.push_back({"smpte_division.mid", midiFile(0, 0xE728, {otherEvents()})});
    Bytes cut = midiFile(0, 480, {groove()});
    // Removes the 5 bytes of the end-of-track event and the 4 of the last note event, while the
    // track header still announces them.
    cut.resize(cut.size() - 9);
    seeds.push_back({"truncated.mid", cut});
    Bytes noEnd = groove();
    // The end event takes 5 bytes here (83 60 FF 2F 00), so 83 remains and the track stops in the
    // middle of a delta time. The track length is computed after this cut and therefore agrees
    // with the data.
    noEnd.resize(noEnd.size() - 4);
    seeds.push_back({"no_end_of_track.mid", midiFile(0, 480, {noEnd})});
    Bytes longTime;
    // The largest value that fits the four bytes a MIDI delta time may take. Three of them add up
    // to 805306365 ticks.
    varLen(longTime, 0x0FFFFFFF);
    longTime.insert(longTime.end(), {0x90, 0x24, 0x40});
    varLen(longTime, 0x0FFFFFFF);
    longTime.insert(longTime.end(), {0x80, 0x24, 0x40});
    Bytes end = endOfTrack(0x0FFFFFFF);
    longTime.insert(longTime.end(), end.begin(), end.end());
    seeds.push_back({"long_deltas.mid", midiFile(0, 480, {longTime})});
    return seeds;
}

std::string hex(const Bytes& b, bool lower) {
    static const char* upper = "0123456789ABCDEF";
    static const char* low = "0123456789abcdef";
    std::string s;
    for (uint8_t v : b) {
        s += (lower ? low : upper)[v >> 4];
        s += (lower ? low : upper)[v & 15];
    }
    return s;
}

void midiAndHexSeeds() {
    for (const auto& seed : midiSeeds()) {
        writeSeed("midi", seed.first, seed.second);
        const std::string stem = seed.first.substr(0, seed.first.size() - 4);
        writeText("midi_hex", stem + ".hex", hex(seed.second, false));
    }
    const Bytes groove0 = midiFile(0, 480, {groove()});
    writeText("midi_hex", "lower_case.hex", hex(groove0, true));
    // Leaves a lone digit after the last full byte.
    writeText("midi_hex", "odd_last_digit.hex", hex(groove0, false) + "7");
    std::string bad = hex(groove0, false);
    // Characters 40 and 43 are the high digit of byte 20 and the low digit of byte 21, so the
    // damage falls in the length field of the first track.
    bad[40] = 'x';
    bad[43] = '-';
    writeText("midi_hex", "non_hex_digits.hex", bad);
}

// ---- Compressed samples ----

Bytes encode(int frames, int channels, bool formB, double snr, int kind) {
    // At least one element, so that both vectors have storage even for 0 frames.
    std::vector<float> left(size_t(frames > 0 ? frames : 1)), right(left.size());
    for (int i = 0; i < frames; ++i) {
        double l = wave(i, 0), r = wave(i, 1);
        if (kind == 1) {  // a decaying hit
            // The level falls to about 37% after 900 frames.
            const double env = std::exp(-i / 900.0);
            l = env * std::sin(0.2 * i) * 0.95;
            r = env * std::sin(0.19 * i + 1) * 0.9;
        } else if (kind == 2) {  // silence
            l = r = 0.0;
        } else if (kind == 3) {  // full-scale square
            // The sign flips after 17 frames, giving a period of 34.
            l = r = (i / 17) % 2 ? 1.0 : -1.0;
        }
        left[size_t(i)] = float(l);
        right[size_t(i)] = float(r);
    }
    sQespEncoderSettings settings;
    settings.formB = formB;
    settings.targetSnrDb = snr;
    // Both sides are passed for mono as well; the channel count tells the encoder what to use.
    return encodeQespFile(left.data(), right.data(), frames, channels, 44100.0f, settings);
}

void qespSeeds() {
    struct Spec {
        const char* name;
        int frames, channels;
        bool formB;
        double snr;
        int kind;
    } const specs[] = {
        {"a_stereo_hit_2500.qesp", 2500, 2, false, 40.0, 1},
        {"a_mono_hit_2100.qesp", 2100, 1, false, 40.0, 1},
        {"a_stereo_one_frame.qesp", 1, 2, false, 50.0, 0},
        {"a_stereo_64.qesp", 64, 2, false, 50.0, 0},
        {"a_mono_silence_300.qesp", 300, 1, false, 50.0, 2},
        {"a_stereo_square_700.qesp", 700, 2, false, 60.0, 3},
        {"a_stereo_low_snr_4200.qesp", 4200, 2, false, 12.0, 0},
        {"b_stereo_hit_2500.qesp", 2500, 2, true, 40.0, 1},
        {"b_mono_130.qesp", 130, 1, true, 50.0, 0},
    };
    for (const Spec& s : specs)
        writeSeed("qesp", s.name, encode(s.frames, s.channels, s.formB, s.snr, s.kind));

    // The companion seeds: mode byte, 16-bit length, then the files (see qesp_pre_fuzz.cpp).
    auto pre = [](const std::string& name, const Bytes& main, size_t cut, bool separate,
                  const Bytes& companion) {
        // The length is stored low byte first in 16 bits, so a cut above 65535 would lose its
        // upper part. Without separate, the companion argument is unused, as the target takes the
        // first cut bytes of the main file instead.
        Bytes b{uint8_t(separate ? 1 : 0), uint8_t(cut), uint8_t(cut >> 8)};
        if (separate)
            b.insert(b.end(), companion.begin(), companion.end());
        b.insert(b.end(), main.begin(), main.end());
        writeSeed("qesp_pre", name, b);
    };
    for (bool formB : {false, true}) {
        const Bytes main = encode(4500, 2, formB, 30.0, 1);  // three clusters
        cQespFileView view(main.data(), main.size());
        const sQespHeader& h = view.header();
        const std::string form = formB ? "b" : "a";
        // Takes the later of the end of the cluster table, at 16 bytes an entry, and the start of
        // the data, so the prefix holds both header and table whichever reaches further.
        const size_t headerAndTable = size_t(std::max(h.clusterTableOffset + h.clusterCount * 16,
                                                      h.dataOffset));
        // Cluster positions count from the data offset. The start of the second cluster marks the
        // end of the first, so the file needs at least two clusters.
        const size_t firstCluster = size_t(h.dataOffset) + size_t(view.clusters()[1].position);
        pre(form + "_prefix_header_only.bin", main, headerAndTable, false, {});
        pre(form + "_prefix_first_cluster.bin", main, firstCluster, false, {});
        pre(form + "_prefix_whole.bin", main, main.size(), false, {});
        const Bytes companion(main.begin(), main.begin() + long(firstCluster));
        pre(form + "_separate_matching.bin", main, companion.size(), true, companion);
        // Encoded from a shorter mono signal, so the companion disagrees with the stereo main
        // file.
        const Bytes other = encode(2100, 1, formB, 40.0, 0);
        pre(form + "_separate_other_file.bin", main, other.size(), true, other);
    }
}

// ---- Texts ----

void tableSeeds() {
    writeText("vqtable", "rows.txt", "Name\tCount\tGain\nKick\t2\t-3.5\nSnare\t-7\t1e3\n");
    // The literal is split after \x1A because the E that follows is a hex digit and would
    // otherwise become part of the escape.
    writeText("vqtable", "comments.txt",
              "; a comment\n// another\n/* block\nstill */\nA\tB\r\n\r\nC\t\t\tD\x1A" "E\tnan\tinf\n");
    // The first three cells test the 32-bit limits: the largest value, one above it and one below
    // the smallest. 1e400 is beyond the range of a double.
    writeText("vqtable", "numbers.txt", "2147483647\t2147483648\t-2147483649\t0x10\t 12\t12 \t+5\t1e400\t-.5\n");
    writeText("vqtable", "empty_cells.txt", "\t\t\n\n\t\n");
}

// The parts refer to one another: keymap rows name slots of the second part, whose OH_L and OH_R
// columns repeat channel names of the OH port in the first. The HiHat row is short and leaves its
// last columns out.
const char* const kSamplerConf =
    "OutPortName\tChannels\n"
    "Main\t2\tKick\tSnare\n"
    "OH\t2\tOH_L\tOH_R\n"
    "---\n"
    "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_L\tOH_R\n"
    "Kick\tDrums\tKick\tOH_L\tOH_R\n"
    "Snare\tDrums\tSnare\tOH_L\tOH_R\n"
    "HiHat\tCymbals\n"
    "---\n"
    "Note\tSlot\tStroke\n"
    "36\tKick\t000\n"
    "(35)\tKick\t001\n"
    "38\tSnare\tHit\tA\t<B\tSmp_SnareGain\tCC4 INV GAMMA 0.5\n"
    "9042\tHiHat\tCl\t-\t-\t-\tCC11 INV\n"
    "46\tHiHat\tOp\tC\tD\n";

void samplerConfigSeeds() {
    writeText("sampler_config", "kit.conf", kSamplerConf);
    writeText("sampler_config", "minimal.conf", "OutPortName\nMain\t1\tMono\n---\nKPSlotName\tVoiceStealingGroup\tMonoMix\n---\nNote\n");
    // Note 300 lies outside the MIDI range of 0 to 127.
    writeText("sampler_config", "bad_note.conf",
              "OutPortName\nMain\t1\tMono\n---\nSampleSetName\tVoiceStealingGroup\tMonoMix\nKick\tG\n---\n\n"
              "Note\n300\tKick\t000\n");
    // Ten keymap rows share note 36, with strokes 000 to 009.
    writeText("sampler_config", "many_rows_one_note.conf",
              std::string("OutPortName\nMain\t1\tMono\n---\nKPSlotName\tVoiceStealingGroup\tMonoMix\nKick\tG\n---\nNote\n") +
                  "36\tKick\t000\n36\tKick\t001\n36\tKick\t002\n36\tKick\t003\n36\tKick\t004\n36\tKick\t005\n"
                  "36\tKick\t006\n36\tKick\t007\n36\tKick\t008\n36\tKick\t009\n");
}

// Part "CL", layer 1 and slot 0 give 100001_hit_CL_v01_h0.wav.
std::string hitName(const char* part, int layer, int slot) {
    char name[64];
    std::snprintf(name, sizeof name, "100001_hit_%s_v%02d_h%d.wav", part, layer, slot);
    return name;
}

void stackSeeds() {
    // Version 1: header at row 0.
    std::string v1 = "Layers\n2\t30\n\n\n-6\t0\t0\n --- Layer 1 ---\n";
    v1 += "0\t-1\t-1\t-1\t" + hitName("CL", 1, 0) + "\n --- Layer 2 ---\n";
    v1 += "1\t-1\t-1\t-1\t" + hitName("CL", 2, 0) + "\n";
    writeText("stack", "version1.txt", v1);

    // Version 6 with options, envelopes, loops, a jump and a missing sample.
    std::string v6 = "Version 6\n\nProduct 1a2b\n\nPitch 2\nLayers\n3\t45\n\n\n";
    // The third number counts the points and three numbers follow for each, so a count of 3 needs
    // nine. The next two lines have one point and none.
    v6 += "3\t15\t3\t0.0\t900\t0\t0.05\t800\t-0.5\t0.3\t400\t0.2\n";  // envelope of 3 points
    v6 += "2\t15\t1\t0.0\t850\t0\n";
    v6 += "1\t15\t0\n";
    v6 += "\n\n0\t-3\t-6\n";
    v6 += " --- Layer 1 ---\n";
    // Three times -1 marks a sample without loop or jump. Otherwise the numbers after the slot are
    // the end position, the slot to go on in and the position there.
    v6 += "0\t-1\t-1\t-1\t" + hitName("CL", 1, 0) + "\n";
    v6 += "1\t1500\t1\t200\t" + hitName("OH", 1, 1) + "\n";  // a loop 200..1500
    v6 += " --- Layer 2 ---\n";
    v6 += "2\t800\t3\t100\t" + hitName("CL", 2, 0) + "\n";  // jumps into slot 3
    v6 += "3\t-1\t-1\t-1\t" + hitName("RM", 2, 1) + "\n";
    v6 += " --- Layer 3 ---\n";
    v6 += "4\t-1\t-1\t-1\t" + hitName("03", 3, 0) + "\n";
    v6 += "5\t-1\t-1\t-1\t100001_gon_CL_v03_h9.wav\n";
    writeText("stack", "version6.txt", v6);

    std::string cycle = "Version 6\n\nProduct 1\n\nLayers\n1\t20\n\n\n1\t20\n\n\n0\t0\t0\n --- Layer 1 ---\n";
    // Slot 0 goes to slot 1 at 100 and slot 1 goes back to slot 0, so following the jumps without
    // a limit would not end.
    cycle += "0\t100\t1\t5\t" + hitName("CL", 1, 0) + "\n1\t100\t0\t5\t" + hitName("CL", 1, 1) + "\n";
    writeText("stack", "jump_cycle.txt", cycle);
    writeText("stack", "empty.txt", "");
}

void csvSeeds() {
    // First byte: the character set (0 default, 1 tab and single quote, 2 ';' with LF ends...).
    writeText("csv", "plain.csv", std::string(1, '\0') + "name,value\r\nkick,1\r\nsnare,-2\r\n");
    // Covers separators, doubled quotes and a line break inside quotes, then empty cells and a
    // quote that is never closed.
    writeText("csv", "quoted.csv",
              std::string(1, '\0') + "\"a,b\",\"say \"\"hi\"\"\",\"multi\nline\"\n,,\n\"open");
    writeText("csv", "tabs.csv", std::string(1, '\1') + "a\tb\t'c\td'\n1\t2\t3\t4\t5\n");
    writeText("csv", "ragged.csv", std::string(1, '\2') + "x;y\n1\n1;2;3;4\n;\n");
    writeText("csv", "numbers.csv", std::string(1, '\0') + " 12,+7,-2147483649,99999999999,0x1F,abc\n");
    // Given as bytes because of the zeros: the first picks the character set and the second
    // belongs to a cell.
    writeSeed("csv", "embedded_nul.csv", Bytes{0, 'a', ',', 0, 'b', '\n', 'c'});
}

void metaSeeds() {
    writeText("meta", "linear.txt", "{ 0.5, 0, 0, 1, 0.5, 0.25, 0.75 }");
    writeText("meta", "exp_format.txt", "{ 1000, 1, 20, 20000, 632, 0.25, 0.75, \"@format,%.0f Hz\" }");
    writeText("meta", "value_list.txt",
              "{ 0, 28, 0, 2, 1, 0.25, 0.75, \"@def,Off\nOff,0\nOn,1\nAuto,2\" }");
    writeText("meta", "mid.txt", "{ -6, 11, -60, 6, -12, 0.25, 0.75, \"@format,%+.1f dB\" }");
    // None of these conversions takes a floating-point value, and %n even writes through its
    // argument, so the text must not reach printf as a format.
    writeText("meta", "bad_format.txt", "{ 0, 3, 0, 1, 0.5, 0.25, 0.75, \"@format,%s%n%d\" }");
    writeText("meta", "gain_kinds.txt", "{ 0.7, 9, 0, 1 }");
    writeText("meta", "not_meta.txt", "0.5, 0, 0, 1");
    // 1e39 is finite as a double but beyond the range of a float.
    writeText("meta", "nan_inf.txt", "{ nan, 25, inf, -inf, 1e39, -0 }");
}

void numberSeeds() {
    // The first two texts are the smallest int and one more than the largest. The malformed UTF-8
    // has a wrong continuation byte, an encoded surrogate, a five-byte form and a sequence cut
    // short.
    const char* const texts[][2] = {
        {"ints.txt", " -2147483648"},
        {"overflow.txt", "2147483648"},
        {"floats.txt", "-1.5e-3"},
        {"hexfloat.txt", "0x1p-3"},
        {"utf8.txt", "K\xC3\xB6nig \xE2\x82\xAC \xF0\x9F\xA5\x81"},
        {"bad_utf8.txt", "\xC3\x28 \xED\xA0\x80 \xF8\x88\x80\x80\x80 \xE2\x82"},
        {"lines.txt", "a\tb,c;d\r\ne\rf\ng\x1Ah"},
        {"spaces.txt", "   padded   "},
    };
    for (const auto& t : texts)
        writeText("numbers", t[0], t[1]);
    // Three integers, 1, 2147483647 and -2147483648, and a spare byte. The target reads at steps
    // of 3, so most reads straddle two of them, and at offset 12 a single byte is left.
    writeSeed("numbers", "le_ints.bin", Bytes{1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0, 0, 0x80, 9});
}

// Plug-in state blobs: "PELM", then key, 0, value, 0 for each entry (written now with the
// pair "#pairs" = the count first).
void stateBlobSeeds() {
    const std::string kZero(1, '\0');
    auto blob = [&](const std::vector<std::pair<std::string, std::string>>& pairs) {
        std::string b = "PELM";
        for (const auto& p : pairs)
            b += p.first + kZero + p.second + kZero;
        return b;
    };
    writeText("stateblob", "state.bin",
              blob({{"Pan", "0.5"}, {"StateInstanceUUID", "0f3c2a9e8d7b4c61a5e4d3c2b1a09f8e"},
                    {"StateProductName", "Pelmor"}, {"Volume", "0.100000001"}}));
    writeText("stateblob", "empty_pair.bin", blob({{"", ""}}));
    writeText("stateblob", "repeated_key.bin", blob({{"k", "1"}, {"k", "2"}}));
    // Ends with a key that has no value.
    writeText("stateblob", "odd_ending.bin", blob({{"a", "b"}}) + "c" + kZero);
    writeText("stateblob", "tail.bin", blob({{"a", "b"}}) + "tail");
    writeText("stateblob", "magic_only.bin", "PELM");
    // substr(4) drops the magic that blob adds, since it already stands in front of the count.
    writeText("stateblob", "counted.bin", "PELM#pairs" + kZero + "2" + kZero + blob({{"a", "1"}, {"b", "2"}}).substr(4));
    // The count promises two pairs but one follows.
    writeText("stateblob", "counted_cut.bin", "PELM#pairs" + kZero + "2" + kZero + blob({{"a", "1"}}).substr(4));
    writeText("stateblob", "other_magic.bin", "PELX" + kZero + kZero);
}

}  // namespace

// Returns 2 on wrong usage; a file that cannot be written ends the program with 1. mkdir makes one
// level, so the parent of the given folder must exist. The seed functions share nothing but gRoot
// and can run in any order.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pelmor-fuzz-seeds CORPUS_FOLDER\n");
        return 2;
    }
    gRoot = argv[1];
    ::mkdir(gRoot.c_str(), 0777);
    wavSeeds();
    aiffSeeds();
    midiAndHexSeeds();
    qespSeeds();
    tableSeeds();
    samplerConfigSeeds();
    stackSeeds();
    csvSeeds();
    metaSeeds();
    numberSeeds();
    stateBlobSeeds();
    return 0;
}
