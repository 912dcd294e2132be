// The offline MIDI transform with a named-parameter table as a script may
// fill it (any names, any float values, NaN and infinities included), any
// loop length and time signature and any player events; then the groove
// analysis of the result.
// Input: one byte n, n entries of {name byte, float value}, float length,
// numerator byte, denominator byte, then 8-byte events (time, status, data 1,
// data 2, spare). A name byte past the last parameter names no parameter.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "GrooveAnalysis.h"
#include "MidiPlayerData.h"
#include "SequencerData.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t named = data[0];
    size_t pos = 1;
    cSequencerParams params;
    params.set("Enable", 1.0f);
    for (size_t i = 0; i < named && pos + 5 <= size; ++i, pos += 5) {
        float value = 0.0f;
        std::memcpy(&value, data + pos + 1, 4);
        const int32_t index = data[pos] % (kSeqParamCount + 1);
        require(params.set(sequencerParamName(index), value) == (index < kSeqParamCount));
    }
    if (pos + 6 > size)
        return 0;
    float length = 0.0f;
    std::memcpy(&length, data + pos, 4);
    const int32_t numerator = static_cast<int8_t>(data[pos + 4]);
    const int32_t denominator = static_cast<int8_t>(data[pos + 5]);
    pos += 6;

    std::vector<PlugWrap::cMidiEvent> events;
    for (; pos + 8 <= size; pos += 8) {
        PlugWrap::cMidiEvent e{};
        std::memcpy(&e.time, data + pos, 4);
        e.status = data[pos + 4] | 0x80;
        e.data1 = data[pos + 5] & 0x7F;
        e.data2 = data[pos + 6] & 0x7F;
        events.push_back(e);
    }

    const float enable = params.fValues[kSeqEnable];
    const bool runs = !events.empty() && std::isfinite(enable) && enable != 0.0f;
    cVqGUISequencerData::FilterAndUpdate(length, events, params.fValues, numerator, denominator);
    if (!runs)
        return 0;
    require(std::isfinite(length) && length >= 0.0f);
    for (const PlugWrap::cMidiEvent& e : events) {
        require(e.time >= 0 && e.time <= length);
        if ((e.status & 0xF0) == 0x90)
            require(e.data2 >= 1 && e.data2 <= 127);
    }

    cMidiFile file;
    if (!midiFileFromEvents(events, file, 120.0f, length, {4, 2, 24, 8}))
        return 0;
    cGrooveAnalysis analysis;
    analyseBeatGroove(analysis, file, 16, 2);
    require(std::isfinite(analysis.fSwing) && std::isfinite(analysis.fIntensity));
    require(analysis.fOffBeatRatio >= 0.0f && analysis.fOffBeatRatio <= 1.0f);
    return 0;
}
