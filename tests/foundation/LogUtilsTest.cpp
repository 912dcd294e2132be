#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>

#include "LogUtils.h"
#include "VqException.h"

namespace {

// Binary mode keeps the CR LF pairs that the tests search for. A path that can't be opened gives
// an empty string, so a missing file shows up as failed searches.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Collects what the log passes to its callback. The address of the object travels as the integer
// user value, so the object must stay in place and alive for as long as the callback is
// registered.
struct Captured {
    std::vector<std::string> lines;
    static void callback(const char* line, intptr_t user) {
        reinterpret_cast<Captured*>(user)->lines.push_back(line);
    }
    // The line text without the thread-id prefix ("%p  ").
    std::string body(size_t i) const {
        const std::string& l = lines.at(i);
        // The first pair of spaces ends the prefix, so indentation written by a scope stays in the
        // result: a prefix followed by "  inner" gives back "  inner" with both spaces.
        size_t at = l.find("  ");
        return l.substr(at + 2);
    }
};

class TraceLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reset has to come before the header is set, because it brings back the built-in
        // header text.
        resetTraceLogForTesting();
        setLogHeaderText("HEADER");
        // The process id keeps test processes that run side by side out of each other's directory.
        // The directory is removed but not made here: the log file tests count on the log to
        // create it.
        dir = std::filesystem::temp_directory_path() / ("pelmor-log-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
    }
    void TearDown() override {
        // Runs while cap still exists, since the registered callback holds its address, and before
        // the directory that may hold the log file is removed.
        resetTraceLogForTesting();
        std::filesystem::remove_all(dir);
    }
    void capture() { setTraceCallback(&Captured::callback, reinterpret_cast<intptr_t>(&cap)); }
    std::filesystem::path dir;
    Captured cap;
};

// The early line is traced while no file path is set, so it has to be kept and written out once
// the path is known.
TEST_F(TraceLogTest, EarlyLinesReachTheFileAfterTheHeaderAndBeforeLaterLines) {
    tracePrintf("early %d", 1);
    std::string path = (dir / "Test Plugin Log.txt").string();
    setLogFilePath(path);
    tracePrintf("late");
    // Read while the log is still in use: the lines must be in the file without any close or
    // reset.
    std::string text = readText(path);
    size_t header = text.find("HEADER\r\n");
    size_t early = text.find("early 1\r\n");
    size_t late = text.find("late\r\n");
    // npos is the largest size_t, so without these checks a missing "late" would still satisfy the
    // order test below.
    ASSERT_NE(header, std::string::npos);
    ASSERT_NE(early, std::string::npos);
    ASSERT_NE(late, std::string::npos);
    EXPECT_LT(header, early);
    EXPECT_LT(early, late);
}

// What the process writes to one of its standard streams between construction and finish().
class cStreamCapture {
public:
    // Text already buffered by stdio is flushed first so that it goes to the original stream. The
    // duplicate in fSaved must be taken before the stream is pointed at the file, or there would
    // be nothing to restore from. Truncating the file drops what an earlier capture left in it.
    cStreamCapture(int stream, std::string path) : fStream(stream), fPath(std::move(path)) {
        std::fflush(nullptr);
        fSaved = ::dup(stream);
        const int file = ::open(fPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(file, stream);
        ::close(file);
    }
    ~cStreamCapture() { finish(); }
    // Restores the stream and returns what the file holds. fSaved doubles as the "still capturing"
    // flag: after the first call it is -1, so the call from the destructor just reads the file
    // again.
    std::string finish() {
        if (fSaved >= 0) {
            // Must happen while the stream still leads to the file, or buffered text would end up
            // on the restored stream and be missing from the result.
            std::fflush(nullptr);
            ::dup2(fSaved, fStream);
            ::close(fSaved);
            fSaved = -1;
        }
        return readText(fPath);
    }

private:
    int fStream;
    std::string fPath;
    int fSaved = -1;
};

// A plug-in's trace lines go to its log, not to the host's output; a developer can have them
// echoed to standard error.
TEST_F(TraceLogTest, LinesReachStandardErrorOnlyWhenAskedAndNeverStandardOutput) {
    std::filesystem::create_directories(dir);
    const struct {
        const char* value;  // of PELMOR_TRACE_STDERR; null: not set
        bool echoed;
    } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            ::setenv("PELMOR_TRACE_STDERR", c.value, 1);
        else
            ::unsetenv("PELMOR_TRACE_STDERR");
        // The variable is changed before the reset, so the log starts the case with the new value
        // in place. The reset also means the callback has to be registered again.
        resetTraceLogForTesting();
        capture();
        cStreamCapture out(STDOUT_FILENO, (dir / "out.txt").string());
        cStreamCapture err(STDERR_FILENO, (dir / "err.txt").string());
        tracePrintf("a traced line");
        // Both streams are restored before the checks, so that a failure message from gtest goes
        // to the real output and not into a capture file.
        const std::string outText = out.finish();
        const std::string errText = err.finish();
        EXPECT_EQ(outText.find("a traced line"), std::string::npos) << outText;
        EXPECT_EQ(errText.find("a traced line") != std::string::npos, c.echoed) << errText;
        // The log's own sinks get the line either way.
        ASSERT_FALSE(cap.lines.empty());
        EXPECT_EQ(cap.body(cap.lines.size() - 1), "a traced line\r\n");
    }
    ::unsetenv("PELMOR_TRACE_STDERR");
}

