/*
 * Plays stored event lists through a sequencer and merges them with the incoming and injected
 * MIDI. Changes of rows and parameters mostly just mark something as stale; processEvents, run per
 * batch, then reloads what is stale before it lets the sequencer advance. The sequencer reaches
 * settings, slots and state rows through the iModelTransfer methods implemented here. Output from
 * the different sources goes through append into one list of fixed room, and a change of Play adds
 * controller resets to that same list.
 */
#include "MidiPlayerBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "LogUtils.h"
#include "Model.h"

namespace Block {

namespace {

// Marks the rows the player listens to besides its parameters.
constexpr int32_t kRowUserId = -1;

// Events made here carry offsets inside the batch.
inline int32_t batchOffset(int32_t time) { return time < 0 ? 0 : (time >= kBatchFrames ? kBatchFrames - 1 : time); }

}  // namespace

cMidiPlayerBlock::cMidiPlayerBlock(const cConstructData& data)
    : abcMidiFilter(data), abcModelSyncedParameters(data.fStore, data.fModelPrefix, kParameterCount)
{
    // While set, parameterChanged returns at once, so loading the initial values sends no
    // controllers.
    fConstructing = true;
    // A plain byte fill works because the struct holds nothing but uint8_t members. remember masks
    // its values to 7 bits, so 255 can't be mistaken for a received one.
    std::memset(fControllers, kNoValue, sizeof fControllers);
    fOutEvents.reserve(kOutputCapacity);
    fInjected.reserve(kInjectedCapacity);

    registerParameters(fConstructData.fAddToBlockSet, fConstructData.fAddToStateSet);
    Model::iStore& store = *fSyncedStore;
    const std::string& prefix = fConstructData.fModelPrefix;

    const int32_t numSlotsRow = store.find(prefix + "NumSlots");
    // A missing row means one slot. 0 is allowed and leaves the slot vectors empty, which is why
    // the MidiClock branch below checks the count before it touches slot 0.
    fSlotCount = numSlotsRow < 0 ? 1 : std::clamp(wholeTicks(store.getFloat(numSlotsRow)), 0, kMaxSlots);
    fSlotLoaded.assign(static_cast<size_t>(fSlotCount), 0);
    fSlotRows.assign(static_cast<size_t>(fSlotCount), -1);
    fSlotEvents.resize(static_cast<size_t>(fSlotCount));
    for (int32_t k = 1; k <= fSlotCount; ++k) {
        std::vector<PlugWrap::cMidiEvent>& events = fSlotEvents[static_cast<size_t>(k - 1)];
        // The capacity reserved here is also the limit readEvents cuts a longer row to.
        if (events.capacity() < kSlotCapacity)
            events.reserve(kSlotCapacity);
        // Row names count from 1 and the vectors from 0: "Events_1" belongs to index 0.
        const int32_t row = Model::findOrCreateString(store, prefix + "Events_" + std::to_string(k), "");
        fSlotRows[static_cast<size_t>(k - 1)] = row;
        store.addListener(fHandle, row, kRowUserId, nullptr, false);
    }
    fInjectedRow = Model::findOrCreateString(store, prefix + "EventsInjected", "");
    store.addListener(fHandle, fInjectedRow, kRowUserId, nullptr, false);

    fPPQRow = store.find(prefix + "SequencerPPQ");
    if (fPPQRow < 0)
        fPPQRow = store.findOrCreate(prefix + "SequencerPPQ", Model::kFloatRow);
    // Written even when the row already existed, so its readers see the resolution the sequencer
    // really uses.
    store.setFloat(fPPQRow, static_cast<float>(cAESequencer::kPPQ));
    fTimeSignRow = Model::findOrCreateString(store, prefix + "TimeSign", "");
    // An existing value is kept; 1 is only the start value of a newly made row.
    if (store.find(prefix + "Position.AudioToGui") < 0)
        store.setFloat(store.findOrCreate(prefix + "Position.AudioToGui", Model::kFloatRow), 1.0f);

    // A negative row means the store has no such row, and hostRow then supplies a fallback.
    // Position and first beat offset get no listener below: they are read along with the rest
    // whenever the transport is updated.
    fHostTempoRow = store.find("HostTempo");
    fHostIsPlayingRow = store.find("HostIsPlaying");
    fHostResyncPositionRow = store.find("HostResyncPosition");
    fHostPositionRow = store.find("HostPosition");
    fHostFirstBeatOffsetRow = store.find("HostFirstBeatOffset");
    for (int32_t row : {fHostTempoRow, fHostIsPlayingRow, fHostResyncPositionRow})
        if (row >= 0)
            store.addListener(fHandle, row, kRowUserId, nullptr, false);

    fSequencer.setTransfer(this);
    fSequencer.refreshSettings();
    // The slot count is set before the loop asks the sequencer for its slots by index.
    fSequencer.setSlotCount(fSlotCount);
    for (int32_t i = 0; i < fSlotCount; ++i)
        getSequence(i, fSequencer.slot(i));
    // The parameter counts slots from 1, the sequencer from 0, so the default 1 selects slot 0.
    fSequencer.setCurrentSlot(wholeTicks(fCurrentSlot) - 1);

    fInputPulledElsewhere = !fHandlesMidiIn;

    if (fConstructData.fConf == "MidiClock" && fSlotCount > 0) {
        const PlugWrap::cMidiEvent clock = PlugWrap::cMidiEvent{0, 0xF8, 0, 0, 0};
        // The list is one 8-byte record, the MIDI timing clock message 0xF8 at time 0.
        store.setData(fSlotRows[0], &clock, static_cast<int32_t>(sizeof clock));
        store.setFloat(getParameterRow(kPlay), 1.0f);
    }

    // Takes the present Play state as already announced, so that resets go out only when it
    // differs later.
    fSentPlay = fPlay;
    fDrive = registerDriven(fConstructData, this, 80);
    fDriveKey = fDrive ? fDrive->getKey() : -1;
    fConstructing = false;
}

void cMidiPlayerBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    // Room is made here because append drops events rather than growing the list.
    if (fOutEvents.capacity() < kOutputCapacity)
        fOutEvents.reserve(kOutputCapacity);
    fSampleRate = sampleRate;
}

