// The engine's audio thread: host buffers cut into 64-frame batches one batch late, MIDI merged,
// repaired and scheduled, the host transport kept in the model. Nothing here allocates once
// prepare has sized the buffers and the pending list.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include "Alert.h"
#include "LogUtils.h"
#include "PelmorAudio.h"

using namespace Block;

namespace {

// Merged order of pending events: absolute time, then the batch order of simultaneous events.
bool pendingPrecedes(int64_t ta, const PlugWrap::cMidiEvent& a, int64_t tb, const PlugWrap::cMidiEvent& b)
{
    if (ta != tb)
        return ta < tb;
    PlugWrap::cMidiEvent x = a;
    PlugWrap::cMidiEvent y = b;
    x.time = 0;
    y.time = 0;
    return midiEventPrecedes(x, y);
}

// How far a host's report may stray from the transport the batches follow before it places
// the transport anew (hosts round their positions, and the tempo reaches us as a float).
constexpr double kTransportSlackTicks = 0.5;
// A transport placed this close to a tick is placed on it.
constexpr double kTransportSnapTicks = 1.0e-6;

void copyFrames(float* destination, const float* source, int32_t n)
{
    std::memcpy(destination, source, static_cast<size_t>(n) * sizeof(float));
}

}  // namespace

void cPelmorAudioEngine::setFrameCountersForTesting(int64_t frame)
{
    fFramesProcessed = frame;
    fBatchStartFrame = frame;
}

bool cPelmorAudioEngine::appendPending(int64_t time, const PlugWrap::cMidiEvent& event)
{
    if (fPendingCount >= static_cast<int32_t>(fPending.size())) {
        // Rate-limited: the first drop and then every 4096th.
        if ((fDroppedMidiCount++ & 4095) == 0)
            tracePrintf("Audio engine: pending MIDI full, events dropped: %lld",
                        static_cast<long long>(fDroppedMidiCount));
        return false;
    }
    fPending[fPendingCount].time = time;
    fPending[fPendingCount].event = event;
    ++fPendingCount;
    return true;
}

void cPelmorAudioEngine::sortPending()
{
    sPendingEvent* a = fPending.data();
    const int32_t n = fPendingCount;
    bool sorted = true;
    for (int32_t i = 1; i < n && sorted; ++i)
        sorted = !pendingPrecedes(a[i].time, a[i].event, a[i - 1].time, a[i - 1].event);
    if (sorted)
        return;
    // Bottom-up stable merge through the scratch array sized at prepare.
    sPendingEvent* from = a;
    sPendingEvent* to = fPendingScratch.data();
    for (int32_t width = 1; width < n; width *= 2) {
        for (int32_t lo = 0; lo < n; lo += 2 * width) {
            const int32_t mid = std::min(lo + width, n);
            const int32_t hi = std::min(lo + 2 * width, n);
            int32_t i = lo, j = mid, k = lo;
            while (i < mid && j < hi) {
                if (pendingPrecedes(from[j].time, from[j].event, from[i].time, from[i].event))
                    to[k++] = from[j++];
                else
                    to[k++] = from[i++];
            }
            while (i < mid)
                to[k++] = from[i++];
            while (j < hi)
                to[k++] = from[j++];
        }
        std::swap(from, to);
    }
    if (from != a)
        std::copy(from, from + n, a);
}

