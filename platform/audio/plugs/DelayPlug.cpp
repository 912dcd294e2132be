// The delay plug: a circular line fed every batch and read at a smoothly moving distance.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "FiniteSample.h"
#include "GainPlugs.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Far above any real setting (10 s at 500 kHz is 5M samples); keeps the int sums safe.
constexpr int kMaxDelaySamples = 1 << 23;
// The top of the time rows and of the grid row.
constexpr float kMaxParam = 10000.0f;

// A circular float line; positions are taken modulo its power-of-two capacity.
class cAEDelay {
public:
    cAEDelay() = default;
    cAEDelay(const cAEDelay&) = delete;
    cAEDelay& operator=(const cAEDelay&) = delete;
    virtual ~cAEDelay() { ::operator delete[](buffer, std::align_val_t(16)); }

    // Makes room for `needed` values and clears the line; storage only grows. Only prepare
    // calls it.
    void reserve(int needed)
    {
        int cap = 1;
        while (cap < needed)
            cap <<= 1;
        if (cap > allocated) {
            ::operator delete[](buffer, std::align_val_t(16));
            buffer = nullptr;
            allocated = 0;
            const size_t bytes = sizeof(float) * static_cast<size_t>(cap);
            buffer = static_cast<float*>(::operator new[](bytes, std::align_val_t(16)));
            allocated = cap;
        }
        capacity = cap;
        length = std::min(std::max(1, length), capacity);
        clear();
    }
    // A new length within the reserved room: the values in the line stay where they are.
    void setLength(int needed)
    {
        length = std::min(std::max(1, needed), std::max(1, capacity));
        silentCount = std::min(silentCount, length);
    }
    // Forgets the content without touching the storage: what was not written since reads 0.
    void clear()
    {
        writePos = 0;
        written = 0;
        silentCount = length;
    }
    bool hasBuffer() const { return buffer != nullptr; }

    // Writes `count` values (zeros when src is null) and keeps the trailing-zero count.
    void write(const float* src, int count)
    {
        const unsigned mask = static_cast<unsigned>(capacity - 1);
        unsigned pos = static_cast<unsigned>(writePos);
        if (src) {
            for (int i = 0; i < count; ++i)
                buffer[(pos + static_cast<unsigned>(i)) & mask] = Block::finiteSample(src[i]);
            silentCount = 0;
        } else {
            for (int i = 0; i < count; ++i)
                buffer[(pos + static_cast<unsigned>(i)) & mask] = 0.0f;
            silentCount = std::min(length, silentCount + count);
        }
        writePos = static_cast<int>((pos + static_cast<unsigned>(count)) & mask);
        written = std::min(capacity, written + count);
    }
    void writePairs(const float* left, const float* right, int frames)
    {
        const unsigned mask = static_cast<unsigned>(capacity - 1);
        const unsigned pos = static_cast<unsigned>(writePos);
        for (int i = 0; i < frames; ++i) {
            buffer[(pos + 2u * static_cast<unsigned>(i)) & mask] = Block::finiteSample(left[i]);
            buffer[(pos + 2u * static_cast<unsigned>(i) + 1u) & mask] = Block::finiteSample(right[i]);
        }
        writePos = static_cast<int>((pos + 2u * static_cast<unsigned>(frames)) & mask);
        written = std::min(capacity, written + 2 * frames);
        silentCount = 0;
    }
    // The value at `offset` from the write position (negative: written earlier).
    float at(int offset) const
    {
        if (-offset > written)
            return 0.0f;
        return buffer[(static_cast<unsigned>(writePos) + static_cast<unsigned>(offset)) &
                      static_cast<unsigned>(capacity - 1)];
    }

    int silentCount = 0;
    int length = 0;
    int capacity = 0;

private:
    float* buffer = nullptr;
    int allocated = 0;
    int writePos = 0;
    int written = 0;  // values written since the last clear, at most capacity
};

class cAEDelayPlug : public abcAEPlug {
public:
    cAEDelayPlug() { smoothCoef = delayCoef(sampleRate, blockSize); }

