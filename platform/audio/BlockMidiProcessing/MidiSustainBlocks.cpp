/*
 * Two blocks that follow the sustain pedal, controller 64. The sustain block turns the pedal into
 * note timing: processEvents counts the strikes per note and channel, and while a pedal is down
 * hold() chains note-offs in the preallocated fHeld pool until releaseDeferred puts them into the
 * output and returns their slots. The counter block pulls its input once per tick, leaves it
 * unchanged, and writes its findings to store rows. A table given as conf is parsed at
 * construction and decides which notes also write hit and flash rows.
 */
#include "MidiSustainBlocks.h"

#include <cstdio>
#include <cstring>

#include "CSVTable.h"
#include "LogUtils.h"

namespace Block {

namespace {

// Room for every held-back note-off released at once beside a busy batch, so
// that the audio thread does not grow the output.
constexpr size_t kReservedOutput = cMidiSustainBlock::kHeldCapacity + 4096;

const char* const kPieceNames[cMidiNoteCountBlock::kPieceCount] = {
    "KICK", "SNAR", "HHAT", "FLX1", "TOM1", "TOM2", "TOM3", "TOM4", "CYM1",
    "CYM2", "CYM3", "RID1", "FLX2", "FLX3", "CYM4", "CYM5", "CYM6", "RID2"};

// Several names may share one index: KPS_Xtra and KPS_Flex1 both give 3, KPS_Ride and KPS_Ride1
// both give 11. Each index must stay below kPieceCount, because it selects an entry of
// fFeedbackRows.
struct cSlotName {
    const char* name;
    int32_t index;
};

const cSlotName kSlotNames[] = {
    {"KPS_Kick", 0},   {"KPS_Snare", 1},  {"KPS_Hihat", 2},  {"KPS_Xtra", 3},   {"KPS_Tom1", 4},
    {"KPS_Tom2", 5},   {"KPS_Tom3", 6},   {"KPS_Tom4", 7},   {"KPS_Cym1", 8},   {"KPS_Cym2", 9},
    {"KPS_Cym3", 10},  {"KPS_Ride", 11},  {"KPS_None", 2},   {"KPS_Flex1", 3},  {"KPS_Flex2", 12},
    {"KPS_Flex3", 13}, {"KPS_Cym4", 14},  {"KPS_Cym5", 15},  {"KPS_Cym6", 16},  {"KPS_Ride1", 11},
    {"KPS_Ride2", 17}};

}  // namespace

// ---- cMidiSustainBlock -------------------------------------------------------

cMidiSustainBlock::cMidiSustainBlock(const cConstructData& data) : abcMidiFilter(data)
{
    fHeld.resize(kHeldCapacity);
    // Chains all slots into the free list: 0 leads to 1, and so on up to 8191, whose -1 ends it.
    // hold() and releaseDeferred() then only relink indices and never allocate.
    for (size_t i = 0; i < kHeldCapacity; ++i)
        fHeld[i].next = i + 1 < kHeldCapacity ? static_cast<int32_t>(i + 1) : -1;
    fFreeHeld = 0;
    fOutEvents.reserve(kReservedOutput);
}

void cMidiSustainBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // Checked after the base prepare, because output() drops events instead of growing the buffer
    // and so depends on this room.
    if (fOutEvents.capacity() < kReservedOutput)
        fOutEvents.reserve(kReservedOutput);
}

void cMidiSustainBlock::output(const PlugWrap::cMidiEvent& event)
{
    // The output never grows on the audio thread; a batch beyond its room loses the rest.
    if (fOutEvents.size() < fOutEvents.capacity())
        fOutEvents.push_back(event);
}

// Takes the head slot of the free list and appends it to the tail of the note's list, which keeps
// the note-offs oldest first. On false nothing has changed, and the caller must still send the
// event itself.
bool cMidiSustainBlock::hold(int32_t note, int32_t channel, const PlugWrap::cMidiEvent& event)
{
    if (fFreeHeld < 0)
        return false;
    const int32_t at = fFreeHeld;
    // The link must be read before the slot is overwritten, since the same field chains free slots
    // and held ones.
    fFreeHeld = fHeld[static_cast<size_t>(at)].next;
    fHeld[static_cast<size_t>(at)] = {event, -1};
    cHeldList& list = fDeferred[note][channel];
    if (list.last >= 0)
        fHeld[static_cast<size_t>(list.last)].next = at;
    else
        list.first = at;
    list.last = at;
    ++list.count;
    return true;
}

