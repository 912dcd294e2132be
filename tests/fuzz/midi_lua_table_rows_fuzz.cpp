// A MIDI player's rows as anyone may have written them (length, tempo,
// time-signature bytes, event bytes) read as player data, then taken the ways
// the scripts take it: back into the rows, to a MIDI file and its bytes, to a
// Lua table and back, and to player data again.
// Input: float length, float tempo, one byte n, n time-signature bytes, then
// the event bytes.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FuzzSupport.h"
#include "MidiLuaTable.h"
#include "MidiParserStreams.h"
#include "MidiPlayerData.h"

PELMOR_FUZZ_QUIET_INIT

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

void checkPlayerData(const cMidiPlayerData& data)
{
    require(std::isfinite(data.fTempo) && data.fTempo > 0.0f);
    require(data.fLength >= 0);
    for (size_t i = 0; i < data.fEvents.size(); ++i) {
        require(data.fEvents[i].time >= 0 && data.fEvents[i].spare == 0);
        if (i > 0)
            require(!midiPlayerEventLess(data.fEvents[i], data.fEvents[i - 1]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    float length = 0.0f;
    float tempo = 0.0f;
    std::memcpy(&length, data, 4);
    std::memcpy(&tempo, data + 4, 4);
    const size_t signSize = std::min<size_t>(data[8], size - 9);
    const uint8_t* sign = data + 9;
    const uint8_t* events = sign + signSize;
    const size_t eventsSize = size - 9 - signSize;

    cMidiPlayerData player;
    midiPlayerDataFromRowBytes(player, length, tempo, sign, signSize, events, eventsSize);
    checkPlayerData(player);

    // Into a player's rows and back.
    Model::tStorePtr store = Model::createStore(64);
    for (const char* row : {"P_LengthPPQ", "P_TempoBPM"})
        store->findOrCreate(row, Model::kFloatRow);
    store->findOrCreate("P_TimeSign", Model::kObjectRow);
    store->findOrCreate("P_Events_1", Model::kObjectRow);
    MidiPlayerDataToModel(player, *store, "P", 1);
    cMidiPlayerData fromRows;
    MidiPlayerDataFromModel(fromRows, *store, "P", 1);
    checkPlayerData(fromRows);
    require(fromRows.fEvents.size() == player.fEvents.size());

    // To a file, its bytes, its Lua table, and back to player data.
    cMidiFile file;
    if (!midiFileFromEvents(player.fEvents, file, player.fTempo, static_cast<float>(player.fLength),
                            std::vector<int32_t>(player.fTimeSign, player.fTimeSign + 4)))
        return 0;
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    (void)file.write(&sink, 0, nullptr);
    cMidiFile read;
    cMidiParserReadStreamMem source(bytes.size(), bytes.data());
    if (read.read(source) != 0)
        return 0;
    Diluculum::LuaValueMap table;
    MidiFileToLuaTable(read, table);
    cMidiFile fromTable;
    try {
        LuaTableToMidiFile(table, fromTable);
    } catch (const std::exception&) {
        // A time-signature denominator beyond 256 has no table form.
        return 0;
    }
    cMidiPlayerData again;
    if (midiFileToPlayerData(fromTable, again))
        checkPlayerData(again);
    return 0;
}
