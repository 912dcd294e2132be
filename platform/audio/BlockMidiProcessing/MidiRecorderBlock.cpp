/*
 * Passes MIDI from its input to its output and, while recording, copies the channel messages into
 * the store's scratch pad. Each recorded event carries the time since the previous one in ticks,
 * derived from sample positions and the host tempo. Recording starts either through its row,
 * counting from the current batch, or armed by a note-on, counting from the start of the host's
 * bar. processMidi handles both starts and leaves the conversion to record.
 */
#include "MidiRecorderBlock.h"

#include <cmath>

#include "LogUtils.h"
#include "platform/PlugWrap/PlugWrap.h"

namespace Block {

namespace {

constexpr double kTicksPerQuarter = 1920.0;
// Transport stamps travel in float rows: they repeat every 2^24 samples.
constexpr int32_t kStampWrap = 16777216;
constexpr float kFallbackRate = 44100.0f;

// The integer part of a value that may be huge or NaN (0 for NaN).
int32_t truncToInt32(double v)
{
    // Only NaN differs from itself. It has to be caught first, as it would fail both range tests
    // and converting it to an integer is undefined.
    if (!(v == v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Sample ticks wrap like the engine's counter: differences stay right across the wrap.
inline int32_t addTicks(int32_t a, int32_t b)
{
    // Unsigned addition wraps by definition where signed overflow is undefined: 2147483647 + 1
    // gives -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

inline bool isChannelMessage(uint8_t status) { return status >= 0x80 && status < 0xF0; }

}  // namespace

cMidiRecorderBlock::cMidiRecorderBlock(const cConstructData& data) : abcBlock(data), fStore(data.fStore)
{
    registerPort(&fInEndpoint, "inMidi", 0, 0);
    registerPort(&fOutEndpoint, "outMidi", kFirstOutputPort, 0);
    Model::iStore& s = *fStore;
    fPad = s.getMidiScratchPad();
    fRecordingRow = Model::findOrCreateFloat(s, "RecordingMidi", 0.0f);
    fAutoRecordRow = Model::findOrCreateFloat(s, "AutoRecordMidi", 0.0f);
    fResetRow = Model::findOrCreateFloat(s, "ResetMidiRecording", 0.0f);
    // The engine makes the transport rows before any block; with the same
    // defaults here a block built without an engine reads sane values.
    fHostTempoRow = Model::findOrCreateFloat(s, "HostTempo", 120.0f);
    fHostIsPlayingRow = Model::findOrCreateFloat(s, "HostIsPlaying", 0.0f);
    fResyncBeatRow = Model::findOrCreateFloat(s, "HostResyncBeatPosition", 0.0f);
    fResyncTimeStampRow = Model::findOrCreateFloat(s, "HostResyncTimeStamp", 0.0f);
    fTimeSignRatioRow = Model::findOrCreateFloat(s, "HostTimeSignRatio", 1.0f);
    fHostOnly = data.fConf == "recOnlyOnHostIsPlaying";
}

void cMidiRecorderBlock::prepare(float sampleRate)
{
    fSampleRate = sampleRate;
    // If the recording row is still on, the next batch sees a fresh start and takes a new
    // reference.
    fWasRecording = false;
}

void cMidiRecorderBlock::processMidi(int32_t, cMidiBatch& batch)
{
    // Emptied first, so a second call for the same tick or an inactive input returns no events.
    batch.fEvents = nullptr;
    batch.fCount = 0;
    const int32_t tick = batch.fTick;
    if (tick == fLastTick)
        return;
    fLastTick = tick;
    Model::iStore& s = *fStore;

    // Handled before the recording row is read, so a reset also ends recording within this batch.
    if (s.getFloat(fResetRow) > 0.5f) {
        if (fPad)
            fPad->clear();
        s.setFloat(fResetRow, 0.0f);
        s.setFloat(fRecordingRow, 0.0f);
    }
    bool rec = s.getFloat(fRecordingRow) > 0.5f;
    const bool armed = s.getFloat(fAutoRecordRow) > 0.5f;
    const bool hostPlaying = s.getFloat(fHostIsPlayingRow) > 0.5f;
    if (rec != fWasRecording) {
        if (rec) {
            // The first event's delta thus counts from the start of the batch in which recording
            // was switched on.
            fReference = tick;
            fFraction = 0.0;
            fDropTraced = fClampTraced = false;
        }
        fWasRecording = rec;
    }

    if (fInConnection.fActive && fInConnection.fSource) {
        fInConnection.fSource->processMidi(fInConnection.fSourcePort, batch);
        fInConnection.fActive = false;
    }

    if (armed && !rec && (!fHostOnly || hostPlaying)) {
        for (int32_t i = 0; i < batch.fCount; ++i) {
            if ((batch.fEvents[i].status & 0xF0) == 0x90) {
                // The batch holding the note-on is itself recorded, so the note that starts the
                // recording is not lost.
                startArmed(batch, tick);
                return;
            }
        }
    }
    if (rec) {
        record(batch, tick, false);
        return;
    }
    fFraction = 0.0;
}

void cMidiRecorderBlock::startArmed(const cMidiBatch& batch, int32_t tick)
{
    Model::iStore& s = *fStore;
    if (fPad)
        fPad->clear();
    // Marks the start as done; otherwise the next batch would see recording switch on and replace
    // the bar reference with its own tick.
    fWasRecording = true;
    fDropTraced = fClampTraced = false;
    s.setFloat(fRecordingRow, 1.0f);

    int32_t reference = truncToInt32(s.getFloat(fResyncTimeStampRow));
    // A stamp more than 64 samples ahead of the tick is taken as one from before the wrap. With
    // tick 1000 and stamp 16777000 it becomes -216, that is 1216 samples ago.
    if (reference > addTicks(tick, 64))
        reference = addTicks(reference, -kStampWrap);
    // A bar of no length would divide by zero: count a 4/4 bar instead.
    double bar = static_cast<double>(s.getFloat(fTimeSignRatioRow)) * 4.0;
    if (!std::isfinite(bar) || bar <= 0.0)
        bar = 4.0;
    double beat = s.getFloat(fResyncBeatRow);
    if (!std::isfinite(beat))
        beat = 0.0;
    const float tempo = s.getFloat(fHostTempoRow);
    const float rate = fSampleRate > 0.0f ? fSampleRate : kFallbackRate;
    // Without a tempo the bar has no length in samples: start at the resync point.
    const float samplesPerQuarter = (std::isfinite(tempo) && tempo > 0.0f) ? rate * 60.0f / tempo : 0.0f;

    // Beat 9.5 in bars of 4 quarters gives bar start 8. At 120 BPM and 44100 Hz a quarter is 22050
    // samples, so the reference moves back 1.5 * 22050 = 33075.
    const double barStart = std::floor(std::trunc(beat / bar) * bar);
    reference = addTicks(reference, -truncToInt32(samplesPerQuarter * (beat - barStart)));
    // The resync point may lie just before a bar line, as beat 11.9 does in the bar from 8 to 12.
    // If the first event already falls on or after that line, the next bar becomes the reference.
    if (beat - barStart > bar - 0.2) {
        const int32_t samplesPerBar = truncToInt32(samplesPerQuarter * bar);
        const int32_t firstTime = batch.fCount > 0 ? batch.fEvents[0].time : 0;
        if (addTicks(addTicks(firstTime, tick), -reference) >= samplesPerBar)
            reference = addTicks(reference, samplesPerBar);
    }
    fReference = reference;
    fFraction = 0.0;
    record(batch, tick, true);
}

void cMidiRecorderBlock::record(const cMidiBatch& batch, int32_t tick, bool first)
{
    // A tempo of 0 (or none that makes sense) records every delta as 0.
    const float tempo = fStore->getFloat(fHostTempoRow);
    const float rate = fSampleRate > 0.0f ? fSampleRate : kFallbackRate;
    // Ticks per sample: 120 BPM at 44100 Hz gives 2 * 1920 / 44100, about 0.0871, so 22050 samples
    // make 1920 ticks.
    const double k = (std::isfinite(tempo) && tempo > 0.0f)
                         ? static_cast<double>(tempo) * 0.016666666666666666 * kTicksPerQuarter / rate
                         : 0.0;
    for (int32_t i = 0; i < batch.fCount; ++i) {
        const PlugWrap::cMidiEvent& in = batch.fEvents[i];
        if (!isChannelMessage(in.status))
            continue;
        const int32_t at = addTicks(tick, in.time);
        int32_t r = addTicks(at, -fReference);
        if (first) {
            // Before the first recorded event a negative distance means the event precedes the bar
            // start, and it is left out. Later it means the stamps wrapped: reference 16777200 and
            // event 100 give 116.
            if (r < 0)
                continue;
            first = false;
        } else if (r < 0) {
            r = addTicks(r, kStampWrap);
        }
        const double t = static_cast<double>(r) * k + fFraction;
        double u = std::trunc(t + 0.5);
        if (u < 0.0)
            u = 0.0;
        // Carries the rounding error on so that it does not add up. Two gaps of 8.707 ticks become
        // 9 and 8, together 17 for an exact 17.41.
        fFraction = t - u;
        PlugWrap::cMidiEvent e{};
        // The remainder was taken before this cut, so the excess is not passed on to the next
        // event.
        if (u > static_cast<double>(kMaxDelta)) {
            e.time = static_cast<int32_t>(kMaxDelta);
            ++fClamped;
            if (!fClampTraced) {
                fClampTraced = true;
                tracePrintf("cMidiRecorder: a pause of %.0f ticks recorded as %u", u, kMaxDelta);
            }
        } else {
            e.time = static_cast<int32_t>(u);
        }
        e.status = in.status;
        e.data1 = in.data1;
        e.data2 = in.data2;
        e.spare = 0;
        push(e);
        // Skipped system messages never get here, so the time around them stays in the next
        // recorded delta.
        fReference = at;
    }
}

void cMidiRecorderBlock::push(const PlugWrap::cMidiEvent& e)
{
    // Without a pad each event counts as dropped. The trace appears once per recording, because
    // both ways of starting one lower fDropTraced.
    if (fPad && fPad->push(e) == 1)
        return;
    ++fDropped;
    if (!fDropTraced) {
        fDropTraced = true;
        tracePrintf("cMidiRecorder: the MIDI scratch pad is full, recorded events are dropped");
    }
}

std::shared_ptr<iBlock> createMidiRecorderBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createMidiRecorderBlock");
    return makeBlock<cMidiRecorderBlock>(data);
}

}  // namespace Block
