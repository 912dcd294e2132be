#include "SimpleSynthBlock.h"

#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "LogUtils.h"
#include "Model.h"

namespace Block {

namespace {
constexpr float kHeldLevel = 0.2f;
constexpr float kSmoothing = 0.007f;
constexpr float kSilentAmp = 0.00001f;

// std::floor without the library call (the same result for every float); floats of
// 2^23 and more are whole already, and not-a-number passes through.
inline float floorOf(float x)
{
    if (!(std::fabs(x) < 8388608.0f))
        return x;
    const float t = static_cast<float>(static_cast<int32_t>(x));
    return t > x ? t - 1.0f : t;
}

// One cycle per unit of a polynomial sine (within about 0.0012 of sin 2 pi x). The scalar path
// uses it; the vector path computes the same in its lanes (so it may go unused).
[[maybe_unused]] inline float synthPartial(float x)
{
    const float o = (x - floorOf(x)) * 2.0f - 1.0f;
    const float t = (std::fabs(o) - 0.5f) * 3.1415927f;
    const float t2 = t * t;
    const float u = t2 * (t2 * 0.03679168f - 0.49558073f) + 0.9988062f;
    return o > 0.0f ? -u : u;
}

// The three partials of one frame: w(p) + w(2p) + 0.5 w(4p), for 0 <= p < 1. The vector
// path evaluates the three in the lanes of one register with the same operations, so
// both paths give the same bits.
inline float threePartials(float p)
{
#if defined(__SSE2__)
    const __m128 one = _mm_set1_ps(1.0f);
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 x = _mm_set_ps(0.0f, 4.0f * p, 2.0f * p, p);
    // floor of values in [0, 4)
    __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(x));
    t = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, x), one));
    const __m128 o = _mm_sub_ps(_mm_mul_ps(_mm_sub_ps(x, t), _mm_set1_ps(2.0f)), one);
    const __m128 a = _mm_mul_ps(_mm_sub_ps(_mm_andnot_ps(sign, o), _mm_set1_ps(0.5f)), _mm_set1_ps(3.1415927f));
    const __m128 a2 = _mm_mul_ps(a, a);
    __m128 u = _mm_add_ps(
        _mm_mul_ps(a2, _mm_sub_ps(_mm_mul_ps(a2, _mm_set1_ps(0.03679168f)), _mm_set1_ps(0.49558073f))),
        _mm_set1_ps(0.9988062f));
    u = _mm_xor_ps(u, _mm_and_ps(_mm_cmpgt_ps(o, _mm_setzero_ps()), sign));
    alignas(16) float w[4];
    _mm_store_ps(w, u);
    return w[0] + w[1] + 0.5f * w[2];
#else
    return synthPartial(p) + synthPartial(2.0f * p) + 0.5f * synthPartial(4.0f * p);
#endif
}

}  // namespace

cSimpleSynthBlock::cSimpleSynthBlock(const cConstructData& data) : abcBlock(data)
{
    for (sSynthVoice& v : fVoices)
        v = sSynthVoice{0.0f, 0.0f, 0.0f, 0.0f, 0, 0.0f};
    const cConstructData& d = fConstructData;
    const std::string row = d.fModelPrefix + "NumVoices";
    fNumVoicesRow = d.fStore->find(row);
    if (fNumVoicesRow == -1) {
        fNumVoicesRow = d.fStore->findOrCreate(row, Model::kFloatRow);
        d.fStore->setFloat(fNumVoicesRow, 0.0f);
    }
    registerPort(&fInEndpoint, "inMidi", 0, 0);
    registerPort(&fOutEndpoint, "out", kFirstOutputPort, fChannels);
}

void cSimpleSynthBlock::prepare(float sampleRate)
{
    // Voices already sounding keep their step; a bad rate keeps the last good one.
    if (sampleRate >= 1.0f && sampleRate < 1.0e7f)
        fSampleRate = sampleRate;
}

void cSimpleSynthBlock::handleEvent(const PlugWrap::cMidiEvent& event)
{
    const int32_t kind = event.status & 0xF0;
    const uint8_t note = static_cast<uint8_t>(event.data1 & 0x7F);
    const bool noteOn = kind == 0x90 && event.data2 != 0;
    const bool noteOff = kind == 0x80 || (kind == 0x90 && event.data2 == 0);
    if (noteOn) {
        if (fVoiceCount >= kMaxVoices)
            return;
        sSynthVoice& v = fVoices[fVoiceCount];
        v.amp = 0.0f;
        v.phase = 0.0f;
        v.note = static_cast<float>(note);
        v.target = kHeldLevel;
        v.noteByte = note;
        v.step = std::pow(2.0f, static_cast<float>(static_cast<int32_t>(note) - 69) * 0.083333336f) * 440.0f /
                 fSampleRate;
        ++fVoiceCount;
        fConstructData.fStore->setFloat(fNumVoicesRow, static_cast<float>(fVoiceCount));
    } else if (noteOff) {
        for (int32_t i = 0; i < fVoiceCount; ++i)
            if (fVoices[i].noteByte == note)
                fVoices[i].target = 0.0f;
    }
}

void cSimpleSynthBlock::process(int32_t, cAudioBatchBuffer& buffer)
{
    if (fInConnection.fActive && fInConnection.fSource) {
        cMidiBatch batch;
        batch.fTick = buffer.fTick;
        // A throw (no source on the port) leaves the record active: the next batch asks again.
        fInConnection.fSource->processMidi(fInConnection.fSourcePort, batch);
        fInConnection.fActive = false;
        if (batch.fEvents)
            for (int32_t i = 0; i < batch.fCount; ++i)
                handleEvent(batch.fEvents[i]);
    }
    if (fVoiceCount == 0) {
        buffer.fLevel = 0.0f;
        return;
    }
    buffer.clear();
    const int32_t channels = std::min(fChannels, buffer.fCount);
    float* left = channels > 0 ? buffer.fChannels[0] : nullptr;
    float* right = channels > 1 ? buffer.fChannels[1] : nullptr;
    int32_t i = 0;
    while (i < fVoiceCount) {
        sSynthVoice& v = fVoices[i];
        bool removed = false;
        for (int32_t j = 0; j < kBatchFrames; ++j) {
            v.amp = v.amp + (v.target - v.amp) * kSmoothing;
            v.phase = v.phase + v.step;
            v.phase = v.phase - floorOf(v.phase);
            if (v.amp < kSilentAmp) {
                // The faded voice goes; the last live one takes its slot and is rendered from frame 0.
                v.amp = 0.0f;
                --fVoiceCount;
                fVoices[i] = fVoices[fVoiceCount];
                removed = true;
                break;
            }
            const float s = threePartials(v.phase) * 0.333f * v.amp;
            if (left)
                left[j] += s;
            if (right)
                right[j] += s;
        }
        if (!removed)
            ++i;
    }
    fConstructData.fStore->setFloat(fNumVoicesRow, static_cast<float>(fVoiceCount));
    buffer.fLevel = 1.0f;
}

std::shared_ptr<iBlock> createSimpleSynthBlock(const cConstructData& data)
{
    cTraceScope scope(isTraceEnabled());
    scope.enter("Block::createSimpleSynthBlock");
    return makeBlock<cSimpleSynthBlock>(data);
}

}  // namespace Block
