/*
 * Turns a MIDI file into checked player data and writes such data into the rows of a player's
 * slot. Reading goes from bytes to MIDI file, through a Lua table to a second MIDI file, and from
 * that to player data. The result is then either stored as it is or laid out as several passes in
 * a row with a tail. Both writing paths look for the slot's event row first and throw when it is
 * missing, before any row is written.
 */
#include "GrooveLoad.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

#include "MidiFile.h"
#include "MidiLuaTable.h"
#include "MidiPlayerBlock.h"
#include "MidiParserStreams.h"
#include "MidiPlayerData.h"
#include "Model.h"
#include "ToolSupport.h"

namespace plugrender {

sGroove readGroove(const std::string& path, cMidiPlayerData& data)
{
    std::vector<uint8_t> bytes;
    try {
        bytes = kitrender::readFile(path);
    } catch (const std::exception& e) {
        throw std::runtime_error("Cannot read the groove " + path + ": " + e.what());
    }
    cMidiFile file;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    if (bytes.empty() || file.read(source) != 0)
        throw std::runtime_error("The groove " + path + " is not a readable MIDI file");

    // Through the table the scripts see, so the groove plays as a script-loaded one does.
    Diluculum::LuaValueMap table;
    MidiFileToLuaTable(file, table);
    cMidiFile roundTrip;
    try {
        LuaTableToMidiFile(table, roundTrip);
    } catch (const std::exception& e) {
        throw std::runtime_error("The groove " + path + " cannot be played: " + e.what());
    }

    // Clears what the caller's object held before. Errors above this point leave it untouched;
    // errors below leave it changed.
    data = cMidiPlayerData();
    if (!midiFileToPlayerData(roundTrip, data))
        throw std::runtime_error("The groove " + path + " has no usable tempo or division");
    if (data.getEventCount() == 0 || data.fLength < 1)
        throw std::runtime_error("The groove " + path + " holds nothing to play");
    sGroove groove;
    groove.events = data.getEventCount();
    groove.lengthTicks = data.fLength;
    return groove;
}

sGroove loadGrooveIntoPlayer(Model::iStore& store, const std::string& player, int32_t slot,
                             const std::string& path)
{
    cMidiPlayerData data;
    const sGroove groove = readGroove(path, data);
    if (store.find(midiPlayerEventsRowName(player, slot)) < 0)
        throw std::runtime_error("No MIDI player \"" + player + "\" with a slot " + std::to_string(slot));
    MidiPlayerDataToModel(data, store, player, slot);
    return groove;
}

void writeGroovePasses(Model::iStore& store, const std::string& player, int32_t slot, const cMidiPlayerData& data,
                       int64_t passes, int64_t tailTicks)
{
    if (store.find(midiPlayerEventsRowName(player, slot)) < 0)
        throw std::runtime_error("No MIDI player \"" + player + "\" with a slot " + std::to_string(slot));
    const int64_t length = data.fLength;
    passes = std::max<int64_t>(passes, 1);
    // Four passes of 7680 ticks and a tail of 3840 make 34560. A negative tail counts as none.
    const int64_t total = passes * length + std::max<int64_t>(tailTicks, 0);
    // Kept events lie at or before the groove's end, so this one test also keeps each shifted time
    // below within int32_t.
    if (length < 1 || total > std::numeric_limits<int32_t>::max())
        throw std::runtime_error("The groove's passes last longer than the player counts");
    // The copy keeps the other fields of the data; only events and length are replaced.
    cMidiPlayerData out = data;
    out.fEvents.clear();
    for (int64_t pass = 0; pass < passes; ++pass)
        for (const PlugWrap::cMidiEvent& e : data.fEvents) {
            // A looped groove never reaches what lies past its end, and leaves out a note-on
            // right at it (the next pass's first tick plays it).
            const bool noteOn = (e.status & 0xF0) == 0x90 && e.data2 != 0;
            if (e.time > length || (e.time == length && noteOn))
                continue;
            if (out.fEvents.size() >= Block::cMidiPlayerBlock::kSlotCapacity)
                throw std::runtime_error("The groove's " + std::to_string(passes) + " passes hold more than the " +
                                         std::to_string(Block::cMidiPlayerBlock::kSlotCapacity) +
                                         " events a player slot takes");
            PlugWrap::cMidiEvent shifted = e;
            shifted.time = static_cast<int32_t>(e.time + pass * length);
            out.fEvents.push_back(shifted);
        }
    // A note-off at the end of one pass shares its tick with the start of the next, so the joined
    // list needs the player's own order again.
    std::stable_sort(out.fEvents.begin(), out.fEvents.end(), midiPlayerEventLess);
    out.fLength = static_cast<int32_t>(total);
    MidiPlayerDataToModel(out, store, player, slot);
}

}  // namespace plugrender