void cPelmorAudioEngine::indexNoteOffs(int32_t first)
{
    // Counting sort of the positions by key, list order kept within each key.
    std::fill(std::begin(fOffKeyStart), std::end(fOffKeyStart), 0);
    int32_t count = 0;
    for (int32_t p = first; p < fPendingCount; ++p) {
        const PlugWrap::cMidiEvent& e = fPending[p].event;
        if ((e.status & 0xF0) == 0x80) {
            ++fOffKeyStart[(e.status & 0x0F) * 128 + (e.data1 & 0x7F) + 1];
            ++count;
        }
    }
    for (int32_t k = 0; k < kNoteKeys; ++k)
        fOffKeyStart[k + 1] += fOffKeyStart[k];
    std::copy(fOffKeyStart, fOffKeyStart + kNoteKeys, fOffCursor);
    for (int32_t p = first; p < fPendingCount; ++p) {
        const PlugWrap::cMidiEvent& e = fPending[p].event;
        if ((e.status & 0xF0) == 0x80)
            fOffPositions[static_cast<size_t>(fOffCursor[(e.status & 0x0F) * 128 + (e.data1 & 0x7F)]++)] = p;
    }
    std::copy(fOffKeyStart, fOffKeyStart + kNoteKeys, fOffCursor);
    // Leaves hold the offsets in the host buffer (every new event lies in it); padding never matches.
    fOffLeaves = 1;
    while (fOffLeaves < count)
        fOffLeaves *= 2;
    for (int32_t k = 0; k < fOffLeaves; ++k)
        fOffTree[static_cast<size_t>(fOffLeaves + k)] =
            k < count ? static_cast<int32_t>(fPending[fOffPositions[static_cast<size_t>(k)]].time - fFramesProcessed)
                      : kNeverOffset;
    for (int32_t node = fOffLeaves - 1; node >= 1; --node)
        fOffTree[static_cast<size_t>(node)] =
            std::min(fOffTree[static_cast<size_t>(2 * node)], fOffTree[static_cast<size_t>(2 * node + 1)]);
}

int32_t cPelmorAudioEngine::takeNoteOff(int32_t key, int32_t position, int32_t offset)
{
    int32_t& cursor = fOffCursor[key];
    const int32_t end = fOffKeyStart[key + 1];
    while (cursor < end && fOffPositions[static_cast<size_t>(cursor)] <= position)
        ++cursor;
    if (cursor == end)
        return -1;
    // The first leaf from the cursor on whose offset is at most the note-on's: climb to the
    // next subtree to the right until one holds such a leaf, then descend to its leftmost.
    int32_t node = fOffLeaves + cursor;
    while (fOffTree[static_cast<size_t>(node)] > offset) {
        while (node & 1) {
            if (node == 1)
                return -1;
            node >>= 1;
        }
        ++node;
    }
    while (node < fOffLeaves) {
        node *= 2;
        if (fOffTree[static_cast<size_t>(node)] > offset)
            ++node;
    }
    const int32_t leaf = node - fOffLeaves;
    if (leaf >= end)
        return -1;
    // Taken: it is a note-on from now on.
    fOffTree[static_cast<size_t>(node)] = kNeverOffset;
    for (node >>= 1; node >= 1; node >>= 1)
        fOffTree[static_cast<size_t>(node)] =
            std::min(fOffTree[static_cast<size_t>(2 * node)], fOffTree[static_cast<size_t>(2 * node + 1)]);
    return fOffPositions[static_cast<size_t>(leaf)];
}

void cPelmorAudioEngine::mergeMidiInput(int32_t count, const PlugWrap::cMidiEvent* events, int32_t numFrames)
{
    if (count <= 0 || !events)
        return;
    const int32_t first = fPendingCount;
    const int32_t lastOffset = std::max(numFrames - 1, 0);
    for (int32_t i = 0; i < count; ++i) {
        // An offset outside the buffer is taken as its nearest edge.
        const int32_t offset = std::min(std::max(events[i].time, 0), lastOffset);
        appendPending(fFramesProcessed + offset, events[i]);
    }
    bool indexed = false;
    for (int32_t i = first; i < fPendingCount; ++i) {
        PlugWrap::cMidiEvent& e = fPending[i].event;
        const int32_t channel = e.status & 0x0F;
        const int32_t kind = e.status & 0xF0;
        const int32_t note = e.data1 & 0x7F;
        if (kind == 0x90) {
            // A held note that gets an on and an off at the same time ends before it starts
            // again, whatever order the host gave: the on takes the first off of the note
            // after it that is not later.
            if (fNoteOn[channel][note]) {
                if (!indexed) {
                    indexNoteOffs(first);
                    indexed = true;
                }
                const int32_t j =
                    takeNoteOff(channel * 128 + note, i, static_cast<int32_t>(fPending[i].time - fFramesProcessed));
                if (j >= 0) {
                    PlugWrap::cMidiEvent& other = fPending[j].event;
                    const uint8_t onVelocity = e.data2;
                    e.status = static_cast<uint8_t>(0x80 | channel);
                    e.data2 = other.data2;
                    other.status = static_cast<uint8_t>(0x90 | channel);
                    other.data2 = onVelocity;
                }
            }
            fNoteOn[channel][note] = true;
        } else if (kind == 0x80) {
            fNoteOn[channel][note] = false;
        } else if (kind == 0xB0 && (e.data1 == 120 || e.data1 == 123)) {
            std::memset(fNoteOn[channel], 0, sizeof fNoteOn[channel]);
        }
    }
}

