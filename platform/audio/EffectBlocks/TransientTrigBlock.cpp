/*
 * Detects onsets in incoming audio and turns them into notes, while the audio passes through a
 * delay that gives a spectral analysis time to classify an onset before its note leaves. Work goes
 * in batches: process, processMidi and drive all call runBatch, which acts once per tick and
 * leaves its audio in fBuffer and its notes in fOutEvents. There the input is conditioned, an
 * onset curve is tested against a threshold, and the event enters a line that runs beside the
 * delayed audio. prepare must come first, as it sizes the lines and sets the coefficients.
 */
#include "TransientTrigBlock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "BlockParams.h"
#include "EffectBlockFamily.h"
#include "LogUtils.h"

namespace Block {

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Added to each detector sample, so the slow follower stays above zero and can be divided by.
constexpr float kFollowerFloor = 1e-5f;
// Adding and then subtracting this rounds a tiny filter state to exactly zero, so a decaying tail
// does not linger in denormal numbers.
constexpr float kDenormalGuard = 1e-4f;
// Detector samples beyond this are taken as this, so that no follower overflows.
constexpr float kMaxMagnitude = 1e5f;
// The inhibit and latency limits are in seconds; kTimeOffsetUnit is the number of seconds that one
// unit of "TimeOffset" stands for.
constexpr double kMinInhibit = 0.01;
constexpr double kMaxInhibit = 0.1;
constexpr double kMaxLatency = 0.1;
constexpr double kTimeOffsetUnit = 0.024;
constexpr float kOldCrossing = 0.005623f;
constexpr float kPostBoost = 1.2589254f;
// Histories longer than this would only fill the model store.
constexpr long kMaxWSize = 4096;

// "NoiseFloor" as a negative dB floor of at least 1 dB.
float noiseFloorOf(float row)
{
    // The sign of the row is ignored: 50 and -50 both give -50, and 0 gives -1. Callers divide by
    // the negated result, so it must not reach zero.
    if (!std::isfinite(row))
        return -50.0f;
    return -std::max(1.0f, std::fabs(row));
}

// A not-a-number value fails both comparisons and comes back unchanged, so callers must filter it
// out themselves.
float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Zero and negative input give -1000 instead of minus infinity; the callers clamp the result to
// their own floor.
float dbOf(float x) { return x > 0.0f ? 20.0f * std::log10(x) : -1000.0f; }

// Reads "ch" / "wsize" pairs of comma-separated cells ('"' quotes a cell).
std::vector<std::string> splitCells(const std::string& text)
{
    // A quote only toggles the state and is dropped, so a comma between quotes stays in its cell.
    // The text ch,2,wsize,512 gives four cells, and an empty text gives one empty cell.
    std::vector<std::string> cells;
    std::string cell;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            cells.push_back(cell);
            cell.clear();
        } else {
            cell += c;
        }
    }
    // The last cell has no comma after it, so it is added here.
    cells.push_back(cell);
    for (std::string& s : cells) {
        const size_t a = s.find_first_not_of(" \t");
        const size_t b = s.find_last_not_of(" \t");
        s = a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
    }
    return cells;
}

}  // namespace

// ---- cBatchDelayLine -------------------------------------------------------------

void cBatchDelayLine::setCapacity(int n, int32_t channels)
{
    const size_t cap = static_cast<size_t>(n > 0 ? n : 1);
    // A changed capacity moves the existing buffers into the new vector, as far as they fit; the
    // same capacity keeps the vector as it is.
    if (fBuffers.size() != cap) {
        std::vector<cAudioBatchBuffer> fresh(cap);
        for (size_t i = 0; i < cap && i < fBuffers.size(); ++i)
            fresh[i] = std::move(fBuffers[i]);
        fBuffers.swap(fresh);
    }
    for (cAudioBatchBuffer& b : fBuffers)
        b.setChannelCount(channels);
    clear();
    // Applied again because the old length may exceed the new capacity.
    setLength(fLength);
}

void cBatchDelayLine::setLength(int n)
{
    const int cap = getCapacity();
    // The length stays at 1 or more, and within the capacity once there is one.
    fLength = n < 1 ? 1 : (cap > 0 && n > cap ? cap : n);
    // The position restarts while the contents stay, so a call in mid-stream changes the order in
    // which stored batches come out. updateDelay therefore calls this only when the length
    // differs.
    fPosition = 0;
}

void cBatchDelayLine::clear()
{
    for (cAudioBatchBuffer& b : fBuffers) {
        b.clear();
        b.fLevel = 0.0f;
    }
}

// ---- construction -------------------------------------------------------------

cTransientTrigBlock::cTransientTrigBlock(const cConstructData& data) : abcBlock(data)
{
    // The configuration comes first: the ports need fChannels and the histories need fWSize.
    parseConf();
    bindRows();
    registerPort(&fInEndpoint, "in", 0, fChannels);
    registerPort(&fMidiOutEndpoint, "outMidi", kFirstOutputPort, 0);
    registerPort(&fOutEndpoint, "out", kAudioOutPort, fChannels);
    // A window size of 0 leaves the block without peak histories, tick ring and fingerprint line.
    if (fWSize > 0) {
        const std::string& prefix = fConstructData.fModelPrefix;
        fPeakHistory.init(fConstructData.fStore, prefix + "AudioPeakBufL", fWSize, 0.0f, true);
        fDetectHistory.init(fConstructData.fStore, prefix + "AudioPeakBufR", fWSize, 0.0f, true);
        fTrigHistory.init(fConstructData.fStore, prefix + "AudioPeakBufTrig", fWSize, 0.0f, true);
        fPeakSizeRow = fConstructData.fStore->find(prefix + "AudioPeakBufL.Size");
        // -1 marks entries that hold no tick yet.
        fTickRing.assign(static_cast<size_t>(fWSize), -1);
        fFingerprintLine.setCapacity(fWSize);
        fFingerprintLine.setLength(fWSize);
        fLearnBuffer.assign(static_cast<size_t>(fWSize), 0.0f);
    }
    for (auto& a : fAnalysers)
        a = std::make_unique<cSpectralAnalyser>();
    fLearnRing.setCapacity(kLearnSlots);
    fLearnRing.setLength(kLearnSlots);
    fBuffer.setChannelCount(fChannels);
    // Reserved ahead so that pushing notes during a batch need not allocate.
    fOutEvents.reserve(kOutputReserve);
    // Registered last, when the ports, rows and analysers that a drive call reaches exist.
    fDrive = registerDriven(fConstructData, this, 80);
}

