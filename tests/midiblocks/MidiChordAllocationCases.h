#pragma once
// Allocation check of the chord transform, for the test file of this program
// that counts allocations: include this after CountingAllocator.h and expect
// chordTransformAllocations(mode) == 0 for the modes 0 to 8.
#include <vector>

#include "MidiChordGraph.h"

namespace MidiChordTest {

// Runs busy batches in the mode with key presses, pedals and a chord change
// every 16th batch (its re-targeting included); returns the allocations made
// after the warm-up batches.
inline long chordTransformAllocations(int32_t mode)
{
    cChordGraph graph(mode);
    std::vector<PlugWrap::cMidiEvent> keys = playedKeys(200);
    keys.push_back(PlugWrap::cMidiEvent{2, 0xB0, 64, 127, 0});
    keys.push_back(PlugWrap::cMidiEvent{3, 0xB0, 64, 0, 0});
    const std::vector<PlugWrap::cMidiEvent> held{{0, 0x90, 50, 90, 0}, {0, 0x91, 53, 90, 0}, {0, 0x92, 57, 90, 0}};
    graph.batch(held);
    std::vector<PlugWrap::cMidiEvent> changes[2];
    chordChanges(changes);
    const std::vector<PlugWrap::cMidiEvent> none;
    return testalloc::allocationsOverBatches(400, [&](int n) {
        if (n % 16 == 0)
            graph.fChord.assign(changes[n / 16 % 2].begin(), changes[n / 16 % 2].end());
        else if (n % 16 == 1)
            graph.fNow += 0.05f;  // the new chord settles in the next batch
        graph.batch(n % 2 ? keys : none);
    });
}

}  // namespace MidiChordTest
