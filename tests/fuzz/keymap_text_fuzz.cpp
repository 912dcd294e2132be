// Key-map texts of MIDI packs: any bytes are either one table literal or unreadable, and a
// readable one only ever gives notes 0 to 127 with finite values.
#include <cmath>
#include <cstdlib>

#include "FuzzSupport.h"
#include "KeyMapText.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = fuzz::asText(data, size);
    std::vector<std::pair<int32_t, float>> entries;
    std::vector<std::string> skipped;
    const bool readable = readKeyMapText(text, entries, &skipped);
    if (!readable && (!entries.empty() || !skipped.empty()))
        std::abort();
    int32_t previous = -1;
    for (const auto& e : entries)
        if (e.first <= previous || e.first > 127 || !std::isfinite(e.second))
            std::abort();
        else
            previous = e.first;
    return 0;
}
