#pragma once
// Loads a groove (a Standard MIDI File) into a slot of a MIDI player the way the user
// interface's scripts do: the file as a Lua table and back, then player data, then the
// player's rows.
#include <cstdint>
#include <string>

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

// Frames that `ticks` (at 1920 per quarter note) last at that tempo and rate, rounded up.
int64_t ticksToFrames(int64_t ticks, double bpm, double rate);

}  // namespace plugrender