void cPelmorAudioEngine::processBatch(int32_t numIn)
{
    // Changes made since the last batch (host, window, state) reach the blocks before this
    // batch's MIDI does: a hit at the batch's first frame plays with them.
    if (fRootOutput.fSource && fListenerHandle)
        fStore->flushObserver(fListenerHandle);
    setRow(fRows.timeStamp, static_cast<float>(fBatchTick));
    if (fLuaHasProcess && fLuaState)
        fLuaState->callGlobal("process");
    fMonitorSetCountMax.setValue(std::max(fMonitorSetCountMax.getValue(), static_cast<float>(fStore->getSetCount())));
    fMonitorGetCountMax.setValue(std::max(fMonitorGetCountMax.getValue(), static_cast<float>(fStore->getGetCount())));
    fStore->resetSetCount();
    fStore->resetGetCount();

    sortPending();
    fBatchMidi.clear();
    int32_t due = 0;
    while (due < fPendingCount && fPending[due].time - fBatchStartFrame < kBatchFrames) {
        const sPendingEvent& p = fPending[due++];
        if (p.event.status == 0xF8)
            continue;
        PlugWrap::cMidiEvent e = p.event;
        const int64_t offset = p.time - fBatchStartFrame;
        e.time = offset < std::numeric_limits<int32_t>::min() ? std::numeric_limits<int32_t>::min()
                                                              : static_cast<int32_t>(offset);
        fBatchMidi.push_back(e);  // capacity equals the pending list's: never grows
    }
    if (due > 0) {
        std::memmove(fPending.data(), fPending.data() + due,
                     static_cast<size_t>(fPendingCount - due) * sizeof(sPendingEvent));
        fPendingCount -= due;
    }
    if (!fBatchMidi.empty()) {
        fMidiIn->wake(0, fBatchTick);
        const PlugWrap::cMidiEvent& last = fBatchMidi.back();
        setRow(fRows.lastMidiInMessage, static_cast<float>(last.status * 65536 + last.data1 * 256 + last.data2));
    }
    fBatchStartFrame += kBatchFrames;
    fOutputBatch.fLevel = 0.0f;

    if (fRootOutput.fSource) {
        fInputBatch.fLevel = 0.0f;
        fInputBatch.fTick = fBatchTick;
        const int32_t channels = std::min(numIn, fInputBatch.fCount);
        for (int32_t k = 0; k < channels && fInputBatch.fLevel == 0.0f; ++k) {
            const float* samples = fInputBatch.fChannels[k];
            for (int32_t i = 0; i < kBatchFrames; i += 4) {
                if (samples[i] != 0.0f && std::fabs(samples[i]) > 1e-9f) {
                    fInputBatch.fLevel = 1.0f;
                    fAudioIn->wake(0, fBatchTick);
                    break;
                }
            }
        }
        if (fParameterHandle)
            fStore->flushObserver(fParameterHandle);
        // The drive list runs before the block listeners hear "TimeStamp": the drum sampler
        // renders on that notice, and the MIDI player must have played into it by then.
        if (fDriveManager)
            fDriveManager->driveAll(fBatchTick);
        if (fListenerHandle)
            fStore->flushObserver(fListenerHandle);
        cConnection& pull = fDebugMonitor.fSource ? fDebugMonitor : fRootOutput;
        pull.fActive = true;
        fOutputBatch.fTick = fBatchTick;
        pull.fSource->process(pull.fSourcePort, fOutputBatch);
        if (fOutputBatch.isSilent())
            pull.fActive = false;
        fBatchTick = (fBatchTick + kBatchFrames) & 0x00FFFFFF;
    }
    if (fOutputBatch.isSilent()) {
        fOutputBatch.fLevel = 0.0f;
        fOutputBatch.clear();
    } else if (fOutputBatch.fLevel != 1.0f) {
        // The level is a gain on every sample; the host gets the samples it stands for.
        fOutputBatch.applyGain(fOutputBatch.fLevel);
        fOutputBatch.fLevel = 1.0f;
    }
}

