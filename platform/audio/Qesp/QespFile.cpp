/*
 * Parses .qesp headers and cluster tables from bytes and serves decoded frames from a file held in
 * memory. readQespHeader picks the header form, checks the fields and settles the extent of the
 * data area; readQespClusterTable then needs that header to check the records and derive where
 * each cluster ends. cQespFileView runs both in its constructor, so its readers can rely on
 * ordered positions and known kinds. Malformed fields and ranges outside the stream are reported
 * by exceptions.
 */
#include "QespFile.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "VqException.h"

namespace {

const char* const kInvalidFormat = "Invalid data format";

[[noreturn]] void throwInvalid() {
    VEMORA_THROW(xVqFormatException(kInvalidFormat));
    throw xVqFormatException(kInvalidFormat);  // not reached: the convention rethrows
}

[[noreturn]] void throwEof() {
    VEMORA_THROW(xEOFException());
    throw xEOFException();  // not reached
}

uint32_t readU32(const uint8_t* p, bool bigEndian) {
    if (bigEndian)
        return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
    return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[0]);
}

int32_t readI32(const uint8_t* p, bool bigEndian) { return static_cast<int32_t>(readU32(p, bigEndian)); }

float readF32(const uint8_t* p, bool bigEndian) {
    const uint32_t bits = readU32(p, bigEndian);
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

}  // namespace

// Lets a caller learn from the first four bytes how much header to fetch. Anything without the
// first magic counts as the longer form, whose own magic is tested only in readQespHeader.
int32_t qespHeaderBytes(const uint8_t* bytes, size_t size) {
    if (bytes == nullptr || size < 4)
        throwEof();
    return readU32(bytes, true) == kQespMagicA ? kQespHeaderBytesA : kQespHeaderBytesB;
}

// The two stream sizes are separate because table and cluster data may come from different
// streams; the table is checked against the first, the data area against the second.
sQespHeader readQespHeader(const uint8_t* bytes, size_t size, int64_t headerStreamSize,
                           int64_t dataStreamSize) {
    // Building the tables here means that they exist before a block of this file is decoded.
    initQespTables();
    const int32_t need = qespHeaderBytes(bytes, size);
    if (size < static_cast<size_t>(need) || headerStreamSize < need)
        throwEof();
    sQespHeader h;
    int32_t formBDataSize = 0;
    if (need == kQespHeaderBytesA) {
        h.bigEndian = true;
        h.channels = readI32(bytes + 4, true);
        h.frames = readI32(bytes + 8, true);
        h.sampleRate = readF32(bytes + 20, true);
        h.clusterTableOffset = readI32(bytes + 24, true);
        h.dataOffset = readI32(bytes + 28, true);
    } else {
        if (readU32(bytes + 256, false) != kQespMagicB)
            throwInvalid();
        h.bigEndian = false;
        h.channels = readI32(bytes + 260, false);
        h.frames = readI32(bytes + 264, false);
        h.sampleRate = readF32(bytes + 276, false);
        h.clusterTableOffset = readI32(bytes + 280, false);
        h.dataOffset = readI32(bytes + 288, false);
        formBDataSize = readI32(bytes + 292, false);
    }
    if (h.channels != 1 && h.channels != 2)
        throwInvalid();
    // For the big-endian form formBDataSize is still 0 and passes.
    if (h.frames < 0 || h.clusterTableOffset < 0 || h.dataOffset < 0 || formBDataSize < 0)
        throwInvalid();
    if (!std::isfinite(h.sampleRate) || !(h.sampleRate > 0.0f))
        throwInvalid();
    // Widened to 64 bits because rounding up a frame count near the int32 limit would overflow.
    h.clusterCount = static_cast<int32_t>((int64_t(h.frames) + kQespFramesPerCluster - 1) /
                                          kQespFramesPerCluster);
    // The table must lie inside the stream it is read from.
    if (h.clusterCount > 0 && int64_t(h.clusterTableOffset) + qespClusterTableBytes(h) > headerStreamSize)
        throwEof();
    if (!h.bigEndian) {
        h.dataSize = formBDataSize;
    } else if (h.clusterCount == 0) {
        h.dataSize = 0;  // nothing to read, wherever the table claims to be
    } else if (h.clusterTableOffset > h.dataOffset) {
        // With the table behind the data, the data ends where the table starts: data at 32 and
        // table at 4128 leave 4096 bytes.
        h.dataSize = int64_t(h.clusterTableOffset) - h.dataOffset;
    } else {
        // Otherwise the data runs to the end of its stream; an offset beyond that end gives a
        // negative size, which the check below turns into an EOF exception.
        h.dataSize = dataStreamSize - h.dataOffset;
    }
    // The data area must lie inside the stream the clusters come from.
    if (h.dataSize < 0 || int64_t(h.dataOffset) + h.dataSize > dataStreamSize)
        throwEof();
    return h;
}

int64_t qespClusterTableBytes(const sQespHeader& header) {
    return int64_t(header.clusterCount) * kQespClusterRecordBytes;
}

