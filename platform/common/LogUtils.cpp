/*
 * Turns trace calls into prefixed, indented lines and passes each to standard error, a callback
 * and a log file, with a memory buffer standing in for the file until a path is set. A line goes
 * through formatAndWrite, which drops it on a muted thread and otherwise takes the lock, then
 * composeAndWrite, then writeLine. Sinks, texts and nesting level share one LogState, created on
 * first use. The mute flag is per thread, while nesting is process-wide, so an open scope indents
 * other threads' lines too.
 */
#include "LogUtils.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "OnceInstance.h"
#include "VqException.h"

namespace LogDetail {
std::atomic<bool> gVerbose{false};
std::atomic<bool> gStackCapture{true};
}

namespace {

constexpr int32_t kStartupBufferSize = 1048576;
constexpr int kLineBufferSize = 8192;
// Leaves room for the line end: at most 8188 characters plus "\r\n" and a NUL take 8191 of the
// 8192 bytes.
constexpr int kLineTextLimit = 8189;  // prefix + indentation + message, with the NUL
const char kBufferFullMarker[] = "\r\nTrace buffer full!!\r\n";
static_assert(sizeof(kBufferFullMarker) == 24, "marker is 23 characters and a NUL");

const char* const kOutOfMemoryText =
    "Sorry! You seem to have run out of memory! Make sure you are running in 64 bit, and that you "
    "have enough RAM\r\n\r\n Error information:\r\n\r\n";
const char* const kSeriousErrorText =
    "Sorry! A serious error occurred, try running the Vemora Online Installer again. If this does "
    "not fix the problem, contact support.\r\n\r\n Error information:\r\n\r\n";

struct LogState {
    // Recursive because a thread writing a line locks again in getLogHeaderText and
    // traceAppendToLogFile, and a callback may itself trace.
    std::recursive_mutex mutex;
    std::atomic<int32_t> nesting{0};
    std::string headerText;
    bool headerPending = true;
    std::string path;
    FILE* file = nullptr;
    char buffer[kStartupBufferSize];
    int32_t fill = 0;
    tTraceCallback callback = nullptr;
    intptr_t callbackUser = 0;
    std::string fatalOverride;
    bool echoToStderr = echoRequested();

    LogState() { buffer[0] = 0; }