void cPelmorAudioEngine::reportAudioError(const char* message)
{
    // Never a modal box here: trace now and then, and leave the text for the message thread.
    if ((fAudioErrorCount++ & 1023) == 0)
        tracePrintf("Audio engine: exception in process (%lld so far): %s",
                    static_cast<long long>(fAudioErrorCount), message);
    char text[kPostedAlertMaxBytes];
    std::snprintf(text, sizeof text, "%scPelmorAudioEngine::process exception: %s", fAudioAlertPrefix.c_str(),
                  message);
    postAlert(text);
}

void cPelmorAudioEngine::process(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                                 const PlugWrap::cMidiEvent* events)
{
    if (numFrames < 0)
        numFrames = 0;
    if (!channels)
        numIn = numOut = 0;
    numIn = std::max(numIn, 0);
    numOut = std::max(numOut, 0);
    bool failed = !fPrepared;
    if (fPrepared) {
        try {
            processBody(numFrames, channels, numIn, numOut, eventCount, events);
        } catch (const std::exception& e) {
            reportAudioError(e.what());
            failed = true;
        } catch (...) {
            reportAudioError("unknown exception");
            failed = true;
        }
    }
    if (failed)
        for (int k = 0; k < numOut; ++k)
            if (channels[k])
                std::memset(channels[k], 0, static_cast<size_t>(numFrames) * sizeof(float));
}

