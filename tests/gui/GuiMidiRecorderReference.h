#pragma once
// The recording rows written after every taken event: the whole event list and the take's
// length in whole bars. The recorder writes them once per tick instead; its tests compare
// what listeners see with this, and the benchmark measures both on the same events.
#include <cstdint>
#include <vector>

#include "Model.h"
#include "platform/PlugWrap/PlugWrap.h"

struct cPerEventRecordingRows {
    explicit cPerEventRecordingRows(const Model::tStorePtr& s)
        : store(s),
          ratioRow(Model::findOrCreateFloat(s, "HostTimeSignRatio", 1.0f)),
          eventsRow(Model::findOrCreateString(s, "RecordedMidiEvents", "")),
          beatLengthRow(Model::findOrCreateFloat(s, "RecordedMidiBeatLength", 1.0f))
    {
    }

    void start()
    {
        events.clear();
        totalTicks = 0;
    }

    // e's time: its delta in ticks at 1920 per quarter note.
    void add(PlugWrap::cMidiEvent e)
    {
        totalTicks += e.time;
        e.time = totalTicks;
        events.push_back(e);
        const int32_t beats = static_cast<int32_t>(totalTicks * (1.0 / 1920) + 1);
        const float bar = store->getFloat(ratioRow) * 4.0f;
        store->setFloat(beatLengthRow, static_cast<float>(static_cast<int32_t>(beats / bar + 1)) * bar);
        store->setData(eventsRow, events.data(), static_cast<int32_t>(events.size() * sizeof(e)));
    }

    Model::tStorePtr store;
    int32_t ratioRow, eventsRow, beatLengthRow;
    std::vector<PlugWrap::cMidiEvent> events;
    int32_t totalTicks = 0;
};
