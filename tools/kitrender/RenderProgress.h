#pragma once
// The progress line of the render tools: on stderr when it is a terminal, redrawn a few times a
// second once the render has taken a moment.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace kitrender {

class cProgress {
public:
    cProgress(int64_t frames, float rate) : fFrames(frames), fRate(rate), fShow(isatty(STDERR_FILENO) != 0) {}

    void update(int64_t done)
    {
        if (!fShow)
            return;
        // A render that rings past its minimum length counts that far.
        fFrames = std::max(fFrames, done);
        const auto now = std::chrono::steady_clock::now();
        if (now - fStart < std::chrono::milliseconds(500) || now - fLast < std::chrono::milliseconds(200))
            return;
        fLast = now;
        fDrawn = true;
        std::fprintf(stderr, "\rrendering %.1f of %.1f s (%d%%)", done / fRate, fFrames / fRate,
                     static_cast<int>(100 * done / (fFrames > 0 ? fFrames : 1)));
        std::fflush(stderr);
    }

    void clear()
    {
        if (fDrawn)
            std::fprintf(stderr, "\r\033[K");
        fDrawn = false;
    }

private:
    int64_t fFrames;
    float fRate;
    bool fShow;
    bool fDrawn = false;
    std::chrono::steady_clock::time_point fStart = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point fLast{};
};

}  // namespace kitrender
