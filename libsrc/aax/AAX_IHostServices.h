// The process-wide host services as the rest of the AAX layer sees them: assertions and traces
// forwarded to the host. The host-interface wrapper implements it; AAX_Assert.h holds the one
// instance the process uses.
#pragma once

#include <cstdint>

class AAX_IHostServices {
public:
    virtual ~AAX_IHostServices() = default;
    virtual int32_t HandleAssertFailure(const char* file, int32_t line, const char* text, int32_t flag) = 0;
    virtual int32_t Trace(int32_t priority, const char* text) = 0;
};
