/*
 * Ties MIDI events to rows of the model in both directions. One block copies row values when a
 * mapped note or controller arrives, one repeats events for further notes it was given through
 * rows, and one turns performance controllers into global rows while it reshapes note-on
 * velocities. The first two work on the batch handed to processEvents; the third pulls its own
 * input in processMidi and hands out its own array. Constructors turn row names into numbers, and
 * objectChanged brings row changes into members that the event code reads.
 */
#include "MidiParamBlocks.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "CSVTable.h"
#include "LogUtils.h"
#include "VqException.h"

namespace Block {

namespace {

// Room for a busy batch with its repeats or pedal events, so that the audio
// thread does not grow the output.
constexpr size_t kReservedOutput = 4096;
// Key-trigger records read at once without growing the buffer; the user
// interface writes one at a time.
constexpr size_t kReservedTrigRecords = 64;

// The result is compared with a status byte masked by 0xF0, whose low four bits are 0, so 0xFF for
// an unknown word can never match.
uint8_t mappingKind(const char* word)
{
    if (std::strcmp(word, "note-on") == 0)
        return 0x90;
    if (std::strcmp(word, "note-off") == 0)
        return 0x80;
    if (std::strcmp(word, "cc") == 0)
        return 0xB0;
    return 0xFF;
}

// A float row whose value below or above 0 means "on" (NaN is off).
inline bool isOn(float v) { return v < 0.0f || v > 0.0f; }

}  // namespace

// ---- cMidiToParamBlock -------------------------------------------------------

cMidiToParamBlock::cMidiToParamBlock(const cConstructData& data) : abcMidiFilter(data)
{
    // The conf and both row lists are read once, here. The named rows are looked up and not
    // created, so they must be in the store before the block is made.
    const std::string& conf = fConstructData.fConf;
    const cCSVTable table(conf.c_str(), static_cast<ptrdiff_t>(conf.size()));
    Model::iStore& store = *fConstructData.fStore;
    fMappings.resize(static_cast<size_t>(table.getNumRows()));
    for (int32_t r = 0; r < table.getNumRows(); ++r) {
        cMapping& m = fMappings[static_cast<size_t>(r)];
        m.kind = mappingKind(table.getCell(r, 0));
        const int number = table.getInt(r, 1);
        // MIDI numbers are seven-bit: any other number would match a wrapped one.
        if (number < 0 || number > 127)
            m.kind = 0xFF;
        m.number = static_cast<uint8_t>(number & 0x7F);
        const int32_t targetRow = store.find(table.getCell(r, 2));
        const int32_t sourceRow = store.find(table.getCell(r, 3));
        // If either name is unknown both lists stay empty, and the mapping then matches events
        // without copying a value.
        if (targetRow >= 0 && sourceRow >= 0) {
            Model::getRawDataInts(store, targetRow, m.targets);
            Model::getRawDataInts(store, sourceRow, m.sources);
        }
    }
}

void cMidiToParamBlock::processEvents(cMidiBatch& input)
{
    Model::iStore& store = *fConstructData.fStore;
    for (int32_t i = 0; i < input.fCount; ++i) {
        const PlugWrap::cMidiEvent& e = input.fEvents[i];
        const uint8_t kind = e.status & 0xF0;
        for (const cMapping& m : fMappings) {
            if (m.kind != kind || m.number != e.data1)
                continue;
            // Lists of unequal length are paired up to the shorter one: 3 targets with 2 sources
            // copy 2 values.
            const size_t n = std::min(m.targets.size(), m.sources.size());
            for (size_t j = 0; j < n; ++j) {
                // Row numbers come from the model: skip those the store does not hold.
                if (isWritableFloatRow(store, m.targets[j]) && isWritableFloatRow(store, m.sources[j]))
                    store.setFloat(m.targets[j], store.getFloat(m.sources[j]));
            }
        }
    }
}

std::shared_ptr<iBlock> createMidiToParamBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiToParamBlock");
    return makeBlock<cMidiToParamBlock>(data);
}