    // A plug-in keeps its lines to its log, out of the host's output, unless a developer sets
    // PELMOR_TRACE_STDERR (to anything but "0") to see them on standard error.
    static bool echoRequested() {
        const char* value = std::getenv("PELMOR_TRACE_STDERR");
        return value && *value && std::strcmp(value, "0") != 0;
    }
};

// Never destroyed by static destructors (threads may still trace while they run); freed by
// releaseTraceLogState when the plug-in library is unloaded with no thread of ours left.
std::atomic<LogState*> gState{nullptr};

LogState& state() {
    return onceInstance(gState);
}

// Call with the log's lock held. The callback runs inside that lock, on the tracing thread.
void writeLine(const char* text) {
    LogState& s = state();
    if (s.echoToStderr)
        std::fputs(text, stderr);
    if (s.callback)
        s.callback(text, s.callbackUser);
    if (!s.path.empty()) {
        // Lines kept from before the path was set go out first, so the file stays in order.
        if (s.fill != 0) {
            traceAppendToLogFile(s.buffer);
            s.fill = 0;
            s.buffer[0] = 0;
        }
        traceAppendToLogFile(text);
        return;
    }
    if (s.fill < kStartupBufferSize) {
        size_t len = std::strlen(text);
        size_t left = static_cast<size_t>(kStartupBufferSize - s.fill);
        size_t copy = len + 1 <= left ? len + 1 : left;
        std::memcpy(s.buffer + s.fill, text, copy);
        // Advances by the whole length even when the copy was cut, so fill can pass the buffer
        // size and nothing more is stored. With fill 1048570 and 10 characters, 6 bytes are
        // copied, fill becomes 1048580 and the marker overwrites the last 24 bytes, its NUL ending
        // the text.
        s.fill += static_cast<int32_t>(len);
        if (s.fill >= kStartupBufferSize)
            std::memcpy(s.buffer + kStartupBufferSize - sizeof(kBufferFullMarker), kBufferFullMarker,
                        sizeof(kBufferFullMarker));
    }
}

thread_local bool tLogMuted = false;
std::atomic<uint32_t> gMutedLines{0};

// One line with the thread's prefix and the indentation, written under the log's lock.
void composeAndWrite(LogState& s, bool verbatim, const char* format, va_list* args) {
    char line[kLineBufferSize];
    long tid = syscall(SYS_gettid);
    int pos = std::snprintf(line, kLineTextLimit, "%p  ", reinterpret_cast<void*>(tid));
    if (pos < 0)
        pos = 0;
    // Only the low 8 bits count, which bounds the indentation at 255 levels: level 257 indents
    // like level 1.
    int indent = s.nesting.load() & 0xFF;
    for (int i = 0; i < indent && pos < kLineTextLimit - 1; ++i) {
        line[pos++] = ' ';
        if (pos < kLineTextLimit - 1)
            line[pos++] = ' ';
    }
    line[pos] = 0;
    // Verbatim text is passed as an argument, so a '%' in a header is printed and not read as a
    // conversion.
    if (verbatim || !args) {
        std::snprintf(line + pos, kLineTextLimit - pos, "%s", format);
    } else {
        std::vsnprintf(line + pos, kLineTextLimit - pos, format, *args);
    }
    // Measured in the buffer, since the printf functions return the length before cutting, which
    // could lie past the end.
    size_t len = std::strlen(line);
    line[len] = '\r';
    line[len + 1] = '\n';
    line[len + 2] = 0;
    writeLine(line);
}

void formatAndWrite(bool verbatim, const char* format, va_list args) {
    // Tested before the lock is touched, so a muted thread never waits here; it only adds to the
    // count.
    if (tLogMuted) {
        gMutedLines.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // The header and the note of muted lines are written here, not through tracePrintf: a muted
    // thread adds lines while they are written, and each nested call found more to note.
    if (s.headerPending) {
        // Cleared before writing: a callback that traces while it receives the header would
        // otherwise find it still pending and recurse.
        s.headerPending = false;
        std::string header = getLogHeaderText();
        composeAndWrite(s, true, header.c_str(), nullptr);
    }
    if (const uint32_t muted = gMutedLines.exchange(0, std::memory_order_relaxed)) {
        char note[64];
        std::snprintf(note, sizeof note, "(%u lines of the audio thread left out)", static_cast<unsigned>(muted));
        composeAndWrite(s, true, note, nullptr);
    }
    va_list copy;  // a va_list parameter is an array's pointer here: its address is no va_list*
    va_copy(copy, args);
    composeAndWrite(s, verbatim, format, &copy);
    va_end(copy);
}

}  // namespace

void traceVPrintf(const char* format, va_list args) { formatAndWrite(false, format, args); }

void tracePrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceVPrintf(format, args);
    va_end(args);
}

void setTraceEnabled(bool on) { LogDetail::gVerbose.store(on, std::memory_order_relaxed); }

void setStackTraceCapture(bool on) { LogDetail::gStackCapture.store(on, std::memory_order_relaxed); }

int32_t getTraceNestingLevel() { return state().nesting.load(); }

// Keeps the thread's previous flag for the destructor to restore, so mutes can nest, including one
// that lifts an outer mute.
cAudioThreadLogMute::cAudioThreadLogMute(bool mute) : fOuter(tLogMuted) { tLogMuted = mute; }

cAudioThreadLogMute::~cAudioThreadLogMute() { tLogMuted = fOuter; }

void cTraceScope::enter(const char* format, ...) {
    // A muted thread's scope would indent the other threads' lines for nothing.
    if (!fActive || fEntered || tLogMuted)
        return;
    if (isTraceEnabled()) {
        va_list args;
        va_start(args, format);
        traceVPrintf(format, args);
        va_end(args);
        tracePrintf("{");
    }
    // Raised after the title and "{", so these stay at the outer level. It happens with verbose
    // off too, which keeps the count balanced if the flag changes while the scope is open.
    state().nesting.fetch_add(1);
    fEntered = true;
}

cTraceScope::~cTraceScope() {
    if (!fActive || !fEntered)
        return;
    // Lowered before "}" is written, which lines it up with its "{".
    state().nesting.fetch_sub(1);
    if (isTraceEnabled())
        tracePrintf("}");
}

