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

// Where a groove comes from, by its path in the domain: the file name, the name the family,
// variation and category are read from, and outside a flat scan the pack ("Library") and the
// product id of a pack folder ("<product>_<pack>", a folder name containing "TqMP").
struct sBeatPath {
    std::string fileName;
    std::string beatName;
    std::string library;
    std::string productId;
};
sBeatPath splitBeatPath(const std::string& path, bool flat);

// A groove name "<group>_V_<variant>_C_<category>", with "_G_" marking the main variation
// and "_F_" a fill anywhere; each text without outer spaces.
struct sBeatName {
    std::string group;
    std::string variant;
    std::string category;
    bool mainVariant = false;
    bool fill = false;
};
sBeatName splitBeatName(const std::string& name);

// The MD5 (32 lower-case hex digits) of the file's MidiData hex text.
std::string beatMidiMD5(const cMidiFile& file);

// Adds a record for every new groove of the domain's ".mid" files to `out` (not cleared
// first). kitPiecesCsv is the kit-piece table the key maps map through. With flat, paths
// carry no pack folder.
void buildBeatDB(const std::shared_ptr<Model::iStore>& store, const std::string& kitPiecesCsv, cBeatsDB& out,
                 const std::string& domain, bool flat);

// Runs the first track through the note-map filter (reverse: back to the kit's notes) on
// times from the track's start, so later events keep their times when one is dropped; the
// track keeps its end. False, the file untouched, when the track is too long for that.
bool filterFirstTrack(cVqMidiFilterEdrummingandCustomMapping& filter, cMidiFile& file, bool reverse);

// The caches of one scan: key-map path -> whether the file exists, and -> its mapping.
using tKeyMapExistence = std::map<std::string, bool>;
using tKeyMapMappings = std::map<std::string, std::shared_ptr<pVqMidiFilterEdrummingandCustomMapping>>;

// Remaps the first track of a pack's MIDI file ("<folder>/<...>.mid" of "extmidi") through
// the key map "<folder>/<folder>.Tq2Map" when that exists. The key map's text is read as
// data, never run.
void loadKeyMapResource(const cCSVTable& kitPieces, const std::string& midiPath, cMidiFile& file,
                        tKeyMapMappings& mappings, const std::shared_ptr<Model::iStore>& store,
                        tKeyMapExistence& existence);
