#pragma once
// The input streams that everything read from a content pack passes through: a stream over
// an open file, a window over a range of another stream, a CRC-32 checking stream, a byte
// scrambler and the composite stream that stacks the last two as a filter string stored at
// the start of its data says. All are read-only, 64-bit positioned and throw on every error.
//
// A chain's position lives in its bottom file stream; windows and filters over it move that
// one position. Streams never own the stream below unless said.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "BryFiles.h"

class iTarnboxInputStream {
public:
    virtual int64_t getSize() = 0;
    virtual int64_t getPosition() = 0;
    // The path of the file at the bottom of the chain.
    virtual BryFiles::Path getFilePath() = 0;
    // The position of the stream directly below (a file stream: its own position).
    virtual int64_t getFilePosition() = 0;
    virtual void seek(int64_t position) = 0;
    // Reads exactly count bytes at the current position and advances.
    virtual void read(int32_t count, void* destination) = 0;
    // Reads exactly count bytes at a position; the current position stays.
    virtual void readAt(int64_t position, int32_t count, void* destination) = 0;
    virtual ~iTarnboxInputStream() = default;
};

// The bottom of every chain: positional reads of an open file, with a position of its own.
class cTarnboxFileInputStream : public iTarnboxInputStream {
public:
    // The file is not owned; its size is taken now.
    cTarnboxFileInputStream(const BryFiles::Path& path, const BryFiles::ReadOnlyFile* file);

    int64_t getSize() override { return fSize; }
    int64_t getPosition() override { return fPosition; }
    BryFiles::Path getFilePath() override { return fPath; }
    int64_t getFilePosition() override { return fPosition; }
    void seek(int64_t position) override;
    void read(int32_t count, void* destination) override;
    void readAt(int64_t position, int32_t count, void* destination) override;

private:
    BryFiles::Path fPath;
    const BryFiles::ReadOnlyFile* fFile;
    int64_t fSize;
    int64_t fPosition = 0;
};

// The parent's bytes from start on, size bytes long. It has no position of its own: it moves
// and reads its parent. Whoever makes one seeks it to 0 at once.
class cTarnboxPartialInputStream : public iTarnboxInputStream {
public:
    cTarnboxPartialInputStream(iTarnboxInputStream* parent, int64_t start, int64_t size);

    int64_t getSize() override { return fSize; }
    int64_t getPosition() override { return fParent->getPosition() - fStart; }
    BryFiles::Path getFilePath() override { return fParent->getFilePath(); }
    int64_t getFilePosition() override { return fParent->getPosition(); }
    void seek(int64_t position) override;
    void read(int32_t count, void* destination) override;
    void readAt(int64_t position, int32_t count, void* destination) override;

protected:
    iTarnboxInputStream* fParent;
    int64_t fStart;
    int64_t fSize;
};

// A file member's range (its filter string, a NUL, its data) that fetches its first bytes
// with its first read, in one call: enough for the filter string and a 4 KiB header, or the
// whole member when it has filters (it is read whole to be checked or unscrambled) and is
// small. Opening a member reads its filter string, then a header, or all of a checked member
// twice over: on a share where every call waits, that is one wait in place of several. Only
// the reads that follow at once are served from what was fetched: the first one it cannot
// serve ends that, so a stream kept open reads what the file holds from then on. Positioned
// reads may come from several threads at once, as over any window: what was fetched is
// kept until the window goes, so a copy under way on another thread never loses it.
class cTarnboxFetchingWindow : public cTarnboxPartialInputStream {
public:
    static constexpr int64_t kFirstBytes = 4096 + 64;
    static constexpr int64_t kWholeBytes = 64 * 1024;

    // firstBytes: what the first read fetches at least (a table read whole at once: its size).
    cTarnboxFetchingWindow(iTarnboxInputStream* parent, int64_t start, int64_t size,
                           int64_t firstBytes = kFirstBytes)
        : cTarnboxPartialInputStream(parent, start, size),
          fFirstBytes(std::min(std::max(firstBytes, kFirstBytes), kWholeBytes)) {}

    void read(int32_t count, void* destination) override;
    void readAt(int64_t position, int32_t count, void* destination) override;

private:
    bool serve(int64_t position, int32_t count, void* destination);

    const int64_t fFirstBytes;
    enum eKept : int { kNotYet, kFetching, kServing, kOver };
    std::atomic<int> fKeptState{kNotYet};
    std::unique_ptr<uint8_t[]> fKept;
    int64_t fKeptSize = 0;
};

