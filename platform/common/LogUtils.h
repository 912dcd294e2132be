#pragma once
// The process-wide trace log: always-on lines, verbose lines gated by one flag,
// scoped (indented) traces, the start-up buffer and the fatal-error texts. Lines go to the log
// file and the trace callback; the environment variable PELMOR_TRACE_STDERR=1 (read at start-up)
// echoes them to standard error too. Nothing goes to standard output: that is the host's.
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include "WideString.h"

#if defined(__GNUC__)
#define VEMORA_PRINTF_FORMAT(fmtIndex, argIndex) __attribute__((format(printf, fmtIndex, argIndex)))
#else
#define VEMORA_PRINTF_FORMAT(fmtIndex, argIndex)
#endif

namespace LogDetail {
extern std::atomic<bool> gVerbose;
extern std::atomic<bool> gStackCapture;
}

// Writes one line whatever the verbose flag.
void tracePrintf(const char* format, ...) VEMORA_PRINTF_FORMAT(1, 2);
void traceVPrintf(const char* format, va_list args);

inline bool isTraceEnabled() { return LogDetail::gVerbose.load(std::memory_order_relaxed); }
void setTraceEnabled(bool on);

// Verbose line: costs one load and a branch while the flag is off.
#define VEMORA_TRACE(...)                   \
    do {                                    \
        if (::isTraceEnabled())             \
            ::tracePrintf(__VA_ARGS__);     \
    } while (0)

// Held by the audio thread's entry points (process, parameter and transport calls): the log's
// lines from inside are left out and counted, because writing the log there would wait on the
// disk and on the log's lock. The next line written elsewhere says how many were left out.
// (A thread that may wait, as an offline render's, lifts it with mute false for its lines.)
class cAudioThreadLogMute {
public:
    explicit cAudioThreadLogMute(bool mute = true);
    ~cAudioThreadLogMute();
    cAudioThreadLogMute(const cAudioThreadLogMute&) = delete;
    cAudioThreadLogMute& operator=(const cAudioThreadLogMute&) = delete;

private:
    bool fOuter;
};

// Brackets a region with "title", "{" and "}" (verbose only) and indents the
// lines inside it (whenever active).
class cTraceScope {
public:
    explicit cTraceScope(bool active) : fActive(active) {}
    ~cTraceScope();
    void enter(const char* format, ...) VEMORA_PRINTF_FORMAT(2, 3);

    cTraceScope(const cTraceScope&) = delete;
    cTraceScope& operator=(const cTraceScope&) = delete;

private:
    bool fActive;
    bool fEntered = false;
};

void setLogFilePath(const std::string& path);
std::string getLogFilePath(const std::string& name);
void setLogHeaderText(const std::string& text);
std::string getLogHeaderText();

typedef void (*tTraceCallback)(const char* line, intptr_t userValue);
void setTraceCallback(tTraceCallback callback, intptr_t userValue);

std::string getFatalErrorText(bool outOfMemory);
void setFatalErrorText(const std::string& text);

// UTF-8 to UTF-16; throws std::runtime_error on invalid input.
WideString utf8ToWide(const std::string& text);
// Creates one folder level; failures (it exists, no parent) are ignored.
void createDirectoryUtf8(const std::string& path);
// The file sink of the log (appends and flushes; drops the text when the file cannot be opened).
void traceAppendToLogFile(const char* text);

// Writes "traceStack\r\n" and the calling thread's back-trace, whatever the verbose flag.
// With stack capture off the line is written with an empty back-trace.
void traceStack();

// Process-wide, on by default. Capturing a back-trace costs far more than the throw it
// documents; a process that throws for most of its inputs (a fuzz run) switches it off.
inline bool isStackTraceCaptureEnabled() { return LogDetail::gStackCapture.load(std::memory_order_relaxed); }
void setStackTraceCapture(bool on);

// The nesting level of all open trace scopes (low 8 bits give the indentation).
int32_t getTraceNestingLevel();

// Frees the log's state (its start-up buffer, texts and open file) for a plug-in library that
// is being unloaded: only when no thread of ours can trace any more. A later line starts afresh.
void releaseTraceLogState();

// Test support: return the log to its start-up state (no path, empty buffer,
// header pending, verbose off, stack capture on, no callback, no override text, the echo to
// standard error as PELMOR_TRACE_STDERR now says).
void resetTraceLogForTesting();
// Test support: the start-up buffer's bytes and fill.
const char* getTraceStartupBuffer(int32_t* fill);
