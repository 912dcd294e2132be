// The plug-in state blob as a host hands it back: any bytes are refused with a reason or read
// into a map, a map read from a blob writes back to a blob that reads the same map, and that
// blob without its last pair (a cut at a pair boundary) is refused.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "platform/PlugWrap/StateBlob.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    PlugWrap::tStateMap state;
    std::string error;
    if (!PlugWrap::parseStateBlob(data, size, state, error)) {
        if (error.rfind("setStateInformation Failed, ", 0) != 0 || !state.empty())
            std::abort();
        return 0;
    }
    const std::vector<uint8_t> blob = PlugWrap::makeStateBlob(state);
    PlugWrap::tStateMap again;
    if (blob.size() < 6)
        return 0;  // an empty map: its 4-byte blob is refused by design
    if (!PlugWrap::parseStateBlob(blob.data(), blob.size(), again, error) || again != state)
        std::abort();
    const auto& last = *state.rbegin();
    const size_t lastPair = std::strlen(last.first.c_str()) + std::strlen(last.second.c_str()) + 2;
    PlugWrap::tStateMap cut;
    if (PlugWrap::parseStateBlob(blob.data(), blob.size() - lastPair, cut, error) || !cut.empty())
        std::abort();
    return 0;
}
