#include "NoiseBlocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "AEStack.h"
#include "BlockParams.h"
#include "CSVTable.h"
#include "LogUtils.h"
#include "PelmorGlobals.h"

namespace Block {

namespace {

constexpr float kLn10 = 2.302585093f;
// The gate and the attack follow 10^(2.4 (e - 1)): -48 dB at e = 0, 0 dB at e = 1.
constexpr float kEnvelopeCurve = 2.4f * kLn10;
constexpr float kDenormalOffset = 0.0001f;
constexpr float kToneFrequency = 800.0f;
constexpr int32_t kToneDrivePriority = 80;

float safeRate(float rate) { return rate > 1.0f && rate < 1.0e7f ? rate : 44100.0f; }

// A knob row: its default when not a number, otherwise kept within 0..1.
float knob(float v, float defaultValue)
{
    if (v != v)
        return defaultValue;
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

float dbToGain(float db) { return std::exp(db * 0.05f * kLn10); }

int32_t timeStampTick(const Model::iStore& store, int32_t row)
{
    const float t = row >= 0 ? store.getFloat(row) : 0.0f;
    return t == t && std::fabs(t) < 2.0e9f ? static_cast<int32_t>(t) : 0;
}

void runBiquad(const cBiquadCoefficients& c, float* state, float* samples, int32_t n)
{
    float x1 = state[0], x2 = state[1], y1 = state[2], y2 = state[3];
    for (int32_t i = 0; i < n; ++i) {
        const float x = samples[i] + kDenormalOffset;
        const float y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        samples[i] = y - kDenormalOffset;
    }
    // A history that ran away (a bad coefficient set) starts again from silence.
    if (!std::isfinite(y1) || !std::isfinite(y2))
        x1 = x2 = y1 = y2 = 0.0f;
    state[0] = x1;
    state[1] = x2;
    state[2] = y1;
    state[3] = y2;
}

}  // namespace

// ---- noise types -------------------------------------------------------------

int32_t parseNoiseConfInt(const char* text)
{
    if (!text)
        return 0;
    bool negative = false;
    if (*text == '+' || *text == '-') {
        negative = *text == '-';
        ++text;
    }
    int64_t v = 0;
    while (*text >= '0' && *text <= '9') {
        v = v * 10 + (*text - '0');
        if (v > 2147483647)
            v = 2147483647;
        ++text;
    }
    return static_cast<int32_t>(negative ? -v : v);
}

bool noiseSourceReady(const cAESampleStreamer& streamer)
{
    iAESampleDataSupplier* s = streamer.getSource();
    return s && s->isRangeLoaded(0, 1);
}

void cNoiseTypes::init(const cConstructData& data)
{
    int32_t count = kDefaultNoiseTypeCount;
    cCSVTable table;
    const std::string& conf = data.fConf;
    if (!conf.empty())
        csvParseChunk(table, conf.data(), static_cast<ptrdiff_t>(conf.size()), ',', '"', '\r', '\n');
    const int columns = table.getNumColumns();
    for (int c = 0; c < columns; ++c) {
        if (std::strcmp(table.getCell(0, c), "types") == 0 && c + 1 < columns) {
            count = parseNoiseConfInt(table.getCell(0, c + 1));
            ++c;
        }
    }
    count = std::max(0, std::min(count, kMaxNoiseTypeCount));
    fStacks.assign(static_cast<size_t>(count), nullptr);
    if (data.fGlobals)
        for (int32_t k = 0; k < count; ++k)
            fStacks[static_cast<size_t>(k)] = data.fGlobals->getMultiSample(kNoiseKitPieceId, k);
}

int32_t cNoiseTypes::typeOf(float value) const
{
    const int32_t count = getCount();
    if (!(value > -1.0f) || !(value < static_cast<float>(count)))
        return count - 1;
    return static_cast<int32_t>(value);  // truncated towards 0, so -0.5 is type 0
}

float cNoiseTypes::select(int32_t type, cAESampleStreamer& streamer)
{
    streamer.setSource(nullptr);
    if (type < 0 || type >= getCount())
        return 1.0f;
    iMultiSample* stack = fStacks[static_cast<size_t>(type)].get();
    if (!stack)
        return 1.0f;
    float gain = 1.0f;
    cAEStackLayer* layer = nullptr;
    if (stack->selectLayerByVelocity(127, true, gain, layer) && layer) {
        iAESampleDataSupplier* first = layer->getCurrentSlot()[0];
        if (first)
            streamer.setSource(first);
    }
    const std::vector<float>& gains = stack->getPartGains();
    const float g = gains.empty() ? 1.0f : gains[0];
    return std::isfinite(g) ? g : 1.0f;
}

// ---- cNoise ------------------------------------------------------------------

cNoiseBlock::cNoiseBlock(const cConstructData& data) : abcFilter(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    fTypes.init(d);
    fEnableRow = bindFloatWrap(fEnable, d, "Enable", 0.0f);
    listenToRow(d, d.fListenerHandle, fEnableRow, this, 0);
    bindFloatWrap(fNoiseType, d, "NoiseType", 0.0f);
    bindFloatWrap(fNoiseLevel, d, "NoiseLevel", 0.75f);
    bindFloatWrap(fGateLevel, d, "GateLevel", 0.45f);
    bindFloatWrap(fDecayTime, d, "DecayTime", 0.6f);
    bindFloatWrap(fMidiTrigger, d, "MidiTrigger", 1.0f);
    fNoteOnCountRow = Model::findOrCreateFloat(*fStore, "NoteOnCount", 0.0f);
    fTimeStampRow = Model::findOrCreateFloat(*fStore, "TimeStamp", 0.0f);
    fResetRow = Model::findOrCreateFloat(*fStore, "FX_ResetCounter", 0.0f);
    listenToRow(d, d.fListenerHandle, fResetRow, this, 0);
    fRamp.steps = 64;
    fRamp.maxStep = 1000000.0f;
    fRamp.minStep = 0.0001f;
    std::memset(fNoiseLeft, 0, sizeof fNoiseLeft);
    std::memset(fNoiseRight, 0, sizeof fNoiseRight);
}

cNoiseBlock::~cNoiseBlock() = default;

void cNoiseBlock::prepare(float sampleRate)
{
    const float rate = safeRate(sampleRate);
    abcFilter::prepare(rate);
    fDecayCache = -1.0f;
    fEnvelope = 0.0f;
    fHoldBatches = static_cast<int32_t>(rate * 0.125f / kBatchFrames + 0.5f);
    fAttackStep = 1.0f / (rate * 0.01f);
    fStreamer.setOutputRate(rate);
    fStreamer.rewind();
    fRamp.steps = static_cast<int>(rate * 0.03f / kBatchFrames);
    fRamp.maxStep = 2205.0f / rate;
}

void cNoiseBlock::reset() { fRamp.index = -1; }

void cNoiseBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fResetRow) {
        if (noiseSourceReady(fStreamer))
            fStreamer.rewind();
        fEnvelope = 0.0f;
        fRamp.index = -1;
        return;
    }
    if (fStore->getFloat(fEnableRow) > 0.5f)
        wake(0, timeStampTick(*fStore, fTimeStampRow));
}

