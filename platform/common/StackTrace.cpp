// The back-trace writer used by every throw site.
#include <juce_core/juce_core.h>

#include "LogUtils.h"

void traceStack() {
    if (!isStackTraceCaptureEnabled()) {
        tracePrintf("traceStack\r\n");
        return;
    }
    juce::String trace = juce::SystemStats::getStackBacktrace();
    tracePrintf("traceStack\r\n%s", trace.toRawUTF8());
}
