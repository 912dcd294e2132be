/*
 * Stores audio channels in one 16-byte-aligned block and clears, copies, scales and mixes them,
 * with SSE where the pointers allow it. Each buffer carries a level beside its samples; copying
 * hands that level on, and mixing multiplies it into the samples only when the two levels differ.
 * Channels exist only after setChannelCount, which also decides when storage is replaced. The MIDI
 * half turns each event into one 64-bit key and picks a stable sort by the number of events and
 * the scratch space at hand. Two free functions at the end copy and add float runs of any length.
 */
#include "AudioBatch.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// Room for one channel's samples plus its entry in the pointer table that shares the allocation.
constexpr size_t kBytesPerChannel = Block::kBatchFrames * sizeof(float) + sizeof(float*);

// The aligned SSE loads and stores used below fault on an address that is not a multiple of 16, so
// each kernel tests its pointers and falls back to plain code. The aligned loops have no tail, so
// kBatchFrames must be a multiple of 4.
inline bool isAligned(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15) == 0; }

void zero64(float* d)
{
    const __m128 z = _mm_setzero_ps();
    if (isAligned(d)) {
        for (int i = 0; i < Block::kBatchFrames; i += 4)
            _mm_store_ps(d + i, z);
    } else {
        for (int i = 0; i < Block::kBatchFrames; ++i)
            d[i] = 0.0f;
    }
}

void copy64(float* d, const float* s)
{
    if (isAligned(d) && isAligned(s)) {
        for (int i = 0; i < Block::kBatchFrames; i += 4)
            _mm_store_ps(d + i, _mm_load_ps(s + i));
    } else {
        std::memmove(d, s, Block::kBatchFrames * sizeof(float));
    }
}

void scale64(float* d, float g)
{
    if (isAligned(d)) {
        const __m128 vg = _mm_set1_ps(g);
        for (int i = 0; i < Block::kBatchFrames; i += 4)
            _mm_store_ps(d + i, _mm_mul_ps(_mm_load_ps(d + i), vg));
    } else {
        for (int i = 0; i < Block::kBatchFrames; ++i)
            d[i] *= g;
    }
}

void add64(float* d, const float* s)
{
    if (isAligned(d) && isAligned(s)) {
        for (int i = 0; i < Block::kBatchFrames; i += 4)
            _mm_store_ps(d + i, _mm_add_ps(_mm_load_ps(d + i), _mm_load_ps(s + i)));
    } else {
        for (int i = 0; i < Block::kBatchFrames; ++i)
            d[i] += s[i];
    }
}

// d = d * gd + s * gs
void mixScaled64(float* d, float gd, const float* s, float gs)
{
    if (isAligned(d) && isAligned(s)) {
        const __m128 vd = _mm_set1_ps(gd);
        const __m128 vs = _mm_set1_ps(gs);
        for (int i = 0; i < Block::kBatchFrames; i += 4) {
            __m128 a = _mm_mul_ps(_mm_load_ps(d + i), vd);
            __m128 b = _mm_mul_ps(_mm_load_ps(s + i), vs);
            _mm_store_ps(d + i, _mm_add_ps(a, b));
        }
    } else {
        for (int i = 0; i < Block::kBatchFrames; ++i)
            d[i] = d[i] * gd + s[i] * gs;
    }
}

}  // namespace

