#pragma once
// What the block tests share.

namespace blockstest {

// The sample rate the sampler and noise block tests run at.
constexpr float kRate = 44100.0f;

}  // namespace blockstest