TEST_F(TraceLogTest, StartupBufferOverflowEndsWithTheMarker) {
    // 1100 lines of 1000 characters plus CR LF make 1,102,200 bytes, more than the 1,048,576 the
    // buffer holds.
    std::string chunk(1000, 'x');
    for (int i = 0; i < 1100; ++i)
        tracePrintf("%s", chunk.c_str());
    int32_t fill = 0;
    const char* buf = getTraceStartupBuffer(&fill);
    EXPECT_GE(fill, 1048576);
    // The marker has 23 characters; with its terminating NUL it fills the last 24 bytes of the
    // buffer exactly, which is why it can be read as a C string from there.
    EXPECT_EQ(std::string(buf + 1048576 - 24), "\r\nTrace buffer full!!\r\n");
    int32_t before = fill;
    // Once the marker is in place, further lines must leave the fill count as it is.
    tracePrintf("dropped");
    getTraceStartupBuffer(&fill);
    EXPECT_EQ(fill, before);
}

TEST_F(TraceLogTest, ActiveScopeIndentsEvenWhenVerboseIsOff) {
    capture();
    tracePrintf("outer");
    {
        // With verbose tracing off the scope writes neither title nor braces, yet it still indents
        // by two spaces until the end of the block. That leaves four lines in the capture.
        cTraceScope scope(true);
        scope.enter("title");
        tracePrintf("inner");
    }
    tracePrintf("after");
    ASSERT_EQ(cap.lines.size(), 4u);  // header, outer, inner, after
    EXPECT_EQ(cap.body(1), "outer\r\n");
    EXPECT_EQ(cap.body(2), "  inner\r\n");
    EXPECT_EQ(cap.body(3), "after\r\n");
}

// The audio thread's lines (verbose ones, scopes and always-on ones) are left out, the scope
// indents nobody else's lines, and the next line written elsewhere says how many were dropped.
TEST_F(TraceLogTest, AudioThreadLinesAreLeftOutAndCounted) {
    setTraceEnabled(true);
    capture();
    tracePrintf("before");
    // Three lines are counted: "verbose", "always" and "still muted". The scope's title and braces
    // are dropped without being counted, even though verbose tracing is on.
    std::thread audio([] {
        cAudioThreadLogMute mute;
        cTraceScope scope(true);
        scope.enter("title");
        VEMORA_TRACE("verbose");
        tracePrintf("always");
        {
            // The end of an inner mute must not lift the outer one, which the line after this
            // block checks.
            cAudioThreadLogMute nested;
        }
        tracePrintf("still muted");
    });
    // Joining first makes sure the whole count is known when "after" is traced, so a single note
    // covers it.
    audio.join();
    tracePrintf("after");
    ASSERT_EQ(cap.lines.size(), 4u);  // header, before, the count, after
    EXPECT_EQ(cap.body(1), "before\r\n");
    EXPECT_EQ(cap.body(2), "(3 lines of the audio thread left out)\r\n");
    EXPECT_EQ(cap.body(3), "after\r\n");
}

// A thread that mutes lines as fast as it can beside one that traces: the note of the muted
// lines is written in the same call as the line it comes before, never by a nested one (each
// nested call found new muted lines and went one deeper, until the stack was gone), and every
// muted line is counted once.
struct sStackDepths {
    std::thread::id tracer;
    // The two start values are reversed extremes, so the first line seen sets both and the
    // difference is then the spread of the tracer's stack depth.
    uintptr_t highest = 0;  // the stack grows down: the shallowest line
    uintptr_t lowest = UINTPTR_MAX;
    unsigned long long counted = 0;
    static void callback(const char* line, intptr_t user) {
        auto* self = reinterpret_cast<sStackDepths*>(user);
        // Addresses on another thread's stack can't be compared with these, so lines from
        // elsewhere are ignored.
        if (std::this_thread::get_id() != self->tracer)
            return;
        // The address of a local variable stands for the stack depth of this call; volatile keeps
        // the variable in memory.
        volatile char here = 0;
        const auto at = reinterpret_cast<uintptr_t>(&here);
        self->highest = std::max(self->highest, at);
        self->lowest = std::min(self->lowest, at);
        unsigned count = 0;
        if (const char* note = std::strstr(line, "("); note && std::sscanf(note, "(%u lines of the audio thread left out)", &count) == 1)
            self->counted += count;
    }
};