// Reads the records in order and rejects the table at the first bad one, so a returned list has
// positions that never decrease and stay within the data area.
std::vector<sQespClusterEntry> readQespClusterTable(const sQespHeader& header,
                                                    const uint8_t* table, size_t size) {
    const int64_t need = qespClusterTableBytes(header);
    if (need > 0 && (table == nullptr || int64_t(size) < need))
        throwEof();
    std::vector<sQespClusterEntry> clusters(static_cast<size_t>(header.clusterCount));
    int64_t previous = 0;
    for (int32_t i = 0; i < header.clusterCount; ++i) {
        const uint8_t* r = table + int64_t(i) * kQespClusterRecordBytes;
        sQespClusterEntry& c = clusters[size_t(i)];
        c.level = readF32(r + 4, header.bigEndian);
        c.position = readI32(r + 8, header.bigEndian);
        c.kindA = r[12];
        c.kindB = r[13];
        // Equal positions are valid, as a cluster with both kinds 0 has no bytes, and so is a
        // position at the very end. Starting previous at 0 also rejects negative values.
        if (c.position < previous || c.position > header.dataSize)
            throwInvalid();
        if (c.kindA > 9 || c.kindB > 9)
            throwInvalid();
        previous = c.position;
    }
    // A second pass, since an end is the next cluster's position. Positions 0, 0, 300 in 500 bytes
    // give the ends 0, 300, 500.
    for (int32_t i = 0; i < header.clusterCount; ++i) {
        clusters[size_t(i)].end = i + 1 < header.clusterCount
                                      ? clusters[size_t(i) + 1].position
                                      : header.dataSize;
    }
    return clusters;
}

// The first of equally loud clusters wins. An empty list also returns 0, so the caller must check
// for clusters before using the index.
int32_t qespLoudestCluster(const std::vector<sQespClusterEntry>& clusters) {
    int32_t loudest = 0;
    for (size_t i = 1; i < clusters.size(); ++i)
        if (clusters[i].level > clusters[size_t(loudest)].level)
            loudest = static_cast<int32_t>(i);
    return loudest;
}

// Keeps the pointer without copying, so the bytes must outlive the view. The whole file is one
// buffer, hence the same size for both streams.
cQespFileView::cQespFileView(const uint8_t* bytes, size_t size) : fBytes(bytes) {
    fHeader = readQespHeader(bytes, size, int64_t(size), int64_t(size));
    const int64_t tableBytes = qespClusterTableBytes(fHeader);
    fClusters = readQespClusterTable(fHeader, tableBytes > 0 ? bytes + fHeader.clusterTableOffset : nullptr,
                                     size_t(tableBytes));
}

const uint8_t* cQespFileView::clusterData(int32_t cluster) const {
    if (cluster < 0 || cluster >= fHeader.clusterCount)
        return nullptr;
    // For an empty last cluster this points just behind the data; read no more than clusterBytes
    // allows.
    return fBytes + fHeader.dataOffset + fClusters[size_t(cluster)].position;
}

int64_t cQespFileView::clusterBytes(int32_t cluster) const {
    if (cluster < 0 || cluster >= fHeader.clusterCount)
        return 0;
    const sQespClusterEntry& c = fClusters[size_t(cluster)];
    return c.end - c.position;
}

// Accepts any range and fills what lies outside the file with zeros. For offset -10 and count 100
// in a longer file it writes 10 zeros, then frames 0 to 63 from block 0 and 64 to 89 from block 1.
void cQespFileView::readFrames(int64_t offset, int32_t count, float* left, float* right) const {
    float blockL[kQespFramesPerBlock];
    float blockR[kQespFramesPerBlock];
    int64_t pos = offset;
    const int64_t stop = offset + (count > 0 ? count : 0);
    while (pos < stop) {
        const int64_t out = pos - offset;
        if (pos < 0 || pos >= fHeader.frames) {
            // Silence before the start ends at frame 0 or at the end of the request, whichever
            // comes first; past the last frame it fills the rest.
            const int64_t until = pos < 0 ? std::min<int64_t>(0, stop) : stop;
            std::fill(left + out, left + out + (until - pos), 0.0f);
            std::fill(right + out, right + out + (until - pos), 0.0f);
            pos = until;
            continue;
        }
        // Frame 5000 lies in block 78, which is block 14 of cluster 2, and copying starts at index
        // 5000 - 4992 = 8.
        const int64_t block = pos / kQespFramesPerBlock;
        const int32_t cluster = static_cast<int32_t>(block / kQespBlocksPerCluster);
        const int32_t inCluster = static_cast<int32_t>(block % kQespBlocksPerCluster);
        const sQespClusterEntry& c = fClusters[size_t(cluster)];
        // Blocks decode only as a whole, so the output goes through local buffers; writing
        // straight to the caller could overrun a short request.
        decodeQespClusterBlocks(clusterData(cluster), clusterBytes(cluster), c.kindA, c.kindB,
                                inCluster, 1, blockL, blockR);
        const int64_t blockStart = block * kQespFramesPerBlock;
        // The frame count is a limit of its own because the last block may be padded beyond it.
        const int64_t until = std::min<int64_t>({stop, blockStart + kQespFramesPerBlock, int64_t(fHeader.frames)});
        std::copy(blockL + (pos - blockStart), blockL + (until - blockStart), left + out);
        std::copy(blockR + (pos - blockStart), blockR + (until - blockStart), right + out);
        pos = until;
    }
}
