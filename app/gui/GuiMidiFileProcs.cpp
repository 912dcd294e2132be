// The MIDI file procs: grooves moved between MIDI files in a domain, hex text in rows and
// strings, Lua tables and the rows of a MIDI player slot; the recorded MIDI of all instances
// merged; a MIDI text made the recorder's event list; trigger presets.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "BeatDBScan.h"
#include "BeatsDatabase.h"
#include "GuiMidiRows.h"
#include "GuiProcArgs.h"
#include "LuaGGUIWindow.h"
#include "MidiFileLoading.h"
#include "MidiLuaTable.h"
#include "MidiPlayerData.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;
using guimidi::hasArg;
using PlugWrap::cMidiEvent;

// The resource's file, its tracks merged; a missing resource gives a file without tracks.
cMidiFile readMidiResource(iPelmorGlobals& globals, const LuaValueList& p, size_t domainArg, size_t pathArg,
                           size_t flatArg) {
    // The positions are passed in because the procs order their arguments differently:
    // loadMidiFile takes the domain first, setTrigPresetMidi the path.
    const std::string domain = procArg(p, domainArg).asString();
    const std::string path = procArg(p, pathArg).asString();
    const bool flat = procArg(p, flatArg).asBoolean();
    cMidiFile file;
    if (globals.resourceExists(domain, path, flat))
        loadMidiFileResource(globals, domain, path, flat, file);
    return file;
}

// A slot the script leaves out is slot 1. A given number is passed on as it is, without a range
// check here.
int32_t slotArg(const LuaValueList& p, size_t i) { return hasArg(p, i) ? p[i].asInteger() : 1; }

// A file without a usable tempo or division still writes its rows: an empty groove.
void writePlayer(Model::iStore& store, const cMidiFile& file, const std::string& player, int32_t slot) {
    cMidiPlayerData data;
    midiFileToPlayerData(file, data);
    MidiPlayerDataToModel(data, store, player, slot);
}

// A nonzero result from write() is a failure. Bytes written up to then are dropped, so an empty
// vector is the one sign of failure that saveMidiBytes has to test.
std::vector<uint8_t> midiBytes(const cMidiFile& file, int flags, const char* name) {
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    if (file.write(&sink, flags, name) != 0)
        bytes.clear();
    return bytes;
}

// No bytes means the writer failed: no file is written then.
void saveMidiBytes(iPelmorGlobals& globals, const std::string& domain, const std::string& path,
                   const std::vector<uint8_t>& bytes, const char* failure) {
    if (bytes.empty())
        throw std::runtime_error(failure);
    globals.saveRawResource(domain, path, false, bytes.data(), static_cast<int32_t>(bytes.size()));
}

// The name sits in a fixed array and may fill it without a closing zero, so the search for its end
// stops at the array's size.
std::string trackName(const cMidiTrack& track) {
    return std::string(track.fName, strnlen(track.fName, sizeof track.fName));
}

// Deltas to times from the start, held inside int32.
void deltasToTimes(std::vector<cMidiEvent>& events) {
    // The sum runs in 64 bits and is capped before it is stored, so it cannot overflow. Negative
    // deltas count as 0: 10, -5, 20 become 10, 10, 30. Times therefore never go down, and the last
    // event holds the largest one.
    int64_t time = 0;
    for (cMidiEvent& e : events) {
        time = std::min<int64_t>(time + std::max(e.time, 0), INT32_MAX);
        e.time = static_cast<int32_t>(time);
    }
}

}  // namespace