namespace Block {

void clearBatchChannel(float* channel) { zero64(channel); }
void copyBatchChannel(float* destination, const float* source)
{
    if (destination != source)
        copy64(destination, source);
}
void scaleBatchChannel(float* channel, float gain) { scale64(channel, gain); }
void scaleCopyBatchChannel(float* destination, const float* source, float gain)
{
    if (isAligned(destination) && isAligned(source)) {
        const __m128 vg = _mm_set1_ps(gain);
        for (int i = 0; i < kBatchFrames; i += 4)
            _mm_store_ps(destination + i, _mm_mul_ps(_mm_load_ps(source + i), vg));
    } else {
        for (int i = 0; i < kBatchFrames; ++i)
            destination[i] = source[i] * gain;
    }
}

cAudioBatchBuffer::~cAudioBatchBuffer() { freeStorage(); }

cAudioBatchBuffer::cAudioBatchBuffer(cAudioBatchBuffer&& other) noexcept
    : fData(other.fData), fChannels(other.fChannels), fCount(other.fCount), fCapacity(other.fCapacity),
      fLevel(other.fLevel), fTick(other.fTick)
{
    // The source gives up its pointers and counts, so its destructor frees nothing and its channel
    // loops do nothing.
    other.fData = nullptr;
    other.fChannels = nullptr;
    other.fCount = other.fCapacity = 0;
}

cAudioBatchBuffer& cAudioBatchBuffer::operator=(cAudioBatchBuffer&& other) noexcept
{
    // Without this test a self-move would free the very storage it is about to take over.
    if (this != &other) {
        freeStorage();
        fData = other.fData;
        fChannels = other.fChannels;
        fCount = other.fCount;
        fCapacity = other.fCapacity;
        fLevel = other.fLevel;
        fTick = other.fTick;
        other.fData = nullptr;
        other.fChannels = nullptr;
        other.fCount = other.fCapacity = 0;
    }
    return *this;
}

void cAudioBatchBuffer::freeStorage()
{
    if (fData)
        ::operator delete(fData, std::align_val_t(16));
    fData = nullptr;
    fChannels = nullptr;
}

// Storage only grows. Growing discards the old samples and starts with zeros; shrinking keeps the
// block, so raising the count again within the capacity shows whatever those channels last held. A
// negative count becomes 0, and fLevel is not touched.
void cAudioBatchBuffer::setChannelCount(int32_t n)
{
    if (n < 0)
        n = 0;
    if (fCapacity < n) {
        freeStorage();
        fCapacity = 0;
        void* p = ::operator new(kBytesPerChannel * static_cast<size_t>(n), std::align_val_t(16));
        std::memset(p, 0, kBytesPerChannel * static_cast<size_t>(n));
        fData = static_cast<float*>(p);
        // The pointer table lies directly behind the samples of all n channels, so freeing fData
        // releases both and fChannels must not be freed by itself.
        fChannels = reinterpret_cast<float**>(fData + static_cast<size_t>(n) * kBatchFrames);
        for (int32_t i = 0; i < n; ++i)
            fChannels[i] = fData + static_cast<size_t>(i) * kBatchFrames;
        fCapacity = n;
    }
    fCount = n;
}

// Only the samples become zero; fLevel stays as it is.
void cAudioBatchBuffer::clear()
{
    for (int32_t i = 0; i < fCount; ++i)
        zero64(fChannels[i]);
}

void cAudioBatchBuffer::applyGain(float g)
{
    for (int32_t i = 0; i < fCount; ++i)
        scale64(fChannels[i], g);
}

void cAudioBatchBuffer::copyFrom(const cAudioBatchBuffer& source)
{
    // A silent source passes on only level 0. The samples here stay stale, so they must not be
    // read without regard to the level.
    if (source.isSilent()) {
        fLevel = 0.0f;
        return;
    }
    const int32_t n = std::min(fCount, source.fCount);
    for (int32_t i = 0; i < n; ++i)
        if (fChannels[i] != source.fChannels[i])
            copy64(fChannels[i], source.fChannels[i]);
    // Channels the source lacks are zeroed, or old samples would sound at the newly copied level.
    for (int32_t i = n; i < fCount; ++i)
        zero64(fChannels[i]);
    fLevel = source.fLevel;
}

void cAudioBatchBuffer::mixFrom(const cAudioBatchBuffer& source)
{
    if (source.isSilent())
        return;
    // The samples of a silent buffer may be stale, so they are overwritten instead of added to.
    if (isSilent()) {
        copyFrom(source);
        return;
    }
    const int32_t n = std::min(fCount, source.fCount);
    // With equal levels the common factor stays outside: L*d + L*s = L*(d + s). The level is
    // unchanged, so channels beyond the source's need no work.
    if (fLevel == source.fLevel) {
        for (int32_t i = 0; i < n; ++i)
            add64(fChannels[i], source.fChannels[i]);
        return;
    }
    // Differing levels are multiplied into the samples. With levels 0.5 and 0.25, samples 0.8 and
    // 0.4 give 0.4 + 0.1 = 0.5, valid at the level of 1 set below.
    for (int32_t i = 0; i < n; ++i)
        mixScaled64(fChannels[i], fLevel, source.fChannels[i], source.fLevel);
    // These channels get nothing from the source but must still absorb the old level before it is
    // reset to 1.
    for (int32_t i = n; i < fCount; ++i)
        scale64(fChannels[i], fLevel);
    fLevel = 1.0f;
}

// ---- MIDI order -----------------------------------------------------------

namespace {

using PlugWrap::cMidiEvent;

// One number that orders events as the rules do: time, then controllers, then
// the status nibble, then (note-ons only) velocity and note. Equal keys keep
// their order in the stable sorts below.
inline uint64_t sortKey(const cMidiEvent& e)
{
    const uint32_t nibble = e.status >> 4;
    // Controllers get 0 and everything else 16 plus its nibble, so at one time a controller comes
    // first, then a note-off (24), then a note-on (25).
    const uint64_t kind = nibble == 0xB ? 0 : 16 + nibble;
    const uint64_t note = nibble == 0x9 ? (static_cast<uint64_t>(e.data2) << 8 | e.data1) : 0;
    // Flipping the sign bit makes signed times compare correctly as unsigned: -1 becomes
    // 0x7FFFFFFF, just below 0 at 0x80000000.
    return static_cast<uint64_t>(static_cast<uint32_t>(e.time) ^ 0x80000000u) << 32 | kind << 16 | note;
}

inline bool precedes(const cMidiEvent& a, const cMidiEvent& b) { return sortKey(a) < sortKey(b); }

}  // namespace

bool midiEventPrecedes(const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b) { return precedes(a, b); }

namespace {

void insertionSort(cMidiEvent* first, cMidiEvent* last)
{
    for (cMidiEvent* i = first + 1; i < last; ++i) {
        // The strict comparison leaves equal keys in place, which keeps the sort stable.
        if (!precedes(*i, *(i - 1)))
            continue;
        const cMidiEvent v = *i;
        cMidiEvent* j = i;
        do {
            *j = *(j - 1);
            --j;
        } while (j > first && precedes(v, *(j - 1)));
        *j = v;
    }
}

// Stable merge of [a, a + na) and [b, b + nb) into out.
void mergeRuns(const cMidiEvent* a, int32_t na, const cMidiEvent* b, int32_t nb, cMidiEvent* out)
{
    int32_t i = 0, j = 0, k = 0;
    while (i < na && j < nb) {
        // On a tie the event from a goes first, since a holds the earlier part of the list.
        if (precedes(b[j], a[i]))
            out[k++] = b[j++];
        else
            out[k++] = a[i++];
    }
    while (i < na)
        out[k++] = a[i++];
    while (j < nb)
        out[k++] = b[j++];
}

// Bottom-up merge sort with a scratch of at least n events.
void mergeSort(cMidiEvent* first, int32_t n, cMidiEvent* scratch)
{
    constexpr int32_t kRun = 16;
    for (int32_t s = 0; s < n; s += kRun)
        insertionSort(first + s, first + std::min(n, s + kRun));
    cMidiEvent* from = first;
    cMidiEvent* to = scratch;
    // Each pass merges pairs of runs into the other array. For 40 events, runs of 16, 16 and 8
    // become 32 and 8, then 40; a run without a partner is merged with an empty one, which just
    // copies it.
    for (int32_t width = kRun; width < n; width *= 2) {
        for (int32_t s = 0; s < n; s += 2 * width) {
            const int32_t mid = std::min(n, s + width);
            const int32_t end = std::min(n, s + 2 * width);
            mergeRuns(from + s, mid - s, from + mid, end - mid, to + s);
        }
        std::swap(from, to);
    }
    // After an odd number of passes, as with 20 events, the result lies in the scratch and must be
    // copied back.
    if (from != first)
        std::memcpy(first, from, sizeof(cMidiEvent) * static_cast<size_t>(n));
}

bool isSorted(const cMidiEvent* first, const cMidiEvent* last)
{
    for (const cMidiEvent* i = first + 1; i < last; ++i)
        if (precedes(*i, *(i - 1)))
            return false;
    return true;
}

}  // namespace

void sortMidiEvents(cMidiEvent* first, cMidiEvent* last, cMidiEvent* scratch, int32_t scratchSize)
{
    const std::ptrdiff_t n = last - first;
    // Lists already in order cost one scan and need no scratch.
    if (n < 2 || isSorted(first, last))
        return;
    if (n <= 16) {
        insertionSort(first, last);
        return;
    }
    // scratchSize counts events, and the scratch must not overlap the list. A null or too small
    // scratch falls through to the stack array, then to std::stable_sort, which may allocate
    // memory.
    if (scratch && n <= scratchSize) {
        mergeSort(first, static_cast<int32_t>(n), scratch);
        return;
    }
    constexpr int32_t kStackEvents = 256;
    if (n <= kStackEvents) {
        cMidiEvent local[kStackEvents];
        mergeSort(first, static_cast<int32_t>(n), local);
        return;
    }
    std::stable_sort(first, last, precedes);
}

void sortMidiEvents(cMidiEvent* first, cMidiEvent* last)
{
    sortMidiEvents(first, last, nullptr, 0);
}

}  // namespace Block