// ---- cMidiTrigBlock ----------------------------------------------------------

cMidiTrigBlock::cMidiTrigBlock(const cConstructData& data) : abcMidiFilter(data), fStore(data.fStore)
{
    // A 0 ends a list, so until a record arrives all lists are empty and events pass without
    // repeats.
    std::memset(fTriggers, 0, sizeof fTriggers);
    fRecords.reserve(kReservedTrigRecords);
    const std::string name = fConstructData.fModelPrefix + "KeyTrigInjected";
    for (int32_t n = 0; n < 128; ++n) {
        fTriggerRows[n] = fStore->findOrCreate(name + std::to_string(n), Model::kObjectRow);
        listenToRow(fConstructData, fConstructData.fListenerHandle, fTriggerRows[n], this, 0);
    }
}

void cMidiTrigBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    if (fOutEvents.capacity() < kReservedOutput)
        fOutEvents.reserve(kReservedOutput);
}

void cMidiTrigBlock::objectChanged(int32_t row, int32_t)
{
    // The row number only serves to recognise one of the 128 trigger rows; which list changes is
    // decided by the note inside the record.
    if (std::find(fTriggerRows, fTriggerRows + 128, row) == fTriggerRows + 128)
        return;
    // Emptying the row below is itself a change of that row; a notification for it ends here.
    if (fStore->getDataSize(row) == 0)
        return;
    Model::getRawDataKeyTrigs(fStore, row, fRecords);
    // Emptied, so that the same record written again applies again.
    fStore->setData(row, "", 0);
    if (fRecords.empty())
        return;
    // When several records are waiting, the last one wins and the earlier ones are not applied.
    const cKeyTrigRecord& r = fRecords.back();
    if (r.note > 126)
        return;
    // Only seven-bit notes can be repeated; other bytes are left out.
    uint8_t* list = fTriggers[r.note];
    // The list is packed while it is copied, since a gap of 0 would end it early: triggers 40,
    // 200, 45, 0 become 40, 45, 0.
    int32_t k = 0;
    for (int32_t i = 0; i < kMaxTriggers && r.triggers[i] != 0; ++i)
        if (r.triggers[i] < 128)
            list[k++] = r.triggers[i];
    // Filling up with 0 removes what a longer earlier list left behind; a record without usable
    // notes thus switches the repeats off.
    while (k < kMaxTriggers)
        list[k++] = 0;
}

void cMidiTrigBlock::processEvents(cMidiBatch& input)
{
    for (int32_t i = 0; i < input.fCount; ++i) {
        const PlugWrap::cMidiEvent& e = input.fEvents[i];
        fOutEvents.push_back(e);
        // The data byte indexes a table of 128 lists, so a larger one is passed on but not looked
        // up.
        if (e.data1 >= 128)
            continue;
        const uint8_t* list = fTriggers[e.data1];
        // The copies keep time, status and second data byte, and follow the original directly:
        // with the list 40, 45 a note-on for 36 leaves as 36, 40, 45.
        for (int32_t t = 0; t < kMaxTriggers && list[t] != 0; ++t) {
            PlugWrap::cMidiEvent copy = e;
            copy.data1 = list[t];
            fOutEvents.push_back(copy);
        }
    }
}

std::shared_ptr<iBlock> createMidiTrigBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiTrigBlock");
    return makeBlock<cMidiTrigBlock>(data);
}

// ---- cMidiXModBlock ----------------------------------------------------------

