/*
 * Scans a domain's MIDI files into the beat database. buildBeatDB lists the files and takes each
 * through the same steps: load, remap by the pack's key map in the user's MIDI domain, describe
 * from path, name and groove analysis, hash, and add unless a file with the same name and content
 * came before. The order matters, since the remap changes the notes that the analysis and the hash
 * read. Key-map lookups and filters are cached for one scan. loadKeyMapResource gives the same
 * remap to a single file, with caches its caller owns.
 */
#include "BeatDBScan.h"

#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <set>
#include <vector>

#include "GrooveAnalysis.h"
#include "KeyMapText.h"
#include "LogUtils.h"
#include "MidiFileLoading.h"
#include "PelmorGlobals.h"
#include "StringUtils.h"

namespace {

// Only the user's MIDI folder holds packs with key maps.
const char* const kKeyMapDomain = "extmidi";

std::string trimmed(std::string text)
{
    trimSpaces(text.data());
    text.resize(std::char_traits<char>::length(text.c_str()));
    return text;
}

}  // namespace

// Example: "TqMP7_Rock/Slow/Verse_V_A.mid" gives product "TqMP7", library "Rock", file name
// "Verse_V_A.mid" and beat name "Verse_V_A"; the middle folder is not kept. A folder without
// "TqMP" is the library as a whole, and a flat path sets neither library nor product.
sBeatPath splitBeatPath(const std::string& path, bool flat)
{
    sBeatPath out;
    if (flat) {
        out.fileName = path;
        out.beatName = path.substr(0, path.find(".mid"));
        return out;
    }
    const size_t slash = path.find('/');
    if (slash != std::string::npos) {
        const std::string folder = path.substr(0, slash);
        if (folder.find("TqMP") != std::string::npos) {
            const size_t underscore = folder.find('_');
            out.productId = folder.substr(0, underscore);
            out.library = underscore == std::string::npos ? std::string() : folder.substr(underscore + 1);
        } else {
            out.library = folder;
        }
    }
    const size_t last = path.rfind('/');
    out.fileName = last == std::string::npos ? path : path.substr(last + 1);
    out.beatName = out.fileName.substr(0, out.fileName.find(".mid"));
    return out;
}

// Copies characters into the current field until a marker switches it: "Rock_V_A_C_Slow_F_" gives
// group "Rock", variant "A", category "Slow" and the fill flag. _G_ and _F_ only set flags, so
// text after them goes on in the same field. Each marker takes both its underscores, so two in a
// row cannot share one: in "A_F_G_" only _F_ is found.
sBeatName splitBeatName(const std::string& name)
{
    sBeatName out;
    std::string* current = &out.group;
    for (size_t i = 0; i < name.size();) {
        if (name.compare(i, 3, "_V_") == 0)
            current = &out.variant;
        else if (name.compare(i, 3, "_C_") == 0)
            current = &out.category;
        else if (name.compare(i, 3, "_G_") == 0)
            out.mainVariant = true;
        else if (name.compare(i, 3, "_F_") == 0)
            out.fill = true;
        else {
            *current += name[i++];
            continue;
        }
        i += 3;
    }
    out.group = trimmed(out.group);
    out.variant = trimmed(out.variant);
    out.category = trimmed(out.category);
    return out;
}

std::string beatMidiMD5(const cMidiFile& file)
{
    const std::string hex = beatMidiToHex(file);
    return juce::MD5(hex.data(), hex.size()).toHexString().toStdString();
}

// The filter works on times within one block, so the deltas become times from the track's
// start for the run and deltas again afterwards: a dropped event takes no time with it, and
// the track keeps its end.
bool filterFirstTrack(cVqMidiFilterEdrummingandCustomMapping& filter, cMidiFile& file, bool reverse)
{
    if (file.fTracks.empty())
        return true;
    cMidiTrack& track = file.fTracks[0];
    // Summed in 64 bits and checked before any event is touched, so a false return leaves the
    // track as it was.
    int64_t total = 0;
    for (const PlugWrap::cMidiEvent& e : track.fEvents)
        total += std::max(e.time, 0);
    if (total > std::numeric_limits<int32_t>::max())
        return false;
    int32_t at = 0;
    for (PlugWrap::cMidiEvent& e : track.fEvents) {
        at += std::max(e.time, 0);
        e.time = at;
    }
    // Example: deltas 0, 120, 120 with padding 60 become times 0, 120, 240 and end 300. If the
    // filter drops the last event, the deltas are 0 and 120 again and the padding grows to 300 -
    // 120 = 180.
    const int64_t end = static_cast<int64_t>(at) + std::max(track.fEndPadding, 0);

    filter.processEvents(static_cast<int32_t>(total), track.fEvents, reverse);

    int32_t previous = 0;
    for (PlugWrap::cMidiEvent& e : track.fEvents) {
        // An event the filter put before its predecessor moves up to it, so no delta is negative.
        const int32_t time = std::max(e.time, previous);
        e.time = time - previous;
        previous = time;
    }
    track.fEndPadding = static_cast<int32_t>(
        std::clamp<int64_t>(end - previous, 0, std::numeric_limits<int32_t>::max()));
    return true;
}

