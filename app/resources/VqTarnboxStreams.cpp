/*
 * Implements the stream chain that turns a range of a pack file into a member's decoded bytes. A
 * composite reads its filter string on first use, lays a payload window behind it and stacks one
 * filter per character; a read then enters at the outermost filter and descends through the
 * windows to the file stream. Windows and filters derive their position from the stream below, so
 * moving a lower stream moves those above it. The CRC and XOR filters also carry a running state
 * that depends on reading in order, so they refuse readAt.
 */
#include "VqTarnboxStreams.h"

#include <algorithm>
#include <cstring>

#include "StringUtils.h"
#include "VqException.h"

namespace {

constexpr int32_t kChunk = 65536;

// The texts tell the layers apart: the first pair comes from the file stream, the second from the
// windows and filters above it.
[[noreturn]] void throwFileSeek() {
    VEMORA_THROW(xVqEOFException("Seek error (file position unreachable)"));
    throw;  // not reached: VEMORA_THROW rethrows exception objects
}
[[noreturn]] void throwFileEnd() {
    VEMORA_THROW(xVqEOFException("End of file error (trying to read beyond end of file)"));
    throw;
}
[[noreturn]] void throwSeek() {
    VEMORA_THROW(xVqEOFException("Seek error (position unreachable)"));
    throw;
}
[[noreturn]] void throwEnd() {
    VEMORA_THROW(xVqEOFException("End of file error (trying to read beyond end of data)"));
    throw;
}
[[noreturn]] void throwNoRandomAccess() {
    VEMORA_THROW(xVqException("Random access not support by stream"));
    throw;
}

// position + count lies inside 0..size (no overflow whatever the values).
bool fits(int64_t position, int64_t count, int64_t size) {
    return position >= 0 && count >= 0 && position <= size && count <= size - position;
}

}  // namespace

// ---- File ----

cTarnboxFileInputStream::cTarnboxFileInputStream(const BryFiles::Path& path,
                                                 const BryFiles::ReadOnlyFile* file)
    : fPath(path), fFile(file), fSize(static_cast<int64_t>(file->getSizeWhenOpened())) {}

void cTarnboxFileInputStream::seek(int64_t position) {
    if (position < 0 || position > fSize)
        throwFileSeek();
    fPosition = position;
}

void cTarnboxFileInputStream::read(int32_t count, void* destination) {
    if (!fits(fPosition, count, fSize))
        throwFileEnd();
    if (count > 0)
        fFile->readExactly(static_cast<uint64_t>(fPosition), count, destination);
    fPosition += count;
}

void cTarnboxFileInputStream::readAt(int64_t position, int32_t count, void* destination) {
    if (!fits(position, count, fSize))
        throwFileEnd();
    if (count > 0)
        fFile->readExactly(static_cast<uint64_t>(position), count, destination);
}

// ---- Window ----

cTarnboxPartialInputStream::cTarnboxPartialInputStream(iTarnboxInputStream* parent,
                                                       int64_t start, int64_t size)
    : fParent(parent), fStart(start), fSize(size) {}

void cTarnboxPartialInputStream::seek(int64_t position) {
    int64_t target = 0;
    // A window of start 1000 and size 50 maps position 50 to 1050 and refuses 51. fStart can come
    // from a pack's table, so the sum is tested for overflow.
    if (position < 0 || position > fSize || __builtin_add_overflow(fStart, position, &target))
        throwSeek();
    fParent->seek(target);
}

void cTarnboxPartialInputStream::read(int32_t count, void* destination) {
    // The position is worked out from the parent's. If another user of the parent moved it outside
    // this window, it comes out negative or above fSize and the read is refused.
    if (!fits(getPosition(), count, fSize))
        throwEnd();
    fParent->read(count, destination);
}

void cTarnboxPartialInputStream::readAt(int64_t position, int32_t count, void* destination) {
    int64_t target = 0;
    if (!fits(position, count, fSize) || __builtin_add_overflow(fStart, position, &target))
        throwEnd();
    fParent->readAt(target, count, destination);
}

// ---- Fetching window ----

