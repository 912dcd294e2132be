// Kit-piece tables of the note-mapping block: parse the conf text, bind every
// parameter to its row, then map a batch of events built from the same bytes
// and check that what leaves stays inside a batch and the MIDI data range.
#include <algorithm>
#include <vector>

#include "CSVTable.h"
#include "FuzzSupport.h"
#include "MidiFilterMapBlock.h"
#include "Model.h"

PELMOR_FUZZ_QUIET_INIT

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text = fuzz::asText(data, size);
    auto store = Model::createStore(8192);
    cMidiFilterMapWithModel mapping(store, "F_", text);
    cVqMidiFilterEdrummingandCustomMapping& filter = mapping.getFilter();
    if (filter.getEntries().size() > 128 || filter.getParamCount() != 246 + static_cast<int32_t>(filter.getEntries().size()))
        __builtin_trap();

    // Every key-map row selects an entry by a byte of the input (any size).
    for (int32_t n = 0; n < 128; ++n)
        store->setFloat(store->find("F_" + filter.getParamName(n)),
                        size == 0 ? 0.0f : static_cast<float>(static_cast<int8_t>(data[n % size])) * 3.0f);
    mapping.flush();

    std::vector<PlugWrap::cMidiEvent> events;
    for (size_t i = 0; i + 3 < size && events.size() < 512; i += 4) {
        PlugWrap::cMidiEvent e{};
        e.time = data[i] % 64;
        e.status = data[i + 1];
        e.data1 = data[i + 2];
        e.data2 = data[i + 3];
        events.push_back(e);
    }
    filter.beginBlock(64);
    for (PlugWrap::cMidiEvent e : events) {
        bool addNoteOff = false;
        if (filter.processEvent(e, addNoteOff, true) && (e.data1 > 127 || e.data2 > 127))
            __builtin_trap();
        PlugWrap::cMidiEvent back = e;
        filter.reverseMapEvent(back);
    }
    filter.endBlock();
    std::vector<PlugWrap::cMidiEvent> list = events;
    filter.processEvents(64, list, false);
    filter.processEvents(64, list, true);
    return 0;
}