cTransientTrigBlock::~cTransientTrigBlock()
{
    // Listeners and the drive entry leave before the members they reach.
    if (fConstructData.fTies)
        fConstructData.fTies->release();
}

void cTransientTrigBlock::parseConf()
{
    const std::vector<std::string> cells = splitCells(fConstructData.fConf);
    // Cells are taken as key and value pairs; an unpaired last cell and unknown keys are ignored.
    for (size_t i = 0; i + 1 < cells.size(); i += 2) {
        const std::string& key = cells[i];
        const std::string& value = cells[i + 1];
        if (key == "ch") {
            if (value == "in") {
                fChannelsFromModel = true;
            } else {
                // strtol gives 0 for text that is no number, and the outer limit then makes that
                // one channel.
                fChannels = std::max<int32_t>(1, limitChannelCount(std::strtol(value.c_str(), nullptr, 10)));
            }
        } else if (key == "wsize") {
            const long n = std::strtol(value.c_str(), nullptr, 10);
            // Negative or unreadable sizes become 0, which means no histories.
            fWSize = static_cast<int32_t>(std::max(0L, std::min(kMaxWSize, n)));
        }
    }
    if (fChannelsFromModel && fConstructData.fStore) {
        // This row is looked up without the model prefix that listenedRow puts before its names.
        // prepare reads it again, so a new channel count takes effect there.
        fNumInChannelsRow = Model::findOrCreateFloat(fConstructData.fStore, "NumInChannels", 2.0f);
        fChannels = std::max<int32_t>(1, rowToInt(fConstructData.fStore->getFloat(fNumInChannelsRow), 0,
                                               kMaxPortChannels, 2));
    }
}

int32_t cTransientTrigBlock::listenedRow(const char* name, float initial)
{
    // Finds or creates the prefixed row, then subscribes this block to its changes; the returned
    // index lets the caller read the row directly.
    const int32_t row =
        Model::findOrCreateFloat(fConstructData.fStore, fConstructData.fModelPrefix + name, initial);
    listenToRow(fConstructData, fConstructData.fListenerHandle, row, this);
    return row;
}

