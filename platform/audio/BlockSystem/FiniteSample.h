#pragma once
// One non-finite sample must not poison a feedback loop or a filter's state for
// ever. Effect blocks and plugs pass what enters their state through these, so
// their output is finite again at once. 1e30 also catches values that would
// overflow to inf on the next multiply.
#include <cmath>

namespace Block {

inline float finiteSample(float x) { return std::fabs(x) <= 1.0e30f ? x : 0.0f; }
inline double finiteSample(double x) { return std::fabs(x) <= 1.0e30 ? x : 0.0; }

// Replaces every non-finite sample of a run by 0; true when any was found.
inline bool clearNonFinite(float* samples, int count)
{
    bool found = false;
    for (int i = 0; i < count; ++i) {
        if (!(std::fabs(samples[i]) <= 1.0e30f)) {
            samples[i] = 0.0f;
            found = true;
        }
    }
    return found;
}

// A state variable that went non-finite starts again from rest.
template <typename T> inline void settleState(T& state)
{
    if (!(std::fabs(state) <= T(1.0e30)))
        state = T(0);
}

} // namespace Block