// Only the source may be unaligned; the destination must be 16-byte aligned once n reaches 4. For
// n = 23 the loops copy 16, then 4, then 3 single floats; n of 0 or less copies nothing.
float* copyFloatsUnaligned(int32_t n, float* destination, const float* source)
{
    int32_t i = 0;
    for (; i + 16 <= n; i += 16) {
        _mm_store_ps(destination + i, _mm_loadu_ps(source + i));
        _mm_store_ps(destination + i + 4, _mm_loadu_ps(source + i + 4));
        _mm_store_ps(destination + i + 8, _mm_loadu_ps(source + i + 8));
        _mm_store_ps(destination + i + 12, _mm_loadu_ps(source + i + 12));
    }
    for (; i + 4 <= n; i += 4)
        _mm_store_ps(destination + i, _mm_loadu_ps(source + i));
    for (; i < n; ++i)
        destination[i] = source[i];
    return destination;
}

// From n = 4 on, all three pointers must be 16-byte aligned. The destination may be the same
// pointer as a or b, because each group is loaded before it is stored.
float* addFloats(int32_t n, float* destination, const float* a, const float* b)
{
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm_store_ps(destination + i, _mm_add_ps(_mm_load_ps(a + i), _mm_load_ps(b + i)));
    for (; i < n; ++i)
        destination[i] = a[i] + b[i];
    return destination;
}
