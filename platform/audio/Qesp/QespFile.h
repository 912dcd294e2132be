#pragma once
// Layout of a compressed sample file ".qesp": the header (form A, big-endian,
// 32 bytes; form B, little-endian, 296 bytes), the cluster table (16 bytes per
// 2048 frames) and the data area. The readers here check every field that
// later reads depend on, so that a damaged file fails at open with
// "Invalid data format" (xVqFormatException) or "End of file error"
// (xEOFException) instead of steering reads outside the data.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "QespDecoder.h"

constexpr uint32_t kQespMagicA = 0x3A5920B2u;
constexpr uint32_t kQespMagicB = 0x3A5920B3u;
constexpr int32_t kQespHeaderBytesA = 32;
constexpr int32_t kQespHeaderBytesB = 296;
constexpr int32_t kQespClusterRecordBytes = 16;

struct sQespHeader {
    bool bigEndian = true;           // form A; false for form B
    int32_t channels = 0;            // 1 or 2
    int32_t frames = 0;              // 0 or more
    float sampleRate = 0.0f;         // finite, above 0
    int32_t clusterTableOffset = 0;  // from the start of the file
    int32_t dataOffset = 0;          // from the start of the file
    int64_t dataSize = 0;            // bytes of the data area
    int32_t clusterCount = 0;        // (frames + 2047) / 2048
};

struct sQespClusterEntry {
    float level = 0.0f;    // stored peak level
    int32_t position = 0;  // first byte, from the data offset
    int64_t end = 0;       // byte behind the cluster: next position, or the data size
    int32_t kindA = 0;     // sum channel, 0..9
    int32_t kindB = 0;     // difference channel, 0..9
};

// Header bytes to read, judged by the first four: 32 (form A) or 296.
// Fewer than 4 bytes: "End of file error".
int32_t qespHeaderBytes(const uint8_t* bytes, size_t size);

// Reads and checks the header from the file's first bytes (at least
// qespHeaderBytes of them). `headerStreamSize` is the size of the stream the
// header and table come from; `dataStreamSize` that of the stream the clusters
// come from (the same stream when there is no preload companion). Form A's data
// area runs to the table when the table follows the data, else to the end of
// the data stream. Builds the decoding tables on first use.
sQespHeader readQespHeader(const uint8_t* bytes, size_t size, int64_t headerStreamSize,
                           int64_t dataStreamSize);

// Bytes of the cluster table that `header` announces (clusterCount x 16); the
// header check guarantees they lie inside the header stream.
int64_t qespClusterTableBytes(const sQespHeader& header);

// Reads and checks the cluster table (its bytes, at least qespClusterTableBytes):
// positions never negative, never decreasing, never past the data size; kinds
// 0..9. Each entry's `end` closes its byte extent.
std::vector<sQespClusterEntry> readQespClusterTable(const sQespHeader& header,
                                                    const uint8_t* table, size_t size);

// Index of the loudest cluster (the first of equal levels); 0 when there is none.
int32_t qespLoudestCluster(const std::vector<sQespClusterEntry>& clusters);

// A whole compressed file held in memory (content tools and tests). The bytes
// must outlive the view.
class cQespFileView {
public:
    // Reads and checks header and table; throws as the readers above.
    cQespFileView(const uint8_t* bytes, size_t size);

    const sQespHeader& header() const { return fHeader; }
    const std::vector<sQespClusterEntry>& clusters() const { return fClusters; }
    // First byte of a cluster's data and its extent in bytes.
    const uint8_t* clusterData(int32_t cluster) const;
    int64_t clusterBytes(int32_t cluster) const;

    // Decodes frames [offset, offset + count) into left and right; frames
    // before 0 and from the frame count on are zeros.
    void readFrames(int64_t offset, int32_t count, float* left, float* right) const;

private:
    const uint8_t* fBytes;
    sQespHeader fHeader;
    std::vector<sQespClusterEntry> fClusters;
};