void cNoiseBlock::mix(cAudioBatchBuffer& buffer, int32_t from, int32_t count, float k)
{
    const bool stereo = fChannels >= 2 && buffer.fCount >= 2;
    float* left = buffer.fChannels[0];
    float* right = stereo ? buffer.fChannels[1] : nullptr;
    if (fHold > 0) {
        --fHold;
        if (fEnvelope < 1.0f) {
            for (int32_t i = from; i < from + count; ++i) {
                fEnvelope = std::min(fEnvelope + fAttackStep, 1.0f);
                const float g = k * std::exp(kEnvelopeCurve * (fEnvelope - 1.0f));
                left[i] += g * fNoiseLeft[i];
                if (right)
                    right[i] += g * fNoiseRight[i];
            }
        } else {
            for (int32_t i = from; i < from + count; ++i) {
                left[i] += k * fNoiseLeft[i];
                if (right)
                    right[i] += k * fNoiseRight[i];
            }
        }
    } else if (fEnvelope > 0.0f) {
        for (int32_t i = from; i < from + count; ++i) {
            fEnvelope -= fDecayStep;
            if (fEnvelope < 0.0f) {
                fEnvelope = 0.0f;
                break;
            }
            const float g = k * std::exp(kEnvelopeCurve * (fEnvelope - 1.0f));
            left[i] += g * fNoiseLeft[i];
            if (right)
                right[i] += g * fNoiseRight[i];
        }
    }
}

