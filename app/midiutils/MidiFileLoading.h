#pragma once
// Loading MIDI files: from a resource as the scripts do, and straight into a
// MIDI player's rows for tools.
#include <cstdint>
#include <string>
#include <vector>

#include "MidiFile.h"
#include "Model.h"

class iPelmorGlobals;

// The resource's MIDI file, its tracks merged into one when it has several.
// A missing resource raises the error of iPelmorGlobals::getRawResource; a
// malformed file is not reported (the file keeps what was read).
void loadMidiFileResource(iPelmorGlobals& globals, const std::string& domain, const std::string& path, bool flat,
                          cMidiFile& file);

// Converts Standard MIDI File bytes to player data and writes it into the
// rows of the MIDI player with that model prefix ("Player_" writes
// "Player_LengthPPQ", "Player_TempoBPM", "Player_TimeSign" and
// "Player_Events_<slot>", slot counted from 1). Throws std::runtime_error
// when the bytes are no readable MIDI file, have no usable tempo or division,
// or when the player's rows do not exist. Returns the number of events.
int32_t loadMidiFileIntoPlayer(Model::iStore& store, const std::string& modelPrefix, int32_t slot,
                               const std::vector<uint8_t>& bytes);
// The same for a file on disk; throws std::runtime_error when it cannot be read.
int32_t loadMidiFileIntoPlayer(Model::iStore& store, const std::string& modelPrefix, int32_t slot,
                               const std::string& filePath);
