// Standard MIDI File throughput. The beats library parses every groove at start-up,
// so reading speed in MB/s is what matters; BM_MidiSourceScan is the reference:
// the same bytes pulled one by one through the same byte source, no parsing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "MidiFile.h"
#include "MidiParserStreams.h"

namespace {

// About 1 MB: four tracks of drum-like channel messages with running status,
// names, tempo and time signature.
const std::vector<uint8_t>& oneMegabyteFile()
{
    // Built on the first call and kept for the life of the program, so every benchmark here works
    // on the same bytes. Callers fetch the reference before their timed loop, which keeps the
    // generation out of the measurements.
    static const std::vector<uint8_t> bytes = [] {
        // The fixed seed gives the same file on every run, so results stay comparable. Adding,
        // removing or reordering rng() draws changes all data that follows.
        std::mt19937 rng(42);
        cMidiFile file;
        file.fDivision = 960;
        file.fTracks.resize(4);
        for (size_t t = 0; t < file.fTracks.size(); ++t) {
            cMidiTrack& track = file.fTracks[t];
            track.fName[0] = char('A' + t);
            // 4 tracks of 85000 events make 340000. At one delta-time byte and two data bytes
            // each, that is already 1.02 million bytes, before any status bytes.
            for (int i = 0; i < 85000; ++i) {
                PlugWrap::cMidiEvent e{};
                // About one event in four draws a second number for a time of 0 to 959; the others
                // get 0.
                e.time = int32_t(rng() % 4 == 0 ? rng() % 960 : 0);
                e.status = uint8_t((rng() % 8 ? 0x99 : 0xB9));
                e.data1 = uint8_t(36 + rng() % 24);
                // Ranges over 1 to 127, because a note-on with velocity 0 would mean a note-off.
                e.data2 = uint8_t(1 + rng() % 127);
                track.fEvents.push_back(e);
            }
        }
        std::vector<uint8_t> out;
        cMidiParserWriteStreamMem sink(out);
        file.write(&sink, 0, nullptr);
        return out;
    }();
    return bytes;
}

const std::vector<char>& oneMegabyteHex()
{
    static const std::vector<char> text = [] {
        std::vector<char> out;
        cMidiParserWriteTextMem sink(out);
        for (uint8_t b : oneMegabyteFile())
            sink.writeByte(b);
        // The text reader is given only a pointer, no length, so the text carries a terminating
        // zero.
        out.push_back(0);
        return out;
    }();
    return text;
}

void BM_MidiSourceScan(benchmark::State& state)
{
    const auto& bytes = oneMegabyteFile();
    for (auto _ : state) {
        // A new source per pass, since the loop below leaves the position at the end.
        cMidiParserReadStreamMem source(bytes.size(), bytes.data());
        iMidiParserReadStream& s = source;
        uint32_t sum = 0;
        while (s.getPosition() < s.getSize())
            sum += s.readByte();
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MidiSourceScan)->Unit(benchmark::kMillisecond);

void BM_MidiFileRead1MB(benchmark::State& state)
{
    const auto& bytes = oneMegabyteFile();
    for (auto _ : state) {
        // A fresh object each pass puts the building and freeing of the tracks inside the measured
        // time.
        cMidiFile file;
        cMidiParserReadStreamMem source(bytes.size(), bytes.data());
        benchmark::DoNotOptimize(file.read(source));
        benchmark::DoNotOptimize(file.fTracks.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MidiFileRead1MB)->Unit(benchmark::kMillisecond);

// Counted in bytes of MIDI (half the text).
void BM_MidiFileReadHex1MB(benchmark::State& state)
{
    const auto& text = oneMegabyteHex();
    for (auto _ : state) {
        cMidiFile file;
        cMidiParserReadTextMem source(text.data());
        benchmark::DoNotOptimize(file.read(source));
        benchmark::DoNotOptimize(file.fTracks.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(oneMegabyteFile().size()));
}
BENCHMARK(BM_MidiFileReadHex1MB)->Unit(benchmark::kMillisecond);

void BM_MidiFileWrite1MB(benchmark::State& state)
{
    const auto& bytes = oneMegabyteFile();
    cMidiFile file;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    // Parsed once outside the loop, so only writing is timed.
    file.read(source);
    std::vector<uint8_t> out;
    out.reserve(bytes.size());
    for (auto _ : state) {
        // Empties the buffer but keeps its capacity, so output that fits the reserved size causes
        // no reallocation.
        out.clear();
        cMidiParserWriteStreamMem sink(out);
        benchmark::DoNotOptimize(file.write(&sink, 0, nullptr));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
}
BENCHMARK(BM_MidiFileWrite1MB)->Unit(benchmark::kMillisecond);

}  // namespace