// Only stores the path; the file is opened, and emptied, by the next line written. Setting the
// same path again therefore starts the file afresh.
void setLogFilePath(const std::string& path) {
    LogState& s = state();
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        s.path.clear();
        if (s.file) {
            std::fclose(s.file);
            s.file = nullptr;
        }
    }
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.path = path;
}

std::string getLogFilePath(const std::string& name) {
    LogState& s = state();
    std::string path;
    {
        std::lock_guard<std::recursive_mutex> lock(s.mutex);
        path = s.path;
    }
    // "/tmp/X Log.txt" with the name "Audio" gives "/tmp/X Audio Log.txt"; a path without "
    // Log.txt" comes back unchanged.
    if (!name.empty()) {
        size_t at = path.find(" Log.txt");
        if (at != std::string::npos)
            path.insert(at, " " + name);
    }
    return path;
}

void setLogHeaderText(const std::string& text) {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.headerText = text;
    // Makes the next line write the header again, even if an earlier one is already in the log.
    s.headerPending = true;
}

std::string getLogHeaderText() {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (!s.headerText.empty())
        return s.headerText;
    return std::string("Built on ") + __DATE__ + "\r\nLinux\r\n";
}

void setTraceCallback(tTraceCallback callback, intptr_t userValue) {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.callback = callback;
    s.callbackUser = userValue;
}

std::string getFatalErrorText(bool outOfMemory) {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // An override replaces both texts, whatever the kind of error.
    if (!s.fatalOverride.empty())
        return s.fatalOverride;
    return outOfMemory ? kOutOfMemoryText : kSeriousErrorText;
}

void setFatalErrorText(const std::string& text) {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    s.fatalOverride = text;
}

WideString utf8ToWide(const std::string& text) {
    WideString out;
    // Enough for any input: UTF-16 needs no more units than UTF-8 has bytes (a 4-byte sequence
    // becomes 2 units).
    out.reserve(text.size());
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    while (p < end) {
        uint32_t cp = 0;
        int length = decodeUtf8Sequence(p, end, cp);
        if (length == 0)
            VEMORA_THROW(std::runtime_error("Invalid UTF-8 sequence found in input string."));
        appendUtf16(out, cp);
        p += length;
    }
    return out;
}

void createDirectoryUtf8(const std::string& path) {
    utf8ToWide(path);  // validates the text as the system converter would
    ::mkdir(path.c_str(), 0777);
}

void traceAppendToLogFile(const char* text) {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    // Opened on first use. After a failure the file stays null, so the next call tries again.
    if (!s.file) {
        if (s.path.empty())
            return;
        size_t slash = s.path.rfind('/');
        // A slash at index 0 means the file sits in the root, with no folder to create.
        if (slash != std::string::npos && slash > 0) {
            try {
                createDirectoryUtf8(s.path.substr(0, slash));
            } catch (...) {
                return;
            }
        }
        s.file = std::fopen(s.path.c_str(), "wbe");  // not inherited by what the host runs
        if (!s.file)
            return;
    }
    std::fwrite(text, 1, std::strlen(text), s.file);
    // Flushed each time, so the lines already written survive a crash of the process.
    std::fflush(s.file);
}

// Resets the state in place, so references to it stay valid.
void resetTraceLogForTesting() {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> lock(s.mutex);
    if (s.file)
        std::fclose(s.file);
    s.file = nullptr;
    s.path.clear();
    s.fill = 0;
    s.buffer[0] = 0;
    s.headerText.clear();
    s.headerPending = true;
    s.callback = nullptr;
    s.callbackUser = 0;
    gMutedLines.store(0);
    s.fatalOverride.clear();
    s.echoToStderr = LogState::echoRequested();
    s.nesting.store(0);
    setTraceEnabled(false);
    setStackTraceCapture(true);
}

void releaseTraceLogState() {
    // Detaches the state first: a second call finds null and returns, and a later trace creates a
    // new one. The lock is not taken because it is deleted with the state.
    LogState* s = gState.exchange(nullptr, std::memory_order_acq_rel);
    if (!s)
        return;
    if (s->file)
        std::fclose(s->file);
    delete s;
}

// The fill may exceed the buffer's size once lines were cut. The pointer is valid until
// releaseTraceLogState.
const char* getTraceStartupBuffer(int32_t* fill) {
    LogState& s = state();
    if (fill)
        *fill = s.fill;
    return s.buffer;
}
