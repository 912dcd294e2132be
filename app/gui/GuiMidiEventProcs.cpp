// The MIDI event and note-map procs: note-mapping filters made by the script, event rows mapped
// through them, single events and key triggers appended to rows, and the offline transform of
// one player slot into another.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "GuiMidiRows.h"
#include "GuiProcArgs.h"
#include "LuaGGUIWindow.h"
#include "MidiPlayerData.h"
#include "MidiTrigRecord.h"
#include "SequencerData.h"

namespace {

using Diluculum::LuaValue;
using Diluculum::LuaValueList;
using guimidi::hasArg;
using PlugWrap::cMidiEvent;

// Taken from the record's own array, so the argument limit in setKeyTrig follows the array it
// fills if the record ever changes.
constexpr size_t kKeyTrigBytes = sizeof(cKeyTrigRecord::triggers);
// A filter map makes a few hundred rows named after its prefix: a longer prefix is refused.
constexpr size_t kMaxFilterMapPrefix = 256;

// Keeps the low eight bits without an error: 300 becomes 44 and -1 becomes 255. Callers that need
// seven-bit values mask again.
uint8_t byteArg(const LuaValueList& p, size_t i) { return static_cast<uint8_t>(procArg(p, i).asInteger()); }

// The result is a list of the caller's own: changing it leaves the row alone until it is written
// back.
std::vector<cMidiEvent> readEvents(const std::shared_ptr<Model::iStore>& store, int32_t row) {
    std::vector<cMidiEvent> events;
    Model::getRawDataEvents(store, row, events);
    return events;
}

// The script's table over the defaults; every key and value is checked before a row changes.
cSequencerParams parseSequencerParams(const Diluculum::LuaValueMap& table) {
    cSequencerParams params;
    for (const auto& item : table) {
        // A list-style table such as {0.5} has number keys and is refused here, before a name is
        // read from the key.
        if (item.first.type() != LUA_TSTRING)
            throw std::runtime_error("processMidiFile paramparse Failed!");
        // The value is narrowed first and tested afterwards, so a number too large for a float,
        // such as 1e300, turns infinite and is refused together with NaN.
        const float value = static_cast<float>(item.second.asNumber());
        if (!std::isfinite(value) || !params.set(item.first.asString(), value))
            throw std::runtime_error("processMidiFile paramparse Failed!");
    }
    return params;
}

}  // namespace

// Turns an index from the script into a map whose filter can be used. Procs should reach a filter
// through here, so that flush() has run before getFilter(). A bad index throws with the calling
// proc's name in the message. The reference points at the map itself, not into the vector, so maps
// added later do not move it.
cMidiFilterMapWithModel& cLuaGGUIWindow::flushedFilterMap(int32_t index, const char* proc) {
    if (index < 0 || static_cast<size_t>(index) >= fMidiFilterMaps.size())
        throw std::runtime_error(std::string(proc) + "() Bad parameters!");
    cMidiFilterMapWithModel& map = *fMidiFilterMaps[static_cast<size_t>(index)];
    map.flush();
    return map;
}