void cTransientTrigBlock::bindRows()
{
    const cConstructData& d = fConstructData;
    bindFloatWrap(fEnable, d, "Enable", 1.0f);
    bindFloatWrap(fSense, d, "Sense", 0.5f);
    bindFloatWrap(fHold, d, "Hold", 0.2222f);
    bindFloatWrap(fFloor, d, "Floor", 0.6f);
    bindFloatWrap(fNoiseFloor, d, "NoiseFloor", -50.0f);
    bindFloatWrap(fDbScaling, d, "AudioPeakVizdBScaling", 1.0f);
    bindFloatWrap(fCurveResponse, d, "AudioPeakCurveResponse", 0.23f);
    bindFloatWrap(fLatency, d, "Latency", -0.1f);
    bindFloatWrap(fTimeOffset, d, "TimeOffset", 0.0f);
    bindFloatWrap(fShowEnv, d, "ShowTransientEnv", 1.0f);
    bindFloatWrap(fInputGain, d, "InternalInputGain", 1.0f);
    bindFloatWrap(fNewAlgo, d, "NewTrigAlgo", 0.0f);
    bindFloatWrap(fStoreCurves, d, "storeTrigCurvesInOutput", 0.0f);
    bindFloatWrap(fDbScaleEnv, d, "dbScaleEnvCurve", 0.0f);
    bindFloatWrap(fTrigSampleOffset, d, "TrigSampleOffset", 0.0f);
    bindFloatWrap(fAllowCollapse, d, "AllowCollapseNotes", 0.0f);
    bindFloatWrap(fDisableOffsetCorrection, d, "DisableSampleOffsetCorrection", 0.0f);
    bindFloatWrap(fDisableDecay, d, "DisableEnvCurveDecaying", 0.0f);
    bindFloatWrap(fShowDecay, d, "ShowTransDecayCurve", 0.0f);
    bindFloatWrap(fDecayTime, d, "RetrigInhibitDecayTime", 0.03f);
    bindFloatWrap(fVelHi, d, "NoteVelHi", 1.0f);
    bindFloatWrap(fVelLo, d, "NoteVelLo", 0.0f);
    bindFloatWrap(fVelResponse, d, "NoteVelResponse", 0.5f);
    bindFloatWrap(fHpEnable, d, "HPFilterInputEnable", 1.0f);
    bindFloatWrap(fHpBoost, d, "HPFilterPostBoostEnable", 0.0f);
    bindFloatWrap(fDefaultNote, d, "DefaultTrigNote", 38.0f);
    bindFloatWrap(fSplitEnable, d, "SplitVelocityTrigEnable", 0.0f);
    bindFloatWrap(fSecondaryNote, d, "SecondaryTrigNote", 0.0f);
    bindFloatWrap(fSplitCrossing, d, "SplitVelocityTrigCrossing", 0.5f);
    bindFloatWrap(fMsPP, d, "AudioPeakBufMsPP", 11.609978f);
    bindOutputFloatWrap(fOutAudioGain, d, "outAudioGain", 1.0f, false);
    bindOutputFloatWrap(fSrcOutGain, d, "SrcOutGain", 1.0f, false);
    bindOutputFloatWrap(fNonSilenceTick, d, "NonSilenceTick", 1.0f, true);
    fGuiFeedbackRow = Model::findOrCreateFloat(d.fStore, d.fModelPrefix + "GuiFeedback", 0.0f, true);

    fHpFreqRow = listenedRow("HPFilterinputFreq", 0.1111111f);
    fSteerRow = listenedRow("SteerSigLevel", 0.5f);
    fBalanceRow = listenedRow("midiVsAudioBalance", 0.5f);
    fTimeDivideRow = listenedRow("AudioPeakVizTimeDivide", 0.0f);

    // Fingerprint targets and auto-learn.
    bindFloatWrap(fFpReject, d, "FingerprintReject", 0.6f);
    bindFloatWrap(fFpNoteMapping, d, "FingerprintEnableNoteMapping", 1.0f);
    bindFloatWrap(fFpTooLow, d, "FingerprintMatchTooLow", 0.0f);
    bindOutputFloatWrap(fFpLastValue, d, "FingerprintLastValue", 0.0f, true);
    fReexamineRow = listenedRow("SetLastFingerprintFromHistory", -1.0f);
    fVizLast.init(d.fStore, d.fModelPrefix, "FingerprintVizLast", false);
    // Bound and listened to: batches read the value through the wrapper, while the listener hears
    // of the change itself.
    fAutoLearnRow = bindFloatWrap(fAutoLearn, d, "AutoLearnFingerprintAndGain", 0.0f);
    listenToRow(d, d.fListenerHandle, fAutoLearnRow, this);
    bindOutputFloatWrap(fAutoQuote, d, "AutoLearnFingerprintGainNormQuote", 0.0f, false);
    bindOutputFloatWrap(fAutoProgress, d, "AutoLearnProgress", 0.0f, true);
    char name[64];
    for (int i = 0; i < kTargets; ++i) {
        sTargetRows& t = fTargetRows[i];
        // Row names count from 1 and the array from 0, so fTargetRows[0] belongs to
        // "FingerprintSetTarget1".
        const int n = i + 1;
        std::snprintf(name, sizeof name, "FingerprintSetTarget%d", n);
        t.setRow = bindOutputFloatWrap(t.setReq, d, name, 0.0f, false);
        listenToRow(d, d.fListenerHandle, t.setRow, this);
        std::snprintf(name, sizeof name, "FingerprintClearTarget%d", n);
        t.clearRow = bindOutputFloatWrap(t.clearReq, d, name, 0.0f, false);
        listenToRow(d, d.fListenerHandle, t.clearRow, this);
        std::snprintf(name, sizeof name, "FingerprintRejectTarget%d", n);
        bindFloatWrap(t.reject, d, name, 0.0f);
        std::snprintf(name, sizeof name, "FingerprintEnableTarget%d", n);
        bindFloatWrap(t.enable, d, name, 0.0f);
        std::snprintf(name, sizeof name, "FingerprintIsValid%d", n);
        bindFloatWrap(t.isValid, d, name, 0.0f);
        std::snprintf(name, sizeof name, "FingerprintTriggered%d", n);
        bindOutputFloatWrap(t.triggered, d, name, -1.0f, false);
        std::snprintf(name, sizeof name, "fp%d_FingerprintTrigNote", n);
        bindFloatWrap(t.trigNote, d, name, -1.0f);
        std::snprintf(name, sizeof name, "FingerprintVizTarget%d", n);
        t.history.init(d.fStore, d.fModelPrefix, name, true);
        listenToRow(d, d.fListenerHandle, t.history.getIndexRow(), this);
    }
}

// ---- prepare ------------------------------------------------------------------