namespace {

// The pack's mapping as a scan starts it: the kit pieces and the fixed settings of an
// offline run, then the key map's notes. False when the key map's text cannot be read.
bool makeKeyMapping(iPelmorGlobals& globals, const cCSVTable& kitPieces, const std::string& mapPath,
                    cVqMidiFilterEdrummingandCustomMapping& filter)
{
    filter.loadKitPieceSlotTable(kitPieces);
    filter.setParam(NoteMapping::kSampleRate, 44100.0f);
    filter.setParam(NoteMapping::kChickSensitivity, 0.0f);
    filter.setParam(NoteMapping::kSplashSensitivity, 0.0f);
    filter.setParam(NoteMapping::kCCLearnActive, 0.0f);
    filter.setParam(NoteMapping::kNoProcessing, 0.0f);

    std::string text;
    try {
        globals.getTextResource(kKeyMapDomain, mapPath, false, text);
    } catch (const std::exception& e) {
        VEMORA_TRACE("loadKeyMapResource: cannot read %s: %s", mapPath.c_str(), e.what());
        return false;
    }
    std::vector<std::pair<int32_t, float>> entries;
    std::vector<std::string> skipped;
    if (!readKeyMapText(text, entries, &skipped)) {
        VEMORA_TRACE("loadKeyMapResource: %s is no key-map table; its pack keeps no key map", mapPath.c_str());
        return false;
    }
    for (const std::string& key : skipped)
        VEMORA_TRACE("loadKeyMapResource: %s: ignored entry \"%s\"", mapPath.c_str(), key.c_str());
    // Applied last, so an entry that names one of the parameters set above replaces the fixed
    // value.
    for (const auto& entry : entries)
        filter.setParam(entry.first, entry.second);
    return true;
}

void remapFirstTrack(cVqMidiFilterEdrummingandCustomMapping& filter, cMidiFile& file, const std::string& midiPath)
{
    if (!filterFirstTrack(filter, file, false))
        VEMORA_TRACE("loadKeyMapResource: %s is too long to remap; kept as it is", midiPath.c_str());
}

void loadKeyMap(iPelmorGlobals& globals, const cCSVTable& kitPieces, const std::string& midiPath, cMidiFile& file,
                tKeyMapMappings& mappings, const std::shared_ptr<Model::iStore>& store, tKeyMapExistence& existence)
{
    const size_t slash = midiPath.find('/');
    if (slash == std::string::npos)
        return;
    // The key map carries its folder's name: "PackA/sub/x.mid" looks for "PackA/PackA.Tq2Map". A
    // file outside any folder belongs to no pack and is left alone.
    const std::string folder = midiPath.substr(0, slash);
    const std::string mapPath = folder + "/" + folder + ".Tq2Map";

    // The answer is kept, also when it is no, so a pack is looked up once per cache and not once
    // for each file.
    auto known = existence.find(mapPath);
    if (known == existence.end())
        known = existence.emplace(mapPath, globals.resourceExists(kKeyMapDomain, mapPath, false)).first;
    if (!known->second)
        return;

    // A key present with a null mapping means the map was tried and failed, so it is not read
    // again. A good mapping is one filter shared by the pack's files, which pass through it one
    // after another.
    auto mapping = mappings.find(mapPath);
    if (mapping == mappings.end()) {
        auto made = std::make_shared<pVqMidiFilterEdrummingandCustomMapping>(store, std::string());
        // A key map that cannot be read leaves its whole pack as it is (cached as no mapping):
        // a filter without key-map values would drop every note of the pack's later files.
        if (!makeKeyMapping(globals, kitPieces, mapPath, *made->get()))
            made.reset();
        mapping = mappings.emplace(mapPath, made).first;
    }
    if (mapping->second)
        remapFirstTrack(*mapping->second->get(), file, midiPath);
}

}  // namespace

