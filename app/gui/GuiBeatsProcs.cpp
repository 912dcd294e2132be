// The groove-library procs: the script browses, edits and maintains the window's beats
// database, reads grooves out of it into MIDI players, and writes MidiDb.csv files.
#include <juce_core/juce_core.h>
#include <juce_cryptography/juce_cryptography.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>
#include <stdexcept>

#include "BeatDBScan.h"
#include "BeatsQuery.h"
#include "GrooveAnalysis.h"
#include "GuiProcArgs.h"
#include "LogUtils.h"
#include "LuaGGUIWindow.h"
#include "MidiPlayerData.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;
using Diluculum::LuaValueMap;

// Shown in place of an empty Variant. setBeatIsFavorite also takes it as a name for all the
// variants of a group.
const char* const kMainVariationLabel = "- Main Variation -";

// The digest covers the characters of the text as given, not the MIDI bytes that a hex text stands
// for. The same groove written with other letter case therefore gets another digest.
std::string md5Hex(const std::string& text) {
    return juce::MD5(text.data(), text.size()).toHexString().toStdString();
}

// A number of the script, finite (0 otherwise): it is written to MidiDb.csv files.
float finiteNumber(const LuaValue& v) {
    const double d = v.asNumber();
    return std::isfinite(d) ? static_cast<float>(d) : 0.0f;
}

// "numerator/denominator" of a file's time signature; a denominator exponent no file of
// sensible music has reads as its nearest power of two.
std::string timeSignText(const cMidiFile& file) {
    // The file stores the denominator as a power of two: 6 with exponent 3 reads as "6/8". The
    // limit of 30 keeps the shift inside a positive 32-bit integer.
    const int32_t exponent = std::clamp(file.fTimeSign[1], 0, 30);
    return std::to_string(file.fTimeSign[0]) + "/" + std::to_string(1 << exponent);
}

// The tempo is in microseconds per quarter note, so 500000 gives 120 BPM. A zero tempo counts as 1
// to avoid a division by zero.
double tempoBpm(const cMidiFile& file) { return 60000000.0 / (file.fTempo == 0 ? 1 : file.fTempo); }

// Each text gets a table of its own, with keys counted from 1 as Lua does: the texts A and B
// become {{"A"}, {"B"}}. An empty list gives an empty table.
LuaValueMap listTable(const std::vector<std::string>& texts) {
    LuaValueMap table;
    for (size_t i = 0; i < texts.size(); ++i) {
        LuaValueMap item;
        item[LuaValue(1)] = LuaValue(texts[i]);
        table[LuaValue(static_cast<double>(i + 1))] = LuaValue(item);
    }
    return table;
}

}  // namespace

// The list does not go back as a result: it is written as a Lua table text into the store row
// named by the prefix, for example "XListVariants_Entries" for the prefix "X". An index outside
// the records throws before the row is touched.
void cLuaGGUIWindow::writeBeatVariantsList(const std::string& prefix, int32_t recordIndex) {
    cBeatsDB& db = *fBeatsDB;
    if (recordIndex < 0 || recordIndex >= db.getRecordCount())
        throw std::runtime_error("getBeatVariants() no beat with id " + std::to_string(recordIndex));
    std::vector<std::pair<int32_t, bool>> pairs;
    // Each pair holds a record index and a flag; entries whose flag is false stay in the list but
    // are marked "isExcluded" below.
    db.getVariants(recordIndex, pairs);
    struct sLine {
        std::string label;
        int32_t index;
        bool inResult;
    };
    std::vector<sLine> lines;
    for (const auto& pair : pairs) {
        const std::string& variant = db.recordAt(pair.first).Variant;
        lines.push_back({variant.empty() ? kMainVariationLabel : variant, pair.first, pair.second});
    }
    // Sorting is by byte value, so the main variation's label, which starts with "-", comes before
    // names that start with a digit or a letter. Equal labels keep the order getVariants gave
    // them.
    std::stable_sort(lines.begin(), lines.end(), [](const sLine& a, const sLine& b) { return a.label < b.label; });
    // Labels and the group come from pack files and CSV cells: the script evaluates this text,
    // so they go in as escaped literals (plain names read exactly as before).
    const std::string group = luaQuotedString(db.recordAt(recordIndex).Group);
    std::string text = "{\n";
    for (const sLine& line : lines) {
        // An entry reads { "12", "Fill A", "127", "Rock" } for record 12 with a tempo of 127.9:
        // index and tempo are written as quoted strings, and the tempo loses its fraction.
        text += "{ " + luaQuotedString(std::to_string(line.index)) + ", " + luaQuotedString(line.label) + ", " +
                luaQuotedString(std::to_string(truncToInt32(db.recordAt(line.index).Tempo))) + ", " + group;
        text += line.inResult ? " },\n" : ", \"isExcluded\" },\n";
    }
    text += "}";
    const std::string rowName = prefix + "ListVariants_Entries";
    int32_t row = fStore->find(rowName.c_str());
    if (row == -1)
        row = Model::findOrCreateString(fStore, rowName, "");
    // The size counts the terminating zero as well, hence the + 1.
    fStore->setData(row, text.c_str(), static_cast<int32_t>(text.size() + 1));
}

