// The reverb plug: replaces the signal by the reverb of left + right (no dry signal). The
// networks run at 19200..66150 Hz; higher host rates are decimated by 2 or 4 around them.
// After 2048 frames (at the network's rate) of near-silent output with silent input the plug
// stops working until the input comes back. Counting at the network's rate keeps the pre-delay
// of the ambience and hall, which at 192 kHz is longer than 2048 host frames, from cutting the
// reverb off before it sounds.
#include "ReverbPlug.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "FiniteSample.h"
#include "ReverbNetworks.h"

namespace {

// Counted in frames at the network's rate and shifted left by rateMode_ before it is compared with
// host frames, so quarter rate waits 2048 << 2 = 8192 host frames.
constexpr int kSilentFrames = 2048;
// Has to stay a multiple of 4 and no larger than 64, the limit of runNetwork, and it also sizes
// the reduced buffers. At quarter rate a full chunk gives the network 16 frames.
constexpr int kChunk = 64;  // frames per pass through the resamplers

// A name's position is the index setParam takes. Decay, Damp and Diffusion sit at 1 to 3 there,
// one above the index that setParameter and getParameterDisplay use.
const char* const kParamNames[4] = {"Algorithm", "Decay", "Damp", "Diffusion"};

// Starts out bypassed. The first process call without bypass runs resetReverb, which picks the
// internal rate, lays out the network and derives its coefficients; until then parameter changes
// are stored and converted but the delay memory is not touched. After that, audio passes in chunks
// through processReverb, and silenceCount_ decides when the work can stop.
class PSPVerbPlugIn final : public abcAEPlug {
public:
    // Holds the algorithm to 0..3 because it indexes tables and selects formulas. The network is
    // not laid out here; resetReverb does that once a host rate is known.
    explicit PSPVerbPlugIn(int algorithm) : algorithm_(std::min(std::max(algorithm, 0), 3))
    {
        std::memset(reducedIn_, 0, sizeof(reducedIn_));
        std::memset(reducedOut_, 0, sizeof(reducedOut_));
        std::memset(history_, 0, sizeof(history_));
        size_ = reverb::networkSize(algorithm_);
        applyAllParameters();
    }

    bool isStereo() override { return true; }
    int getNumParams() override { return 4; }

    int findParam(const std::string& name) override
    {
        for (int i = 0; i < 4; ++i)
            if (name == kParamNames[i])
                return i;
        return -1;
    }

    // The chain's own presets stay.
    void getParamRange(int, float*, float*) override {}

    bool getParamText(int index, float value, std::string& out) override
    {
        // Index 0, the algorithm, becomes -1 here and so yields an empty text, still with a true
        // result.
        char text[32] = {};
        getParameterDisplay(index - 1, text, value);
        out = text;
        return true;
    }

    void prepare(float sampleRate, int blockSize, bool stereo) override
    {
        prepareReverb(sampleRate, blockSize, stereo);
        blockSize_ = blockSize;
        hostRate_ = sampleRate;
        // While bypassed it is enough to store the rate, since leaving bypass runs resetReverb.
        // When active, the new rate needs a new layout at once, which drops the current reverb
        // tail.
        if (!bypassed_)
            resetReverb();
    }

    void reset() override
    {
        if (!bypassed_) {
            prepareReverb(hostRate_, blockSize_, true);
            resetReverb();
        }
    }

