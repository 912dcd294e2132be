// The render tools' tempo map read from a MIDI file's bytes: any bytes give a map whose times
// are finite and in order, and whose way back (seconds to quarter notes) agrees with the way there.
#include <cmath>
#include <cstdlib>

#include "FuzzSupport.h"
#include "tools/kitrender/TempoMap.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const kitrender::cTempoMap map = kitrender::cTempoMap::fromMidiFile(data, size);
    if (map.getDivision() < 1)
        std::abort();
    double last = -1.0;
    for (double quarters = 0.0; quarters < 4096.0; quarters = quarters * 1.7 + 0.25) {
        const double seconds = map.secondsAtQuarters(quarters);
        const double bpm = map.bpmAtSeconds(seconds);
        if (!std::isfinite(seconds) || seconds < last || !(bpm > 0.0) || !std::isfinite(bpm))
            std::abort();
        const double back = map.quartersAtSeconds(seconds);
        if (!(std::fabs(back - quarters) <= 1e-6 * (1.0 + quarters)))
            std::abort();
        last = seconds;
    }
    return 0;
}
