// The host's transport as the plug-in's play head sees it. Tick positions count 960000 ticks
// per quarter note.
#pragma once

#include <cstdint>

#include "AAX_Errors.h"

class AAX_ITransport {
public:
    virtual ~AAX_ITransport() = default;
    virtual AAX_Result GetTempo(double* beatsPerMinute) const = 0;
    virtual AAX_Result GetMeter(int32_t* numerator, int32_t* denominator) const = 0;
    virtual AAX_Result IsPlaying(bool* playing) const = 0;
    virtual AAX_Result GetTickPosition(int64_t* ticks) const = 0;
    virtual AAX_Result GetLoop(bool* looping, int64_t* startTicks, int64_t* endTicks) const = 0;
    virtual AAX_Result GetSamplePosition(int64_t* samples) const = 0;
    virtual AAX_Result GetStoppedPosition(int64_t* samples) const = 0;
    virtual AAX_Result GetTimeCodeInfo(int32_t* rateCode, int64_t* offset) const = 0;
};