bool cTarnboxFetchingWindow::serve(int64_t position, int32_t count, void* destination) {
    if (!fits(position, count, fSize))
        return false;  // refused below, with the window's own text
    int state = fKeptState.load(std::memory_order_acquire);
    if (state == kNotYet) {
        // Only the fetched bytes are published (kServing, a release): the other changes of
        // state hand nothing over, and cost a checking tool's bookkeeping nothing.
        if (!fKeptState.compare_exchange_strong(state, kFetching, std::memory_order_acquire))
            return false;  // another thread fetches: this read goes to the file
        const int64_t first = std::min(fSize, fFirstBytes);
        // Only a first read at 0 that fits into the fetched bytes starts the fetch; any other
        // first read ends serving for good.
        if (position != 0 || count > first || first <= 0) {
            fKeptState.store(kOver, std::memory_order_relaxed);
            return false;
        }
        try {
            int64_t keep = first;
            std::unique_ptr<uint8_t[]> kept(new uint8_t[static_cast<size_t>(first)]);
            fParent->readAt(fStart, static_cast<int32_t>(first), kept.get());
            // A first byte other than 0 means the filter string is not empty, so a small member is
            // completed at once. With the default first fetch, a member of 10,000 bytes has 4160
            // in hand and gets the other 5840 in a second call.
            if (kept[0] != 0 && first < fSize && fSize <= kWholeBytes) {
                std::unique_ptr<uint8_t[]> whole(new uint8_t[static_cast<size_t>(fSize)]);
                std::memcpy(whole.get(), kept.get(), static_cast<size_t>(first));
                fParent->readAt(fStart + first, static_cast<int32_t>(fSize - first),
                                whole.get() + first);
                kept = std::move(whole);
                keep = fSize;
            }
            // Both fields are set before the release store below, so a thread that loads kServing
            // with acquire sees them complete.
            fKept = std::move(kept);
            fKeptSize = keep;
        } catch (...) {
            fKeptState.store(kOver, std::memory_order_relaxed);
            throw;
        }
        state = kServing;
        fKeptState.store(kServing, std::memory_order_release);
    }
    if (state != kServing)
        return false;
    if (position + count <= fKeptSize) {
        if (count > 0)
            std::memcpy(destination, fKept.get() + position, static_cast<size_t>(count));
        return true;
    }
    fKeptState.store(kOver, std::memory_order_relaxed);
    return false;
}

void cTarnboxFetchingWindow::read(int32_t count, void* destination) {
    const int64_t position = getPosition();
    if (!serve(position, count, destination)) {
        cTarnboxPartialInputStream::read(count, destination);
        return;
    }
    // A served read did not touch the parent, so the parent's position is moved here;
    // getPosition() and the next read depend on it.
    fParent->seek(fStart + position + count);
}

void cTarnboxFetchingWindow::readAt(int64_t position, int32_t count, void* destination) {
    if (!serve(position, count, destination))
        cTarnboxPartialInputStream::readAt(position, count, destination);
}

// ---- CRC ----

cTarnboxCRCInputStream::cTarnboxCRCInputStream(iTarnboxInputStream* parent, bool checkNow)
    : cTarnboxPartialInputStream(parent, 0, parent->getSize() - 4) {
    // A parent of fewer than 4 bytes makes fSize negative, and this seek then throws.
    cTarnboxPartialInputStream::seek(0);
    // Scratch for checking at once and for reading skipped bytes through; never larger
    // than the content.
    fScratchSize = static_cast<int32_t>(std::min<int64_t>(kChunk, std::max<int64_t>(fSize, 0)));
    if (fScratchSize > 0)
        fScratch.reset(new uint8_t[static_cast<size_t>(fScratchSize)]);
    // The last read compares the checksum, so a mismatch throws out of the constructor.
    // fCrcPosition stays at fSize, and later reads add nothing more to fCrc.
    if (checkNow && fSize > 0) {
        readThrough(fSize);
        cTarnboxPartialInputStream::seek(0);
    }
}

void cTarnboxCRCInputStream::readThrough(int64_t count) {
    // Callers stand at fCrcPosition, so read() puts these bytes into the checksum. count is at
    // most fSize, so fScratchSize is above 0 here and the loop advances.
    while (count > 0) {
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(count, fScratchSize));
        read(n, fScratch.get());
        count -= n;
    }
}