void cPelmorAudioEngine::processBody(int numFrames, float** channels, int numIn, int numOut, int eventCount,
                                     const PlugWrap::cMidiEvent* events)
{
    const bool driveEnabled = fModelSyncDriveEnable.getValue() == 1.0f;
    const float mul = fProcessDriveMul.getValue();
    const int32_t d = std::isfinite(mul) ? static_cast<int32_t>(std::max(-16777216.0f, std::min(mul, 256.0f))) : 1;
    int64_t f;
    if (d >= 1) {
        f = static_cast<int64_t>(numFrames) * d;
    } else if (d < 0) {
        f = -static_cast<int64_t>(d);
    } else {
        fRandom = fRandom * 1103515245u + 12345u;
        const int32_t r = static_cast<int32_t>((fRandom >> 16) & 0x7FFF);
        f = 1 + (r * 1024) / 32767;
    }
    VEMORA_TRACE("process numSamples %lld", static_cast<long long>(f));

    if (numIn != static_cast<int>(getRow(fRows.numInChannels)) ||
        numOut != static_cast<int>(getRow(fRows.numOutChannels))) {
        setRow(fRows.numInChannels, static_cast<float>(numIn));
        setRow(fRows.numOutChannels, static_cast<float>(numOut));
        VEMORA_TRACE("Channel config changed during process: %d In -> %d Out", numIn, numOut);
    }

    bool playing = getRow(fRows.hostIsPlaying) != 0.0f;
    const float o = getRow(fRows.overrideHostTransport);
    // The next batch starts with the frames gathered before this host buffer.
    const int64_t nextBatchFrame = fFramesProcessed - fFramesInBatch;
    if (o != fLastOverride) {
        if (o != 0.0f) {
            // The engine's own transport runs on from where the host left it.
            anchorTransport(getRow(fRows.hostPosition), nextBatchFrame, getRow(fRows.hostTempo));
            setRow(fRows.hostIsPlaying, 1.0f);
            playing = true;
        } else {
            setRow(fRows.forceResync, 1.0f);
        }
        fLastOverride = o;
    }
    const bool overriding = o != 0.0f && playing;
    if (overriding && getRow(fRows.hostTempo) != fAnchorTempo)
        anchorTransport(transportTicksAt(nextBatchFrame), nextBatchFrame, getRow(fRows.hostTempo));
    if (getRow(fRows.forceResync) != 0.0f) {
        setRow(fRows.hostResyncPosition, getRow(fRows.hostPosition));
        setRow(fRows.forceResync, 0.0f);
    }
    if (!fSyncEveryBatch && fLuaState)
        fLuaState->sendNotifications(takeSyncBatches(), driveEnabled);

    mergeMidiInput(eventCount, events, numFrames);

    const int32_t inCopy = std::min(fRootInChannels, numIn);
    const int32_t outCopy = std::min(fRootOutChannels, numOut);
    for (int64_t done = 0; done < f;) {
        if (fFramesInBatch == kBatchFrames) {
            if (fSyncEveryBatch && fLuaState)
                fLuaState->sendNotifications(takeSyncBatches(), driveEnabled);
            processBatch(numIn);
            fFramesInBatch = 0;
            // "HostPosition" holds the position of the first frame of the batch that runs
            // next, so that what a batch plays lines up with the host's MIDI.
            if (playing)
                publishHostPosition(fFramesProcessed + done);
        }
        const int32_t n = static_cast<int32_t>(std::min<int64_t>(f - done, kBatchFrames - fFramesInBatch));
        const int32_t at = fFramesInBatch;
        if (d == 1) {
            const int32_t i0 = static_cast<int32_t>(done);
            for (int32_t k = 0; k < inCopy; ++k)
                copyFrames(fInputBatch.fChannels[k] + at, channels[k] + i0, n);
            for (int32_t k = inCopy; k < fRootInChannels; ++k) {
                if (k == 1 && numIn == 1)
                    copyFrames(fInputBatch.fChannels[1] + at, channels[0] + i0, n);
                else
                    std::memset(fInputBatch.fChannels[k] + at, 0, static_cast<size_t>(n) * sizeof(float));
            }
            if (numOut == 1 && fRootOutChannels > 1) {
                const float* left = fOutputBatch.fChannels[0] + at;
                const float* right = fOutputBatch.fChannels[1] + at;
                float* out = channels[0] + i0;
                for (int32_t i = 0; i < n; ++i)
                    out[i] = (left[i] + right[i]) * 0.5f;
            } else {
                for (int32_t k = 0; k < outCopy; ++k)
                    copyFrames(channels[k] + i0, fOutputBatch.fChannels[k] + at, n);
                for (int32_t k = std::max(outCopy, 0); k < numOut; ++k)
                    std::memset(channels[k] + i0, 0, static_cast<size_t>(n) * sizeof(float));
            }
        } else if (numFrames > 0) {
            for (int32_t i = 0; i < n; ++i) {
                const int64_t host = static_cast<int64_t>(numFrames) * (done + i) / f;
                for (int32_t k = 0; k < inCopy; ++k)
                    fInputBatch.fChannels[k][at + i] = channels[k][host];
                for (int32_t k = 0; k < outCopy; ++k)
                    channels[k][host] = fOutputBatch.fChannels[k][at + i];
            }
        }
        fFramesInBatch += n;
        fFramesSinceSync += n;
        done += n;
    }
    fFramesProcessed += f;
}

float cPelmorAudioEngine::takeSyncBatches()
{
    // The model sync steps its noise relations by the time since its previous call, in
    // batches, so that they run at the same speed whatever the host's buffer size.
    const float batches = static_cast<float>(fFramesSinceSync) / static_cast<float>(kBatchFrames);
    fFramesSinceSync = 0;
    return batches;
}

int cPelmorAudioEngine::update()
{
    const int64_t pending = fPendingTimeSign.exchange(0, std::memory_order_acq_rel);
    if (pending != 0 && fStore) {
        char text[32];
        std::snprintf(text, sizeof text, "%d/%d", static_cast<int>(pending >> 32), static_cast<int>(pending & 0xFFFFFFFF));
        fStore->setData(fRows.hostTimeSign, text, -1);
    }
    return 0;
}

