#include "GrooveLoad.h"

#include <cmath>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "MidiFile.h"
#include "MidiLuaTable.h"
#include "MidiParserStreams.h"
#include "MidiPlayerData.h"
#include "Model.h"

namespace plugrender {

sGroove loadGrooveIntoPlayer(Model::iStore& store, const std::string& player, int32_t slot,
                             const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("Cannot read the groove " + path);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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

    cMidiPlayerData data;
    if (!midiFileToPlayerData(roundTrip, data))
        throw std::runtime_error("The groove " + path + " has no usable tempo or division");
    if (data.getEventCount() == 0 || data.fLength < 1)
        throw std::runtime_error("The groove " + path + " holds nothing to play");
    if (store.find(midiPlayerEventsRowName(player, slot)) < 0)
        throw std::runtime_error("No MIDI player \"" + player + "\" with a slot " + std::to_string(slot));
    MidiPlayerDataToModel(data, store, player, slot);
    sGroove groove;
    groove.events = data.getEventCount();
    groove.lengthTicks = data.fLength;
    return groove;
}

int64_t ticksToFrames(int64_t ticks, double bpm, double rate)
{
    if (!(bpm > 0.0) || !(rate > 0.0) || ticks <= 0)
        return 0;
    return static_cast<int64_t>(std::ceil(static_cast<double>(ticks) / (bpm * 32.0) * rate));
}

}  // namespace plugrender