// Every released note-off gets the one given time in place of the time at which it was held back.
// The slots go back to the free list as the chain is walked.
void cMidiSustainBlock::releaseDeferred(int32_t note, int32_t time)
{
    const int32_t at = batchOffset(time);
    for (cHeldList& list : fDeferred[note & 127]) {
        for (int32_t i = list.first; i >= 0;) {
            cHeldEvent& held = fHeld[static_cast<size_t>(i)];
            PlugWrap::cMidiEvent e = held.event;
            e.time = at;
            output(e);
            // Read before the slot joins the free list, which overwrites this link.
            const int32_t next = held.next;
            held.next = fFreeHeld;
            fFreeHeld = i;
            i = next;
        }
        list = cHeldList();
    }
}

void cMidiSustainBlock::processEvents(cMidiBatch& input)
{
    for (int32_t i = 0; i < input.fCount; ++i) {
        PlugWrap::cMidiEvent e = input.fEvents[i];
        if (e.status < 0x80 || e.status >= 0xF0) {
            output(e);
            continue;
        }
        // System messages have left the loop by now, so only channel messages are masked. The
        // masked bytes can index the 128-entry tables.
        maskMidiDataBytes(e);
        const uint8_t kind = e.status & 0xF0;
        const int32_t c = e.status & 0x0F;
        const uint8_t d1 = e.data1;
        const uint8_t d2 = e.data2;
        if (kind == 0x90 && d2 > 0) {
            ++fStrikes[d1][c];
            output(e);
        } else if (kind == 0x80 || kind == 0x90) {
            if (fStrikes[d1][c] == 0) {
                // A note-off of a note this block never saw struck.
                output(e);
                continue;
            }
            if (fPedalDown[c]) {
                // With the store full the note-off leaves now rather than never.
                if (!hold(d1, c, e))
                    output(e);
            } else {
                // Note-offs can still wait with the pedal up if the key was struck again before
                // the pedal rose. They leave first, so the order stays oldest to newest.
                if (fDeferred[d1][c].count != 0)
                    releaseDeferred(d1, e.time);
                output(e);
            }
            // One note-off ends all counted strikes of the key, so a second one in a row passes
            // straight through above.
            fStrikes[d1][c] = 0;
        } else if (kind == 0xB0 && d1 == 64) {
            // Only a crossing of 64 changes the state: 30 to 100 presses the pedal, 100 to 127
            // does nothing, 100 to 20 lifts it.
            if (fLastPedalValue[c] < 64 && d2 >= 64) {
                fPedalDown[c] = true;
            } else if (fLastPedalValue[c] >= 64 && d2 < 64) {
                fPedalDown[c] = false;
                // Notes struck again and still down keep their held note-offs. With pedal down,
                // note 60 on, off, on, then pedal up, the strike count is 1, so the early note-off
                // waits for the key's next note-off instead of cutting the sounding note.
                for (int32_t n = 0; n < 128; ++n)
                    if (fStrikes[n][c] == 0 && fDeferred[n][c].count != 0)
                        releaseDeferred(n, e.time);
                // The all-notes-off held back under the pedal follows the released note-offs.
                // However many arrived, one is sent.
                if (fNotesOffPending[c]) {
                    output(makeMidiEvent(batchOffset(e.time), static_cast<uint8_t>(0xB0 | c), 123, 0));
                    fNotesOffPending[c] = false;
                }
            }
            fLastPedalValue[c] = d2;
        } else if (kind == 0xB0 && d1 == 123 && fPedalDown[c]) {
            // Passing this on now would end notes that the pedal should keep sounding, so it waits
            // for the pedal to rise.
            fNotesOffPending[c] = true;
        } else {
            output(e);
        }
    }
}

std::shared_ptr<iBlock> createMidiSustainBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiSustainBlock");
    return makeBlock<cMidiSustainBlock>(data);
}

// ---- cMidiNoteCountBlock -----------------------------------------------------

cMidiNoteCountBlock::cMidiNoteCountBlock(const cConstructData& data) : abcMidiOwnLayout(data), fStore(data.fStore)
{
    fLedRow = Model::findOrCreateFloat(*fStore, "MidiEventLed", 0.0f, true);
    fCountRow = Model::findOrCreateFloat(*fStore, "NoteOnCount", 0.0f);
    // -1 marks rows that do not exist. They are created only with a table, and without one
    // fInTable stays false for all notes, so these entries are never used.
    for (int32_t& r : fFeedbackRows)
        r = -1;
    for (int32_t& r : fFlashRows)
        r = -1;
    if (!fConstructData.fConf.empty())
        parseTable(fConstructData.fConf);
}

int32_t cMidiNoteCountBlock::slotIndex(const char* name)
{
    for (const cSlotName& s : kSlotNames)
        if (std::strcmp(s.name, name) == 0)
            return s.index;
    return -1;
}