void cTarnboxCRCInputStream::seek(int64_t position) {
    if (position < 0 || position > fSize)
        throwSeek();
    // With 100 bytes checked, a seek to 500 reads 400 bytes through the scratch buffer, while a
    // seek back to 20 only moves.
    if (position > fCrcPosition) {
        // Bytes skipped by a forward seek still go into the checksum.
        cTarnboxPartialInputStream::seek(fCrcPosition);
        readThrough(position - fCrcPosition);
        if (getPosition() != position)
            cTarnboxPartialInputStream::seek(position);
        return;
    }
    cTarnboxPartialInputStream::seek(position);
}

void cTarnboxCRCInputStream::read(int32_t count, void* destination) {
    if (count < 0)
        throwEnd();
    uint8_t* out = static_cast<uint8_t*>(destination);
    const int64_t p = getPosition();
    // Bytes before fCrcPosition are already in fCrc and must not be added again: with 60 checked,
    // a read of 50 at 40 takes 20 plainly and runs the other 30 through the checksum.
    if (p < fCrcPosition) {
        const int32_t checked = static_cast<int32_t>(std::min<int64_t>(count, fCrcPosition - p));
        cTarnboxPartialInputStream::read(checked, out);
        out += checked;
        count -= checked;
    }
    if (getPosition() < fCrcPosition)
        return;
    cTarnboxPartialInputStream::read(count, out);
    fCrc = crc32Update(out, out + count, fCrc);
    fCrcPosition = getPosition();
    if (fCrcPosition == fSize) {
        uint8_t trailer[4];
        // The trailer lies outside this window, so it is read from the parent, which now stands
        // right behind the content.
        fParent->read(4, trailer);
        // Back inside the content, where the read ended.
        cTarnboxPartialInputStream::seek(fSize);
        const uint32_t stored = uint32_t(trailer[0]) | (uint32_t(trailer[1]) << 8) |
                                (uint32_t(trailer[2]) << 16) | (uint32_t(trailer[3]) << 24);
        if (stored != fCrc)
            VEMORA_THROW(xVqFormatException("CRC error (data is corrupt)"));
    }
}

void cTarnboxCRCInputStream::readAt(int64_t, int32_t, void*) {
    throwNoRandomAccess();
}

// ---- Scrambler ----

cTarnboxXOrInputStream::cTarnboxXOrInputStream(iTarnboxInputStream* parent) : fParent(parent) {
    seek(0);
}

namespace {

// The generator state after n steps: the affine step x -> a x + c composed n times by
// squaring, so a seek costs O(log n) however far it goes (same states as stepping).
uint32_t jump(uint32_t state, uint64_t n) {
    uint32_t a = 0x2E7B04D9u;
    uint32_t c = static_cast<uint32_t>(0u - 0x3A51B97u);
    uint32_t accA = 1;
    uint32_t accC = 0;
    // a and c hold the step composed 1, 2, 4 and so on times, and each set bit of n folds the
    // current one into the result. For n = 3 both bits are set: accA ends as a * a * a and accC as
    // c * (a * a + a + 1), in terms of the starting a and c.
    while (n) {
        if (n & 1) {
            accA = accA * a;
            accC = accC * a + c;
        }
        c = c * a + c;
        a = a * a;
        n >>= 1;
    }
    return accA * state + accC;
}

}  // namespace

void cTarnboxXOrInputStream::seek(int64_t position) {
    int64_t current = fParent->getPosition();
    if (position == current) {
        fParent->seek(position);
        return;
    }
    if (position < 0 || position > fParent->getSize()) {
        fParent->seek(position);  // refused there, with the parent's text
        throwSeek();
    }
    // The generator only runs forward, so a backward seek restarts at the seed: from 100 to 30
    // jumps 30 steps, from 30 to 100 jumps 70.
    if (position < current || current < 0) {
        fState = fSeed;
        current = 0;
    }
    fState = jump(fState, static_cast<uint64_t>(position - current));
    fParent->seek(position);
}