TEST_F(TraceLogTest, MutedLinesAreNotedWithoutNestingHoweverFastTheyCome) {
    sStackDepths depths;
    // Set before the callback is registered, because the callback compares every line's thread
    // with it.
    depths.tracer = std::this_thread::get_id();
    setTraceCallback(&sStackDepths::callback, reinterpret_cast<intptr_t>(&depths));
    std::atomic<bool> stop{false};
    std::atomic<unsigned long long> muted{0};
    std::atomic<bool> started{false};
    std::thread audio([&] {
        cAudioThreadLogMute mute;
        while (!stop.load(std::memory_order_relaxed)) {
            tracePrintf("muted");
            muted.fetch_add(1, std::memory_order_relaxed);
            started.store(true);
        }
    });
    // Waits for the first muted line, so the loop below really runs beside a muting thread.
    while (!started.load())
        std::this_thread::yield();
    for (int i = 0; i < 2000; ++i)
        tracePrintf("line %d", i);
    stop.store(true);
    // After the join no more lines can be muted, so "last" reports the remainder and the two
    // totals must agree exactly. The join also makes the relaxed counter safe to read.
    audio.join();
    tracePrintf("last");  // notes what was muted since the loop's last line
    // A nested call puts a frame holding a whole line buffer (8 kB) under the outer one.
    EXPECT_LT(depths.highest - depths.lowest, 4096u);
    EXPECT_EQ(depths.counted, muted.load());
}

// A program the host starts does not inherit the log.
TEST_F(TraceLogTest, TheLogFileIsClosedOnExec) {
    std::string path = (dir / "Test Plugin Log.txt").string();
    setLogFilePath(path);
    // Tracing a line makes sure the log has its file open before the descriptors are listed.
    tracePrintf("open it");
    bool found = false;
    // On Linux this directory holds a link for each open descriptor, named by its number and
    // pointing to the opened file.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target != std::filesystem::path(path))
            continue;
        found = true;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    // Without this the test would pass when the loop met no descriptor for the log at all.
    EXPECT_TRUE(found);
}

TEST_F(TraceLogTest, VerboseScopeWritesTitleAndBraces) {
    setTraceEnabled(true);
    capture();
    {
        cTraceScope scope(true);
        scope.enter("title %d", 7);
        VEMORA_TRACE("inner");
    }
    // Header, title, opening brace, inner line and closing brace. The last is written when the
    // scope is destroyed, so the check has to follow the block.
    ASSERT_EQ(cap.lines.size(), 5u);
    EXPECT_EQ(cap.body(1), "title 7\r\n");
    EXPECT_EQ(cap.body(2), "{\r\n");
    EXPECT_EQ(cap.body(3), "  inner\r\n");
    EXPECT_EQ(cap.body(4), "}\r\n");
}

TEST_F(TraceLogTest, VerboseTraceEvaluatesNothingWhileOff) {
    int evaluated = 0;
    // Counts its own calls, which shows whether the macro evaluates its arguments. While tracing
    // is off it must skip them, so costly arguments cost nothing.
    auto count = [&] { return ++evaluated; };
    VEMORA_TRACE("%d", count());
    EXPECT_EQ(evaluated, 0);
    setTraceEnabled(true);
    VEMORA_TRACE("%d", count());
    EXPECT_EQ(evaluated, 1);
}