// Creates the feedback and flash rows first, then fills the per-note tables. Rows with an unknown
// slot name or a note outside 0 to 127 are skipped, and without a slot column no note is listed.
void cMidiNoteCountBlock::parseTable(const std::string& conf)
{
    fHasTable = true;
    Model::iStore& s = *fStore;
    for (int32_t i = 0; i < kPieceCount; ++i)
        fFeedbackRows[i] = Model::findOrCreateFloat(s, std::string("Sampler_") + kPieceNames[i] + "_MidiFeedback",
                                                    0.0f, true);
    char name[40];
    for (int32_t i = 0; i < kFlashCount; ++i) {
        std::snprintf(name, sizeof name, "StrokeType_%d_ListFlash", static_cast<int>(i));
        fFlashRows[i] = Model::findOrCreateFloat(s, name, 0.0f, true);
    }

    const cCSVTable table(conf.c_str(), static_cast<ptrdiff_t>(conf.size()));
    const int noteColumn = table.findColumn(0, "MasterMapNoteNr");
    const int idColumn = table.findColumn(0, "InternalId");
    const int slotColumn = table.findColumn(0, "KitPieceSlot");
    // Row 0 holds the column names; row 1 is passed over and the data starts at row 2.
    for (int r = 2; r < table.getNumRows(); ++r) {
        const int32_t slot = slotColumn < 0 ? -1 : slotIndex(table.getCell(r, slotColumn));
        if (slot < 0)
            continue;
        const int note = noteColumn < 0 ? 0 : table.getInt(r, noteColumn);
        if (note < 0 || note > 127)
            continue;
        // If a note is listed more than once, the last valid row wins.
        fPieceOf[note] = static_cast<uint8_t>(slot);
        fIdOf[note] = idColumn < 0 ? 0 : table.getInt(r, idColumn);
        fInTable[note] = true;
    }
}

void cMidiNoteCountBlock::processMidi(int32_t, cMidiBatch& batch)
{
    // A repeated call in the same tick must not count the events again, so it leaves before
    // pulling.
    if (batch.fTick == fLastTick)
        return;
    fLastTick = batch.fTick;
    // The caller gets the input as it came.
    pullInput(batch);

    Model::iStore& s = *fStore;
    // The comparison below uses the row itself rather than a private copy, so a value written
    // there by someone else is replaced as well.
    const int32_t prev = rowInteger(s.getFloat(fCountRow));
    const bool sustainBefore = fSustain;
    for (int32_t i = 0; i < batch.fCount; ++i) {
        const PlugWrap::cMidiEvent& e = batch.fEvents[i];
        const uint8_t kind = e.status & 0xF0;
        const uint8_t d1 = e.data1 & 0x7F;
        const uint8_t d2 = e.data2 & 0x7F;
        if (e.status >= 0xF0)
            continue;
        bool noteOff = kind == 0x80;
        if (kind == 0x90) {
            if (d2 > 0)
                fNotes.noteOn(d1);
            // Every note-on of a listed note flashes, a zero velocity too.
            if (fInTable[d1]) {
                // The whole part counts hits modulo 256 over all pieces together, and the fraction
                // is the velocity over 128, which stays below 1. The first hit at velocity 64
                // gives 1.5. Because of the count, two equal hits in a row still change the value.
                const float v = static_cast<float>((rowInteger(fLastFeedback) + 1) % 256) + d2 / 128.0f;
                s.setFloat(fFeedbackRows[fPieceOf[d1]], v);
                fLastFeedback = v;
                fFlashCounter += 1.0f;
                // Ids outside 0 to 80 have no flash row, yet the shared counter has still advanced
                // for them.
                const int32_t id = fIdOf[d1];
                if (id >= 0 && id < kFlashCount)
                    s.setFloat(fFlashRows[id], fFlashCounter);
            }
            noteOff = d2 == 0;
        }
        if (noteOff) {
            fNotes.noteOff(d1, fSustain);
        } else if (kind == 0xB0) {
            // The channel is not looked at: one pedal flag and one set of notes serve all sixteen.
            if (d1 == 64) {
                fSustain = d2 >= 64;
            } else if (d1 == 121) {
                fSustain = false;
            } else if (d1 == 123 && fSustain) {
                fNotes.holdAll();
            } else if (d1 == 120 || d1 == 123) {
                fNotes.clear();
            }
        }
    }
    if (!fSustain && sustainBefore)
        fNotes.releaseHeld();
    if (fNotes.count != prev)
        s.setFloat(fCountRow, static_cast<float>(fNotes.count));
    // The activity counter steps at most once per tick, and only while notes are counted.
    if (fNotes.count != 0)
        stepEventLed(s, fLedRow);
}

std::shared_ptr<iBlock> createMidiNoteCountBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiNoteCountBlock");
    return makeBlock<cMidiNoteCountBlock>(data);
}

}  // namespace Block
