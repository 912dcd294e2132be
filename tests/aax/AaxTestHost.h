// Host services that record what the AAX layer forwards, installed for one test's lifetime.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "AAX_Assert.h"
#include "AAX_IHostServices.h"

struct cRecordingHostServices : AAX_IHostServices {
    struct sAssert {
        std::string file;
        int32_t line;
        std::string text;
        int32_t flag;
    };
    std::vector<sAssert> asserts;
    std::vector<std::pair<int32_t, std::string>> traces;

    cRecordingHostServices() { fPrevious = AAX_SetHostServices(this); }
    ~cRecordingHostServices() override { AAX_SetHostServices(fPrevious); }

    int32_t HandleAssertFailure(const char* file, int32_t line, const char* text, int32_t flag) override
    {
        asserts.push_back({file, line, text, flag});
        return 0;
    }
    int32_t Trace(int32_t priority, const char* text) override
    {
        traces.emplace_back(priority, text);
        return 7; // passed back unchanged
    }

private:
    AAX_IHostServices* fPrevious;
};

namespace aaxtest {
// How long a two-thread loop runs: 10 s, or PELMOR_AAX_THREAD_SECONDS.
inline std::chrono::milliseconds threadLoopTime()
{
    const char* text = std::getenv("PELMOR_AAX_THREAD_SECONDS");
    const double seconds = text ? std::atof(text) : 10.0;
    return std::chrono::milliseconds(static_cast<long>((seconds > 0 ? seconds : 10.0) * 1000));
}
}  // namespace aaxtest