void cNoiseBlock::processInPlace(cAudioBatchBuffer& buffer)
{
    if (!(fEnable.getValue() >= 0.5f) || buffer.fCount < 1)
        return;
    const float level = knob(fNoiseLevel.getValue(), 0.0f);
    const bool silentIn = buffer.isSilent();
    if (silentIn) {
        if (!(level > 0.0f && fEnvelope > 0.0f)) {
            fEnvelope = 0.0f;
            return;
        }
        // The noise tail goes on over silence.
        buffer.clear();
        buffer.fLevel = 1.0f;
    }
    const int32_t type = fTypes.typeOf(fNoiseType.getValue());
    if (type != fTypeCache) {
        fTypeCache = type;
        fStackGain = fTypes.select(type, fStreamer);
        fEnvelope = 0.0f;
        fLevelCache = -1.0f;
    }
    if (!noiseSourceReady(fStreamer))
        return;
    if (level != fLevelCache) {
        fLevelCache = level;
        fNoiseGain = level > 0.0f ? dbToGain((level - 1.0f) * 48.0f - 30.0f) * fStackGain : 0.0f;
    }
    float k = 0.0f;
    fRamp.setTarget(&k, fNoiseGain);
    const float gate = knob(fGateLevel.getValue(), 0.45f);
    if (gate != fGateCache) {
        fGateCache = gate;
        fThreshold = gate > 0.0f ? std::pow(10.0f, (gate - 1.0f) * 4.8f) : 0.0f;
    }
    const float decay = knob(fDecayTime.getValue(), 0.6f);
    if (decay != fDecayCache) {
        fDecayCache = decay;
        const float seconds = 2000.0f * decay * 0.0024f / (1.0f - decay * 0.9952f - 0.0024f);
        fDecayStep = decay > 0.0f ? 1.0f / (seconds * fSampleRate) : 1.0f;
    }
    const bool midi = fMidiTrigger.getValue() > 0.5f && fStore->getFloat(fNoteOnCountRow) > 0.0f;
    const bool stereo = fChannels >= 2;
    const int32_t channels = std::min(buffer.fCount, fChannels);
    int32_t sum = 0;
    while (sum < kBatchFrames) {
        const int32_t n = fStreamer.read(kBatchFrames - sum, fNoiseLeft + sum, stereo ? fNoiseRight + sum : nullptr);
        if (n <= 0)
            break;
        if (midi) {
            fHold = fHoldBatches;
        } else if (!silentIn) {
            bool above = false;
            for (int32_t c = 0; c < channels && !above; ++c) {
                const float* ch = buffer.fChannels[c];
                for (int32_t i = sum; i < sum + n; ++i)
                    if (std::fabs(ch[i]) > fThreshold) {
                        above = true;
                        break;
                    }
            }
            if (above)
                fHold = fHoldBatches;
        }
        mix(buffer, sum, n, k);
        sum += n;
    }
}

// ---- cNoiseFX ----------------------------------------------------------------