TEST_F(TraceLogTest, LongMessageIsCutTo8188CharactersPlusCrLf) {
    capture();
    std::string msg(10000, 'm');
    tracePrintf("%s", msg.c_str());
    const std::string& line = cap.lines.back();
    // The raw line is measured, not body(), so the 8188 characters include the thread prefix.
    EXPECT_EQ(line.size(), 8188u + 2u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
}

TEST_F(TraceLogTest, LogFilePathWithName) {
    setLogFilePath("/tmp/x/2026 Plugin Log.txt");
    // An empty name returns the path unchanged; any other name goes in front of the final
    // "Log.txt", with a space after it.
    EXPECT_EQ(getLogFilePath(""), "/tmp/x/2026 Plugin Log.txt");
    EXPECT_EQ(getLogFilePath("Minidump"), "/tmp/x/2026 Plugin Minidump Log.txt");
}

TEST_F(TraceLogTest, NewHeaderIsWrittenOnceAheadOfTheNextLine) {
    capture();
    tracePrintf("a");
    setLogHeaderText("SECOND");
    tracePrintf("b");
    tracePrintf("c");
    // HEADER, a, SECOND, b, c: the new header waits for the next line and isn't repeated before
    // "c".
    ASSERT_EQ(cap.lines.size(), 5u);
    EXPECT_EQ(cap.body(2), "SECOND\r\n");
    EXPECT_EQ(cap.body(3), "b\r\n");
}

TEST_F(TraceLogTest, HeaderIsNotAFormat) {
    // Used as a format, this text would make the log fetch arguments that nobody passed; it has to
    // come out character by character.
    setLogHeaderText("100%s %n done");
    capture();
    tracePrintf("x");
    EXPECT_EQ(cap.body(0), "100%s %n done\r\n");
}

TEST_F(TraceLogTest, BuiltInHeaderAndFatalTexts) {
    // Drops the "HEADER" text of SetUp so that the built-in one shows.
    resetTraceLogForTesting();
    EXPECT_EQ(getLogHeaderText().rfind("Built on ", 0), 0u);
    EXPECT_NE(getFatalErrorText(true).find("run out of memory"), std::string::npos);
    EXPECT_NE(getFatalErrorText(false).find("serious error"), std::string::npos);
    setFatalErrorText("custom");
    EXPECT_EQ(getFatalErrorText(true), "custom");
    EXPECT_EQ(getFatalErrorText(false), "custom");
}

TEST_F(TraceLogTest, Utf8ToWide) {
    EXPECT_EQ(utf8ToWide(""), u"");
    // One, two and four byte sequences. U+1F3B5 lies above U+FFFF and becomes the surrogate pair
    // D83C DFB5, so the result has four UTF-16 units.
    EXPECT_EQ(utf8ToWide("a\xC3\xA9\xF0\x9F\x8E\xB5"), u"a\u00E9\U0001F3B5");
    struct Bad { const char* text; };
    // In order: a lone continuation byte, a sequence cut short, an overlong NUL, an encoded
    // surrogate, a value above U+10FFFF and an overlong three byte form.
    for (const char* bad : {"\x80", "a\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF5\x80\x80\x80", "\xE0\x80\x80"}) {
        try {
            utf8ToWide(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid UTF-8 sequence found in input string.");
        }
    }
}

// --- the throw convention ---

int bareTextSite(bool& after) {
    // Given plain text instead of an exception object, the macro writes to the log and doesn't
    // throw, so the next line runs.
    VEMORA_THROW("bare text");
    after = true;
    return 1;
}

TEST_F(TraceLogTest, BareTextSiteTracesAndCarriesOn) {
    capture();
    bool after = false;
    EXPECT_EQ(bareTextSite(after), 1);
    EXPECT_TRUE(after);
    bool named = false, stack = false;
    for (auto& l : cap.lines) {
        named |= l.find("Exception \"bare text\" thrown at ") != std::string::npos;
        stack |= l.find("traceStack\r\n") != std::string::npos;
    }
    EXPECT_TRUE(named);
    EXPECT_TRUE(stack);
    // Any nesting opened while reporting must be closed again, or later lines of this thread would
    // stay indented.
    EXPECT_EQ(getTraceNestingLevel(), 0);
}

TEST_F(TraceLogTest, FormatExceptionSiteWritesLinesInOrder) {
    setTraceEnabled(true);
    capture();
    try {
        VEMORA_THROW(xVqFormatException("bad table"));
        FAIL();
    } catch (const xVqFormatException& e) {
        EXPECT_STREQ(e.what(), "bad table");
    }
    std::vector<std::string> bodies;
    // Starts behind the header. Indentation is stripped and stack lines are cut to their first
    // word, because the stack text differs between builds and machines.
    for (size_t i = 1; i < cap.lines.size(); ++i) {
        std::string b = cap.body(i);
        while (!b.empty() && b[0] == ' ')
            b.erase(0, 1);
        if (b.rfind("traceStack", 0) == 0)
            b = "traceStack";
        bodies.push_back(b.substr(0, b.find("\r\n")));
    }
    ASSERT_EQ(bodies.size(), 8u);
    EXPECT_EQ(bodies[0], "Exception thrown");
    EXPECT_EQ(bodies[1], "{");
    EXPECT_EQ(bodies[2].rfind("Exception xVqFormatException(\"bad table\") thrown at ", 0), 0u);
    EXPECT_EQ(bodies[3], "traceStack");
    EXPECT_EQ(bodies[4], "Exception: bad table");
    EXPECT_EQ(bodies[5], "bad table");
    EXPECT_EQ(bodies[6], "Exception: bad table");
    EXPECT_EQ(bodies[7], "}");
}

TEST_F(TraceLogTest, ExceptionCopiesAndEof) {
    capture();
    xVqException a("text");
    // Counted after the first construction, so any line written by that doesn't matter; the copy
    // must add none.
    size_t n = cap.lines.size();
    xVqException b(a);
    EXPECT_EQ(cap.lines.size(), n);
    EXPECT_STREQ(b.what(), "text");
    try {
        throw xEOFException();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "End of file error");
    }
}

}  // namespace
