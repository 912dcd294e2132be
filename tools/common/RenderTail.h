#pragma once
// Where a render's file ends: after its last event it rings on until every output has stayed
// below a floor for a short while, at least as long as the tool's minimum and at most a bound
// past the last event; or, set by hand, a fixed tail. The plug-in renderers decide this on the
// same frames (lined up with the MIDI), so that their files stay the same frame for frame.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

namespace rendertail {

constexpr float kFloor = 1e-5f;          // -100 dBFS
constexpr double kQuietSeconds = 0.1;    // how long every output stays below the floor
constexpr double kMinSeconds = 2.0;      // a render rings at least this long past its last event
constexpr double kMaxSeconds = 30.0;     // and at most this long

// The --help lines of the option, of how a render ends and of the notes it could not play.
inline std::string helpText()
{
    return "  --tail S: the file ends S seconds (0..600) after the last event; without it the render\n"
           "            goes on past the last event until every output has stayed below -100 dBFS\n"
           "            for 0.1 s, at least 2 s and at most 30 s after it\n"
           "  Notes that reached no kit piece are named in one line on standard error at the end\n";
}

class cRenderEnd {
public:
    // contentEnd: the output frame of the last event (or the end of the input audio); minEnd:
    // the frames the render keeps at least; fixedTail >= 0: the tail in seconds, by hand.
    cRenderEnd(int64_t contentEnd, int64_t minEnd, float rate, double fixedTail = -1.0)
        : fQuietFrames(static_cast<int64_t>(std::ceil(kQuietSeconds * rate)))
    {
        if (fixedTail >= 0.0) {
            fLimit = contentEnd + static_cast<int64_t>(std::llround(fixedTail * rate));
            fMinEnd = fLimit;
        } else {
            fMinEnd = minEnd;
            fLimit = std::max(minEnd, contentEnd + static_cast<int64_t>(std::ceil(kMaxSeconds * rate)));
        }
        fQuietSince = fMinEnd - fQuietFrames;
    }

    // The most frames the render may take.
    int64_t limit() const { return fLimit; }
    // The frames it takes at least.
    int64_t minimum() const { return fMinEnd; }
    bool done() const { return fEnd >= 0; }
    // The file's frame count once done(); until then the limit.
    int64_t end() const { return fEnd >= 0 ? fEnd : fLimit; }

    // Looks at output frames [at, at + n) (channels[c][0..n)), in order; returns how many of them
    // belong to the file (fewer than n once its end is among them, 0 after it).
    int64_t take(const float* const* channels, int count, int64_t at, int64_t n)
    {
        if (done())
            return std::max<int64_t>(0, std::min(n, fEnd - at));
        for (int64_t i = std::max<int64_t>(0, fQuietSince - at); i < n; ++i) {
            const int64_t frame = at + i;
            if (frame >= fLimit)
                return finish(fLimit, at);
            if (frame >= fMinEnd && frame - fQuietSince >= fQuietFrames)
                return finish(frame, at);
            for (int c = 0; c < count; ++c)
                // A sample that is no number keeps the render going, to the bound at most.
                if (!(std::fabs(channels[c][i]) <= kFloor)) {
                    fQuietSince = frame + 1;
                    break;
                }
        }
        if (at + n >= fLimit)
            return finish(fLimit, at);
        if (at + n >= fMinEnd && at + n - fQuietSince >= fQuietFrames)
            return finish(at + n, at);
        return n;
    }

private:
    int64_t finish(int64_t end, int64_t at)
    {
        fEnd = end;
        return end - at;
    }

    int64_t fQuietFrames;
    int64_t fMinEnd = 0;
    int64_t fLimit = 0;
    int64_t fQuietSince = 0;  // the frame after the last loud one (from the watch's start)
    int64_t fEnd = -1;
};

}  // namespace rendertail
