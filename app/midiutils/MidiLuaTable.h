#pragma once
// A MIDI file as a Lua table that mirrors it field by field:
//   tempo (beats per minute), timeSignature {numerator, note value, clocks,
//   32nds}, deltaTicksPerQuarterNote, tracks {{name, endPadding,
//   events {{delta, status, channel, data1, data2}, ...}}, ...}
// Reading needs every key; a missing key or a value of the wrong type throws
// Diluculum::TypeMismatchError.
#include <lua.hpp>

#include "Diluculum.h"
#include "MidiFile.h"

// Fills the file from the table. Throws std::runtime_error
// "LuaTableToMidiFile() Invalid Timesign Divisor" for a note value that is no
// power of two from 1 to 256, "LuaTableToMidiFile() Invalid Tempo" for a tempo
// that is not above 0, and "LuaTableToMidiFile() Invalid Division" for a
// division whose low 16 bits are 0. On an error the file holds what was
// filled before it.
void LuaTableToMidiFile(const Diluculum::LuaValueMap& table, cMidiFile& file);

// Writes the file's fields into the table; its other keys stay.
void MidiFileToLuaTable(const cMidiFile& file, Diluculum::LuaValueMap& table);

// The same over a Lua stack: pushes the file's table, or reads the table at
// `index` (errors as LuaTableToMidiFile; Diluculum::LuaTypeError for a value
// the binding cannot read).
void pushMidiFileTable(lua_State* state, const cMidiFile& file);
void readMidiFileTable(lua_State* state, int index, cMidiFile& file);