cMidiXModBlock::cMidiXModBlock(const cConstructData& data) : abcMidiOwnLayout(data), fStore(data.fStore)
{
    // These names carry no prefix, so the rows are global and blocks on the same store share them.
    Model::iStore& s = *fStore;
    fXModRow = Model::findOrCreateFloat(s, "XMod", 0.0f, true);
    fModEnableRow = Model::findOrCreateFloat(s, "XModMidiModulationEnable", 1.0f);
    fAftertouchEnableRow = Model::findOrCreateFloat(s, "XModMidiAftertouchEnable", 0.0f);
    fCCEnableRow = Model::findOrCreateFloat(s, "XModMidiCCNumberEnable", 0.0f);
    fCCNumberRow = Model::findOrCreateFloat(s, "XModMidiCCNumber", 0.0f);
    fCCLearnRow = Model::findOrCreateFloat(s, "XModMidiCCNumberLearn", 0.0f);
    fPitchBendRow = Model::findOrCreateFloat(s, "PitchBend", 0.5f, true);
    fSustainRow = Model::findOrCreateFloat(s, "SustainPedalDown", 0.0f, true);
    fSoftRow = Model::findOrCreateFloat(s, "SoftPedalDown", 0.0f, true);
    fSostenutoRow = Model::findOrCreateFloat(s, "SostenutoPedalDown", 0.0f, true);
    fLedRow = Model::findOrCreateFloat(s, "MidiEventLed", 0.0f, true);
    fLastNoteRow = Model::findOrCreateFloat(s, "MidiLastNoteOn", 0.0f, true);
    fResponseRow = Model::findOrCreateFloat(s, "GlobalVelocityResponse", 0.5f);
    fResponseMinRow = Model::findOrCreateFloat(s, "GlobalVelocityResponseMin", 0.0f);
    fResponseMaxRow = Model::findOrCreateFloat(s, "GlobalVelocityResponseMax", 1.0f);
    fRangeNumberRow = Model::findOrCreateFloat(s, "VelocityRangeByMidiCCNumber", 17.0f);
    fRangeEnableRow = Model::findOrCreateFloat(s, "VelocityRangeByMidiCCNumberEnable", 0.0f);
    fVolumeNumberRow = Model::findOrCreateFloat(s, "VolumeByMidiCCNumber", 7.0f);
    fVolumeEnableRow = Model::findOrCreateFloat(s, "VolumeByMidiCCNumberEnable", 0.0f);
    fVolumeValueRow = Model::findOrCreateFloat(s, "VolumeByMidiCCNumberValue", 1.0f);
    fNoteOnCountRow = Model::findOrCreateFloat(s, "NoteOnCount", 0.0f);
    fTimeStampRow = Model::findOrCreateFloat(s, "TimeStamp", 0.0f);
    fLastNote.bind(fStore, fLastNoteRow, fConstructData.fParameterHandle);

    const cConstructData& d = fConstructData;
    // The last argument comes back as userId in objectChanged: 0 for a pedal row, 1 for a setting
    // that is cached in a member. The enable and learn rows of the cross-modulation sources are
    // not listened to; processMidi reads them on each run.
    for (int32_t row : {fSustainRow, fSoftRow, fSostenutoRow})
        listenToRow(d, d.fListenerHandle, row, this, 0);
    for (int32_t row : {fResponseRow, fResponseMinRow, fResponseMaxRow, fRangeNumberRow, fRangeEnableRow,
                        fVolumeNumberRow, fVolumeEnableRow})
        listenToRow(d, d.fListenerHandle, row, this, 1);
    fOutEvents.reserve(kReservedOutput);
}

cMidiXModBlock::~cMidiXModBlock() { fLastNote.unbind(); }

void cMidiXModBlock::prepare(float)
{
    if (fOutEvents.capacity() < kReservedOutput)
        fOutEvents.reserve(kReservedOutput);
}