// Does not test the domain as buildBeatDB does: the key map is looked up in the user's MIDI folder
// whatever domain the file came from, so the caller decides when that fits. Passing the same two
// maps again saves reading the pack's key map for each file.
void loadKeyMapResource(const cCSVTable& kitPieces, const std::string& midiPath, cMidiFile& file,
                        tKeyMapMappings& mappings, const std::shared_ptr<Model::iStore>& store,
                        tKeyMapExistence& existence)
{
    const std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
    loadKeyMap(*globals, kitPieces, midiPath, file, mappings, store, existence);
}

namespace {

// Fills the record of one file whose MIDI it already holds (remapped where its pack says so),
// so the feel columns describe the MIDI stored; false when the file is to be left out.
bool describeBeat(const std::string& path, bool flat, cBeatRecord& record)
{
    const sBeatPath where = splitBeatPath(path, flat);
    const sBeatName name = splitBeatName(where.beatName);

    const cMidiFile& file = record.MidiFile;
    cGrooveAnalysis analysis;
    if (!analyseBeatGroove(analysis, file, 16, 2).fValid) {
        VEMORA_TRACE("buildBeatDB: %s holds no groove; skipped", path.c_str());
        return false;
    }

    record.FileName = where.fileName;
    record.Group = name.group;
    record.Variant = name.variant;
    record.Category = name.category;
    record.IsMainVariant = name.mainVariant;
    record.Library = where.library;
    record.ProductId = where.productId;
    // The second number is a power of two: {6, 3} gives "6/8". The clamp keeps the text within the
    // buffer, as 2^255 has 77 digits.
    char timeSign[128];
    std::snprintf(timeSign, sizeof timeSign, "%d/%.0f", file.fTimeSign[0],
                  std::ldexp(1.0, std::clamp(file.fTimeSign[1], 0, 255)));
    record.TimeSign = timeSign;
    // Microseconds per quarter note to beats per minute: 500000 gives 120.
    record.Tempo = static_cast<float>(60000000.0 / file.fTempo);  // > 0, or the analysis failed
    record.IsFill = name.fill;
    record.IsBeat = !name.fill;
    record.Swing = analysis.fSwing;
    record.Complexity = analysis.fOffBeatRatio;
    record.Intensity = analysis.fIntensity;
    record.HH_Type = analysis.fHiHatType;
    record.SN_Type = analysis.fSnareType;
    // A ride pattern is read from grid 1, the other hi-hat types from grid 3.
    record.HH_Vel = gridHitsToPattern(analysis.fGrid[analysis.fHiHatType == kGrooveRide ? 1 : 3]);
    record.SN_Vel = gridHitsToPattern(analysis.fGrid[4]);
    record.KK_Vel = gridHitsToPattern(analysis.fGrid[5]);
    record.IsFavorite = false;
    return true;
}

}  // namespace

void buildBeatDB(const std::shared_ptr<Model::iStore>& store, const std::string& kitPiecesCsv, cBeatsDB& out,
                 const std::string& domain, bool flat)
{
    const std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
    std::vector<std::string> paths;
    globals->getFlatFileList(domain, "mid", flat, true, false, paths);
    VEMORA_TRACE("buildBeatDB: Found %d midi files in %s domain", static_cast<int>(paths.size()), domain.c_str());

    const cCSVTable kitPieces(kitPiecesCsv.data(), static_cast<ptrdiff_t>(kitPiecesCsv.size()), ',', '"', '\r',
                              '\n');
    // Keys are the MD5 followed by the file name. The same MIDI under another name is kept; a copy
    // with the same name in another folder is a duplicate.
    std::set<std::string> seen;
    tKeyMapMappings mappings;
    tKeyMapExistence existence;
    const bool keyMaps = domain == kKeyMapDomain;
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::string& path = paths[i];
        // For 250 files this traces 0.40%, 40.40% and 80.40%; the line after the loop reports
        // 100%.
        if (i % 100 == 0)
            VEMORA_TRACE("Midi scan %.02f%% complete.", static_cast<double>(i + 1) / paths.size() * 100.0);
        // One file that cannot be read leaves the rest of the scan alone.
        try {
            cBeatRecord record;
            loadMidiFileResource(*globals, domain, path, flat, record.MidiFile);
            if (keyMaps)
                loadKeyMap(*globals, kitPieces, path, record.MidiFile, mappings, store, existence);
            if (!describeBeat(path, flat, record))
                continue;
            record.MidiMD5 = beatMidiMD5(record.MidiFile);
            if (seen.insert(record.MidiMD5 + record.FileName).second)
                out.addBeat(std::move(record));
            else
                VEMORA_TRACE("Found duplicate midi file %s", path.c_str());
        } catch (const std::exception& e) {
            VEMORA_TRACE("buildBeatDB: skipped %s: %s", path.c_str(), e.what());
        }
    }
    VEMORA_TRACE("Midi scan 100%% complete.");
}
