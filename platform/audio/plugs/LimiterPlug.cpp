// The saturating limiter: a static cubic soft clipper between an input and an output gain,
// with a meter of what the clipping takes away.
#include <algorithm>
#include <cmath>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "DistortionPlugParams.h"
#include "DistortionPlugs.h"

namespace {

class cAESaturatingLimiter : public abcAEPlug {
public:
    bool isStereo() override { return true; }
    int getNumParams() override { return 2; }
    int getNumFeedbacks() override { return 1; }

    int findParam(const std::string& name) override
    {
        if (name == "threshold")
            return 0;
        if (name == "dispdecay")
            return 1;
        return -1;
    }

    void getParamRange(int index, float* min, float* max) override
    {
        if (index == 0) {
            *min = -100.0f;
            *max = 100.0f;
        } else if (index == 1) {
            *min = 1.0f;
            *max = 100000.0f;
        }
    }

    // Values are held to their range; NaN is ignored.
    void setParam(int index, float value) override
    {
        if (std::isnan(value))
            return;
        if (index == 0) {
            const double t = std::min(std::max(value, -100.0f), 100.0f);
            inGain = static_cast<float>(std::pow(10.0, -t / 20.0) * 0.72538453);
            outGain = static_cast<float>(std::pow(10.0, t / 20.0));
        } else if (index == 1) {
            dispdecay = std::min(std::max(value, 1.0f), 100000.0f);
            computeMeterCoefficients();
        }
    }

    void prepare(float rate, int frames, bool isStereoChain) override
    {
        sampleRate = saneSampleRate(rate);
        blockSize = std::max(frames, 0);
        stereo = isStereoChain;
        meter = 0.0f;
        computeMeterCoefficients();
    }

    float getFeedback(int index) override
    {
        if (index != 0)
            return 0.0f;
        const float x = std::sqrt(meter * meterNorm);
        return 20.0f * std::log10(std::max(x, 3.1622776e-13f));
    }

    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        if (frames <= 0)
            return;
        if (frames != blockSize) {
            blockSize = frames;
            computeMeterCoefficients();
        }
        if (bypass) {
            meter = 0.0f;
            return;
        }
        float sum = 0.0f;
        if (!*silent) {
            sum = clip(frames, left);
            // A stereo chain that hands over one buffer twice still runs it once.
            if (stereo && right != left)
                sum += clip(frames, right);
        }
        // The cap keeps an absurd input from turning the meter into infinity.
        meter = std::min(flushTiny((meter + sum) * meterCoef), 1e30f);
    }

private:
    float sampleRate = 44100.0f;
    int blockSize = 0;
    bool stereo = false;
    float dispdecay = 500.0f;
    float meterCoef = 0.0f;
    float meterNorm = 0.0f;
    float meter = 0.0f;
    float inGain = 0.0f;
    float outGain = 0.0f;

    // Clips one channel in place and returns the energy taken away: four frames at a time
    // (four running sums) where the vector unit allows, the rest one by one.
    float clip(int frames, float* buf) const
    {
        int i = 0;
        float sum = 0.0f;
#if defined(__SSE2__)
        const __m128 gi = _mm_set1_ps(inGain), go = _mm_set1_ps(outGain);
        const __m128 eight = _mm_set1_ps(8.0f), one = _mm_set1_ps(1.0f), minusOne = _mm_set1_ps(-1.0f);
        const __m128 c1 = _mm_set1_ps(1.54f), c3 = _mm_set1_ps(0.54f);
        __m128 acc = _mm_setzero_ps();
        for (; i + 4 <= frames; i += 4) {
            const __m128 f = _mm_sub_ps(_mm_add_ps(_mm_mul_ps(_mm_loadu_ps(buf + i), gi), eight), eight);
            __m128 g = _mm_min_ps(_mm_max_ps(f, minusOne), one);
            g = _mm_sub_ps(_mm_mul_ps(c1, g), _mm_mul_ps(_mm_mul_ps(_mm_mul_ps(c3, g), g), g));
            _mm_storeu_ps(buf + i, _mm_mul_ps(g, go));
            const __m128 d = _mm_sub_ps(f, g);
            acc = _mm_add_ps(acc, _mm_mul_ps(d, d));
        }
        alignas(16) float lanes[4];
        _mm_store_ps(lanes, acc);
        sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
#endif
        for (; i < frames; ++i) {
            const float f = (buf[i] * inGain + 8.0f) - 8.0f;
            float g = std::min(std::max(f, -1.0f), 1.0f);
            g = 1.54f * g - 0.54f * g * g * g;
            buf[i] = g * outGain;
            sum += (f - g) * (f - g);
        }
        return sum;
    }

    void computeMeterCoefficients()
    {
        if (blockSize == 0) {
            meterCoef = meterNorm = 0.0f;
            return;
        }
        // The meter counts the samples of both channels of a stereo block, so its per-sample
        // decay is set for twice the samples there: either way it falls 48 dB (its energy
        // by 10^-4.8) over the decay time.
        const double channels = stereo ? 2.0 : 1.0;
        const double n = static_cast<double>(dispdecay) * 0.001 * sampleRate * channels;
        const double a = n > 0.0 ? std::pow(10.0, -4.8 / n) : 0.0;
        meterNorm = static_cast<float>(1.0 - a);
        meterCoef = static_cast<float>(std::pow(a, static_cast<double>(blockSize) * channels));
    }
};

}  // namespace

std::shared_ptr<iAEPlug> createSaturatingLimiter()
{
    return std::make_shared<cAESaturatingLimiter>();
}
