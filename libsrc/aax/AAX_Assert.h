// Traces and failed assertions forwarded to the host through the process-wide host services.
// Without services (before start-up, after shut-down) both are dropped and answer 0.
#pragma once

#include <cstdint>

#include "AAX_Errors.h"

class AAX_IHostServices;

// Installs the services traces and assertions go to (null removes them); returns the old ones.
// The caller keeps ownership.
AAX_IHostServices* AAX_SetHostServices(AAX_IHostServices* services);
AAX_IHostServices* AAX_GetHostServices();

// printf-style; the text is cut to 511 characters.
int32_t AAX_HostTrace(uint32_t priority, const char* format, ...) __attribute__((format(printf, 2, 3)));
int32_t AAX_HostAssert(const char* file, int32_t line, const char* condition, int32_t flag);

constexpr uint32_t kAAX_TracePriorityHigh = 0x04000000;
constexpr uint32_t kAAX_TracePriorityNormal = 0x08000000;