// The procs registered here read the script's arguments from index 1 on. Beat ids are positions in
// the record list, so an id obtained before a removal may name another record afterwards.
void cLuaGGUIWindow::registerBeatsProcs() {
    // A beat id of the script, or -1 when it names no record.
    auto beatId = [this](const LuaValueList& p, size_t i) {
        // The finite test comes before the integer conversion, because NaN or infinity has no
        // integer value to compare with the record count.
        if (!std::isfinite(procArg(p, i).asNumber()))
            return -1;
        const int32_t id = p[i].asInteger();
        return id >= 0 && id < fBeatsDB->getRecordCount() ? id : -1;
    };

    addProc("addBeatToDB", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string hex = procArg(p, 1).asString();
        // An empty text adds nothing and returns no value, and the other arguments are not looked
        // at.
        if (hex.empty())
            return;
        cBeatRecord b;
        b.FileName = procArg(p, 2).asString();
        b.Group = procArg(p, 3).asString();
        b.Variant = procArg(p, 4).asString();
        b.Library = procArg(p, 5).asString();
        b.ProductId = procArg(p, 6).asString();
        b.Category = procArg(p, 7).asString();
        b.TimeSign = procArg(p, 8).asString();
        b.Tempo = finiteNumber(procArg(p, 9));
        b.IsBeat = procArg(p, 10).asBoolean();
        b.IsFill = procArg(p, 11).asBoolean();
        b.Swing = finiteNumber(procArg(p, 12));
        b.Complexity = finiteNumber(procArg(p, 13));
        b.Intensity = finiteNumber(procArg(p, 14));
        b.HH_Type = hihatTypeFromName(procArg(p, 15).asString());
        b.SN_Type = snareTypeFromName(procArg(p, 16).asString());
        b.HH_Vel = procArg(p, 17).asInteger();
        b.SN_Vel = procArg(p, 18).asInteger();
        b.KK_Vel = procArg(p, 19).asInteger();
        b.IsFavorite = procArg(p, 20).asBoolean();
        // A text that is no MIDI file still adds its record, with what the reader made of it.
        beatMidiFromHex(hex, b.MidiFile);
        // The digest is taken from the hex text itself, the same way getPresetMidiBeatId does it
        // for a preset's row; the two match only when the texts are identical.
        b.MidiMD5 = md5Hex(hex);
        r.push_back(LuaValue(fBeatsDB->addBeat(std::move(b))));
    });

    addProc("analyzeTextMidi", [](const LuaValueList& p, LuaValueList& r) {
        const std::string hex = procArg(p, 1).asString();
        cMidiFile file;
        cGrooveAnalysis a;
        bool valid = false;
        if (!hex.empty()) {
            cMidiParserReadTextMem source(hex.c_str());
            // read() answers 0 on success, and the analysis runs only then. An empty text, an
            // unreadable file and an analysis without a valid result all lead to the defaults
            // below.
            valid = file.read(source) == 0 && analyseBeatGroove(a, file, 16, 2).fValid;
        }
        if (!valid) {
            // The defaults have the same count, order and kinds as the eight analysed results
            // further down, so the script can unpack either answer in the same way.
            for (const LuaValue& v : {LuaValue(0.5), LuaValue(1), LuaValue(0.5), LuaValue("HH"), LuaValue("Snare"),
                                      LuaValue(1536), LuaValue(1536), LuaValue(1536)})
                r.push_back(v);
            return;
        }
        r.push_back(LuaValue(a.fSwing));
        r.push_back(LuaValue(a.fOffBeatRatio));
        r.push_back(LuaValue(a.fIntensity));
        r.push_back(LuaValue(hihatTypeName(a.fHiHatType)));
        r.push_back(LuaValue(snareTypeName(a.fSnareType)));
        // A ride groove takes this pattern from grid row 1, the other hi-hat types take it from
        // row 3. The two patterns after it come from fixed rows.
        r.push_back(LuaValue(gridHitsToPattern(a.fGrid[a.fHiHatType == kGrooveRide ? 1 : 3])));
        r.push_back(LuaValue(gridHitsToPattern(a.fGrid[4])));
        r.push_back(LuaValue(gridHitsToPattern(a.fGrid[5])));
    });

    addProc("dumpMidiDbtoFile", [this](const LuaValueList& p, LuaValueList&) {
        fBeatsDB->writeBeatCsv(*fGlobals, procArg(p, 1).asString(), procArg(p, 2).asString(), false);
    });

    addProc("getBeatFileName", [this, beatId](const LuaValueList& p, LuaValueList& r) {
        const int32_t id = beatId(p, 1);
        if (id == -1) {
            tracePrintf("Requested file name of non existing beat id=%d", static_cast<int>(p[1].asInteger()));
            // An unknown id gives an empty text here, whereas getBeatFromDB returns no value at
            // all.
            r.push_back(LuaValue(""));
            return;
        }
        r.push_back(LuaValue(fBeatsDB->recordAt(id).FileName));
    });

    addProc("getBeatFromDB", [this, beatId](const LuaValueList& p, LuaValueList& r) {
        const int32_t id = beatId(p, 1);
        if (id == -1) {
            tracePrintf("getBeatFromDB: no beat with id %d", static_cast<int>(procArg(p, 1).asInteger()));
            return;
        }
        const cBeatRecord& b = fBeatsDB->recordAt(id);
        // The table carries the descriptive fields only. The file name comes from getBeatFileName
        // and the MIDI data from loadDbMidiToHex. The hi-hat and snare types go out as names, the
        // form in which addBeatToDB takes them.
        LuaValueMap t;
        t[LuaValue("Group")] = LuaValue(b.Group);
        t[LuaValue("Variant")] = LuaValue(b.Variant);
        t[LuaValue("Library")] = LuaValue(b.Library);
        t[LuaValue("ProductId")] = LuaValue(b.ProductId);
        t[LuaValue("Category")] = LuaValue(b.Category);
        t[LuaValue("TimeSign")] = LuaValue(b.TimeSign);
        t[LuaValue("Tempo")] = LuaValue(b.Tempo);
        t[LuaValue("IsBeat")] = LuaValue(b.IsBeat);
        t[LuaValue("IsFill")] = LuaValue(b.IsFill);
        t[LuaValue("Swing")] = LuaValue(b.Swing);
        t[LuaValue("Complexity")] = LuaValue(b.Complexity);
        t[LuaValue("Intensity")] = LuaValue(b.Intensity);
        t[LuaValue("HH_Type")] = LuaValue(hihatTypeName(b.HH_Type));
        t[LuaValue("SN_Type")] = LuaValue(snareTypeName(b.SN_Type));
        t[LuaValue("HH_Vel")] = LuaValue(b.HH_Vel);
        t[LuaValue("SN_Vel")] = LuaValue(b.SN_Vel);
        t[LuaValue("KK_Vel")] = LuaValue(b.KK_Vel);
        t[LuaValue("IsFavorite")] = LuaValue(b.IsFavorite);
        r.push_back(LuaValue(t));
    });

    addProc("getBeatIdFromFileName", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string name = procArg(p, 1).asString();
        // The search runs from the end, so of several records with the same file name the last one
        // wins. No match gives nil, not -1.
        for (int32_t i = fBeatsDB->getRecordCount() - 1; i >= 0; --i)
            if (fBeatsDB->recordAt(i).FileName == name) {
                r.push_back(LuaValue(i));
                return;
            }
        r.push_back(LuaValue());
    });

    addProc("getBeatIdFromGroupAndVariant", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string group = procArg(p, 1).asString();
        const std::string variant = procArg(p, 2).asString();
        int32_t found = -1;
        // Here the first match wins, and -1 tells the script that there is none.
        for (int32_t i = 0; i < fBeatsDB->getRecordCount() && found == -1; ++i)
            if (fBeatsDB->recordAt(i).Group == group && fBeatsDB->recordAt(i).Variant == variant)
                found = i;
        r.push_back(LuaValue(found));
    });

    addProc("getBeatLibraries", [this](const LuaValueList& p, LuaValueList& r) {
        // The argument is optional: "user" selects the libraries of records without a product id,
        // and anything else, or nothing, those of records with one.
        const bool user = p.size() > 1 && p[1].type() == LUA_TSTRING && p[1].asString() == "user";
        std::set<std::string> libraries;
        for (const cBeatRecord& b : fBeatsDB->fRecords)
            if (b.ProductId.empty() == user)
                libraries.insert(b.Library);
        // Records without a library name put one empty entry into the set; it is dropped so that
        // the script sees only real names.
        libraries.erase(std::string());
        r.push_back(LuaValue(listTable({libraries.begin(), libraries.end()})));
    });

    addProc("getBeatVariants", [this](const LuaValueList& p, LuaValueList&) {
        writeBeatVariantsList(procArg(p, 1).asString(), procArg(p, 2).asInteger());
    });

    addProc("getBeatsDBCategories", [this](const LuaValueList&, LuaValueList& r) {
        // The set removes exact duplicates only, so "Rock" and "rock" both stay.
        std::set<std::string> distinct;
        for (const cBeatRecord& b : fBeatsDB->fRecords)
            if (!b.Category.empty())
                distinct.insert(b.Category);
        std::vector<std::string> sorted(distinct.begin(), distinct.end());
        auto lower = [](std::string s) {
            for (char& c : s)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values, which bytes above 127 can be.
            return s;
        };
        // Names that differ only in case count as equal here, and the stable sort keeps the set's
        // byte order for them: "Rock" stays before "rock".
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&lower](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
        r.push_back(LuaValue(listTable(sorted)));
    });

    addProc("getBeatsDBTimeSigns", [this](const LuaValueList&, LuaValueList& r) {
        // The signs are sorted as text, so "12/8" comes before "3/4".
        std::set<std::string> signs;
        for (const cBeatRecord& b : fBeatsDB->fRecords)
            if (!b.TimeSign.empty())
                signs.insert(b.TimeSign);
        r.push_back(LuaValue(listTable({signs.begin(), signs.end()})));
    });

    addProc("getMidiProductInfo", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string product = procArg(p, 1).asString();
        // The product id must match exactly; an empty one counts the records that belong to no
        // product.
        const auto count = std::count_if(fBeatsDB->fRecords.begin(), fBeatsDB->fRecords.end(),
                                         [&product](const cBeatRecord& b) { return b.ProductId == product; });
        LuaValueMap t;
        t[LuaValue("totBeats")] = LuaValue(static_cast<double>(count));
        t[LuaValue("avaliableBeats")] = LuaValue(static_cast<double>(count));
        r.push_back(LuaValue(t));
    });

    addProc("getPresetMidiBeatId", [this](const LuaValueList& p, LuaValueList& r) {
        std::string text;
        fStore->getString(Model::requireRow(*fStore, procArg(p, 1).asString()), text);
        const std::string digest = md5Hex(text);
        int32_t found = -1;
        // If several records hold the same MIDI text, the one with the lowest id is returned; -1
        // means that the preset's groove is not in the database.
        for (int32_t i = 0; i < fBeatsDB->getRecordCount() && found == -1; ++i)
            if (fBeatsDB->recordAt(i).MidiMD5 == digest)
                found = i;
        r.push_back(LuaValue(found));
    });

    addProc("loadDbMidiToHex", [this, beatId](const LuaValueList& p, LuaValueList& r) {
        // A call without an id is accepted and returns no value, as does an id that names no
        // record.
        if (p.size() < 2)
            return;
        const int32_t id = beatId(p, 1);
        if (id != -1)
            r.push_back(LuaValue(beatMidiToHex(fBeatsDB->recordAt(id).MidiFile)));
    });

    addProc("refreshBeatsCsv", [this](const LuaValueList& p, LuaValueList&) {
        const std::string path = procArg(p, 1).asString();
        const std::string domain = procArg(p, 2).asString();
        const std::string csv = procArg(p, 3).asString();
        VEMORA_TRACE("Refreshing midi db");
        cBeatsDB scanned;
        // The scan fills a database of its own, so the window's records are still untouched if it
        // throws.
        buildBeatDB(fStore, csv, scanned, domain, false);
        // The user's own grooves are replaced by the scan; product libraries and recordings stay,
        // but for the pack grooves the scan finds again (same MIDI, same file name): kept, they
        // would be listed twice after every refresh.
        std::set<std::string> rescanned;
        // Digest and file name together form the key. A full MD5 text has a fixed length of 32
        // digits, so joining the two cannot make different pairs look alike.
        for (const cBeatRecord& b : scanned.fRecords)
            rescanned.insert(b.MidiMD5 + b.FileName);
        cBeatsDB& db = *fBeatsDB;
        db.removeRecordsIf([&rescanned](const cBeatRecord& b) {
            // A record without a product id goes, unless its library is "Recording". A product
            // groove or a recording goes only if its key was scanned again, and the loop below
            // then adds the scanned one in its place.
            return (b.ProductId.empty() && b.Library != "Recording") || rescanned.count(b.MidiMD5 + b.FileName) != 0;
        });
        // Removal can shift the records, so the group index is renewed before addBeat works on the
        // database again.
        db.rebuildGroupIndex();
        // The records are copied, not moved, because the scanned database is still written to the
        // file afterwards.
        for (const cBeatRecord& b : scanned.fRecords)
            db.addBeat(b);
        // Only the scanned grooves go into the file; product libraries and recordings that stayed
        // in the window's database are not part of it.
        scanned.writeBeatCsv(*fGlobals, "user", path, false);
    });

    addProc("removeBeatFromDB", [this, beatId](const LuaValueList& p, LuaValueList&) {
        const int32_t id = beatId(p, 1);
        if (id == -1) {
            tracePrintf("removeBeatFromDB: no beat with id %d", static_cast<int>(procArg(p, 1).asInteger()));
            return;
        }
        // Each removal is followed by a rebuild of the group index, since the positions of later
        // records may have changed.
        fBeatsDB->removeRecord(id);
        fBeatsDB->rebuildGroupIndex();
    });

    addProc("removeBeatsWithLibraryFromDB", [this](const LuaValueList& p, LuaValueList&) {
        const std::string library = procArg(p, 1).asString();
        // The name must match exactly, case included. An empty name removes the records that have
        // no library.
        fBeatsDB->removeRecordsIf([&library](const cBeatRecord& b) { return b.Library == library; });
        fBeatsDB->rebuildGroupIndex();
    });

    addProc("setBeatIsFavorite", [this, beatId](const LuaValueList& p, LuaValueList&) {
        // The type of the second argument picks the call form: (id, flag) for a single record when
        // it is a boolean, otherwise (group, variant, flag) for records found by name.
        if (procArg(p, 2).type() == LUA_TBOOLEAN) {
            const int32_t id = beatId(p, 1);
            if (id != -1)
                fBeatsDB->recordAt(id).IsFavorite = p[2].asBoolean();
            return;
        }
        const std::string group = procArg(p, 1).asString();
        const std::string variant = procArg(p, 2).asString();
        const bool flag = procArg(p, 3).asBoolean();
        // The main variation's label matches any variant: with it, a group holding "", "A" and "B"
        // has all three changed, whereas "A" changes only records with that variant.
        for (cBeatRecord& b : fBeatsDB->fRecords)
            if (b.Group == group && (b.Variant == variant || variant == kMainVariationLabel))
                b.IsFavorite = flag;
    });

    addProc("setDbMidiFile", [this, beatId](const LuaValueList& p, LuaValueList& r) {
        const int32_t id = beatId(p, 1);
        const std::string player = procArg(p, 2).asString();
        // The slot is optional and defaults to 1.
        const int32_t slot = p.size() > 3 ? p[3].asInteger() : 1;
        // An unknown id leaves the player's data in the store as it was and returns no values.
        if (id == -1)
            return;
        const cMidiFile& file = fBeatsDB->recordAt(id).MidiFile;
        cMidiPlayerData data;
        midiFileToPlayerData(file, data);
        MidiPlayerDataToModel(data, *fStore, player, slot);
        // Time signature and tempo are taken from the MIDI file itself, not from the record's
        // TimeSign and Tempo fields, which may differ.
        r.push_back(LuaValue(timeSignText(file)));
        r.push_back(LuaValue(tempoBpm(file)));
    });
}