void cTransientTrigBlock::prepare(float sampleRate)
{
    const float r = usableSampleRate(sampleRate);
    fRate = r;
    // Batches per second, for example 750 at 48000 Hz. Times given in seconds become batch counts
    // by multiplying with this.
    const double B = static_cast<double>(r) / 64.0;
    fBatchesPerSecond = B;
    // At least one batch, so that a pending note-off always comes.
    fNoteOffDelay = std::max(1, static_cast<int32_t>(B * 0.016));
    // At 48000 Hz this is 25 / 3 = 8 batches by integer division. The lower limit of 1 matters
    // because runBatch takes a remainder by it.
    fNonSilenceInterval = std::max(1, static_cast<int32_t>(B * 0.033333335) / 3);

    // One-pole smoothing coefficient for a corner frequency in Hz; 348.48 Hz at 48000 Hz gives
    // about 0.0446 per frame.
    const auto coefficient = [r](double f) { return static_cast<float>(1.0 - std::exp(-kTwoPi * f / r)); };
    fSlowA = coefficient(8.712);
    fFastA = coefficient(348.48);
    fRelA = coefficient(2.6136);
    // Decay factors of the old detector's two averages, with time constants of 1/1250 s (0.8 ms)
    // and 1/30 s (about 33 ms). Each complement weights the new sample, so a steady input settles
    // at its own level.
    fKFast = static_cast<float>(std::exp(-1250.0 / r));
    fKFastC = 1.0f - fKFast;
    fKSlow = static_cast<float>(std::exp(-30.0 / r));
    fKSlowC = 1.0f - fKSlow;

    const float hp = fConstructData.fStore->getFloat(fHpFreqRow);
    // The row spans 100 Hz at 0 to 1000 Hz at 1, and its initial 0.1111111 gives 200 Hz. The
    // filter takes the frequency as a fraction of the sample rate.
    fHighPass.setFrequency((hp * 900.0f + 100.0f) / r);
    // Only a request: the next enabled batch resets the followers, filters and lines.
    fReinitialise = true;

    if (fChannelsFromModel && fNumInChannelsRow >= 0)
        fChannels = std::max<int32_t>(
            1, rowToInt(fConstructData.fStore->getFloat(fNumInChannelsRow), 0, kMaxPortChannels, 2));
    fBuffer.setChannelCount(fChannels);
    fBuffer.clear();

    for (auto& a : fAnalysers)
        a->prepare(r, fChannels);
    // The batches that one analysis of 1024 decimated samples takes, rounded up: a decimation of 1
    // gives 16 and of 2 gives 32.
    fAnalysisBatches = (fAnalysers[0]->getDecimation() * 1024 + 63) / 64;
    const int32_t A = fAnalysisBatches;
    // An event must still be waiting in its line when its analysis ends, so a shorter latency is
    // lengthened to one analysis. The row itself is rewritten, with the negative sign that
    // latencies have here.
    if (latencyToSamples(fLatency.getValue(), r, 64) / 64 < A)
        fLatency.setValue(static_cast<float>(-A / B));
    for (int32_t& c : fAnalyserCountdown)
        c = 0;

    fVizMsPP = fMsPP.getValue();
    // Milliseconds per peak become frames per peak: 11.609978 ms at 44100 Hz is about 512 frames.
    fVizStep = rowToInt(static_cast<double>(fVizMsPP) * 0.001 * r + 0.5, 1, 1 << 24, 512);
    fVizCountdown = fVizStep;
    fLearnBuffer.assign(static_cast<size_t>(fWSize), 0.0f);
    fLearnRing.setCapacity(kLearnSlots);
    fLearnRing.setLength(kLearnSlots);
    // Batches needed to fill the whole window, with the step rounded up to whole batches: 512
    // frames are 8 batches, times fWSize.
    fLearningTime = ((fVizStep + 63) / 64) * fWSize;

    // The longest delay in batches, 75 at 48000 Hz, but never less than one analysis. Every line
    // gets this capacity now, so later latency changes only alter lengths.
    fMaxDelay = std::max<int32_t>(A, static_cast<int32_t>(std::ceil(kMaxLatency * r / 64.0)));
    fBatchDelay.setCapacity(fMaxDelay, fChannels);
    fBatchDelay.setLength(fMaxDelay);
    fEventLine.setCapacity(fMaxDelay);
    fTickLine.setCapacity(fMaxDelay);
    fPeakLine.setCapacity(fMaxDelay);
    fDetectLine.setCapacity(fMaxDelay);
    fTrigPeakLine.setCapacity(fMaxDelay);
    // No real delay equals -1, so the first updateDelay sets the length of every event line.
    fDelay = -1;
    if (fOutEvents.capacity() < static_cast<size_t>(kOutputReserve))
        fOutEvents.reserve(kOutputReserve);
    fNoteOffCountdown = 0;
    fDrainCountdown = 0;
    fDrained = false;
    // Forgets the last tick, so that the first batch after prepare is not taken for a repeat.
    fLastTick = INT32_MIN;
    fPrepared = true;
}

// ---- ports --------------------------------------------------------------------

void cTransientTrigBlock::process(int32_t port, cAudioBatchBuffer& buffer)
{
    // Whichever port is asked first in a tick does the work; the others find it done and only copy
    // the result.
    runBatch(buffer.fTick);
    if (port != kAudioOutPort || !fPrepared) {
        buffer.fLevel = 0.0f;
        return;
    }
    buffer.copyFrom(fBuffer);
}

void cTransientTrigBlock::processMidi(int32_t, cMidiBatch& batch)
{
    runBatch(batch.fTick);
    batch.fCount = static_cast<int32_t>(fOutEvents.size());
    // The batch borrows the storage of fOutEvents, which holds only until runBatch meets the next
    // tick and clears it.
    batch.fEvents = fOutEvents.empty() ? nullptr : fOutEvents.data();
}

void cTransientTrigBlock::drive(int32_t tick)
{
    // Keeps detection running when no output is pulled, and wakes the note output when this tick
    // has events.
    runBatch(tick);
    if (!fOutEvents.empty())
        wakeEndpoint(fMidiOutEndpoint, tick);
}

// ---- the batch routine --------------------------------------------------------

int32_t cTransientTrigBlock::latencyBatches()
{
    const int32_t L = latencyToSamples(fLatency.getValue(), fRate, 64) / 64;
    // At least one batch, and no more than the lines can hold.
    return std::min(std::max(L, 1), fMaxDelay);
}

int32_t cTransientTrigBlock::noteOf(float v, int32_t fallback) const { return rowToInt(v, 0, 127, fallback); }

bool cTransientTrigBlock::pullAndDrain()
{
    // runBatch swaps this buffer with a delay slot, so the channel count is checked again before
    // each pull.
    if (fBuffer.fCount < fChannels)
        fBuffer.setChannelCount(fChannels);
    fInConnection.pull(fBuffer);
    if (!fBuffer.isSilent()) {
        // Not-a-number or infinite samples become 0: nothing non-finite goes on.
        for (int32_t c = 0; c < fBuffer.fCount; ++c) {
            float* x = fBuffer.fChannels[c];
            for (int i = 0; i < kBatchFrames; ++i)
                if (!std::isfinite(x[i]))
                    x[i] = 0.0f;
        }
        if (!std::isfinite(fBuffer.fLevel))
            fBuffer.fLevel = 1.0f;
        // Sound during a drain cancels it; the next silence starts a full count again.
        fDrainCountdown = 0;
        fDrained = false;
        return true;
    }
    if (fDrained)
        return false;
    // Until the drain ends, silence is processed as real zero samples at full level, so the
    // followers decay and the delay keeps moving.
    fBuffer.clear();
    fBuffer.fLevel = 1.0f;
    // The events may wait longer than the audio (a negative time offset): run until the
    // longer of the two is flushed and the last note is ended.
    if (fDrainCountdown == 0)
        fDrainCountdown = std::max(latencyBatches(), fDelay) + fNoteOffDelay + 1;
    // The count drops before the test. With delays of 75 batches and a note-off delay of 12, it
    // starts at 88 and lets 87 batches run, just enough for both.
    if (--fDrainCountdown <= 0) {
        fDrainCountdown = 0;
        fDrained = true;
        return false;
    }
    return true;
}

