/*
 * Holds the host services in one atomic pointer that the trace and assert calls read. Each of them
 * loads the pointer once and then tests and uses that copy, so a swap in between cannot turn a
 * tested pointer into null. Nothing is queued while no services are installed.
 */
#include "AAX_Assert.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "AAX_IHostServices.h"

namespace {
// Start-up and shut-down may run on another thread than the traces.
std::atomic<AAX_IHostServices*> gHostServices{nullptr};
}

AAX_IHostServices* AAX_SetHostServices(AAX_IHostServices* services)
{
    return gHostServices.exchange(services);
}

AAX_IHostServices* AAX_GetHostServices()
{
    return gHostServices.load();
}

int32_t AAX_HostTrace(uint32_t priority, const char* format, ...)
{
    AAX_IHostServices* services = gHostServices.load();
    if (!services)
        return 0;
    char text[512];
    // With a null format the host still gets a trace, with empty text.
    text[0] = 0;
    if (format) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    return services->Trace(static_cast<int32_t>(priority), text);
}

int32_t AAX_HostAssert(const char* file, int32_t line, const char* condition, int32_t flag)
{
    AAX_IHostServices* services = gHostServices.load();
    return services ? services->HandleAssertFailure(file, line, condition, flag) : 0;
}