    void setParam(int index, float value) override
    {
        if (index == 0) {
            if (std::isnan(value))
                return;
            // Clamped before the cast so the conversion stays in range; fractions are cut off, so
            // 2.9 selects 2.
            const int algorithm = static_cast<int>(std::min(std::max(value, 0.0f), 3.0f));
            // Setting up an algorithm clears the delay memory, so repeating the current value must
            // not get that far or it would cut off the tail.
            if (algorithm == algorithm_)
                return;
            algorithm_ = algorithm;
            size_ = reverb::networkSize(algorithm_);
            if (!bypassed_)
                setupAlgorithm();
        } else if (index >= 1 && index <= 3) {
            setParameter(index - 1, value);
        }
    }

    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        // Acts only on a change of state. Leaving bypass starts from empty memory, so no old tail
        // is heard; in bypass the buffers stay as they came.
        if (bypass != bypassed_) {
            if (bypass)
                prepareReverb(hostRate_, blockSize_, true);
            else
                resetReverb();
            bypassed_ = bypass;
        }
        if (bypassed_)
            return;
        // Input not marked silent wakes the plug by restarting the count. The flag is read without
        // a check, so silent must not be null.
        if (!*silent)
            silenceCount_ = 0;
        const int limit = kSilentFrames << rateMode_;
        // Reached only with *silent still true, because other input has just set the count to 0.
        // Both the buffers and the flag are left alone.
        if (silenceCount_ >= limit)
            return;
        // runNetwork works in groups of four, so the count is rounded down: 130 becomes 128.
        frames &= ~3;
        // Whatever enters the delay memory stays there for seconds.
        Block::clearNonFinite(left, frames);
        if (right != left)
            Block::clearNonFinite(right, frames);
        for (int done = 0; done < frames; done += kChunk) {
            const int n = std::min(kChunk, frames - done);
            processReverb(left + done, right + done, left + done, right + done, n);
        }
        // Counts consecutive quiet frames across calls: one louder frame starts again from 0. The
        // loop ends at the limit, and the next call with silent input returns early.
        for (int i = 0; i < frames && silenceCount_ < limit; ++i) {
            // NaN counts as sound: the plug must not fall asleep holding it.
            if (!(std::fabs(left[i]) + std::fabs(right[i]) < 1e-7f))
                silenceCount_ = 0;
            else
                ++silenceCount_;
        }
        *silent = false;
    }

private:
    void processReverb(const float* inL, const float* inR, float* outL, float* outR, int frames)
    {
        if (rateMode_ == 0) {
            reverb::runNetwork(net_, algorithm_, inL, inR, outL, outR, frames);
            return;
        }
        const int factor = rateMode_ == 1 ? 2 : 4;
        const int reduced = frames / factor;
        // At half rate 60 host frames give 30 reduced ones, of which 28 go through the network and
        // 2 are zeroed below.
        const int run = reduced & ~3;
        auto decimate = rateMode_ == 1 ? reverb::decimate2 : reverb::decimate4;
        auto interpolate = rateMode_ == 1 ? reverb::interpolate2 : reverb::interpolate4;
        // Both channels must start from the same ring index, so the left call's result is dropped
        // and the index moves on only after the right channel. The interpolators below follow the
        // same pattern.
        decimate(history_[0], decimatorIndex_, inL, reducedIn_[0], reduced);
        decimatorIndex_ = decimate(history_[1], decimatorIndex_, inR, reducedIn_[1], reduced);
        reverb::runNetwork(net_, algorithm_, reducedIn_[0], reducedIn_[1], reducedOut_[0], reducedOut_[1], run);
        // A remainder shorter than one group of the network gets no reverb.
        for (int i = run; i < reduced; ++i)
            reducedOut_[0][i] = reducedOut_[1][i] = 0.0f;
        interpolate(history_[2], interpolatorIndex_, reducedOut_[0], outL, reduced);
        interpolatorIndex_ = interpolate(history_[3], interpolatorIndex_, reducedOut_[1], outR, reduced);
    }

    // Writes up to 31 characters and a terminator, so text needs 32 bytes. Damp and Diffusion show
    // as whole percentages, 0.25 as "25"; NaN shows as 0.
    void getParameterDisplay(int index, char* text, float value) const
    {
        text[0] = 0;
        if (index < 0 || index > 2)
            return;
        const double v = std::isnan(value) ? 0.0 : std::min(std::max(static_cast<double>(value), 0.0), 1.0);
        double shown = v * 100.0;
        int decimals = 0;
        // Decay follows a curve per algorithm: ambience 0.25 to 1, room 0.5 to 10, hall 0.75 to
        // 15, plate 0.5 to 30. Ambience at 0.5 gives 0.25 * 2, shown as "0.500".
        if (index == 0) {
            decimals = 3;
            switch (algorithm_) {
            case 0:
                shown = 0.25 * std::pow(4.0, v);
                break;
            case 1:
                shown = 0.5 * std::pow(20.0, std::pow(v, 1.4285714));
                break;
            case 2:
                shown = 0.75 * std::pow(20.0, std::pow(v, 1.5623989));
                break;
            default:
                shown = 0.5 * std::pow(60.0, std::pow(v, 1.5623989));
                break;
            }
        }
        // Fixed notation, independent of the process locale.
        const auto done = std::to_chars(text, text + 31, shown, std::chars_format::fixed, decimals);
        *done.ptr = 0;
    }

    // The clamped value is kept as well as applied, so that applyAllParameters can derive the
    // coefficients again for another algorithm or rate.
    void setParameter(int index, float value)
    {
        if (std::isnan(value))
            return;  // keeps the previous value
        value = std::min(std::max(value, 0.0f), 1.0f);
        switch (index) {
        case 0:
            decay_ = value;
            applyDecay();
            break;
        case 1:
            damp_ = value;
            applyDamp();
            break;
        case 2:
            diffusion_ = value;
            applyDiffusion();
            break;
        default:
            break;
        }
    }

    void prepareReverb(float, int, bool) {}

    void resetReverb()
    {
        std::memset(history_, 0, sizeof(history_));
        decimatorIndex_ = interpolatorIndex_ = 63;
        // Must come before setupAlgorithm, which needs the internal rate for the layout and the
        // damping, and before the silence count, which needs rateMode_.
        internalRate_ = reverbInternalRate(hostRate_, &rateMode_);
        if (rateMode_ != 0) {
            std::memset(reducedIn_, 0, sizeof(reducedIn_));
            std::memset(reducedOut_, 0, sizeof(reducedOut_));
        }
        setupAlgorithm();
        // Starts at the limit, so the plug sleeps until input arrives that is not marked silent.
        silenceCount_ = kSilentFrames << rateMode_;
    }