cNoiseFXBlock::cNoiseFXBlock(const cConstructData& data) : abcBlock(data), fStore(data.fStore)
{
    const cConstructData& d = fConstructData;
    parseConf();
    fTypes.init(d);
    fEnableRow = bindFloatWrap(fEnable, d, "Enable", 0.0f);
    listenToRow(d, d.fListenerHandle, fEnableRow, this, 0);
    bindFloatWrap(fNoiseType, d, "NoiseType", 0.0f);
    bindFloatParam(fNoiseLevel, d, "NoiseLevel", Model::makeMetaString(0.0f, 11, -78.0f, -12.0f, 0.0f));
    bindFloatWrap(fGateLevel, d, "GateLevel", 0.45f);
    bindFloatWrap(fDecayTime, d, "DecayTime", 0.6f);
    bindOutputFloatWrap(fRandomSeekEnable, d, "RandomSeekEnable", 1.0f, false);
    bindFloatWrap(fTone, d, "Tone", 0.5f);
    bindFloatParam(fFollow, d, "Follow", Model::makeMetaString(0.25f, 24, 0.0f, 1.0f, 0.5f));
    bindFloatParam(fFollowThreshold, d, "FollowThreshold", Model::makeMetaString(0.5f, 24, 0.0f, 1.0f, 0.5f));
    bindFloatParam(fFollowGainComp, d, "FollowGainComp", Model::makeMidMetaString(1.0f, 3.0f, 50.0f, 0.5f));
    bindFloatParam(fFollowAttack, d, "FollowAttack", Model::makeMidMetaString(0.0f, 0.01f, 2.0f, 0.5f));
    bindFloatParam(fFollowDecay0, d, "FollowDecay0", Model::makeMidMetaString(0.0f, 1.0f, 2000.0f, 0.75f));
    bindFloatParam(fFollowDecay1, d, "FollowDecay1", Model::makeMidMetaString(0.0f, 1.0f, 2000.0f, 0.015f));
    bindFloatParam(fFollowDecayCurve, d, "FollowDecayCurve", Model::makeMetaString(0.94f, 24, 0.0f, 1.0f, 0.5f));
    bindFloatParam(fPreFilter, d, "fFollowPreFilter", Model::makeMidMetaString(10.0f, 80.0f, 2000.0f, 0.5f));
    if (fHasHistory) {
        fHistorySize = std::max(fHistorySize, 1);
        bindFloatWrap(fPeakMsPerPoint, d, "AudioPeakBufMsPP", 8.333333f);
        fHistory.init(fStore, d.fModelPrefix + "AudioPeakBufL", fHistorySize, 0.0f, true);
        bindOutputFloatWrap(fNonSilenceTick, d, "NonSilenceTick", 1.0f, true);
    }
    fTimeStampRow = Model::findOrCreateFloat(*fStore, "TimeStamp", 0.0f);
    fResetRow = Model::findOrCreateFloat(*fStore, "FX_ResetCounter", 0.0f);
    listenToRow(d, d.fListenerHandle, fResetRow, this, 0);
    fHostIsPlayingRow = fStore->find("HostIsPlaying");
    std::memset(fEnvelopeBuffer, 0, sizeof fEnvelopeBuffer);
    fPeak = 0.0f;
    fRamp.steps = 64;
    fRamp.maxStep = 1000000.0f;
    fRamp.minStep = 0.0001f;
    fToneSlew.first = true;
    fToneCoefficients.calculate(kBiquadHighShelf, kToneFrequency / fSampleRate, 0.5f, 0.0f);
    fBatch.setChannelCount(fChannels);
    fBatch.fLevel = 0.0f;
    fToneState.assign(static_cast<size_t>(fChannels) * 4, 0.0f);
    registerPort(&fInEndpoint, "in", 0, fChannels);
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fChannels);
    fDrive = registerDriven(d, this, kToneDrivePriority + fDriverPriority);
}

cNoiseFXBlock::~cNoiseFXBlock() = default;

void cNoiseFXBlock::parseConf()
{
    const std::string& conf = fConstructData.fConf;
    if (conf.empty())
        return;
    cCSVTable table;
    csvParseChunk(table, conf.data(), static_cast<ptrdiff_t>(conf.size()), ',', '"', '\r', '\n');
    const int columns = table.getNumColumns();
    for (int c = 0; c < columns; ++c) {
        const char* key = table.getCell(0, c);
        const bool hasValue = c + 1 < columns;
        if (!hasValue)
            break;
        const char* value = table.getCell(0, c + 1);
        if (std::strcmp(key, "ch") == 0) {
            if (std::strcmp(value, "in") == 0)
                fInChannelsRow = Model::findOrCreateFloat(*fStore, "NumInChannels", 2.0f);
            else
                fChannels = std::max(1, limitChannelCount(parseNoiseConfInt(value)));
        } else if (std::strcmp(key, "wsize") == 0) {
            fHistorySize = std::min(parseNoiseConfInt(value), kMaxNoiseHistorySize);
            fHasHistory = fHistorySize > 0;
        } else if (std::strcmp(key, "driverprio") == 0) {
            fDriverPriority = std::max(-1000000, std::min(parseNoiseConfInt(value), 1000000));
        } else if (std::strcmp(key, "types") != 0) {
            continue;  // not a key: skip this cell only
        }
        ++c;  // the value cell
    }
}