// The script's own arguments start at index 1 in each proc. The procs keep this window's pointer,
// so they may run only while the window lives.
void cLuaGGUIWindow::registerMidiEventProcs() {
    addProc("createMidiFilterMap", [this](const LuaValueList& p, LuaValueList& r) {
        const std::string name = procArg(p, 1).asString();
        if (name.size() > kMaxFilterMapPrefix)
            throw std::runtime_error("createMidiFilterMap() Bad parameters!");
        const std::string prefix = name + "_";
        const std::string conf = procArg(p, 2).asString();
        // The index given to the script is the map's position in this vector: the first call
        // returns 0. Taking an entry out would shift the indices scripts already hold.
        fMidiFilterMaps.push_back(std::make_shared<cMidiFilterMapWithModel>(fStore, prefix, conf));
        r.push_back(LuaValue(static_cast<int>(fMidiFilterMaps.size() - 1)));
    });

    addProc("filterMapMidiFile", [this](const LuaValueList& p, LuaValueList&) {
        // The map, the rows and the optional copy row are all looked up before the first event row
        // is written, so a wrong name or index leaves the event rows untouched.
        cMidiFilterMapWithModel& map = flushedFilterMap(procArg(p, 1).asInteger(), "filterMapMidiFile");
        const int32_t source = Model::requireRow(fStore, procArg(p, 2).asString());
        const int32_t destination = Model::requireRow(fStore, procArg(p, 3).asString());
        const float length = fStore->getFloat(Model::requireRow(fStore, procArg(p, 4).asString() + "_LengthPPQ"));
        const bool reverse = procArg(p, 5).asBoolean();
        const std::string copyName = hasArg(p, 6) ? p[6].asString() : std::string();
        // -1 means that no copy is wanted; an empty name counts the same as a missing argument.
        const int32_t copy = copyName.empty() ? -1 : Model::requireRow(fStore, copyName);

        std::vector<cMidiEvent> events = readEvents(fStore, source);
        // The copy row gets the events as they were before the filter. This has to come before
        // processEvents, which works on the same list.
        if (copy >= 0)
            guimidi::writeEventRow(*fStore, copy, events);
        // 2147483520 is the largest float below 2^31. A limit of INT32_MAX would round up to 2^31
        // as a float, and the cast would then be undefined. Negative and non-finite lengths give
        // 0, and 3840.7 gives 3840.
        const int32_t blockLength =
            std::isfinite(length) ? static_cast<int32_t>(std::clamp(length, 0.0f, 2147483520.0f)) : 0;
        map.getFilter().processEvents(blockLength, events, reverse);
        guimidi::writeEventRow(*fStore, destination, std::move(events));
    });

    addProc("sendMidiEvent", [this](const LuaValueList& p, LuaValueList&) {
        const int32_t row = Model::requireRow(fStore, procArg(p, 1).asString());
        cMidiEvent e{};
        e.time = procArg(p, 2).asInteger();
        e.status = byteArg(p, 3);
        e.data1 = byteArg(p, 4);
        e.data2 = byteArg(p, 5);
        if (hasArg(p, 6)) {
            // The range is tested here first because flushedFilterMap throws on a bad index, while
            // this proc still sends the event.
            const int32_t index = p[6].asInteger();
            // An index that names no map leaves the event as it is.
            if (index >= 0 && static_cast<size_t>(index) < fMidiFilterMaps.size()) {
                cMidiFilterMapWithModel& map = flushedFilterMap(index, "sendMidiEvent");
                if (!map.getFilter().processControllerEvent(e))
                    e.status |= NoteMapping::kOutputChannel;
            }
        }
        // Masked after the filter, so the bytes are held in range whether they came from the
        // script, where byteArg lets 0 to 255 through, or from the map.
        Block::maskMidiDataBytes(e);
        // One step against the player, which empties the row on the audio thread.
        fStore->appendData(row, &e, static_cast<int32_t>(sizeof e), static_cast<int32_t>(sizeof e));
    });

    addProc("setKeyTrig", [this](const LuaValueList& p, LuaValueList&) {
        const int32_t row = Model::requireRow(fStore, procArg(p, 1).asString());
        // The record holds 20 trigger bytes; a longer list is refused whole.
        if (p.size() > 3 + kKeyTrigBytes)
            throw std::runtime_error("setKeyTrig() Bad parameters!");
        // Zeroed first, so triggers the script leaves out stay 0: a call with three triggers
        // leaves the other seventeen at 0.
        cKeyTrigRecord record{};
        record.note = byteArg(p, 2) & 0x7F;
        // Argument 3 goes to triggers[0] and argument 22 to triggers[19]; the size check above
        // keeps the index inside the array.
        for (size_t i = 3; i < p.size(); ++i)
            record.triggers[i - 3] = byteArg(p, i) & 0x7F;
        // Earlier records stay: the row's list is read, grows by one at its end and is written
        // back whole.
        std::vector<cKeyTrigRecord> records;
        Model::getRawDataKeyTrigs(fStore, row, records);
        records.push_back(record);
        fStore->setData(row, records.data(), static_cast<int32_t>(records.size() * sizeof(cKeyTrigRecord)));
    });

    addProc("processMidiFile", [this](const LuaValueList& p, LuaValueList&) {
        // Parsed before any row is looked up or written, so a bad parameter table changes nothing.
        const cSequencerParams params = parseSequencerParams(procArg(p, 1).asTable());
        const std::string source = procArg(p, 2).asString();
        const int32_t sourceSlot = procArg(p, 3).asInteger();
        const std::string destination = procArg(p, 4).asString();
        const int32_t destinationSlot = procArg(p, 5).asInteger();

        // These six rows are found before the first write; if one is missing, the destination
        // player keeps its old tempo, time signature and length.
        const int32_t sourceLength = Model::requireRow(fStore, source + "_LengthPPQ");
        const int32_t sourceTempo = Model::requireRow(fStore, source + "_TempoBPM");
        const int32_t sourceTimeSign = Model::requireRow(fStore, source + "_TimeSign");
        const int32_t destinationLength = Model::requireRow(fStore, destination + "_LengthPPQ");
        const int32_t destinationTempo = Model::requireRow(fStore, destination + "_TempoBPM");
        const int32_t destinationTimeSign = Model::requireRow(fStore, destination + "_TimeSign");

        fStore->setFloat(destinationTempo, fStore->getFloat(sourceTempo));
        // The integers are copied as they stand, however many there are, and are used again below
        // for the bar. An empty source row empties the destination's.
        std::vector<int32_t> timeSign;
        Model::getRawDataInts(fStore, sourceTimeSign, timeSign);
        fStore->setData(destinationTimeSign, timeSign.empty() ? nullptr : timeSign.data(),
                        static_cast<int32_t>(timeSign.size() * sizeof(int32_t)));

        float length = fStore->getFloat(sourceLength);
        if (!std::isfinite(length))
            length = 0.0f;
        std::vector<cMidiEvent> events =
            readEvents(fStore, Model::requireRow(fStore, midiPlayerEventsRowName(source, sourceSlot)));
        int32_t numerator = 4, denominator = 4;
        // The second value is a power of two: {6, 3} means 6/8. The clamp to 0..30 keeps the shift
        // inside int32. With fewer than two values the bar stays 4/4.
        if (timeSign.size() >= 2) {
            numerator = timeSign[0];
            denominator = 1 << std::clamp(timeSign[1], 0, 30);
        }
        // Works on the local length and events, which go to the destination only afterwards. The
        // source rows are therefore left alone unless both names and slots are the same.
        cVqGUISequencerData::FilterAndUpdate(length, events, params.fValues, numerator, denominator);

        fStore->setFloat(destinationLength, length);
        guimidi::writeEventRow(
            *fStore, Model::requireRow(fStore, midiPlayerEventsRowName(destination, destinationSlot)),
            std::move(events));
    });
}