void cLuaGGUIWindow::registerMidiFileProcs() {
    // loadMidiFile and loadMidiFileToHex share their reading.
    const auto loadMidi = [this](const LuaValueList& p, LuaValueList& r, bool toHex) {
        const cMidiFile file = readMidiResource(*fGlobals, p, 1, 2, 3);
        // With a player name the file goes into that player's rows and nothing is returned. A
        // missing file also takes this path and leaves an empty groove. The hex variant ignores
        // arguments 4 and 5.
        if (!toHex && hasArg(p, 4)) {
            writePlayer(*fStore, file, p[4].asString(), slotArg(p, 5));
            return;
        }
        // A script gets nil both for a missing resource and for a file without tracks, whichever
        // of the two formats it asked for.
        if (file.fTracks.empty()) {
            r.push_back(Diluculum::Nil);
            return;
        }
        if (toHex) {
            r.push_back(LuaValue(beatMidiToHex(file)));
            return;
        }
        Diluculum::LuaValueMap table;
        MidiFileToLuaTable(file, table);
        r.push_back(LuaValue(table));
    };
    // The shared lambda is captured by value: the local one ends when this method returns, while
    // the procs are called later.
    addProc("loadMidiFile", [loadMidi](const LuaValueList& p, LuaValueList& r) { loadMidi(p, r, false); });
    addProc("loadMidiFileToHex", [loadMidi](const LuaValueList& p, LuaValueList& r) { loadMidi(p, r, true); });

    addProc("saveMidiFile", [this](const LuaValueList& p, LuaValueList&) {
        const std::string domain = procArg(p, 1).asString();
        const std::string path = procArg(p, 2).asString();
        cMidiFile file;
        // The whole file is built from the table in memory and turned into bytes before anything
        // is saved, so an error in the table leaves a file already on disk as it was.
        LuaTableToMidiFile(procArg(p, 3).asTable(), file);
        saveMidiBytes(*fGlobals, domain, path, midiBytes(file, 0, nullptr), "SaveMidiFile Failed!");
    });

    // The counterpart of loadMidiFile with a player name: the same rows are written, but from a
    // table instead of a resource.
    addProc("setMidiFile", [this](const LuaValueList& p, LuaValueList&) {
        cMidiFile file;
        LuaTableToMidiFile(procArg(p, 1).asTable(), file);
        writePlayer(*fStore, file, procArg(p, 2).asString(), slotArg(p, 3));
    });

    // setTextMidiFile and saveMidiFileFromHex both start from the hex text of a row.
    const auto rowMidi = [this](const LuaValueList& p, cMidiFile& file) {
        // An empty row leaves the file as the caller made it, and the caller goes on with it:
        // setTextMidiFile then fills the player from a file without tracks.
        std::string text;
        fStore->getString(Model::requireRow(fStore, procArg(p, 1).asString()), text);
        if (!text.empty())
            guimidi::readHexMidi(text, file);
    };
    addProc("setTextMidiFile", [this, rowMidi](const LuaValueList& p, LuaValueList& r) {
        cMidiFile file;
        rowMidi(p, file);
        writePlayer(*fStore, file, procArg(p, 2).asString(), slotArg(p, 3));
        // The denominator is stored as a power of two: 6 and 3 give "6/8". The clamp and the
        // 64-bit one keep the shift defined for odd values in the file.
        const int32_t exponent = std::clamp(file.fTimeSign[1], 0, 31);
        r.push_back(LuaValue(std::to_string(file.fTimeSign[0]) + "/" + std::to_string(uint64_t{1} << exponent)));
        // The tempo is in microseconds per quarter note, so 500000 gives 120 BPM. A tempo of 0 is
        // replaced by 1 to avoid dividing by zero.
        r.push_back(LuaValue(60000000.0 / (file.fTempo != 0 ? file.fTempo : 1)));
        r.push_back(LuaValue(file.fTracks.empty() ? std::string() : trackName(file.fTracks[0])));
    });
    addProc("saveMidiFileFromHex", [this, rowMidi](const LuaValueList& p, LuaValueList&) {
        cMidiFile file;
        rowMidi(p, file);
        const std::string path = procArg(p, 2).asString();
        const std::string name = hasArg(p, 3) ? p[3].asString() : std::string();
        // The name counts only when the script gave one that is not empty; without the flag the
        // empty string passed to the writer below is not marked as a name.
        int flags = name.empty() ? 0 : kMidiWriteNameArgument;
        if (hasArg(p, 4) && p[4].asBoolean())
            flags += kMidiWriteNoTempo | kMidiWriteNoTimeSign;
        // -1 means no map, the same as leaving the argument out. Any other index that names no map
        // throws in flushedFilterMap, before a file is saved.
        if (hasArg(p, 5) && p[5].asInteger() != -1) {
            cMidiFilterMapWithModel& map = flushedFilterMap(p[5].asInteger(), "saveMidiFileFromHex");
            // The filter changes only the file in memory; the row keeps its text. A failure here
            // stops the proc before the save.
            if (!filterFirstTrack(map.getFilter(), file, true))
                throw std::runtime_error("SaveMidiFile Failed!");
        }
        saveMidiBytes(*fGlobals, "user", path, midiBytes(file, flags, name.c_str()), "SaveMidiFile Failed!");
    });

    addProc("saveMidiFileFromEvents", [this](const LuaValueList& p, LuaValueList&) {
        const std::string player = procArg(p, 1).asString();
        const int32_t slot = procArg(p, 2).asInteger();
        const std::string path = procArg(p, 3).asString();
        const std::string name = procArg(p, 4).asString();
        const bool noTempo = hasArg(p, 5) && p[5].asBoolean();
        // All four rows have to exist: a missing one throws here, before any file is built or
        // saved.
        const int32_t lengthRow = Model::requireRow(fStore, player + "_LengthPPQ");
        const int32_t timeSignRow = Model::requireRow(fStore, player + "_TimeSign");
        const int32_t tempoRow = Model::requireRow(fStore, player + "_TempoBPM");
        const int32_t eventsRow = Model::requireRow(fStore, midiPlayerEventsRowName(player, slot));
        std::vector<int32_t> timeSign;
        Model::getRawDataInts(fStore, timeSignRow, timeSign);
        std::vector<cMidiEvent> events;
        Model::getRawDataEvents(fStore, eventsRow, events);
        cMidiFile file;
        // No usable tempo: no file, so a groove saved before is not replaced by an empty one.
        if (!midiFileFromEvents(events, file, fStore->getFloat(tempoRow), fStore->getFloat(lengthRow), timeSign))
            throw std::runtime_error("Save Midi file from events Failed");
        // Unlike in saveMidiFileFromHex, the name flag is set even when the name is empty.
        const int flags = kMidiWriteNameArgument | (noTempo ? kMidiWriteNoTempo | kMidiWriteNoTimeSign : 0);
        saveMidiBytes(*fGlobals, "user", path, midiBytes(file, flags, name.c_str()), "Save Midi file from events Failed");
    });

    addProc("setTrigPresetMidi", [this](const LuaValueList& p, LuaValueList&) {
        const cMidiFile file = readMidiResource(*fGlobals, p, 2, 1, 3);
        const std::string player = procArg(p, 4).asString();
        const std::string suffix = procArg(p, 5).asString();
        const int32_t normal = procArg(p, 6).asInteger();
        const int32_t accent = procArg(p, 7).asInteger();
        const int32_t accentVelocity = procArg(p, 8).asInteger();
        // Without tracks the player's rows stay as they are, where loadMidiFile would write an
        // empty groove.
        if (file.fTracks.empty())
            return;
        // Times stay in the file's own ticks; every event gets a note, controllers too.
        std::vector<cMidiEvent> events = file.fTracks[0].fEvents;
        // An accent note of 0 switches accents off. With normal 36, accent 38 and a threshold of
        // 100, velocity 110 gives note 38 and velocity 90 gives note 36.
        for (cMidiEvent& e : events)
            e.data1 = static_cast<uint8_t>(accent != 0 && e.data2 >= accentVelocity ? accent : normal);
        // Has to run before the last time is read below: until then each event holds only its
        // distance from the one before.
        deltasToTimes(events);
        const int64_t last = events.empty() ? 0 : events.back().time;
        // The length is in whole quarters and lies past the last event: an event exactly on the
        // second quarter line gives three quarters, and an empty track gives one.
        fStore->setFloat(Model::requireRow(fStore, player + "_LengthPPQ"),
                         static_cast<float>((last / kPlayerTicksPerQuarter + 1) * kPlayerTicksPerQuarter));
        // The file's own tempo is not used: a preset gets 60 BPM here whatever the file says.
        fStore->setFloat(Model::requireRow(fStore, player + "_TempoBPM"), 60.0f);
        guimidi::writeEventRow(*fStore, Model::requireRow(fStore, player + "_" + suffix), std::move(events));
    });

    addProc("mergeMidiOfAllPlugInstances", [this](const LuaValueList& p, LuaValueList& r) {
        const int32_t row = Model::requireRow(fStore, procArg(p, 1).asString());
        const int32_t instances = fStore->getNumStores();
        // With fewer than two instances there is nothing to merge, and the row keeps its text.
        if (instances >= 2) {
            std::vector<std::string> texts;
            fStore->getStringInAllStores(row, texts);
            cMidiFile merged;
            for (const std::string& text : texts) {
                // Each text is read into a file of its own, so one that cannot be read leaves no
                // half-read tracks in the merged file.
                cMidiFile one;
                if (text.empty() || !guimidi::readHexMidi(text, one))
                    continue;
                // The first file with tracks gives division, tempo and time signature.
                if (merged.fTracks.empty())
                    merged = std::move(one);
                else
                    merged.appendTracks(one);
            }
            // Runs once, after the tracks of all readable texts have been collected.
            merged.mergeTracks(0xFFFF, true);
            // When no instance had a readable text there are no tracks, and the row is left
            // unchanged.
            if (!merged.fTracks.empty()) {
                const std::string text = beatMidiToHex(merged);
                fStore->setData(row, text.c_str(), -1);
            }
        }
        // The count is returned even when nothing was merged, so the script can tell a lone
        // instance from several.
        r.push_back(LuaValue(instances));
    });

    addProc("setRecordedMidiEventsFromMidiText", [this](const LuaValueList& p, LuaValueList&) {
        cMidiFile file;
        const bool parsed = guimidi::readHexMidi(procArg(p, 1).asString(), file);
        // A reference to the recorder's own list, so the changes below are made in the recorder
        // itself.
        std::vector<cMidiEvent>& recorded = fRecorder->recordedEvents();
        // Cleared whether or not the text could be read: a bad text empties both the recorder's
        // list and the row.
        recorded.clear();
        if (parsed && !file.fTracks.empty()) {
            recorded = file.fTracks[0].fEvents;
            // A file track holds deltas, while the recorder's list holds times from the start, as
            // its take() stores them.
            deltasToTimes(recorded);
            for (cMidiEvent& e : recorded)
                Block::maskMidiDataBytes(e);
        }
        // The list is passed as a copy, not moved, because the recorder goes on using it.
        guimidi::writeEventRow(*fStore, Model::requireRow(fStore, "RecordedMidiEvents"), recorded);
    });
}