void cNoiseFXBlock::prepare(float sampleRate)
{
    const float rate = safeRate(sampleRate);
    fSampleRate = rate;
    fStreamer.setOutputRate(rate);
    fStreamer.setLoop(true);
    fStreamer.rewind();
    fSeekPending = true;
    fRamp.steps = static_cast<int>(rate * 0.03f / kBatchFrames);
    fRamp.maxStep = 2205.0f / rate;

    const float m = rate * 0.00002f / kBatchFrames * 16384.0f;
    fToneSlew.maxStep = m;
    fToneSlew.factor = 1.0f - std::exp(-1000.0f * 3.14159265f * m);
    fToneSlew.threshold = 0.016384f;

    fToneCoefficients.calculate(kBiquadHighShelf, kToneFrequency / rate, 0.5f, 0.0f);
    fLastTone = -1.0f;
    fLevelStale = true;

    if (fInChannelsRow >= 0) {
        const float v = fStore->getFloat(fInChannelsRow);
        const long n = v == v && v > -1.0e6f && v < 1.0e6f ? static_cast<long>(v) : 2;
        fChannels = std::max(1, limitChannelCount(n));
        fBatch.setChannelCount(fChannels);
        fBatch.fLevel = 0.0f;
    }
    if (fToneState.size() != static_cast<size_t>(fChannels) * 4)
        fToneState.assign(static_cast<size_t>(fChannels) * 4, 0.0f);

    if (fHasHistory) {
        const float ms = fPeakMsPerPoint.getValue();
        fCachedMs = ms;
        const float frames = ms * 0.001f * rate + 0.5f;
        fFramesPerPoint = frames >= 1.0f ? (frames < 1.0e9f ? static_cast<int32_t>(frames) : 1000000000) : 1;
        fFramesLeft = fFramesPerPoint;
    }
    fTickDivider = std::max(1, static_cast<int32_t>(rate / kBatchFrames / 30.0f) / 3);
    // The engine may make "HostIsPlaying" after this block was built.
    if (fHostIsPlayingRow < 0)
        fHostIsPlayingRow = fStore->find("HostIsPlaying");
}

void cNoiseFXBlock::objectChanged(int32_t row, int32_t)
{
    if (row == fResetRow) {
        if (noiseSourceReady(fStreamer)) {
            fStreamer.rewind();
            fSeekPending = true;
        }
        fRamp.index = -1;
    }
    // Enable needs nothing here: the block is driven whether or not anything listens.
}

bool cNoiseFXBlock::hostIsPlaying() const
{
    return fHostIsPlayingRow >= 0 && fStore->getFloat(fHostIsPlayingRow) > 0.5f;
}

uint32_t cNoiseFXBlock::nextRandom()
{
    fRandomState = fRandomState * 1103515245u + 12345u;
    return (fRandomState >> 16) & 0x7FFFu;
}

float cNoiseFXBlock::taperedInRange(Model::cFloatParam& param)
{
    const Model::cTaper& t = param.getMetaData().taper;
    const float lo = std::min(t.min, t.max);
    const float hi = std::max(t.min, t.max);
    const float v = param.getTaperedValue();
    if (v != v)
        return lo;
    return v < lo ? lo : (v > hi ? hi : v);
}

void cNoiseFXBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    render(buffer.fTick);
    if (&buffer != &fBatch)
        buffer.copyFrom(fBatch);
}

void cNoiseFXBlock::drive(int32_t tick)
{
    render(tick);
    if (!fBatch.isSilent())
        wakeEndpoint(fOutEndpoint, tick);
}

