#pragma once
// What the sample stream suites share.
#include "AESampleStream.h"

namespace sampletest {

constexpr int kBatch = cAESampleStream::kBatchFrames;

}  // namespace sampletest