void cTransientTrigBlock::clearLines()
{
    // Events, ticks, measurements and audio are emptied together; otherwise a note could leave
    // without the sound it belongs to.
    fEventLine.clear();
    fTickLine.clear();
    fPeakLine.clear();
    fDetectLine.clear();
    fTrigPeakLine.clear();
    fBatchDelay.clear();
}

void cTransientTrigBlock::crossfade(cAudioBatchBuffer& out, const cAudioBatchBuffer* from,
                                    const cAudioBatchBuffer* to)
{
    const auto gainOf = [](const cAudioBatchBuffer* b) { return b && !b->isSilent() ? b->fLevel : 0.0f; };
    // Both gains are read before the output level is written. As each frame is also read before it
    // is written, out may be the same buffer as from or to, which runBatch relies on.
    const float gFrom = gainOf(from), gTo = gainOf(to);
    if (out.fCount < fChannels)
        return;
    for (int32_t c = 0; c < fChannels; ++c) {
        float* y = out.fChannels[c];
        // A missing, silent or too narrow source counts as zeros for that channel.
        const float* a = gFrom != 0.0f && c < from->fCount ? from->fChannels[c] : nullptr;
        const float* b = gTo != 0.0f && c < to->fCount ? to->fChannels[c] : nullptr;
        for (int i = 0; i < kBatchFrames; ++i) {
            // The ramp ends at exactly 1, so the last frame is wholly the new source and the next
            // batch joins without a step.
            const float g = static_cast<float>(i + 1) * (1.0f / kBatchFrames);
            const float va = a ? a[i] * gFrom : 0.0f;
            const float vb = b ? b[i] * gTo : 0.0f;
            y[i] = va * (1.0f - g) + vb * g;
        }
    }
    // The source levels are already multiplied into the samples.
    out.fLevel = 1.0f;
}

void cTransientTrigBlock::reinitialise()
{
    // Equal starting values make the ratio of the followers 1 and so the new detector's curve 0.
    // The old averages can start at zero because the next frame adds at least kFollowerFloor
    // before the division.
    fS1 = fS2 = fF1 = fF2 = kFollowerFloor;
    fHpState[0] = cStateVariableFilter::sState{};
    fHpState[1] = cStateVariableFilter::sState{};
    fOldI = fOldS = 0.0f;
    fOldPeak = fOldPrevM = 0.0f;
    fInhibit = 0;
    // What waited in the delay or in an analysis before the block was
    // switched off is stale.
    clearLines();
    // A countdown of 0 marks an analyser as free, so unfinished analyses are dropped here.
    for (int32_t& c : fAnalyserCountdown)
        c = 0;
    fReinitialise = false;
}

void cTransientTrigBlock::condition(float& G, float& P)
{
    // Fills fDetect with the loudest rectified channel per frame. G becomes the batch peak after
    // the input gain and P the peak before it; both come after the high-pass if that is on.
    const bool hp = fHpEnable.getValue() == 1.0f;
    const bool boost = fHpBoost.getValue() == 1.0f;
    float gain = fInputGain.getValue();
    if (!std::isfinite(gain))
        gain = 1.0f;
    // Exactly two channels are both examined; with any other count only the first one is.
    const int32_t nch = fChannels == 2 ? 2 : 1;
    const float f = fHighPass.f, q = fHighPass.q;
    G = 0.0f;
    P = 0.0f;
    for (int i = 0; i < kBatchFrames; ++i)
        fDetect[i] = 0.0f;
    for (int32_t c = 0; c < nch && c < fBuffer.fCount; ++c) {
        const float* x = fBuffer.fChannels[c];
        cStateVariableFilter::sState& s = fHpState[c];
        for (int i = 0; i < kBatchFrames; ++i) {
            float v = clampf(x[i], -kMaxMagnitude, kMaxMagnitude);
            if (hp) {
                // The order matters: low uses the old band, high uses the new low, and band then
                // takes in the new high.
                s.low = s.low + f * s.band;
                const float high = v - q * s.band - s.low;
                s.band = (s.band + f * high + kDenormalGuard) - kDenormalGuard;
                v = boost ? high * kPostBoost : high;
            }
            const float a = std::fabs(v);
            // Only the size of the gain counts, so a negative gain detects like a positive one.
            // The limit is applied again because the gain may raise the value above it.
            const float e = std::min(a * std::fabs(gain), kMaxMagnitude);
            if (e > fDetect[i])
                fDetect[i] = e;
            G = std::max(G, e);
            P = std::max(P, a);
        }
        // A filter state that has become non-finite would stay so for good, so it restarts from
        // zero.
        if (!std::isfinite(s.low) || !std::isfinite(s.band))
            s = cStateVariableFilter::sState{};
    }
}