void cNoiseFXBlock::render(int32_t tick)
{
    if (tick == fLastTick) {
        if (fBusy) {
            // Our own input pulled us back within this tick: a feedback loop.
            fBatch.clear();
            fBatch.fLevel = 1.0f;
        }
        return;
    }
    if (static_cast<int64_t>(tick) > static_cast<int64_t>(fLastTick) + kBatchFrames) {
        fRamp.index = -1;
        fToneSlew.first = true;
    }
    fLastTick = tick;
    fBatch.fTick = tick;
    fBusy = true;
    fInConnection.pull(fBatch);
    fBusy = false;

    if (!(fEnable.getValue() >= 0.5f))
        return;
    bool levelChanged = fLevelStale || !fNoiseLevel.isRawValid();
    fLevelStale = false;
    const float rawLevel = fNoiseLevel.getValue();
    const bool silentIn = fBatch.isSilent();
    if (silentIn) {
        if (!(rawLevel > 0.0f))
            return;
        fBatch.clear();
        fBatch.fLevel = 1.0f;
    }
    if (fHasHistory) {
        ++fTickCounter;
        if (fTickCounter >= 1000000000)
            fTickCounter = 0;
        if (fTickCounter % fTickDivider == 0)
            fNonSilenceTick.setValue(static_cast<float>(fTickCounter));
    }
    const int32_t type = fTypes.typeOf(fNoiseType.getValue());
    if (type != fTypeCache) {
        fTypeCache = type;
        fStackGain = fTypes.select(type, fStreamer);
        fSeekPending = true;
        levelChanged = true;
    }
    if (levelChanged)
        fNoiseGain = rawLevel > 0.0f ? dbToGain(taperedInRange(fNoiseLevel)) * fStackGain : 0.0f;
    if (!noiseSourceReady(fStreamer))
        return;
    if (fSeekPending && fRandomSeekEnable.getValue() == 1.0f) {
        const int64_t r = nextRandom();
        const int64_t length = fStreamer.getLength();
        fStreamer.seek(static_cast<int32_t>(length * r / 32767 / kBatchFrames * kBatchFrames));
        fSeekPending = false;
    }
    float k = 0.0f;
    fRamp.setTarget(&k, fNoiseGain);

    const float tone = knob(fTone.getValue(), 0.5f);
    fToneSlew.process(&fToneValue, tone);
    const float L = fToneValue / 16384.0f;
    if (L != fLastTone) {
        const float M = (L - 0.5f) * 48.0f;
        fToneActive = M != 0.0f;
        if (!fToneActive)
            std::fill(fToneState.begin(), fToneState.end(), 0.0f);
        fToneCoefficients.updateGain(kBiquadHighShelf, M);
        fToneGain = dbToGain(-M * 0.5f);
        fLastTone = L;
    }

    const int32_t channels = std::min(fChannels, fBatch.fCount);
    if (fHasHistory) {
        float hi = 0.0f, lo = 1.0f;
        if (!silentIn) {
            const float* ch = fBatch.fChannels[0];
            for (int32_t i = 0; i < kBatchFrames; ++i) {
                hi = std::max(hi, ch[i]);
                lo = std::min(lo, ch[i]);
            }
        }
        const float c = std::fabs(hi) > std::fabs(lo) ? hi : -lo;
        if (std::fabs(c) >= std::fabs(fPeak))
            fPeak = c;
    }

    // Envelope follower over the input, before the noise replaces it.
    float F = fFollow.getValue();
    if (!std::isfinite(F))
        F = 0.25f;
    const bool playing = hostIsPlaying();
    const bool follow = F != 0.0f || !playing;
    bool allZero = false;
    if (!follow) {
        fEnvelope1 = fEnvelope2 = 1.0001f;
    } else {
        const float S = F < 0.0f ? 0.0f : (F > 0.5f ? 1.0f : 2.0f * F);
        const float w = S * S;
        const float d0 = taperedInRange(fFollowDecay0);
        const float d1 = taperedInRange(fFollowDecay1);
        float curve = fFollowDecayCurve.getValue();
        if (!std::isfinite(curve))
            curve = 0.94f;
        float U = 1.0f;
        if (F != 0.0f)
            U = d0 + (d1 - d0) * (curve * F / (1.0f + F * (2.0f * curve - 1.0f) - curve));
        const float rate = fSampleRate;
        const float A = taperedInRange(fFollowAttack);
        float a = A * rate < 1e-9f ? 0.0f : 1.0f - std::exp(-2.0f / (A * rate));
        float dc = U * rate < 1e-9f ? 0.0f : 1.0f - std::exp(-2.0f / (U * rate));
        if (!std::isfinite(a))
            a = 0.0f;
        if (!std::isfinite(dc))
            dc = 0.0f;
        float threshold = fFollowThreshold.getValue();
        if (!std::isfinite(threshold))
            threshold = 0.5f;
        float G = (threshold - 0.0003162f) * w + 0.0003162f;
        if (!(G > 1.0e-6f))
            G = 1.0e-6f;
        const float C = 1.0f + (taperedInRange(fFollowGainComp) - 1.0f) * w * w;
        const float J = C / G;
        float Z = J * 0.0001f;
        if (!(Z < 0.999f))
            Z = 0.999f;  // past this the scale would flip sign or divide by zero
        const float base = Z + 0.0001f;
        const float scale = 1.0f / (1.0f - Z);
        const float limit = 1.05f * G;
        fPreCoefficients.calculate(kBiquadHighPass, taperedInRange(fPreFilter) / rate, 0.707f, 0.0f);

        alignas(16) float x[kBatchFrames];
        const float* c0 = fBatch.fChannels[0];
        if (channels >= 2) {
            const float* c1 = fBatch.fChannels[1];
            for (int32_t i = 0; i < kBatchFrames; ++i)
                x[i] = (c0[i] + c1[i]) * 0.5f;
        } else {
            std::memcpy(x, c0, sizeof x);
        }
        runBiquad(fPreCoefficients, fPreState, x, kBatchFrames);
        float e1 = fEnvelope1, e2 = fEnvelope2;
        if (!std::isfinite(e1) || !std::isfinite(e2))
            e1 = e2 = 0.0f;
        allZero = true;
        for (int32_t i = 0; i < kBatchFrames; ++i) {
            float y = std::fabs(x[i]);
            if (!(y <= limit))
                y = limit;  // also catches a sample that is not a number
            const float e = y * J + 0.0001f;
            e1 += e >= e1 ? a * (e - e1) : dc * (1.4f * e - e1);
            e2 = e1 >= e2 ? e1 : e2 + dc * (1.4f * e1 - e2);
            float g = scale * (e2 - base);
            g = g > 0.0f ? (g < C ? g : C) : 0.0f;
            fEnvelopeBuffer[i] = g;
            if (g != 0.0f)
                allZero = false;
        }
        fEnvelope1 = e1;
        fEnvelope2 = e2;
    }

    // The noise replaces the input.
    int32_t written = 0;
    while (written < kBatchFrames) {
        const int32_t n = fStreamer.read(kBatchFrames - written, fBatch.fChannels[0] + written,
                                         channels > 1 ? fBatch.fChannels[1] + written : nullptr);
        if (n <= 0) {
            for (int32_t c = 0; c < fBatch.fCount; ++c)
                std::fill(fBatch.fChannels[c] + written, fBatch.fChannels[c] + kBatchFrames, 0.0f);
            break;
        }
        written += n;
    }

    if (fToneActive) {
        for (int32_t c = 0; c < channels; ++c) {
            float* ch = fBatch.fChannels[c];
            runBiquad(fToneCoefficients, &fToneState[static_cast<size_t>(c) * 4], ch, kBatchFrames);
            for (int32_t j = 0; j < kBatchFrames; ++j)
                ch[j] *= fToneGain + static_cast<float>(63 - j) / 64.0f * (fLastToneGain - fToneGain);
        }
        fLastToneGain = fToneGain;
    }

    if (follow) {
        if (allZero) {
            fBatch.fLevel = 0.0f;
        } else {
            for (int32_t c = 0; c < fBatch.fCount; ++c) {
                float* ch = fBatch.fChannels[c];
                for (int32_t i = 0; i < kBatchFrames; ++i)
                    ch[i] *= fEnvelopeBuffer[i];
            }
        }
    }
    if (fBatch.fLevel != 0.0f) {
        if (k == 0.0f) {
            fBatch.fLevel = 0.0f;
        } else {
            if (k != 1.0f)
                fBatch.applyGain(k);
            fBatch.fLevel = 1.0f;
        }
    }

    if (fHasHistory) {
        fFramesLeft -= kBatchFrames;
        if (fFramesLeft <= 0) {
            fHistory.push(std::max(-1.05f, std::min(fPeak, 1.05f)));
            const float ms = fPeakMsPerPoint.getValue();
            if (ms != fCachedMs) {
                fCachedMs = ms;
                const float frames = ms * 0.001f * fSampleRate + 0.5f;
                fFramesPerPoint =
                    frames >= 1.0f ? (frames < 1.0e9f ? static_cast<int32_t>(frames) : 1000000000) : 1;
            }
            fPeak = 0.0f;
            // Points shorter than a batch still give one point per batch, without the count running away.
            fFramesLeft = std::max(fFramesLeft + fFramesPerPoint, 1);
        }
    }
}

std::shared_ptr<iBlock> createNoiseBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createNoiseBlock");
    return makeBlock<cNoiseBlock>(data);
}

std::shared_ptr<iBlock> createNoiseFXBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createNoiseFXBlock");
    return makeBlock<cNoiseFXBlock>(data);
}

}  // namespace Block
