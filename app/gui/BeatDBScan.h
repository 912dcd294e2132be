#pragma once
// Rebuilding the groove library from the MIDI files of a resource domain: a groove's family,
// variation, category, pack and product from its path and name, its feel from the MIDI, pack
// files remapped through the pack's key map, and an MD5 fingerprint against duplicates.
// GUI thread only.
#include <map>
#include <memory>
#include <string>

#include "BeatsDatabase.h"
#include "CSVTable.h"
#include "MidiFile.h"
#include "Model.h"
#include "NoteMappingFilter.h"

// Adds a record for every new groove of the domain's ".mid" files to `out` (not cleared
// first). kitPiecesCsv is the kit-piece table the key maps map through. With flat, paths
// carry no pack folder.
void buildBeatDB(const std::shared_ptr<Model::iStore>& store, const std::string& kitPiecesCsv, cBeatsDB& out,
                 const std::string& domain, bool flat);

// The caches of one scan: key-map path -> whether the file exists, and -> its mapping.
using tKeyMapExistence = std::map<std::string, bool>;
using tKeyMapMappings = std::map<std::string, std::shared_ptr<pVqMidiFilterEdrummingandCustomMapping>>;

// Remaps the first track of a pack's MIDI file ("<folder>/<...>.mid" of "extmidi") through
// the key map "<folder>/<folder>.Tq2Map" when that exists. The key map's text is read as
// data, never run.
void loadKeyMapResource(const cCSVTable& kitPieces, const std::string& midiPath, cMidiFile& file,
                        tKeyMapMappings& mappings, const std::shared_ptr<Model::iStore>& store,
                        tKeyMapExistence& existence);