    bool isStereo() override { return true; }
    int getNumParams() override { return 3; }
    int findParam(const std::string& name) override
    {
        if (name == "time")
            return 0;
        if (name == "maxTime")
            return 1;
        if (name == "roundTo")
            return 2;
        return -1;
    }
    void getParamRange(int, float* min, float* max) override
    {
        *min = 0.0f;
        *max = 10000.0f;
    }
    void prepare(float rate, int frames, bool isStereo) override
    {
        sampleRate = std::isfinite(rate) && rate > 0.0f ? rate : 44100.0f;
        blockSize = std::max(1, std::min(frames, 1 << 16));
        stereo = isStereo;
        smoothCoef = delayCoef(sampleRate, blockSize);
        // Room for the longest delay any row can ask for, so that a growing maxTime or grid
        // neither allocates on the audio thread nor clears the echoes.
        line.reserve((blockSize + mostSamples()) * (stereo ? 2 : 1));
        update();
        currentDelay = targetDelay;
    }
    void reset() override { line.clear(); }
    void setParam(int index, float value) override
    {
        if (std::isnan(value) || index < 0 || index > 2)
            return;
        const float v = std::max(0.0f, std::min(10000.0f, value));
        if (index == 0)
            time = v;
        else if (index == 1)
            maxTime = v;
        else
            roundTo = static_cast<int>(v);
        update();
    }
    void process(int frames, bool bypass, bool* silent, float* left, float* right) override
    {
        if (!line.hasBuffer() || frames <= 0)
            return;
        const float old = currentDelay;
        currentDelay = old + ((targetDelay - old + 0.0001f) - 0.0001f) * smoothCoef;
        const int dOld = static_cast<int>(old);
        const int dNew = static_cast<int>(currentDelay);

        const int channels = stereo ? 2 : 1;
        if (*silent)
            line.write(nullptr, frames * channels);
        else if (stereo)
            line.writePairs(left, right, frames);
        else
            line.write(left, frames);

        if (bypass)
            return;

        if (line.silentCount >= (frames + std::max(dOld, dNew)) * channels) {
            if (!*silent) {
                std::memset(left, 0, sizeof(float) * static_cast<size_t>(frames));
                if (stereo && right != left)
                    std::memset(right, 0, sizeof(float) * static_cast<size_t>(frames));
                *silent = true;
            }
            return;
        }

        if (dOld != dNew) {
            const float span = currentDelay - old;
            for (int i = 0; i < frames; ++i) {
                const int d = static_cast<int>(old + span * static_cast<float>(i) / static_cast<float>(frames));
                readFrame(i, frames, d, left, right);
            }
        } else if (dNew > 0) {
            for (int i = 0; i < frames; ++i)
                readFrame(i, frames, dNew, left, right);
        }
        *silent = false;
    }

private:
    static float delayCoef(float rate, int frames)
    {
        return static_cast<float>(1.0 - std::exp(-kTwoPi * 5.0 * frames / rate));
    }

    // Delay in samples for a time in ms. A rounding grid counts whole seconds in grid steps
    // rather than at the rate; chains written for the plug rely on that.
    int samplesOf(float ms) const { return samplesOf(ms, roundTo); }
    int samplesOf(float ms, int grid) const
    {
        const double s = ms * 0.001;
        double samples = 0.0;
        if (grid <= 0) {
            samples = std::floor(s * sampleRate + 0.5);
        } else {
            const double m = s < 1.0 ? sampleRate : grid;
            const double raw = std::floor(s * m + 0.5);
            samples = std::ceil(raw / grid) * grid;
        }
        return static_cast<int>(std::max(0.0, std::min(samples, static_cast<double>(kMaxDelaySamples))));
    }

    // The most samples any time and grid within the rows' range give at the present rate: a
    // whole grid step beyond the top time with the largest grid, or the top time at the rate.
    int mostSamples() const
    {
        return std::max(samplesOf(kMaxParam, 0), samplesOf(kMaxParam, static_cast<int>(kMaxParam)));
    }

    void update()
    {
        const int maxSamples = samplesOf(maxTime);
        // The grid can map a shorter time to more samples than the longest one; the line
        // only holds the longest, so the delay never reaches past it.
        targetDelay = static_cast<float>(std::min(samplesOf(std::min(time, maxTime)), maxSamples));
        const int needed = (blockSize + maxSamples) * (stereo ? 2 : 1);
        if (!line.hasBuffer())
            line.reserve(needed);  // only before the first prepare
        if (needed != line.length) {
            line.setLength(needed);
            currentDelay = std::min(currentDelay, static_cast<float>(maxSamples));
        }
    }

    void readFrame(int i, int frames, int d, float* left, float* right) const
    {
        if (stereo) {
            const int pos = 2 * (i - frames - d);
            left[i] = line.at(pos);
            right[i] = line.at(pos + 1);
        } else {
            left[i] = line.at(i - frames - d);
        }
    }

    float sampleRate = 44100.0f;
    int blockSize = 64;
    bool stereo = false;
    float time = 100.0f;
    float maxTime = 500.0f;
    int roundTo = 0;
    float targetDelay = 0.0f;
    float currentDelay = 0.0f;
    float smoothCoef = 0.0f;
    cAEDelay line;
};

}  // namespace

std::shared_ptr<iAEPlug> createDelayPlug() { return std::make_shared<cAEDelayPlug>(); }
