#pragma once
// Encoder of ".qesp" files for the content tools (not used by the plug-in).
//
// Each cluster of 2048 frames gets one pair of kinds; each block of 64 frames
// gets its own step and offset. For every channel and kind the encoder codes
// the block in closed loop against the decoder's exact arithmetic, so each
// decoded sample of a coded channel lies within half a step of the value the
// encoder meant (A = (L + R) / 2, B = (L - R) / 2, in double precision). Per
// cluster it keeps the cheapest kind whose error stays within the target, or
// the most accurate one when none does.
#include <cstdint>
#include <vector>

struct sQespEncoderSettings {
    // Error energy allowed per cluster, against the cluster's own energy.
    double targetSnrDb = 50.0;
    // Write the little-endian 296-byte header form instead of the 32-byte one.
    bool formB = false;
};

// Encodes `frames` frames (left and right, `frames` floats each; with
// channels == 1 `right` is not read). Throws std::invalid_argument for a
// channel count other than 1 or 2, a negative frame count, missing sample
// pointers or a sample rate that is not finite and positive.
std::vector<uint8_t> encodeQespFile(const float* left, const float* right, int32_t frames,
                                    int32_t channels, float sampleRate,
                                    const sQespEncoderSettings& settings = sQespEncoderSettings());