    // The coefficients depend on the algorithm, its size and the internal rate, so all of them are
    // derived again after the layout.
    void setupAlgorithm()
    {
        size_ = reverb::networkSize(algorithm_);
        reverb::setupNetwork(net_, algorithm_, internalRate_);
        applyAllParameters();
    }

    void applyAllParameters()
    {
        applyDecay();
        applyDamp();
        applyDiffusion();
    }

    void applyDecay()
    {
        const double v = decay_;
        switch (algorithm_) {
        case 0:
            // At full decay the six taps all get 0.2; at zero each has half the gain of the one
            // before, from 0.2 down to 0.00625.
            for (int k = 0; k < 6; ++k)
                net_.tapGain[k] = static_cast<float>(0.2 * std::pow(std::pow(2.0, -k), 1.0 - v));
            break;
        case 1:
            // The base runs from about 0.9799 at v = 0 to 0.9990 at v = 1. Staying below 1 keeps
            // the feedback below 1 for a positive size; hall and plate are bounded the same way.
            net_.feedback =
                static_cast<float>(std::pow(std::pow(1.0195, std::sqrt(v)) * 0.9799118079372857, 32.0 * size_));
            break;
        case 2:
            net_.feedback = static_cast<float>(
                std::pow(std::pow(1.0198, std::sqrt(v)) * 0.9799118079372857, 1.0 / (0.25 * size_)));
            break;
        default:
            net_.feedback = static_cast<float>(std::pow(std::pow(1.65, std::sqrt(v)) / 1.7, 0.5 * size_));
            break;
        }
    }

    void applyDamp()
    {
        const double d = damp_;
        if (algorithm_ == 0) {
            const double g = std::pow((2.0 - d) / 2.0, 0.2 * size_);
            // Two groups of six lanes with rising powers: lanes 0 and 6 get g, lanes 5 and 11 get
            // g to the sixth.
            for (int i = 0; i < 12; ++i)
                net_.dampCoef[i] = static_cast<float>(std::pow(g, (i % 6) + 1));
        } else {
            // The exponent follows the internal rate: full damp gives 0.2 at 44100 Hz and about
            // 0.089 at 66150 Hz. Without damp the result is 1 at any rate.
            net_.damp = static_cast<float>(std::pow(0.2 + 0.8 * (1.0 - d), internalRate_ / 44100.0));
        }
    }

    void applyDiffusion()
    {
        // The zero for ambience means diffusion has no effect there. For the hall, a setting of
        // 0.5 gives 0.315.
        static const float kScale[4] = {0.0f, 0.7f, 0.63f, 0.42f};
        net_.allpass = kScale[algorithm_] * diffusion_;
    }

    int algorithm_;
    float decay_ = 0.5f, damp_ = 0.5f, diffusion_ = 0.5f;
    double size_ = 1.0;
    // Log2 of the reduction factor, used as a shift for the silence limit.
    int rateMode_ = 0;
    float internalRate_ = 44100.0f;
    float hostRate_ = 44100.0f;
    int blockSize_ = 64;
    // Starting true makes the first active process call run resetReverb.
    bool bypassed_ = true;
    int silenceCount_ = kSilentFrames;  // frames of near-silent output
    int decimatorIndex_ = 63, interpolatorIndex_ = 63;
    alignas(16) float reducedIn_[2][kChunk];
    alignas(16) float reducedOut_[2][kChunk];
    // Decimator left, right; interpolator left, right.
    alignas(16) float history_[4][reverb::kHistory];
    reverb::sNetwork net_;
};

}  // namespace

float reverbInternalRate(float hostRate, int* rateMode)
{
    double rate = hostRate;
    // Zero or infinity would keep the loops below running forever, as doubling or halving does not
    // change them.
    if (!std::isfinite(rate) || rate <= 0.0)
        rate = 44100.0;
    while (rate > 192000.0)
        rate *= 0.5;
    // Doubling is for this calculation alone and does not affect the mode: 8000 becomes 32000 with
    // mode 0.
    while (rate < 19200.0)
        rate *= 2.0;
    // The thresholds are 66150 and twice that, so the result never exceeds 66150: 96000 gives mode
    // 1 and 192000 mode 2, both 48000.
    const int mode = rate > 132300.0 ? 2 : rate > 66150.0 ? 1 : 0;
    *rateMode = mode;
    return static_cast<float>(rate / (1 << mode));
}

std::shared_ptr<iAEPlug> createReverbPlug(int algorithm) { return std::make_shared<PSPVerbPlugIn>(algorithm); }
