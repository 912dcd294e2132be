/*
 * Times WAV decoding, event signalling and mutex locking, with plain references beside the first
 * two. The decoding cases build a WAV image in memory, open a reader on it once and then decode
 * the same frames in each iteration, so neither disk access nor header parsing is timed. The copy
 * reference reads the sample bytes of the same 16-bit image through the same kind of byte source,
 * which leaves the cost of conversion as the difference.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "BryAudioFiles.h"
#include "BryThreads.h"

namespace {

// Low byte first, as WAV needs: 48000 (0xBB80) is stored as 80 BB.
void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A stereo PCM WAV image of the given bits with `frames` frames of a ramp.
std::vector<uint8_t> stereoWav(int bits, int frames) {
    const int bytes = bits / 8, align = bytes * 2;
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
    // The size counts what follows this field: 36 header bytes plus the samples, 393252 for 65536
    // frames of 24 bits.
    put32(b, uint32_t(36 + frames * align));
    for (char c : std::string("WAVEfmt "))
        b.push_back(uint8_t(c));
    put32(b, 16);
    put16(b, 1);
    put16(b, 2);
    put32(b, 48000);
    put32(b, uint32_t(48000 * align));
    put16(b, uint16_t(align));
    put16(b, uint16_t(bits));
    for (char c : std::string("data"))
        b.push_back(uint8_t(c));
    put32(b, uint32_t(frames * align));
    // Counts samples, not frames, and keeps only the low bytes of i * 31. With 16 bits the ramp
    // wraps: sample 1057 is 32767 and sample 1058 reads back as -32738. With 24 bits it never gets
    // that far.
    for (int i = 0; i < frames * 2; ++i)
        for (int k = 0; k < bytes; ++k)
            b.push_back(uint8_t((i * 31) >> (8 * k)));
    return b;
}

constexpr int kFrames = 65536;

void readFloats(benchmark::State& state, int bits) {
    BryAudioFiles::MemoryByteReader source(stereoWav(bits, kFrames));
    BryAudioFiles::WAVReader reader(source);
    std::vector<float> out(size_t(kFrames) * 2);
    for (auto _ : state) {
        reader.readFloat(0, kFrames, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

// WAV decoding as the sample manager loads samples: frames per second.
static void BM_BryAudioFilesReadFloat16(benchmark::State& state) { readFloats(state, 16); }
BENCHMARK(BM_BryAudioFilesReadFloat16);
static void BM_BryAudioFilesReadFloat24(benchmark::State& state) { readFloats(state, 24); }
BENCHMARK(BM_BryAudioFilesReadFloat24);

// Reference: copying the same bytes through the byte source without decoding.
static void BM_BryAudioFilesCopyReference(benchmark::State& state) {
    BryAudioFiles::MemoryByteReader source(stereoWav(16, kFrames));
    std::vector<uint8_t> out(size_t(kFrames) * 4);
    for (auto _ : state) {
        // Starts at 44, just past the header that stereoWav writes, and takes 262144 bytes in 32
        // reads of 8192.
        for (int at = 0; at < kFrames * 4; at += 8192)
            source.read(uint32_t(44 + at), 8192, out.data() + at);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_BryAudioFilesCopyReference);

// Waking a worker from the audio thread: signal with nobody asleep (the common case).
static void BM_BryThreadsEventSignal(benchmark::State& state) {
    BryThreads::Event event;
    for (auto _ : state)
        event.signal();
    event.wait(0);
}
BENCHMARK(BM_BryThreadsEventSignal);

// Reference: one sequentially consistent exchange.
static void BM_BryThreadsAtomicExchangeReference(benchmark::State& state) {
    std::atomic<int32_t> word{0};
    for (auto _ : state)
        benchmark::DoNotOptimize(word.exchange(1));
}
BENCHMARK(BM_BryThreadsAtomicExchangeReference);

static void BM_BryThreadsMutexLockUncontended(benchmark::State& state) {
    BryThreads::Mutex mutex;
    for (auto _ : state) {
        // The lock is released at the end of each pass, so one iteration is a lock and unlock
        // pair.
        BryThreads::MutexLock lock(mutex);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BryThreadsMutexLockUncontended);