void cTransientTrigBlock::detectNew(float& X, int& Xi)
{
    // Two follower pairs track the signal, S slowly and F quickly. In each pair the second stage
    // jumps up to the first and falls slowly, which holds peaks. The followers work on local
    // copies that are stored back after the loop.
    float S1 = fS1, S2 = fS2, F1 = fF1, F2 = fF2;
    const float aS = fSlowA, aF = fFastA, aR = fRelA;
    X = 0.0f;
    Xi = 0;
    for (int i = 0; i < kBatchFrames; ++i) {
        const float w = fDetect[i] + kFollowerFloor;
        S1 += (w - S1) * (S1 < w ? aS : aR);
        S2 += (S1 - S2) * (S2 < S1 ? 1.0f : aR);
        F1 += (w - F1) * (w > F1 ? aF : aR);
        F2 += (F1 - F2) * (F2 < F1 ? 1.0f : aR);
        // Steady sound brings the ratio near 1 and the curve near 0; a fast follower at four times
        // the slow one gives 1.
        const float c = std::sqrt(F2 / S2) - 1.0f;
        // The curve replaces the rectified signal in fDetect, so whatever needs the signal, such
        // as the gate in runBatch, must read it before.
        fDetect[i] = c;
        // X keeps its sign although the largest size wins, so a strong fall can be reported as a
        // negative value. On a tie the earlier frame stays.
        if (std::fabs(c) > std::fabs(X)) {
            X = c;
            Xi = i;
        }
    }
    fS1 = S1;
    fS2 = S2;
    fF1 = F1;
    fF2 = F2;
}

void cTransientTrigBlock::detectOld(float& X, int& Xi, float nf)
{
    // noiseFloorOf keeps nf at -1 or lower, so this divisor is at least 1.
    const float anf = -nf;
    const bool dbScale = fDbScaleEnv.getValue() == 1.0f;
    const bool store = fStoreCurves.getValue() == 1.0f;
    X = 0.0f;
    Xi = 0;
    for (int i = 0; i < kBatchFrames; ++i) {
        const float w = fDetect[i] + kFollowerFloor;
        fOldI = w * fKFastC + fOldI * fKFast;
        fOldS = fOldS * fKSlow + w * fKSlowC;
        const float c = std::sqrt(fOldI / fOldS) - 1.0f;
        // The peak rises at once and falls by 0.998 per frame, to about 0.88 over 64 frames.
        if (w > fOldPeak)
            fOldPeak = w;
        else
            fOldPeak *= 0.998f;
        if (fOldPeak < kFollowerFloor)
            fOldPeak = 0.0f;
        float v = std::max(c, 0.0f) * 0.25f;
        if (dbScale)
            v = (anf + clampf(dbOf(v), nf, 10.0f)) / anf;
        // The curve is weighted by the peak level in dB: with a floor of -50, a peak at -25 dB
        // halves it and one at or below the floor makes it 0. Quiet ripples therefore do not count
        // as crossings.
        const float m = v * (anf + clampf(dbOf(fOldPeak), nf, 10.0f)) / anf;
        float marker = m;
        // Only an upward crossing is recorded, as a frame of this batch; a later one in the same
        // batch replaces it. fOldPrevM carries the comparison over the batch border.
        if (fOldPrevM <= kOldCrossing && m > kOldCrossing) {
            fCrossing = i;
            marker = -1.0f;
        }
        fOldPrevM = m;
        // The curves overwrite the audio in fBuffer, so the analysers and the delay receive curves
        // for this batch too.
        if (store) {
            fBuffer.fChannels[0][i] = v;
            if (fBuffer.fCount >= 2)
                fBuffer.fChannels[1][i] = marker;
        }
        fDetect[i] = c;
        if (std::fabs(c) > std::fabs(X)) {
            X = c;
            Xi = i;
        }
    }
}

int32_t cTransientTrigBlock::velocityOf(float G, float nf)
{
    const float anf = -nf;
    float x;
    if (fDbScaling.getValue() != 1.0f)
        x = clampf(G, 0.0f, 1.0f);
    else
        x = clampf((clampf(dbOf(G), nf, 0.0f) + anf) / anf, 0.0f, 1.0f);
    const int32_t v = static_cast<int32_t>(tensionCurve(fCurveResponse.getValue(), x) * 127.0f);
    // The result stays within 1 to 127, since MIDI reads a note-on with velocity 0 as a note-off.
    return v > 0 ? std::min(v, 127) : 1;
}

float cTransientTrigBlock::holdSeconds(bool allowCollapse)
{
    if (allowCollapse)
        return static_cast<float>(kMinInhibit);
    // "Hold" from 0 to 1 spans 10 to 100 ms; its initial 0.2222 gives about 20 ms. Larger rows
    // reach at most 1 s.
    const double T = kMinInhibit + static_cast<double>(fHold.getValue()) * (kMaxInhibit - kMinInhibit);
    // Written as a negation so that a not-a-number row also ends up at the minimum.
    if (!(T >= kMinInhibit))
        return static_cast<float>(kMinInhibit);
    return static_cast<float>(std::min(T, 1.0));
}

void cTransientTrigBlock::startAnalyser(int32_t tick)
{
    // The first free analyser takes the onset. If all are busy nothing starts, and the event waits
    // in the line without an analysis of its own.
    for (int k = 0; k < kAnalysers; ++k) {
        if (fAnalyserCountdown[k] == 0) {
            fAnalysers[k]->beginFrame(tick);
            fAnalyserCountdown[k] = fAnalysisBatches;
            return;
        }
    }
}

void cTransientTrigBlock::feedAnalysers()
{
    const float* ch0 = fBuffer.fChannels[0];
    const float* ch1 = fBuffer.fCount >= 2 ? fBuffer.fChannels[1] : nullptr;
    for (int k = 0; k < kAnalysers; ++k) {
        if (fAnalyserCountdown[k] <= 0)
            continue;
        fAnalysers[k]->feedSamples(ch0, ch1, kBatchFrames);
        // The batch that started the analysis counts as well, because runBatch starts analysers
        // before it feeds them. The result therefore comes before an event line of at least
        // fAnalysisBatches lets the event go.
        if (--fAnalyserCountdown[k] == 0)
            completeFingerprint(*fAnalysers[k]);
    }
}