void cPelmorAudioEngine::updateTransport(float tempo, int numerator, int denominator, bool playing,
                                         double ppqPosition, bool jumped)
{
    if (getRow(fRows.overrideHostTransport) != 0.0f)
        return;
    setRow(fRows.hostTempo, tempo);
    setRow(fRows.hostIsPlaying, playing ? 1.0f : 0.0f);
    const int h = numerator < 1 ? 4 : numerator;
    const int l = denominator < 1 ? 4 : denominator;
    const float ratio = static_cast<float>(h) / static_cast<float>(l);
    if (ratio != getRow(fRows.hostTimeSignRatio)) {
        // After prepare the host calls this on the audio thread: the text waits for update().
        fPendingTimeSign.store(static_cast<int64_t>(h) << 32 | static_cast<uint32_t>(l), std::memory_order_release);
        if (!fPrepared)
            update();
        setRow(fRows.hostTimeSignRatio, ratio);
    }
    // The host's position is that of this buffer's first frame. While it agrees with the
    // transport the batches follow, the anchor stays, so that no rounding of the host's
    // report (nor where its buffers fall) moves a batch's position; a jump, a start or stop,
    // a new tempo or a host that drifted away places the transport anew.
    const double hostTicks = ppqPosition * 1920.0;
    const float runTempo = playing ? tempo : 0.0f;
    if (std::isfinite(hostTicks) &&
        (jumped || !fAnchored || runTempo != fAnchorTempo ||
         !(std::fabs(hostTicks - transportTicksAt(fFramesProcessed)) <= kTransportSlackTicks)))
        anchorTransport(hostTicks, fFramesProcessed, runTempo);
    // The next batch starts with the frames gathered before this host buffer.
    publishHostPosition(fFramesProcessed - fFramesInBatch);
    const float pos = getRow(fRows.hostPosition);
    VEMORA_TRACE("new ppqPosition: %f", static_cast<double>(pos));
    if (jumped) {
        if (getRow(fRows.hostResyncPosition) == pos) {
            // Its listeners must see the jump even to the same place.
            float other = pos + 1.0f;
            if (other == pos)
                other = std::nextafter(pos, std::numeric_limits<float>::infinity());
            setRow(fRows.hostResyncPosition, other);
        }
        setRow(fRows.hostResyncPosition, pos);
        setRow(fRows.hostResyncBeatPosition, static_cast<float>(ppqPosition));
        setRow(fRows.hostResyncTimeStamp, static_cast<float>(fBatchTick + fFramesInBatch));
        if (getRow(fRows.hostMarkFirstBeat) != 0.0f) {
            setRow(fRows.hostFirstBeatOffset, pos);
            setRow(fRows.hostMarkFirstBeat, 0.0f);
        }
    }
    const double beat = std::floor(ppqPosition);
    setRow(fRows.hostPositionBeat, static_cast<float>(beat));
    setRow(fRows.hostPositionFrac, static_cast<float>(ppqPosition - beat));
}

void cPelmorAudioEngine::stopTransport() { setRow(fRows.hostIsPlaying, 0.0f); }

double cPelmorAudioEngine::transportTicksAt(int64_t frame) const
{
    const double ticksPerFrame = std::isfinite(fAnchorTempo) && fAnchorTempo > 0.0f && fSampleRate > 0.0f
                                     ? static_cast<double>(fAnchorTempo) * 32.0 / fSampleRate
                                     : 0.0;
    return fAnchorTicks + static_cast<double>(frame - fAnchorFrame) * ticksPerFrame;
}

void cPelmorAudioEngine::anchorTransport(double ticks, int64_t frame, float tempo)
{
    if (!std::isfinite(ticks))
        ticks = 0.0;
    // A report a hair off a tick (a host's own rounding) is that tick: an event there plays.
    const double tick = std::nearbyint(ticks);
    if (std::fabs(ticks - tick) <= kTransportSnapTicks)
        ticks = tick;
    fAnchorTicks = ticks;
    fAnchorFrame = frame;
    fAnchorTempo = tempo;
    fAnchored = true;
}

void cPelmorAudioEngine::publishHostPosition(int64_t batchFirstFrame)
{
    if (!fAnchored)
        anchorTransport(getRow(fRows.hostPosition), batchFirstFrame, getRow(fRows.hostTempo));
    setRow(fRows.hostPosition, static_cast<float>(transportTicksAt(batchFirstFrame)));
}