// Filters 'C' and 'c': the parent's bytes but its last 4, which hold the CRC-32 of the bytes
// before them (least significant byte first). The checksum runs over the bytes in the order
// they are first read and is compared when the read reaches the end; a forward seek reads
// the skipped bytes through, so seeking never leaves bytes out of the checksum.
class cTarnboxCRCInputStream : public cTarnboxPartialInputStream {
public:
    // With checkNow ('C') the whole content is read and checked here, then the stream is
    // sought back to 0.
    cTarnboxCRCInputStream(iTarnboxInputStream* parent, bool checkNow);

    void seek(int64_t position) override;
    void read(int32_t count, void* destination) override;
    void readAt(int64_t position, int32_t count, void* destination) override;

private:
    void readThrough(int64_t count);

    int64_t fCrcPosition = 0;
    uint32_t fCrc = 0;
    std::unique_ptr<uint8_t[]> fScratch;
    int32_t fScratchSize = 0;
};

// Filter 'x': each byte XOR the top 8 bits of a 32-bit generator stepped once per byte.
class cTarnboxXOrInputStream : public iTarnboxInputStream {
public:
    static constexpr uint32_t kSeed = 0x3B9D0C6Eu;
    static uint32_t step(uint32_t state) { return state * 0x2E7B04D9u - 0x3A51B97u; }

    explicit cTarnboxXOrInputStream(iTarnboxInputStream* parent);

    int64_t getSize() override { return fParent->getSize(); }
    int64_t getPosition() override { return fParent->getPosition(); }
    BryFiles::Path getFilePath() override { return fParent->getFilePath(); }
    int64_t getFilePosition() override { return fParent->getPosition(); }
    // Seeking jumps the generator over the bytes skipped (log n steps), from the start on a
    // backward seek.
    void seek(int64_t position) override;
    void read(int32_t count, void* destination) override;
    void readAt(int64_t position, int32_t count, void* destination) override;

private:
    iTarnboxInputStream* fParent;
    uint32_t fSeed = kSeed;
    uint32_t fState = kSeed;
};

// A filter string (its characters, then a NUL) followed by the data those filters decode.
// The first character is the outermost filter; the last is applied to the stored bytes.
// Nothing is read until the first operation.
class cTarnboxCompositeInputStream : public iTarnboxInputStream {
public:
    // Filter strings longer than this are refused as malformed: real ones hold a few
    // characters, and each character costs a stream (and a CRC one a scratch buffer).
    static constexpr int kMaxFilterLength = 16;

    explicit cTarnboxCompositeInputStream(iTarnboxInputStream* source);
    ~cTarnboxCompositeInputStream() override;

    int64_t getSize() override { return top().getSize(); }
    int64_t getPosition() override { return top().getPosition(); }
    BryFiles::Path getFilePath() override { return top().getFilePath(); }
    int64_t getFilePosition() override { return top().getFilePosition(); }
    void seek(int64_t position) override { top().seek(position); }
    void read(int32_t count, void* destination) override { top().read(count, destination); }
    void readAt(int64_t position, int32_t count, void* destination) override {
        top().readAt(position, count, destination);
    }

    // The filter string; reads it when the stream is not prepared yet.
    const std::string& getFilters();

private:
    iTarnboxInputStream& top() {
        if (!fTop)
            prepare();
        return *fTop;
    }
    void prepare();

    iTarnboxInputStream* fSource;
    std::unique_ptr<cTarnboxPartialInputStream> fPayload;
    std::vector<std::shared_ptr<iTarnboxInputStream>> fFilters;
    iTarnboxInputStream* fTop = nullptr;
    std::string fFilterString;
    // A preparation that failed fails again the same way: a half-built chain is never read.
    std::exception_ptr fFailure;
};

// A file member of a pack: a composite over a window of the member's range, keeping the
// window alive.
class cTarnboxInternalFileInputStream : public cTarnboxCompositeInputStream {
public:
    explicit cTarnboxInternalFileInputStream(std::shared_ptr<iTarnboxInputStream> window)
        : cTarnboxCompositeInputStream(window.get()), fWindow(std::move(window)) {}
    ~cTarnboxInternalFileInputStream() override;

private:
    std::shared_ptr<iTarnboxInputStream> fWindow;
};