void cTransientTrigBlock::updateDelay()
{
    const int32_t L = latencyBatches();
    if (L != fBatchDelay.getLength())
        fBatchDelay.setLength(L);
    // A positive offset shortens the wait of the events against the audio. At 48000 Hz an offset
    // of 1 is about 18 batches, so with an audio delay of 75 the events wait 57.
    double shift = static_cast<double>(fTimeOffset.getValue()) * kTimeOffsetUnit * fBatchesPerSecond + 0.5;
    const int32_t s = rowToInt(shift, -(1 << 24), 1 << 24, 0);
    int32_t F = L - s;
    // Events wait at least as long as an analysis takes and at most the capacity of the lines, so
    // a large offset is only partly applied.
    F = std::max(F, fAnalysisBatches);
    F = std::min(F, fMaxDelay);
    if (F != fDelay) {
        fDelay = F;
        fEventLine.setLength(F);
        fTickLine.setLength(F);
        fPeakLine.setLength(F);
        fDetectLine.setLength(F);
        fTrigPeakLine.setLength(F);
    }
}

void cTransientTrigBlock::pushNoteOff()
{
    // Ends the remembered note at the same frame offset as its start. The caller must have brought
    // fNoteOffCountdown to 0, or the note would be ended twice.
    PlugWrap::cMidiEvent off{};
    off.time = fPendingOffset;
    off.status = 0x80;
    off.data1 = fPendingNote;
    off.data2 = 1;
    fOutEvents.push_back(off);
}

void cTransientTrigBlock::emitNotes(const PlugWrap::cMidiEvent& leaving)
{
    // While a note sounds, events leaving the line are dropped, including the one in the batch
    // that ends the note. runBatch keeps the note-off delay below the inhibit time so that the
    // next trigger normally comes after this.
    if (fNoteOffCountdown > 0) {
        if (--fNoteOffCountdown == 0)
            pushNoteOff();
        return;
    }
    // Learning still detects and measures, but plays no notes.
    if (!isTriggerClass(leaving.status) || fAutoLearn.getValue() == 1.0f)
        return;
    PlugWrap::cMidiEvent on = leaving;
    on.status = 0x90;
    on.spare = 0;
    // The onset time may lie before the batch, when the crossing was found late, or beyond it;
    // here it is brought into the range of the outgoing batch.
    on.time = std::min(std::max(on.time, 0), kBatchFrames - 1);
    on.data1 &= 0x7F;
    int32_t v = std::min<int32_t>(std::max<int32_t>(on.data2, 1), 127);
    const float lo = fVelLo.getValue(), hi = fVelHi.getValue(), resp = fVelResponse.getValue();
    // With the initial velocity settings the value passes untouched, free of rounding.
    if (!(lo == 0.0f && hi == 1.0f && resp == 0.5f)) {
        // Velocities 1 to 127 map to 0 to 1 and back, so a y of 0.5 gives 1 + 63 = 64. A response
        // range that leaves 0 to 1 is limited on the way back.
        const float y = lo + (hi - lo) * tensionCurve(resp, static_cast<float>(v - 1) / 126.0f);
        v = 1 + rowToInt(126.0 * static_cast<double>(y), 0, 126, 0);
    }
    on.data2 = static_cast<uint8_t>(v);
    fOutEvents.push_back(on);
    // The factor is 1/127, so the feedback row shows full velocity as 1.
    fConstructData.fStore->setFloat(fGuiFeedbackRow, 0.007874016f * static_cast<float>(v));
    fNoteOffCountdown = fNoteOffDelay;
    fPendingNote = on.data1;
    fPendingOffset = on.time;
}