void cMidiXModBlock::objectChanged(int32_t row, int32_t userId)
{
    if (userId == 0) {
        // A pedal set by the user interface: run in this batch so that it
        // leaves as a controller.
        wake(0, rowInteger(fStore->getFloat(fTimeStampRow)));
        return;
    }
    const float v = fStore->getFloat(row);
    if (row == fResponseRow) {
        // The ends are kept out because the curve would divide 0 by 0 there: response 1 at the
        // lowest velocity, response 0 at the highest. NaN fails v == v and becomes 0.001.
        fResponse = v == v ? std::min(0.999f, std::max(0.001f, v)) : 0.001f;
    } else if (row == fResponseMinRow) {
        fMin = v;
    } else if (row == fResponseMaxRow) {
        fMax = v;
    } else if (row == fRangeNumberRow) {
        fRangeNumber = rowInteger(v);
    } else if (row == fRangeEnableRow) {
        fRangeEnabled = isOn(v);
    } else if (row == fVolumeNumberRow) {
        fVolumeNumber = rowInteger(v);
    } else if (row == fVolumeEnableRow) {
        const bool was = fVolumeEnabled;
        fVolumeEnabled = isOn(v);
        // Switching the volume controller off must undo its last value, or the volume would stay
        // where the controller left it.
        if (was && !fVolumeEnabled) {
            fVolumeValue = 1.0f;
            fStore->setFloat(fVolumeValueRow, 1.0f);
        }
    } else {
        // A row that gets listened to with userId 1 in the constructor needs a branch above,
        // otherwise its first change ends here.
        VEMORA_THROW(std::runtime_error("cMidiXModBlock objectChanged unexpected change!"));
    }
}

int32_t cMidiXModBlock::shapeVelocity(int32_t velocity) const
{
    // Velocity 1 to 127 becomes x from 0 to 1 and is bent by the response r; r = 0.5 leaves it
    // straight. With r = 0.75 and the full range, velocity 64 gives x = 0.5, s = 0.375 / 0.5 =
    // 0.75 and a result of 1 + 94 = 95. A minimum above the maximum turns the curve round.
    const double r = fResponse;
    const double x = (velocity - 1) / 126.0;
    double s = x * r / ((2.0 * r - 1.0) * x + 1.0 - r) * (static_cast<double>(fMax) - fMin) + fMin;
    if (fRangeEnabled) {
        const double range = fRangeValue;
        // A range value of 0.5 changes nothing. Below it s is scaled towards 0, above it the
        // distance to 1 shrinks: 0.25 halves s, and 0.75 turns s = 0.5 into 0.75.
        s = range > 0.5 ? 1.0 - (1.0 - s) * 2.0 * (1.0 - range) : s * 2.0 * range;
    }
    // Rows may set any minimum and maximum (NaN too): keep a valid velocity.
    if (!(s > 0.0))
        s = 0.0;
    if (s > 1.0)
        s = 1.0;
    // The small lift keeps the plain curve exact where s x 126 lands just below a whole number.
    return 1 + static_cast<int32_t>(s * 126.0 + 1.0e-9);
}

void cMidiXModBlock::writeCount() { fStore->setFloat(fNoteOnCountRow, static_cast<float>(fNotes.count)); }

void cMidiXModBlock::setPedal(bool& state, int32_t row, uint8_t value)
{
    // 63 is up and 64 is down. Member and row change together, so the comparison in processMidi
    // does not send a pedal that came from MIDI out a second time.
    state = value >= 64;
    fStore->setFloat(row, state ? 1.0f : 0.0f);
}