void cMidiPlayerBlock::drive(int32_t tick)
{
    cMidiBatch batch;
    batch.fTick = tick;
    // Pulls the block's own output port for this tick. The events are not used here; their count
    // only decides whether the connected side is woken.
    processMidi(kFirstOutputPort, batch);
    if (batch.fCount > 0)
        wake(0, tick);
}

void cMidiPlayerBlock::describeParameter(int32_t index, const char** name, void* value, const void* newValue,
                                         int32_t* type, float* defaultValue)
{
    // parameterChanged tests ranges of these indices: up to kPosition marks the settings stale,
    // from there to kHandlesMidiIn the slots. A parameter's place in the enum therefore decides
    // what its change reloads.
    switch (index) {
    case kPlay:
        describeBool(fPlay, "Play", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kSynced:
        describeBool(fSynced, "Synced", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kUseHostTempo:
        describeBool(fUseHostTempo, "UseHostTempo", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kLooped:
        describeBool(fLooped, "Looped", 1.0f, name, value, newValue, type, defaultValue);
        break;
    case kPosition:
        describeFloat(fPositionParam, "Position", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kCurrentSlot:
        describeFloat(fCurrentSlot, "CurrentSlot", 1.0f, name, value, newValue, type, defaultValue);
        break;
    case kTempoBPM:
        describeFloat(fTempoBPM, "TempoBPM", 120.0f, name, value, newValue, type, defaultValue);
        break;
    case kLengthPPQ:
        describeFloat(fLengthPPQ, "LengthPPQ", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kHandlesMidiIn:
        describeBool(fHandlesMidiIn, "HandlesMidiIn", 0.0f, name, value, newValue, type, defaultValue);
        break;
    default:
        break;
    }
}

// Reads no row data, it only lowers flags that processEvents looks at in a later step. Rows
// registered with kRowUserId are handled here; whatever matches none of them goes on to the
// parameter base class.
void cMidiPlayerBlock::objectChanged(int32_t row, int32_t userId)
{
    if (userId == kRowUserId) {
        for (int32_t k = 0; k < fSlotCount; ++k)
            if (row == fSlotRows[static_cast<size_t>(k)]) {
                // Only this slot's events will be read again; the other slots keep theirs when
                // loadSlots runs.
                fSlotLoaded[static_cast<size_t>(k)] = 0;
                fSlotsLoaded = false;
                return;
            }
        if (row == fInjectedRow) {
            fInjectedPending = true;
            return;
        }
        if (row == fHostTempoRow || row == fHostIsPlayingRow) {
            fHostFresh = false;
            return;
        }
        if (row == fHostResyncPositionRow) {
            fResyncFresh = false;
            // Kept apart from the freshness flag, because the periodic resync also lowers that one
            // without the host having jumped.
            fHostJumped = true;
            return;
        }
    }
    abcModelSyncedParameters::objectChanged(row, userId);
}

void cMidiPlayerBlock::parameterChanged(int32_t index, int32_t, int32_t)
{
    if (fConstructing || index < 0)
        return;
    if (index == kPlay) {
        // Compared with the last announced state, so writing the same value again sends nothing.
        if (fPlay != fSentPlay) {
            fSentPlay = fPlay;
            sendPlayChange(fPlay);
        }
        fResyncFresh = false;
    }
    if (index <= kPosition) {
        // Also lowered by the player's own writes; setSequencerState raises it again once its
        // flush is over.
        fSettingsFresh = false;
        // A setting the user changed is applied to the host's position at once.
        if (!fWritingState)
            fResyncFresh = false;
    } else if (index <= kHandlesMidiIn) {
        fSlotsLoaded = false;
    }
}

void cMidiPlayerBlock::getSequencerSettings(cSequencerSettings& settings)
{
    settings.fPlay = fPlay;
    settings.fSynced = fSynced;
    settings.fUseHostTempo = fUseHostTempo;
    settings.fLooped = fLooped;
    // Reported as changed on each call, so the position row is handed over together with the other
    // settings.
    settings.fPositionChanged = true;
    settings.fPosition = wholeTicks(fPositionParam);
}

// Tempo and length are shared by all slots and filled in even for a slot out of range, which gets
// no events. The events are read from the row only if the slot is marked unloaded. The sequence
// receives a pointer into fSlotEvents, not a copy, so pointer and count must be handed over again
// after a reload.
void cMidiPlayerBlock::getSequence(int32_t slot, cSequencerSlot& sequence)
{
    sequence.fTempo = fTempoBPM;
    sequence.fLength = wholeTicks(fLengthPPQ);
    if (slot < 0 || slot >= fSlotCount) {
        sequence.fCount = 0;
        sequence.fEvents = nullptr;
        return;
    }
    std::vector<PlugWrap::cMidiEvent>& events = fSlotEvents[static_cast<size_t>(slot)];
    if (!fSlotLoaded[static_cast<size_t>(slot)]) {
        readEvents(fSlotRows[static_cast<size_t>(slot)], events);
        fSlotLoaded[static_cast<size_t>(slot)] = 1;
    }
    sequence.fCount = static_cast<int32_t>(events.size());
    sequence.fEvents = events.empty() ? nullptr : events.data();
}

void cMidiPlayerBlock::setSequencerState(const cSequencerSettings& settings)
{
    Model::iStore& store = *fSyncedStore;
    fWritingState = true;
    store.setFloat(getParameterRow(kPlay), settings.fPlay ? 1.0f : 0.0f);
    store.setFloat(getParameterRow(kSynced), settings.fSynced ? 1.0f : 0.0f);
    store.setFloat(getParameterRow(kUseHostTempo), settings.fUseHostTempo ? 1.0f : 0.0f);
    store.setFloat(getParameterRow(kLooped), settings.fLooped ? 1.0f : 0.0f);
    store.setFloat(getParameterRow(kPosition), static_cast<float>(settings.fPosition));
    // The flush has to happen while fWritingState is set: parameterChanged then knows the values
    // come from the player and does not ask for a resync on account of a changed setting. Play is
    // the exception and asks for one regardless.
    flushParameters();
    fWritingState = false;
    fSettingsFresh = true;
}

void cMidiPlayerBlock::emitEvent(const PlugWrap::cMidiEvent& event)
{
    PlugWrap::cMidiEvent e = event;
    e.time = batchOffset(e.time);
    append(e);
}

void cMidiPlayerBlock::append(const PlugWrap::cMidiEvent& event)
{
    // The output never grows on the audio thread; a batch beyond its room loses the rest.
    if (fOutEvents.size() < fOutEvents.capacity())
        fOutEvents.push_back(event);
}

// The channel is 0 to 15 and fills the low nibble: channel 2 gives status 0xB2. Time 0 places the
// message at the start of the batch.
void cMidiPlayerBlock::appendController(int32_t channel, uint8_t controller, uint8_t value)
{
    append({0, static_cast<uint8_t>(0xB0 | channel), controller, value, 0});
}

// Keeps the last controller, pitch bend and channel pressure values per channel, for
// sendPlayChange to replay after its resets. Notes and program changes are not kept.
void cMidiPlayerBlock::remember(const PlugWrap::cMidiEvent& event)
{
    cControllerMemory& m = fControllers[event.status & 0x0F];
    switch (event.status & 0xF0) {
    case 0xB0:
        // data1 is a whole byte and may exceed 127, which would index past the array.
        if (event.data1 < 128)
            m.controller[event.data1] = event.data2 & 0x7F;
        break;
    case 0xE0:
        m.bendLsb = event.data1 & 0x7F;
        m.bendMsb = event.data2 & 0x7F;
        break;
    case 0xD0:
        m.pressure = event.data1 & 0x7F;
        break;
    default:
        break;
    }
}

// In the MIDI standard controller 120 is "all sound off", 121 "reset all controllers" and 123 "all
// notes off". Starting sends the last two and leaves the memory alone; stopping sends all three
// and then replays the memory. A stop makes at most 3 + 128 + 1 + 1 = 133 events per channel, or
// 2128 for 16 channels, which fits an empty output list of kOutputCapacity.
void cMidiPlayerBlock::sendPlayChange(bool playing)
{
    // Every channel gets "all notes off" below.
    fSequencer.forgetSounding();
    for (int32_t c = 0; c < 16; ++c) {
        if (playing) {
            appendController(c, 123, 0);
            appendController(c, 121, 0);
            continue;
        }
        appendController(c, 120, 0);
        appendController(c, 123, 0);
        appendController(c, 121, 0);
        // Restore what the input had set, since the resets above cleared it.
        cControllerMemory& m = fControllers[c];
        for (int32_t n = 0; n < 128; ++n)
            if (m.controller[n] != kNoValue) {
                appendController(c, static_cast<uint8_t>(n), m.controller[n]);
                // Forgotten once replayed, so the next stop restores only what the input has set
                // since.
                m.controller[n] = kNoValue;
            }
        if (m.bendLsb != kNoValue || m.bendMsb != kNoValue) {
            // The fallbacks 0 and 64 form the centre position: 64 * 128 + 0 = 8192.
            append({0, static_cast<uint8_t>(0xE0 | c), static_cast<uint8_t>(m.bendLsb == kNoValue ? 0 : m.bendLsb),
                    static_cast<uint8_t>(m.bendMsb == kNoValue ? 64 : m.bendMsb), 0});
            m.bendLsb = m.bendMsb = kNoValue;
        }
        if (m.pressure != kNoValue) {
            append({0, static_cast<uint8_t>(0xD0 | c), m.pressure, 0, 0});
            m.pressure = kNoValue;
        }
    }
}

void cMidiPlayerBlock::readEvents(int32_t row, std::vector<PlugWrap::cMidiEvent>& out)
{
    // Whole 8-byte records only, and no more than the array holds, so that
    // reading never allocates on the audio thread.
    const int32_t size = fSyncedStore->getDataSize(row);
    // A row of 20 bytes yields 2 records; the 4 bytes left over are ignored.
    size_t n = size > 0 ? static_cast<size_t>(size) / sizeof(PlugWrap::cMidiEvent) : 0;
    n = std::min(n, out.capacity());
    out.resize(n);
    if (n == 0)
        return;
    const int32_t got = fSyncedStore->getData(row, out.data(), static_cast<int32_t>(n * sizeof(PlugWrap::cMidiEvent)));
    // The row may have shrunk meanwhile; its change notification follows.
    const size_t whole = got > 0 ? static_cast<size_t>(got) / sizeof(PlugWrap::cMidiEvent) : 0;
    if (whole < n)
        out.resize(whole);
}

void cMidiPlayerBlock::takeInjected()
{
    // Taken in one step: an event the window appends meanwhile stays in the row for the next
    // batch, never lost between a read and a clear nor read twice.
    const size_t had = fInjected.size();
    // Stretched to its full capacity so that takeData can write straight into it, then cut back to
    // the records that really arrived: 24 bytes add 3.
    fInjected.resize(fInjected.capacity());
    const int32_t room = static_cast<int32_t>((fInjected.size() - had) * sizeof(PlugWrap::cMidiEvent));
    const int32_t got = room > 0 ? fSyncedStore->takeData(fInjectedRow, fInjected.data() + had, room) : 0;
    fInjected.resize(had + (got > 0 ? static_cast<size_t>(got) / sizeof(PlugWrap::cMidiEvent) : 0));
    // Another writer was publishing: the next batch tries again.
    if (got >= 0)
        fInjectedPending = false;
}

void cMidiPlayerBlock::loadSlots()
{
    // Runs after a change of tempo or length too. Each slot then gets the new values, while
    // getSequence re-reads only the events of slots marked unloaded.
    for (int32_t i = 0; i < fSlotCount; ++i)
        getSequence(i, fSequencer.slot(i));
    fSequencer.setCurrentSlot(wholeTicks(fCurrentSlot) - 1);
    fSlotsLoaded = true;
}

float cMidiPlayerBlock::hostRow(int32_t row, float fallback) const
{
    return row < 0 ? fallback : fSyncedStore->getFloat(row);
}

void cMidiPlayerBlock::processEvents(cMidiBatch& input)
{
    ++fBatchCounter;
    for (int32_t i = 0; i < input.fCount; ++i) {
        // Remembered before any Play change of this batch is flushed, so a stop also restores
        // controllers that arrived in the same batch.
        remember(input.fEvents[i]);
        append(input.fEvents[i]);
    }
    // Must precede the checks below, since the flush can call parameterChanged and lower the flags
    // they test.
    flushParameters();
    if (fInjectedPending)
        takeInjected();
    if (!fSettingsFresh) {
        fSequencer.refreshSettings();
        fSettingsFresh = true;
    }
    if (!fSlotsLoaded)
        loadSlots();
    // Covers host position changes, which have no listener. The flags start out lowered, so the
    // first batch reads the transport without waiting for this.
    if (fBatchCounter % kResyncPeriod == 0)
        fResyncFresh = false;
    if (!fHostFresh || !fResyncFresh) {
        // A NaN reads as not playing.
        const float isPlaying = hostRow(fHostIsPlayingRow, 0.0f);
        const bool playing = isPlaying < 0.0f || isPlaying > 0.0f;
        fSequencer.UpdateHostTransport(hostRow(fHostTempoRow, 120.0f), playing, hostRow(fHostPositionRow, 0.0f),
                                       hostRow(fHostFirstBeatOffsetRow, 0.0f), fHostJumped);
        fHostFresh = fResyncFresh = true;
        // A jump is reported to the sequencer once, not again at the next periodic update.
        fHostJumped = false;
    }
    for (const PlugWrap::cMidiEvent& e : fInjected) {
        PlugWrap::cMidiEvent out = e;
        out.time = batchOffset(out.time);
        append(out);
    }
    // clear keeps the capacity, which takeInjected uses as its room.
    fInjected.clear();
    // Comes last, so the sequencer runs with the settings, slots and transport refreshed above.
    fSequencer.advance(kBatchFrames, fSampleRate);
}

std::shared_ptr<iBlock> createMidiPlayerBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiPlayerBlock");
    return makeBlock<cMidiPlayerBlock>(data);
}

}  // namespace Block
