#pragma once
// Collects the trace log's lines while it lives (verbose tracing on when asked), for tests
// that look for a trace text.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "LogUtils.h"

// Collects trace lines while alive (verbose tracing stays as it is unless asked).
class cTraceLines {
public:
    explicit cTraceLines(bool verbose = false) : fWasVerbose(isTraceEnabled()) {
        if (verbose)
            setTraceEnabled(true);
        setTraceCallback(&cTraceLines::callback, reinterpret_cast<intptr_t>(this));
    }
    ~cTraceLines() {
        setTraceCallback(nullptr, 0);
        setTraceEnabled(fWasVerbose);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(fMutex);
        return fLines;
    }
    bool contains(const std::string& text) {
        for (const std::string& line : lines())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    static void callback(const char* line, intptr_t user) {
        auto* self = reinterpret_cast<cTraceLines*>(user);
        std::lock_guard<std::mutex> lock(self->fMutex);
        self->fLines.push_back(line);
    }
    bool fWasVerbose;
    std::mutex fMutex;
    std::vector<std::string> fLines;
};