void cTarnboxXOrInputStream::read(int32_t count, void* destination) {
    uint8_t* out = static_cast<uint8_t*>(destination);
    while (count > 0) {
        const int32_t n = std::min(count, kChunk);
        fParent->read(n, out);
        uint32_t state = fState;
        for (int32_t i = 0; i < n; ++i) {
            // Stepped before use: byte 0 is XORed with the first stepped state, not the seed, so
            // after n bytes from the start fState equals jump(fSeed, n).
            state = step(state);
            out[i] ^= static_cast<uint8_t>(state >> 24);
        }
        fState = state;
        out += n;
        count -= n;
    }
}

void cTarnboxXOrInputStream::readAt(int64_t, int32_t, void*) {
    throwNoRandomAccess();
}

// ---- Composite ----

cTarnboxCompositeInputStream::cTarnboxCompositeInputStream(iTarnboxInputStream* source)
    : fSource(source) {}

cTarnboxCompositeInputStream::~cTarnboxCompositeInputStream() {
    fTop = nullptr;
    // The outermost filter first, the payload window last.
    while (!fFilters.empty())
        fFilters.pop_back();
    fPayload.reset();
}

const std::string& cTarnboxCompositeInputStream::getFilters() {
    top();
    return fFilterString;
}

void cTarnboxCompositeInputStream::prepare() {
    if (fFailure)
        std::rethrow_exception(fFailure);
    try {
        fSource->seek(0);
        // The filter string runs to the first NUL; read it a few bytes at a time.
        std::string filters;
        int64_t nul = -1;
        while (nul < 0) {
            const int64_t left = fSource->getSize() - fSource->getPosition();
            if (left <= 0) {
                uint8_t b;
                fSource->read(1, &b);  // throws the source's end-of-data error
            }
            char chunk[kMaxFilterLength + 1];
            // A chunk of 17 bytes holds the longest allowed string and its NUL, so a well-formed
            // one takes a single read. Reading past the NUL is harmless because the payload window
            // is sought to its start below.
            const int32_t n = static_cast<int32_t>(
                std::min<int64_t>(left, static_cast<int64_t>(sizeof(chunk))));
            fSource->read(n, chunk);
            const void* end = std::memchr(chunk, 0, static_cast<size_t>(n));
            const size_t used = end ? static_cast<size_t>(static_cast<const char*>(end) - chunk)
                                    : static_cast<size_t>(n);
            filters.append(chunk, used);
            if (end)
                nul = static_cast<int64_t>(filters.size());
            if (filters.size() > static_cast<size_t>(kMaxFilterLength))
                VEMORA_THROW(xVqFormatException("Invalid format (invalid composite stream format)"));
        }
        fFilterString = filters;
        fPayload.reset(new cTarnboxPartialInputStream(fSource, nul + 1,
                                                      fSource->getSize() - (nul + 1)));
        fPayload->seek(0);
        iTarnboxInputStream* top = fPayload.get();
        // Built from the last character to the first. For "Cx" the payload starts at 3, the XOR
        // filter sits on it and the CRC filter on top, so the checksum covers unscrambled bytes.
        for (size_t i = filters.size(); i-- > 0;) {
            std::shared_ptr<iTarnboxInputStream> filter;
            switch (filters[i]) {
                case 'C':
                    filter = std::make_shared<cTarnboxCRCInputStream>(top, true);
                    break;
                case 'c':
                    filter = std::make_shared<cTarnboxCRCInputStream>(top, false);
                    break;
                case 'x':
                    filter = std::make_shared<cTarnboxXOrInputStream>(top);
                    break;
                default:
                    VEMORA_THROW(
                        xVqFormatException("Invalid format (invalid composite stream format)"));
            }
            fFilters.push_back(filter);
            top = filter.get();
        }
        // Set last, so top() does not return a chain that failed midway; its next call comes back
        // here and rethrows fFailure.
        fTop = top;
    } catch (...) {
        fFailure = std::current_exception();
        throw;
    }
}

// fWindow is released before the base destructor takes down the filters and the payload window
// that point to it, so no stream's destructor may use the stream below.
cTarnboxInternalFileInputStream::~cTarnboxInternalFileInputStream() = default;