void cMidiXModBlock::processMidi(int32_t, cMidiBatch& batch)
{
    // The work is done once per tick: a second run would clear fOutEvents while the first caller
    // may still read it.
    if (batch.fTick == fLastTick)
        return;
    fLastTick = batch.fTick;
    fOutEvents.clear();
    Model::iStore& s = *fStore;

    cMidiBatch input;
    input.fTick = batch.fTick;
    if (pullInput(input) && input.fCount > 0)
        stepEventLed(s, fLedRow);

    // Pedal rows are compared with the known state only in a run without input events. A
    // difference means that the row was set from outside, and it leaves as a controller value of
    // 127 or 0 on the first channel at the start of the batch.
    if (input.fCount == 0) {
        struct cPedal {
            int32_t row;
            bool* state;
            uint8_t controller;
        };
        const cPedal pedals[3] = {{fSustainRow, &fSustainDown, 64}, {fSoftRow, &fSoftDown, 67},
                                  {fSostenutoRow, &fSostenutoDown, 66}};
        for (const cPedal& p : pedals) {
            const bool down = s.getFloat(p.row) > 0.5f;
            if (down != *p.state) {
                *p.state = down;
                fOutEvents.push_back(makeMidiEvent(0, 0xB0, p.controller, down ? 127 : 0));
            }
        }
    }

    // A source switched on or off starts again from 0.
    const auto follow = [&s](int32_t row, bool& enabled, float& value) {
        const bool on = s.getFloat(row) > 0.5f;
        if (on == enabled)
            return false;
        enabled = on;
        value = 0.0f;
        return true;
    };
    bool changed = follow(fModEnableRow, fModEnabled, fModValue);
    // The call stands before the || so that it runs even when changed is already true.
    changed = follow(fAftertouchEnableRow, fAftertouchEnabled, fAftertouchValue) || changed;
    if (follow(fCCEnableRow, fCCEnabled, fCCValue)) {
        fCCLsb = 255;
        changed = true;
    }
    bool learn = s.getFloat(fCCLearnRow) > 0.5f;
    // Controllers 0 to 31 have their fine part 32 higher, so number 1 pairs with 33. Others have
    // none, and -1 matches no data byte.
    int32_t lsbNumber = -1;
    if (fCCEnabled) {
        const uint8_t m = static_cast<uint8_t>(rowInteger(s.getFloat(fCCNumberRow)) & 0xFF);
        lsbNumber = m < 32 ? m + 32 : -1;
        // A value gathered from the previous controller means nothing for the new one, so the
        // source restarts from 0 without a fine part.
        if (m != fLearnedNumber) {
            fCCValue = 0.0f;
            fCCLsb = 255;
            fLearnedNumber = m;
            changed = true;
        }
    }

    int32_t lastNote = -1;
    for (int32_t i = 0; i < input.fCount; ++i) {
        PlugWrap::cMidiEvent e = input.fEvents[i];
        maskMidiDataBytes(e);
        if (e.status < 0x80 || e.status >= 0xF0) {
            fOutEvents.push_back(e);
            continue;
        }
        const uint8_t kind = e.status & 0xF0;
        const uint8_t d1 = e.data1;
        const uint8_t x = e.data2;
        // shapeVelocity returns at least 1, so a note-on never turns into velocity 0, which would
        // mean note-off.
        if (kind == 0x90 && x > 0) {
            if (fNotes.noteOn(d1))
                writeCount();
            fOutEvents.push_back(makeMidiEvent(e.time, e.status, d1, static_cast<uint8_t>(shapeVelocity(x))));
            lastNote = d1;
            continue;
        }
        // A note-on with velocity 0 counts as a note-off. The pedal state goes along because notes
        // released under the sustain pedal are let go later, when controller 64 comes up.
        if (kind == 0x80 || kind == 0x90) {
            if (fNotes.noteOff(d1, fSustainDown))
                writeCount();
        } else if (kind == 0xB0) {
            if (fModEnabled) {
                if (d1 == 1) {
                    // 255 means that no fine part has arrived yet. Coarse 64 alone gives 64 / 127
                    // = 0.504; with fine part 0 it gives 8192 / 16383, just above 0.5. A fine part
                    // is stored and takes effect with the next coarse value.
                    fModValue = fModLsb == 255 ? x / 127.0f : (x * 128.0f + fModLsb) / 16383.0f;
                    changed = true;
                } else if (d1 == 33) {
                    fModLsb = x;
                }
            }
            if (fCCEnabled) {
                if (d1 == fLearnedNumber) {
                    fCCValue = fCCLsb == 255 ? x / 127.0f : (x * 128.0f + fCCLsb) / 16383.0f;
                    changed = true;
                } else if (d1 == lsbNumber) {
                    fCCLsb = x;
                }
            }
            // Numbers 32 to 63 are skipped, as they are fine parts of the controllers 32 below.
            // Clearing fCCEnabled makes follow restart the source in the next run if its row is
            // on, and clearing learn lets the first suitable controller of the batch win.
            if (learn && (d1 < 32 || d1 > 63)) {
                s.setFloat(fCCNumberRow, d1);
                s.setFloat(fCCLearnRow, 0.0f);
                fCCEnabled = false;
                learn = false;
            }
            if (fVolumeEnabled && d1 == fVolumeNumber) {
                const float v = x / 127.0f;
                // Squared for a finer grip on low volumes: 64 gives about 0.25 and 127 gives 1.
                fVolumeValue = v * v;
                s.setFloat(fVolumeValueRow, fVolumeValue);
            }
            if (fRangeEnabled && d1 == fRangeNumber)
                fRangeValue = x / 127.0f;
            switch (d1) {
            case 64:
                setPedal(fSustainDown, fSustainRow, x);
                if (!fSustainDown && fNotes.releaseHeld())
                    writeCount();
                break;
            case 66:
                setPedal(fSostenutoDown, fSostenutoRow, x);
                break;
            case 67:
                setPedal(fSoftDown, fSoftRow, x);
                break;
            case 120:
            case 123:
                // With the sustain pedal down, all notes off (123) leaves the notes to the pedal;
                // all sound off (120) clears them regardless.
                if (d1 == 123 && fSustainDown) {
                    fNotes.holdAll();
                } else {
                    fNotes.clear();
                    writeCount();
                }
                break;
            // Reset all controllers also touches the learned source, but only for the numbers
            // listed: pedals, modulation and expression go to 0, the parameter-number controllers
            // to their full value. Another number, such as 7, keeps its value.
            case 121:
                fModValue = 0.0f;
                fAftertouchValue = 0.0f;
                if (fCCEnabled) {
                    switch (fLearnedNumber) {
                    case 1: case 11: case 64: case 65: case 66: case 67:
                        fCCValue = 0.0f;
                        fCCLsb = 255;
                        break;
                    case 98: case 99: case 100: case 101:
                        fCCValue = 1.0f;
                        fCCLsb = 255;
                        break;
                    default:
                        break;
                    }
                }
                s.setFloat(fPitchBendRow, 0.5f);
                fSoftDown = fSostenutoDown = fSustainDown = false;
                s.setFloat(fSoftRow, 0.0f);
                s.setFloat(fSostenutoRow, 0.0f);
                s.setFloat(fSustainRow, 0.0f);
                changed = true;
                break;
            default:
                break;
            }
        } else if (kind == 0xD0) {
            if (fAftertouchEnabled) {
                fAftertouchValue = d1 / 127.0f;
                changed = true;
            }
        } else if (kind == 0xE0) {
            int32_t p = x * 128 + d1;
            // The centre, 64 * 128 = 8192, must map to exactly 0.5, so the divisor is 16384;
            // lifting the top value by one lets full bend still reach 1.
            if (p == 16383)
                p = 16384;
            s.setFloat(fPitchBendRow, p / 16384.0f);
        }
        fOutEvents.push_back(e);
    }

    // Written once after the loop, so many controller events in a batch cause a single row change.
    // The sum is capped: 0.8 from the wheel and 0.5 from pressure give 1.
    if (changed) {
        fXModValue = std::min(1.0f, fAftertouchValue + fModValue + fCCValue);
        s.setFloat(fXModRow, fXModValue);
    }
    if (lastNote >= 0)
        fLastNote.setValue(static_cast<float>(lastNote));
    // The caller gets a pointer into fOutEvents, which holds until a run with another tick clears
    // the array.
    batch.fCount = static_cast<int32_t>(fOutEvents.size());
    batch.fEvents = fOutEvents.empty() ? nullptr : fOutEvents.data();
}

std::shared_ptr<iBlock> createMidiXModBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiXModBlock");
    return makeBlock<cMidiXModBlock>(data);
}

}  // namespace Block
