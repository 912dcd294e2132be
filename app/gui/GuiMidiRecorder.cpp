#include "GuiMidiRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "LogUtils.h"
#include "MidiParserStreams.h"
#include "StringUtils.h"

namespace {

constexpr int32_t kTicksPerQuarter = 1920;
// Transport stamps travel in float rows: they repeat every 2^24 samples.
constexpr float kStampWrap = 16777216.0f;
constexpr int32_t kDefaultTempo = 500000;
constexpr int32_t kPaddingGrid = 480;

// A host without transport leaves 0 (or worse) in the rows we divide by.
bool isUsableDivisor(float v) { return std::isfinite(v) && v > 0.0f; }

bool fitsInt32(double v) { return v > -2147483649.0 && v < 2147483648.0; }

// The integer part, saturated; NaN gives 0.
int32_t saturateInt32(double v)
{
    return std::isnan(v) ? 0 : static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// Tick counts wrap instead of overflowing on a take that never ends.
int32_t addTicks(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// A float write as the store sees it: NaN and equal values change nothing.
bool differs(float a, float b) { return a < b || a > b; }

}  // namespace

cGuiMidiRecorder::cGuiMidiRecorder(std::shared_ptr<Model::iStore> store) : fStore(std::move(store))
{
    Model::iStore& s = *fStore;
    fRows.timeStamp = Model::findOrCreateFloat(s, "TimeStamp", 0.0f);
    fRows.sampleRate = Model::findOrCreateFloat(s, "SampleRate", 44100.0f);
    fRows.hostTempo = Model::findOrCreateFloat(s, "HostTempo", 120.0f);
    fRows.hostPosition = Model::findOrCreateFloat(s, "HostPosition", 0.0f);
    fRows.hostIsPlaying = Model::findOrCreateFloat(s, "HostIsPlaying", 0.0f);
    fRows.hostIsDriving = Model::findOrCreateFloat(s, "HostIsDriving", 1.0f);
    fRecordFile.fTracks.emplace_back();
    fRows.recording = Model::findOrCreateFloat(s, "RecordingMidi", 0.0f);
    fRows.text = Model::findOrCreateString(s, "RecordedMidiText", "");
    fRows.timeSignRatio = Model::findOrCreateFloat(s, "HostTimeSignRatio", 1.0f);
    fRows.events = Model::findOrCreateString(s, "RecordedMidiEvents", "");
    fRows.beatLength = Model::findOrCreateFloat(s, "RecordedMidiBeatLength", 1.0f);
    fRows.position = Model::findOrCreateFloat(s, "RecordedMidiPosition", 0.0f);
    fRows.trimBegSecs = Model::findOrCreateFloat(s, "RecordedMidiTrimBegSecs", -1.0f);
    fRows.trimEnd = Model::findOrCreateFloat(s, "RecordedMidiTrimEnd", 1.0f);
    fRows.stopOnRewind = Model::findOrCreateFloat(s, "RecordingMidiStopOnRewind", 1.0f);
    fRows.stopOnHostStop = Model::findOrCreateFloat(s, "RecordingMidiStopOnHostStop", 0.0f);
}

cMidiTrack& cGuiMidiRecorder::firstTrack()
{
    // The MIDI file procs may have left the file without tracks.
    if (fRecordFile.fTracks.empty())
        fRecordFile.fTracks.emplace_back();
    return fRecordFile.fTracks.front();
}

void cGuiMidiRecorder::tick()
{
    const bool playing = get(fRows.hostIsPlaying) > 0.5f;
    if (playing != fWasPlaying) {
        fWasPlaying = playing;
        if (!playing && get(fRows.stopOnHostStop) > 0.5f)
            fStore->setFloat(fRows.recording, 0.0f);
    }
    const bool recording = get(fRows.recording) > 0.5f;
    const bool started = recording && !fWasRecording;
    const bool stopped = !recording && fWasRecording;
    fWasRecording = recording;
    bool noteOffSeen = false;
    if (recording)
        noteOffSeen = drain(started);
    if (stopped || noteOffSeen)
        publishText(stopped);
}

bool cGuiMidiRecorder::drain(bool started)
{
    Model::iStore& s = *fStore;
    const std::shared_ptr<Model::cMidiScratchPad> pad = s.getMidiScratchPad();
    const float tempo = get(fRows.hostTempo);
    if (started) {
        fRecordFile.fDivision = kTicksPerQuarter;
        const double microseconds = isUsableDivisor(tempo) ? 60000000.0 / tempo : 0.0;
        fRecordFile.fTempo =
            microseconds >= 1.0 && fitsInt32(microseconds) ? static_cast<int32_t>(microseconds) : kDefaultTempo;
        firstTrack().fEvents.clear();
        forgetTakeText();
        fRecordedEvents.clear();
        s.setFloat(fRows.position, 0.0f);
        fRecordTotalTicks = 0;
        fWaitingForFirstEvent = true;
        s.setData(fRows.text, "", -1);
    }
    if (!fWaitingForFirstEvent) {
        float t = get(fRows.timeStamp) - fRecordStartTimeStamp;
        if (t < 0.0f)
            t += kStampWrap;
        const float rate = get(fRows.sampleRate);
        float position = 0.0f;
        if (isUsableDivisor(rate) && isUsableDivisor(tempo)) {
            position = tempo * (t / rate) * static_cast<float>(kTicksPerQuarter) * 0.016666668f;
            if (!std::isfinite(position))
                position = 0.0f;
        }
        s.setFloat(fRows.position, position);
        if (get(fRows.stopOnRewind) > 0.5f && !(get(fRows.hostPosition) >= fRecordStartHostPosition)) {
            s.setFloat(fRows.recording, 0.0f);
            fRecordedEvents.clear();
        }
    }

    // The list rows are written once after the loop, not after every event: their listeners
    // are queued and read the row when told, so they only ever see a tick's last value.
    // publishLists keeps which rows notify, and in which order, as per-event writes would.
    cTickLengths lengths;
    lengths.before = get(fRows.beatLength);
    lengths.last = lengths.before;
    const size_t firstNew = fRecordedEvents.size();
    const float bar = get(fRows.timeSignRatio) * 4.0f;
    bool noteOffSeen = false;
    PlugWrap::cMidiEvent e{};
    while (pad && pad->pop(e)) {
        if (!take(e, noteOffSeen))
            continue;
        if (!isUsableDivisor(bar))
            continue;  // keep the previous length
        const int32_t beats = static_cast<int32_t>(fRecordTotalTicks * (1.0 / kTicksPerQuarter) + 1.0);
        const float bars = static_cast<float>(beats) / bar + 1.0f;
        if (!fitsInt32(bars))
            continue;
        const float next = static_cast<float>(static_cast<int32_t>(bars)) * bar;
        if (lengths.firstChange == 0 && differs(next, lengths.before)) {
            lengths.firstChange = fRecordedEvents.size() - firstNew;
            lengths.firstChangeValue = next;
        }
        lengths.last = next;
    }
    if (fRecordedEvents.size() > firstNew)
        publishLists(fRecordedEvents.size() - firstNew, lengths);
    return noteOffSeen;
}

bool cGuiMidiRecorder::take(PlugWrap::cMidiEvent e, bool& noteOffSeen)
{
    const int kind = e.status & 0xF0;
    if (fWaitingForFirstEvent) {
        if (kind == 0x80)
            return false;  // the release of a note held before the take
        fWaitingForFirstEvent = false;
        fRecordStartTimeStamp = get(fRows.timeStamp);
        fRecordStartHostPosition = get(fRows.hostPosition);
        const float trim = get(fRows.trimBegSecs);
        const float tempo = get(fRows.hostTempo);
        if (trim < 0.0f) {
            fTrimTicks = -1;
            e.time = 0;
        } else if (trim > 0.0f && isUsableDivisor(tempo)) {
            const float trimQuarterTicks = trim * static_cast<float>(kTicksPerQuarter);
            fTrimTicks = saturateInt32(trimQuarterTicks * (tempo * 0.016666666666666666) + 0.5);
        } else {
            fTrimTicks = 0;
        }
        VEMORA_TRACE("midi scratch pad trim: %d, %f, %d", static_cast<int>(fTrimTicks), static_cast<double>(trim),
                     static_cast<int>(e.time));
    } else if (kind == 0x80) {
        noteOffSeen = true;
    }

    if (fTrimTicks < 0) {
        e.time = 0;
        if (kind == 0x90)
            fTrimTicks = 0;
    } else if (fTrimTicks > 0 && kind != 0x80) {
        const uint32_t time = static_cast<uint32_t>(e.time);
        if (time >= static_cast<uint32_t>(fTrimTicks)) {
            e.time = static_cast<int32_t>(time - static_cast<uint32_t>(fTrimTicks));
            fTrimTicks = 0;
        } else {
            fTrimTicks -= e.time;
            e.time = 0;
        }
    }

    firstTrack().fEvents.push_back(e);
    fRecordTotalTicks = addTicks(fRecordTotalTicks, e.time);
    e.time = fRecordTotalTicks;
    fRecordedEvents.push_back(e);
    return true;
}

void cGuiMidiRecorder::publishLists(size_t appended, const cTickLengths& lengths)
{
    Model::iStore& s = *fStore;
    const size_t eventSize = sizeof(PlugWrap::cMidiEvent);
    const size_t count = fRecordedEvents.size();
    const int32_t rowSize = s.getDataSize(fRows.events);
    // The row's bytes, read only when they may equal one of the lists compared below.
    std::vector<uint8_t> row;
    if (static_cast<size_t>(rowSize) == count * eventSize ||
        static_cast<size_t>(rowSize) == (count - appended + 1) * eventSize) {
        row.resize(static_cast<size_t>(rowSize));
        if (s.getData(fRows.events, row.data(), rowSize) != rowSize)
            row.clear();
    }
    const auto rowHolds = [&](size_t events) {
        return !row.empty() && row.size() == events * eventSize &&
               std::memcmp(row.data(), fRecordedEvents.data(), row.size()) == 0;
    };
    // Per event the list grows, so from the second event on every write is a change.
    const size_t eventsFirstChange = !rowHolds(count - appended + 1) ? 1 : (appended >= 2 ? 2 : 0);
    const bool eventsCameBack = eventsFirstChange != 0 && rowHolds(count);

    const auto writeEvents = [&] {
        // Through the list one event short, so a list that ends as the row began still notifies.
        if (eventsCameBack)
            s.setData(fRows.events, fRecordedEvents.data(), static_cast<int32_t>((count - 1) * eventSize));
        s.setData(fRows.events, fRecordedEvents.data(), static_cast<int32_t>(count * eventSize));
    };
    const auto writeLength = [&] {
        if (lengths.firstChange != 0 && !differs(lengths.last, lengths.before))
            s.setFloat(fRows.beatLength, lengths.firstChangeValue);
        s.setFloat(fRows.beatLength, lengths.last);
    };
    // Per event the length is written before the list: it is told first when it changed first.
    if (lengths.firstChange != 0 && (eventsFirstChange == 0 || lengths.firstChange <= eventsFirstChange)) {
        writeLength();
        writeEvents();
    } else {
        writeEvents();
        writeLength();
    }
}

void cGuiMidiRecorder::publishText(bool stopped)
{
    std::vector<char> text;
    if (!stopped || fRecordFile.hasNoteOns()) {
        cMidiTrack& track = firstTrack();
        if (!(get(fRows.trimBegSecs) >= 0.0f) && !track.fEvents.empty())
            track.fEvents.front().time = 0;
        if (stopped && !(get(fRows.trimEnd) > 0.5f))
            padEnd(track);
        writeTakeText(text);
    }
    text.push_back('\0');
    // The first write makes sure listeners hear of every publication, even of the same text.
    fStore->setData(fRows.text, "force notification", -1);
    fStore->setData(fRows.text, text.data(), static_cast<int32_t>(text.size()));
}

namespace {

bool sameEvent(const PlugWrap::cMidiEvent& a, const PlugWrap::cMidiEvent& b)
{
    return a.time == b.time && a.status == b.status && a.data1 == b.data1 && a.data2 == b.data2;
}

}  // namespace

void cGuiMidiRecorder::forgetTakeText()
{
    fTextEvents.clear();
    fTextWriter = cMidiTrackEventWriter();
    fTextEventCount = 0;
}

void cGuiMidiRecorder::writeTakeText(std::vector<char>& text)
{
    if (fRecordFile.fTracks.size() != 1) {
        cMidiParserWriteTextMem sink(text);
        fRecordFile.write(&sink, 0, nullptr);
        return;
    }
    const cMidiTrack& track = fRecordFile.fTracks[0];
    const std::vector<PlugWrap::cMidiEvent>& events = track.fEvents;
    if (fTextEventCount > events.size() ||
        (fTextEventCount > 0 &&
         (!sameEvent(events.front(), fTextFirst) || !sameEvent(events[fTextEventCount - 1], fTextLast))))
        forgetTakeText();
    cMidiParserWriteTextMem eventSink(fTextEvents);
    for (size_t i = fTextEventCount; i < events.size(); ++i)
        fTextWriter.write(events[i], eventSink);
    fTextEventCount = events.size();
    if (!events.empty()) {
        fTextFirst = events.front();
        fTextLast = events.back();
    }

    // The file around the events: the same file without them, whose track ends in the end
    // bytes; the events go in before those, and the track's length grows by theirs.
    cMidiFile shell;
    shell.fDivision = fRecordFile.fDivision;
    shell.fTempo = fRecordFile.fTempo;
    std::copy(std::begin(fRecordFile.fTimeSign), std::end(fRecordFile.fTimeSign), shell.fTimeSign);
    shell.fTracks.resize(1);
    std::memcpy(shell.fTracks[0].fName, track.fName, sizeof track.fName);
    shell.fTracks[0].fEndPadding = track.fEndPadding;
    cMidiParserWriteTextMem sink(text);
    shell.write(&sink, 0, nullptr);
    std::vector<char> end;
    cMidiParserWriteTextMem endSink(end);
    writeMidiTrackEnd(track.fEndPadding, endSink);

    // Hex digits: header 0-27, "MTrk" 28-35, the track's length 36-43.
    constexpr size_t kLengthAt = 36;
    uint32_t length = 0;
    for (size_t i = 0; i < 8; ++i)
        length = length << 4 | static_cast<uint32_t>(hexDigitValue(text[kLengthAt + i]));
    length += static_cast<uint32_t>(fTextEvents.size() / 2);
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < 8; ++i)
        text[kLengthAt + i] = kHex[(length >> (28 - 4 * i)) & 0xF];
    text.insert(text.end() - static_cast<std::ptrdiff_t>(end.size()), fTextEvents.begin(), fTextEvents.end());
}

void cGuiMidiRecorder::padEnd(cMidiTrack& track)
{
    // A quarter of the recording position, rounded to a grid of 480: to the nearest line, or
    // up when the nearest one lies before the last event.
    const int64_t p = saturateInt32(get(fRows.position) * 0.25);
    int64_t end = (p + kPaddingGrid / 2) / kPaddingGrid * kPaddingGrid;
    if (end < fRecordTotalTicks)
        end = (p + kPaddingGrid - 1) / kPaddingGrid * kPaddingGrid;
    if (end > fRecordTotalTicks)
        track.fEndPadding = saturateInt32(static_cast<double>(end - fRecordTotalTicks));
}
