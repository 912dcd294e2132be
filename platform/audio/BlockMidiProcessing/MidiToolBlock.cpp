/*
 * Filters and rewrites a MIDI batch under parameters synced with the store: blocking, note range,
 * transposition, channel mapping, key switches and controller-to-row output. Each batch starts
 * with flushParameters, whose changes may append note-offs ahead of the new events. The events
 * then pass the filters, the note tracking in fNotes and the controller output, and a last pass
 * maps channels and writes feedback rows. fNotes holds input channels but transposed note numbers,
 * so releases can be built from it and mapped like other events. fMappedCount marks how much of
 * fOutEvents already carries output channels.
 */
#include "MidiToolBlock.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "LogUtils.h"
#include "Model.h"

namespace Block {

namespace {

// Room for releasing every note and pedal of all channels plus a busy batch,
// so that the audio thread does not grow the output.
constexpr size_t kReservedOutput = 4096;

const char* const kMatrixNames[16] = {
    "ChannelMatrix01", "ChannelMatrix02", "ChannelMatrix03", "ChannelMatrix04", "ChannelMatrix05", "ChannelMatrix06",
    "ChannelMatrix07", "ChannelMatrix08", "ChannelMatrix09", "ChannelMatrix10", "ChannelMatrix11", "ChannelMatrix12",
    "ChannelMatrix13", "ChannelMatrix14", "ChannelMatrix15", "ChannelMatrix16"};

// The integer part of a row value; rows hold any float, NaN included.
int32_t integerPart(float v) { return abcModelSyncedParameters::integerParameter(v); }

// System messages carry no channel in their low nibble.
inline bool hasChannel(uint8_t status) { return status >= 0x80 && status < 0xF0; }

}  // namespace

cMidiToolBlock::cMidiToolBlock(const cConstructData& data)
    : abcMidiFilter(data), abcModelSyncedParameters(data.fStore, data.fModelPrefix, kParameterCount)
{
    // While this is set parameterChanged returns at once, so registration cannot release notes or
    // rebuild the map from state that is not ready yet.
    fConstructing = true;
    for (int32_t i = 0; i < 16; ++i) {
        // The matrix counts channels from 1 and the map from 0, so these values send each channel
        // to itself.
        fChannelMatrix[i] = static_cast<float>(i + 1);
        fChannelMap[i] = i;
    }
    // All bytes 0xFF make every row number -1, meaning no row.
    std::memset(fKeyFeedbackRows, 0xFF, sizeof fKeyFeedbackRows);

    registerParameters(fConstructData.fAddToBlockSet, fConstructData.fAddToStateSet);
    if (fReset) {
        // A momentary row left set (a restored state) must not stay stuck.
        fReset = false;
        fSyncedStore->setFloat(getParameterRow(kReset), 0.0f);
    }
    std::memset(fNotes, 0, sizeof fNotes);
    // The callbacks were ignored during registration, so the map and the last transposition are
    // derived here from the registered values.
    buildChannelMap();
    fLastTranspose = integerPart(fTranspose);

    const std::string& conf = fConstructData.fConf;
    fFullFeedback = conf == "hasFullFeedback";
    // Full feedback includes key feedback; processEvents writes the last-message rows only inside
    // the key feedback pass.
    fKeyFeedback = fFullFeedback || conf == "hasKeyFeedback";
    const std::string& prefix = fConstructData.fModelPrefix;
    if (fKeyFeedback) {
        std::vector<char> name(prefix.size() + 32);
        for (int32_t n = 0; n < 128; ++n)
            for (int32_t c = 0; c < 16; ++c) {
                // Makes 2048 rows, one per note and channel. Note 60 on channel index 9 is named
                // KeyFeedback060c09 after the prefix, which fits the 32 extra bytes.
                std::snprintf(name.data(), name.size(), "%sKeyFeedback%03dc%02d", prefix.c_str(), static_cast<int>(n),
                              static_cast<int>(c));
                fKeyFeedbackRows[n][c] = Model::findOrCreateFloat(*fSyncedStore, name.data(), 0.0f, true);
            }
    }
    if (fFullFeedback) {
        fLastStatusRow = Model::findOrCreateFloat(*fSyncedStore, prefix + "LastStatus", 0.0f, true);
        fLastData1Row = Model::findOrCreateFloat(*fSyncedStore, prefix + "LastData1", 0.0f, true);
        fLastData2Row = Model::findOrCreateFloat(*fSyncedStore, prefix + "LastData2", 0.0f, true);
    }
    fConstructing = false;
}

void cMidiToolBlock::prepare(float sampleRate)
{
    abcMidiFilter::prepare(sampleRate);
    if (fOutEvents.capacity() < kReservedOutput)
        fOutEvents.reserve(kReservedOutput);
}

void cMidiToolBlock::describeParameter(int32_t index, const char** name, void* value, const void* newValue,
                                       int32_t* type, float* defaultValue)
{
    // Ties each index to its member, row name and default. An index outside the list leaves the
    // outputs untouched.
    switch (index) {
    case kBlockAll:
        describeBool(fBlockAll, "BlockAll", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kBlockNotes:
        describeBool(fBlockNotes, "BlockNotes", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kRangeBegin:
        describeFloat(fRangeBegin, "BlockOutsideNNRangeBegin", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kRangeEnd:
        describeFloat(fRangeEnd, "BlockOutsideNNRangeEnd", 127.0f, name, value, newValue, type, defaultValue);
        break;
    case kReset:
        describeBool(fReset, "Reset", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kFixNoteOnNoteOff:
        describeBool(fFixNoteOnNoteOff, "FixNoteOnNoteOff", 1.0f, name, value, newValue, type, defaultValue);
        break;
    case kTranspose:
        describeFloat(fTranspose, "Transpose", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kChannelBlockMask:
        describeFloat(fChannelBlockMask, "ChannelBlockMask", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kCCNumberToParam:
        // -1 switches the controller output off, as processEvents tests for a number of at least
        // 0.
        describeFloat(fCCNumberToParam, "CCNumberToParam", -1.0f, name, value, newValue, type, defaultValue);
        break;
    case kParamOutput:
        describeFloat(fParamOutput, "ParamOutput", 0.0f, name, value, newValue, type, defaultValue);
        break;
    case kParamRef:
        describeFloat(fParamRef, "ParamRef", -1.0f, name, value, newValue, type, defaultValue);
        break;
    case kKeySwitchMode:
        describeBool(fKeySwitchMode, "KeySwitchMode", 0.0f, name, value, newValue, type, defaultValue);
        break;
    default:
        if (index >= kChannelMatrix01 && index < kChannelMatrix01 + 16) {
            const int32_t i = index - kChannelMatrix01;
            describeFloat(fChannelMatrix[i], kMatrixNames[i], static_cast<float>(i + 1), name, value, newValue, type,
                          defaultValue);
        }
        break;
    }
}

// Ends the tracked notes before a new setting would send their note-offs elsewhere or drop them.
// The releases are appended to fOutEvents.
void cMidiToolBlock::parameterChanged(int32_t index, int32_t, int32_t row)
{
    if (fConstructing)
        return;
    if (index >= kChannelMatrix01 && index < kChannelMatrix01 + 16) {
        // The note-offs must reach the channels the notes went out on.
        releaseNotes(-1, false);
        // The order matters: the releases take the old map before the new one is built. If channel
        // 0 went to 3 and now goes to 5, its note-offs still leave on 3, where the notes sound.
        mapPendingEvents();
        buildChannelMap();
    } else if (index == kTranspose) {
        // Only a change of the whole part counts, so 2.0 to 2.5 releases nothing. On a real change
        // the sounding notes are ended under their old numbers, since later note-offs will be
        // shifted differently.
        const int32_t t = integerPart(fTranspose);
        if (t != fLastTranspose) {
            releaseNotes(-1, false);
            fLastTranspose = t;
        }
    } else if (fFixNoteOnNoteOff && ((index == kBlockAll && fBlockAll) || (index == kBlockNotes && fBlockNotes) ||
                                     (index == kReset && fReset))) {
        // Once blocking is on, the incoming note-offs are dropped too, so notes already sent out
        // must be ended here.
        releaseNotes(-1, false);
    }
    if (index == kReset && fReset) {
        // Momentary: back to 0 whether or not anything was tracked.
        fReset = false;
        fSyncedStore->setFloat(row, 0.0f);
    }
}

// Expects the input channel in the status byte. The mapping happens later, so a channel that is
// already mapped would be mapped twice.
void cMidiToolBlock::append(int32_t time, uint8_t status, uint8_t data1, uint8_t data2)
{
    PlugWrap::cMidiEvent e;
    e.time = time;
    e.status = status;
    e.data1 = data1;
    e.data2 = data2;
    e.spare = 0;
    fOutEvents.push_back(e);
}

// A negative channel means all sixteen, and one above 15 does nothing. With heldOnly just the
// notes kept by the pedal end, while keys still pressed stay tracked.
void cMidiToolBlock::releaseNotes(int32_t channel, bool heldOnly, int32_t time)
{
    if (channel > 15)
        return;
    const int32_t first = channel < 0 ? 0 : channel;
    const int32_t last = channel < 0 ? 15 : channel;
    for (int32_t c = first; c <= last; ++c) {
        cChannelNotes& ch = fNotes[c];
        for (int32_t n = 0; n < 128; ++n) {
            if (!ch.down[n] || (heldOnly && !ch.held[n]))
                continue;
            append(time, static_cast<uint8_t>(0x80 | c), static_cast<uint8_t>(n), 64);
            ch.down[n] = 0;
            ch.held[n] = 0;
        }
        // A full release also lifts a pedal that is down, or the receiver would go on sustaining
        // the notes just ended.
        if (!heldOnly && ch.sustain) {
            append(time, static_cast<uint8_t>(0xB0 | c), 64, 0);
            ch.sustain = false;
        }
    }
}

void cMidiToolBlock::buildChannelMap()
{
    fIdentity = true;
    for (int32_t i = 0; i < 16; ++i) {
        // 10 gives index 9. Anything outside 1 to 16 falls back to index 0, so fChannelMap always
        // holds a valid channel.
        int32_t m = integerPart(fChannelMatrix[i]) - 1;
        if (m < 0 || m > 15)
            m = 0;
        fChannelMap[i] = m;
        if (m != i)
            fIdentity = false;
    }
}

// Maps only the events behind fMappedCount, as mapping twice would go wrong: with 0 to 1 and 1 to
// 2, an event of channel 0 would end on 2. The mark advances even if the map changes nothing, so
// that a map built afterwards leaves these events alone.
void cMidiToolBlock::mapPendingEvents()
{
    if (!fIdentity)
        for (size_t i = fMappedCount; i < fOutEvents.size(); ++i) {
            PlugWrap::cMidiEvent& e = fOutEvents[i];
            if (hasChannel(e.status))
                e.status = static_cast<uint8_t>((e.status & 0xF0) | fChannelMap[e.status & 0x0F]);
        }
    fMappedCount = fOutEvents.size();
}

void cMidiToolBlock::writeParamRef(int32_t row, float value)
{
    // A row number from the model: only existing float rows are written.
    if (row < 0 || row >= fSyncedStore->getObjectCount() || fSyncedStore->isObject(row))
        return;
    fSyncedStore->setFloat(row, value);
}

void cMidiToolBlock::processEvents(cMidiBatch& input)
{
    // Must be reset before the flush, because parameterChanged may map releases and move the mark
    // during it.
    fMappedCount = 0;
    flushParameters();

    // Everything blocked: only the releases of the flush go out, with no feedback.
    // They still take the channel map, so each note-off reaches the channel its
    // note-on went out on and no note hangs there.
    if (fBlockAll) {
        mapPendingEvents();
        return;
    }

    const int32_t begin = integerPart(fRangeBegin);
    const int32_t end = integerPart(fRangeEnd);
    // The defaults 0 and 127 let every note through and skip the test.
    const bool rangeActive = begin != 0 || end < 127;
    const uint32_t blockMask = static_cast<uint32_t>(integerPart(fChannelBlockMask));
    const int32_t transpose = integerPart(fTranspose);
    const int32_t ccToParam = integerPart(fCCNumberToParam);
    const int32_t paramRef = integerPart(fParamRef);
    const int32_t paramOutputRow = getParameterRow(kParamOutput);

    for (int32_t i = 0; i < input.fCount; ++i) {
        PlugWrap::cMidiEvent e = input.fEvents[i];
        maskMidiDataBytes(e);
        const bool channelMessage = hasChannel(e.status);
        const int32_t c = e.status & 0x0F;
        // Bit c drops channel index c, so a mask of 5 drops 0 and 2. System messages have no
        // channel and pass.
        if (channelMessage && ((blockMask >> c) & 1u))
            continue;
        uint8_t kind = e.status & 0xF0;
        // A note-on with velocity 0 means note-off in MIDI. Rewriting it here lets everything
        // below tell the two apart by status alone.
        if (channelMessage && kind == 0x90 && e.data2 == 0) {
            e.status = static_cast<uint8_t>(0x80 | c);
            kind = 0x80;
        }
        const bool isNote = channelMessage && (kind == 0x80 || kind == 0x90);
        if (isNote) {
            if (fBlockNotes)
                continue;
            if (rangeActive) {
                const int32_t n = e.data1;
                // A begin above the end wraps around: 100 and 20 keep 100 to 127 and 0 to 20. The
                // incoming number is tested, before transposition.
                const bool inside = begin <= end ? (n >= begin && n <= end) : (n >= begin || n <= end);
                if (!inside)
                    continue;
            }
        }
        // In this mode only note-ons have an effect, and each becomes a controller whose value is
        // the distance from the range begin: with begin 24, note 26 sends 2. All other events are
        // dropped, and nothing is tracked or transposed.
        if (fKeySwitchMode) {
            if (isNote && kind == 0x90)
                append(e.time, static_cast<uint8_t>(0xB0 | c), static_cast<uint8_t>(ccToParam & 0x7F),
                       static_cast<uint8_t>((e.data1 - begin) & 0x7F));
            continue;
        }
        if (fFixNoteOnNoteOff && channelMessage) {
            cChannelNotes& ch = fNotes[c];
            if (isNote) {
                // Transposition depends on the tracking being on. The result is clamped, so 120
                // plus 12 becomes 127, and is tracked under the number that is sent.
                int32_t n = e.data1 + transpose;
                n = n < 0 ? 0 : (n > 127 ? 127 : n);
                e.data1 = static_cast<uint8_t>(n);
                if (kind == 0x90) {
                    ch.down[n] = 1;
                    ch.held[n] = 0;
                } else if (ch.down[n]) {
                    // The note-off itself still goes out below. Under the pedal the note is only
                    // marked as held, so it stays tracked and gets another note-off when the pedal
                    // rises.
                    if (ch.sustain) {
                        ch.held[n] = 1;
                    } else {
                        ch.down[n] = 0;
                        ch.held[n] = 0;
                    }
                }
            } else if (kind == 0xB0) {
                // Releases caused by an event keep its time, so that they
                // stay behind the notes they end.
                if (e.data1 == 123) {
                    // All-notes-off is replaced by single note-offs for the tracked notes. With
                    // the pedal down they are only marked, and leave once it rises. The controller
                    // itself is dropped in both cases.
                    if (ch.sustain) {
                        for (int32_t n = 0; n < 128; ++n)
                            if (ch.down[n])
                                ch.held[n] = 1;
                    } else {
                        releaseNotes(c, false, e.time);
                    }
                    continue;
                }
                if (e.data1 == 64) {
                    ch.sustain = e.data2 >= 64;
                    if (!ch.sustain)
                        releaseNotes(c, true, e.time);
                } else if (e.data1 == 120 || e.data1 == 121) {
                    // All-sound-off and controller reset also end the pedal. Notes whose keys are
                    // still pressed stay tracked, and the event itself is passed on.
                    ch.sustain = false;
                    releaseNotes(c, true, e.time);
                }
            }
        }
        if (ccToParam >= 0 && channelMessage) {
            if (kind == 0xB0) {
                int32_t number = e.data1;
                int32_t value = e.data2;
                // A controller reset counts as a move of the watched controller, with the value
                // listed here. For a controller not listed the number stays 121, matches nothing,
                // and the rows keep their values.
                if (number == 121 && ccToParam != 121) {
                    switch (ccToParam) {
                    case 1: case 11: case 64: case 65: case 66: case 67: case 128:
                        number = ccToParam;
                        value = 0;
                        break;
                    case 98: case 99: case 100: case 101:
                        number = ccToParam;
                        value = 127;
                        break;
                    default:
                        break;
                    }
                }
                if (number == ccToParam) {
                    // Scales 0 to 127 onto 0 to 1, so 64 gives about 0.504. The output row always
                    // gets the value, the referenced row only if one is set.
                    const float v = static_cast<float>(value) / 127.0f;
                    if (paramRef != -1)
                        writeParamRef(paramRef, v);
                    fSyncedStore->setFloat(paramOutputRow, v);
                }
            } else if (kind == 0xE0 && ccToParam == 128 && paramRef != -1) {
                // 128 lies above every controller number and selects pitch bend here. The two
                // 7-bit halves form one value: the centre, 64 and 0, gives 8192 / 16384 = 0.5, and
                // the maximum stays just below 1. Only the referenced row is written.
                writeParamRef(paramRef, static_cast<float>(e.data2 * 128 + e.data1) / 16384.0f);
            }
        }
        fOutEvents.push_back(e);
    }

    // Releases made at the flush go through the map and the feedback too, or
    // their notes would hang on the mapped channel.
    const bool mapAll = !fIdentity;
    if (mapAll || fKeyFeedback) {
        int32_t lastMessage = -1;
        for (size_t i = 0; i < fOutEvents.size(); ++i) {
            PlugWrap::cMidiEvent& e = fOutEvents[i];
            // Mapping comes before the feedback, so the rows show the channel a note leaves on.
            // Releases that parameterChanged has already mapped lie before the mark and are not
            // mapped again.
            if (mapAll && i >= fMappedCount && hasChannel(e.status))
                e.status = static_cast<uint8_t>((e.status & 0xF0) | fChannelMap[e.status & 0x0F]);
            if (!fKeyFeedback)
                continue;
            const uint8_t kind = e.status & 0xF0;
            if (hasChannel(e.status) && kind == 0x90)
                fSyncedStore->setFloat(fKeyFeedbackRows[e.data1 & 0x7F][e.status & 0x0F], e.data2);
            else if (hasChannel(e.status) && kind == 0x80)
                fSyncedStore->setFloat(fKeyFeedbackRows[e.data1 & 0x7F][e.status & 0x0F], 0.0f);
            else
                lastMessage = static_cast<int32_t>(i);
        }
        // Of all events that are neither note-on nor note-off only the last one in the batch is
        // shown, so these rows are written at most once per batch.
        if (fFullFeedback && lastMessage >= 0) {
            const PlugWrap::cMidiEvent& e = fOutEvents[static_cast<size_t>(lastMessage)];
            fSyncedStore->setFloat(fLastStatusRow, e.status);
            fSyncedStore->setFloat(fLastData1Row, e.data1);
            fSyncedStore->setFloat(fLastData2Row, e.data2);
        }
    }
    // The whole output now counts as mapped, so a later mapPendingEvents leaves it alone.
    fMappedCount = fOutEvents.size();
}

std::shared_ptr<iBlock> createMidiToolBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiToolBlock");
    return makeBlock<cMidiToolBlock>(data);
}

}  // namespace Block
