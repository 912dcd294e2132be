#pragma once
// Loads a groove (a Standard MIDI File) into a slot of a MIDI player the way the user
// interface's scripts do: the file as a Lua table and back, then player data, then the
// player's rows.
#include <cstdint>
#include <string>

#include "MidiPlayerData.h"

namespace Model {
class iStore;
}

namespace plugrender {

struct sGroove {
    int32_t events = 0;
    int32_t lengthTicks = 0;  // at 1920 per quarter note
};

// Writes the groove into the rows of the player called `player` (rows "<player>_..."), slot
// counted from 1. Throws std::runtime_error naming the file for one that cannot be read, is
// no well-formed MIDI file or has no usable tempo or division, and naming the player when its
// rows do not exist.
sGroove loadGrooveIntoPlayer(Model::iStore& store, const std::string& player, int32_t slot,
                             const std::string& path);

// The groove as loadGrooveIntoPlayer reads it, into data; throws as it does for the file.
sGroove readGroove(const std::string& path, cMidiPlayerData& data);

// Writes `passes` passes of the groove back to back into the player's slot, with a loop
// `tailTicks` longer than they are: a render that lasts those passes and a tail hears the last
// pass ring out and nothing start again (switching the player off would silence what rings).
// The passes play as the looped groove does: a note-on at the loop's end is left out. Throws
// naming the player when its rows do not exist or the passes hold more events than it takes.
void writeGroovePasses(Model::iStore& store, const std::string& player, int32_t slot, const cMidiPlayerData& data,
                       int64_t passes, int64_t tailTicks);

}  // namespace plugrender