void cTransientTrigBlock::runBatch(int32_t tick)
{
    // Several ports and the drive call may ask for the same tick; a second run would push the
    // delay and the followers on twice.
    if (tick == fLastTick)
        return;
    fLastTick = tick;
    // Cleared before any early return, so notes from the last tick are not delivered again.
    fOutEvents.clear();
    fBuffer.fTick = tick;
    if (!fPrepared) {
        fBuffer.fLevel = 0.0f;
        return;
    }
    // Pull; after the input falls silent run on until the delay is flushed.
    if (!pullAndDrain())
        return;
    ++fBatchCount;
    if (fBatchCount % fNonSilenceInterval == 0)
        fNonSilenceTick.setValue(fNonSilenceTick.getValue() + 1.0f);
    if (fEnable.getValue() < 0.5f) {
        // Switching off: fade from what the delay would have played to the input.
        if (fWasEnabled)
            crossfade(fBuffer, &fBatchDelay.read(), &fBuffer);
        // A note still on would hang for as long as the block stays off.
        if (fNoteOffCountdown > 0) {
            fNoteOffCountdown = 0;
            pushNoteOff();
        }
        fWasEnabled = false;
        // The followers and lines go stale while the block is off, so the first batch after
        // switching on starts afresh.
        fReinitialise = true;
        fPrevTrigger = false;
        // The input passes: a consumer that saw the delay's silence must pull again.
        if (!fBuffer.isSilent())
            wakeEndpoint(fOutEndpoint, tick);
        return;
    }
    const bool switchedOn = !fWasEnabled;
    fWasEnabled = true;
    ++fWorkedBatches;
    if (fReinitialise)
        reinitialise();
    // Retrigger inhibit.
    bool inhibited = false;
    if (fInhibit > 0) {
        // After a trigger sets the count to 15, the next 14 batches are inhibited and the 15th may
        // trigger again.
        inhibited = fInhibit > 1;
        --fInhibit;
    }
    // This batch's event.
    fEvent = PlugWrap::cMidiEvent{};
    fEvent.data1 = static_cast<uint8_t>(noteOf(fDefaultNote.getValue(), 38));
    // Conditioning and the gate.
    float G = 0.0f, P = 0.0f;
    condition(G, P);
    const float nf = noiseFloorOf(fNoiseFloor.getValue());
    float floorRow = fFloor.getValue();
    if (!std::isfinite(floorRow))
        floorRow = 0.6f;
    // The gate is linear: a row of 0.6 with a noise floor of -50 dB gives -20 dB, or 0.1, and a
    // row of 1 gives full scale.
    const float gate = std::pow(10.0f, (floorRow - 1.0f) * -nf * 0.05f);
    // Tested before the onset curve, because the detectors overwrite fDetect.
    bool quiet = true;
    for (int i = 0; i < kBatchFrames; ++i)
        if (fDetect[i] > gate) {
            quiet = false;
            break;
        }
    // Onset curve.
    float X = 0.0f;
    int Xi = 0;
    if (fNewAlgo.getValue() > 0.5f)
        detectNew(X, Xi);
    else
        detectOld(X, Xi, nf);
    if (!std::isfinite(X))
        X = 0.0f;
    const float peakValue = P;
    const float detectValue = X;
    const int32_t velocity = velocityOf(G, nf);
    // Onset frame: the old detection's crossing when recent enough.
    int64_t U;
    const double r = fRate;
    // A crossing counts while it is at most 40 ms old, which is 1920 frames at 48000 Hz; otherwise
    // the frame of the curve's largest value is used.
    if (fDisableOffsetCorrection.getValue() != 1.0f && static_cast<double>(fCrossing) >= -0.04 * r) {
        const int32_t perMs = static_cast<int32_t>(r * 0.001);
        // The offset row is in milliseconds, and a positive value moves the onset earlier.
        U = fCrossing - rowToInt(static_cast<double>(fTrigSampleOffset.getValue()) * perMs, -(1 << 24), 1 << 24, 0);
    } else {
        U = Xi;
    }
    // INT32_MIN stands for no crossing and is left alone. Otherwise the position is moved to the
    // next batch's start: frame 10 becomes -54 with 64 frames per batch.
    if (fCrossing > INT32_MIN)
        fCrossing -= kBatchFrames;
    // Trigger on a rising edge over the threshold.
    const float s = fSense.getValue();
    // Sensitivity is mapped in two straight pieces that meet at 0.8. The threshold on X is then 4
    // at a row of 0, 0.8 at 0.5 and 0 at 1.
    const float h = s <= 0.5f ? 1.6f * s : 0.8f + 0.4f * (s - 0.5f);
    const bool trigger = !inhibited && !quiet && X > (1.0f - h) * 4.0f;
    fTrigPeak = 0.0f;
    // fPrevTrigger makes a condition that lasts over several batches count once.
    if (trigger && !fPrevTrigger) {
        fEvent.status = kTrigPlain;
        fTrigPeak = P;
        const double B = fBatchesPerSecond;
        const double T = holdSeconds(fAllowCollapse.getValue() == 1.0f);
        fInhibit = static_cast<int32_t>(T * B + 0.5);
        // The note ends at least one batch before a new trigger is allowed, and after 50 ms at
        // most. An inhibit of 15 batches at 48000 Hz gives min(14, 37) = 14.
        fNoteOffDelay = fInhibit - 1 >= 1 ? std::min(fInhibit - 1, static_cast<int32_t>(B * 0.05)) : 1;
        fNoteOffDelay = std::max(fNoteOffDelay, 1);
        // Must come before feedAnalysers below, so that the analysis includes the batch of the
        // onset.
        startAnalyser(tick);
        const double R = bounded(fDecayTime.getValue(), 0.01f, 0.1f, 0.03f);
        // The decay time acts as a half-life counted in quarter batch rates: at 48000 Hz, 187 *
        // 0.03 is about 5.6 steps to fall by half, a factor near 0.88. The small addend keeps the
        // divisor above zero.
        fDecayFactor = static_cast<float>(
            std::pow(0.5, 1.0 / (static_cast<double>(static_cast<int32_t>(B) / 4) * R + 1e-6)));
    }
    fPrevTrigger = trigger;
    // Limited before the narrowing to 32 bits; emitNotes later fits it into the batch.
    fEvent.time = static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(U, 1 << 24), -(1 << 24)));
    fEvent.data2 = static_cast<uint8_t>(velocity);
    // Analysers; a finished one classifies the event of its start batch.
    feedAnalysers();
    // Delay lengths.
    updateDelay();
    // Per-batch measurements (the lines have their lengths now).
    linePush(fPeakLine, peakValue);
    linePush(fDetectLine, detectValue);
    middlePass();
    if (fAutoLearn.getValue() == 1.0f)
        autoLearn();
    visualisationPass();
    // Audio delay.
    cAudioBatchBuffer& slot = fBatchDelay.read();
    slot.fTick = tick;
    // Exchanging the buffers stores this batch and takes out the one from a full delay length ago
    // without copying samples.
    std::swap(slot, fBuffer);
    if (switchedOn && !slot.isSilent()) {
        // Switching on: the input fades out of the output while the delay (emptied) takes
        // over, and the stored copy of this batch fades in for when it comes out.
        crossfade(fBuffer, &slot, nullptr);
        // Must follow the fade-out above, which still needs the slot's unfaded samples; this call
        // rewrites them in place.
        crossfade(slot, nullptr, &slot);
    }
    fBatchDelay.advance();
    if (!fBuffer.isSilent())
        wakeEndpoint(fOutEndpoint, tick);
    // The oldest event leaves; this batch's enters.
    const PlugWrap::cMidiEvent leaving = fEventLine.read();
    // The leaving event was copied out first, as this batch's event takes its place in the line.
    linePush(fEventLine, fEvent);
    linePush(fTickLine, tick);
    linePush(fTrigPeakLine, fTrigPeak);
    // Comes last, so an event can be changed by an analysis or the passes above up to the batch in
    // which it leaves.
    emitNotes(leaving);
}

std::shared_ptr<iBlock> createTransientTrigBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createTransientTrigBlock");
    return makeBlock<cTransientTrigBlock>(data);
}

}  // namespace Block
