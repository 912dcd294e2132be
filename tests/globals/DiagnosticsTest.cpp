// Named mutexes, the model dump and the crash handler of the process globals.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Alert.h"
#include "BryThreads.h"
#include "GlobalsTestSupport.h"
#include "LogUtils.h"
#include "Model.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with a macro, while Clang is asked through __has_feature. The query
// stands in its own nested #if because a compiler without __has_feature could not parse the call
// inside the #elif condition.
#define DIAGNOSTICS_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DIAGNOSTICS_TEST_ASAN 1
#endif
#endif

namespace {

using namespace std::chrono_literals;

// Runs the work on a thread of its own; false when it has not finished in time (the thread
// is then left behind, blocked, rather than hanging the test).
bool finishesWithin(std::chrono::milliseconds limit, std::function<void()> work) {
    // Shared with the thread, so the promise still exists when late work finishes after this
    // function has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    // A future taken from a promise does not wait in its destructor, unlike one from std::async,
    // so a timeout really returns here.
    return finished.wait_for(limit) == std::future_status::ready;
}

class NamedMutexes : public testing::Test {
protected:
    // Declared before fGlobals because that member's initializer calls it. Destruction runs in
    // reverse, so the globals go before the folder tree they were built over is deleted.
    globalstest::cGlobalsFolders fFolders;
    std::unique_ptr<cPelmorGlobals> fGlobals = fFolders.makeGlobals();
};

TEST_F(NamedMutexes, ASecondThreadWaitsForTheHolder) {
    std::shared_ptr<BryThreads::MutexLock> held = fGlobals->lockMutex("Kit");
    std::atomic<bool> acquired{false};
    std::thread other([&] {
        std::shared_ptr<BryThreads::MutexLock> mine = fGlobals->lockMutex("Kit");
        acquired = true;
    });
    // Gives a lock that wrongly lets the thread through time to show it. A slow machine cannot
    // fail this check, since a blocked thread leaves the flag false however long it takes.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(acquired.load());
    // Another name is not held up meanwhile.
    EXPECT_TRUE(finishesWithin(5000ms, [this] { fGlobals->lockMutex("Other"); }));
    // Must come before the join: the other thread is waiting for this holder, and joining first
    // would hang the test.
    held.reset();
    other.join();
    EXPECT_TRUE(acquired.load());
}

TEST_F(NamedMutexes, TheHoldingThreadLocksAgainAtOnce) {
    cPelmorGlobals* globals = fGlobals.get();
    // Run under a time limit because a lock that is not recursive would block the thread on itself
    // at the second call, and the test would hang instead of failing.
    EXPECT_TRUE(finishesWithin(5000ms, [globals] {
        std::shared_ptr<BryThreads::MutexLock> first = globals->lockMutex("Kit");
        std::shared_ptr<BryThreads::MutexLock> second = globals->lockMutex("Kit");
        // Two holds on "Kit" become one. If the first release freed the name outright, the thread
        // below would get in.
        first.reset();
        // Still held through the second holder: a thread of its own must not get it yet.
        std::atomic<bool> acquired{false};
        // The returned holder is a temporary, so this thread lets go of "Kit" at the end of the
        // same statement and sets the flag afterwards.
        std::thread other([&] {
            globals->lockMutex("Kit");
            acquired = true;
        });
        std::this_thread::sleep_for(50ms);
        // Read while the second holder still lives. After the reset the other thread may get the
        // lock at any moment, and the flag would prove nothing.
        const bool early = acquired.load();
        second.reset();
        other.join();
        EXPECT_FALSE(early);
    }));
}

// A holder may outlive the globals that made it.
TEST_F(NamedMutexes, AHolderOutlivesTheGlobals) {
    std::shared_ptr<BryThreads::MutexLock> held = fGlobals->lockMutex("Kit");
    fGlobals.reset();
    // The unlock runs here, with the globals already destroyed, so it must not depend on them.
    held.reset();
}

// ---- Model dump ----

// A store with no rows at all (every real store has its own two).
class cEmptyStore final : public Model::iStore {
public:
    // Creates nothing despite its name: -1 is the answer for every name, which keeps the row count
    // at 0.
    int32_t findOrCreate(const std::string&, int32_t) override { return -1; }
    int32_t find(const std::string&) const override { return -1; }
    int32_t getCapacity() const override { return 0; }
    int32_t getObjectCount() const override { return 0; }
    const char* getName(int32_t) const override { return ""; }
    bool isObject(int32_t) const override { return false; }
    void setFloat(int32_t, float) override {}
    float getFloat(int32_t) const override { return 0.0f; }
    void setData(int32_t, const void*, int32_t) override {}
    void getString(int32_t, std::string& out) const override { out.clear(); }
    int32_t getData(int32_t, void*, int32_t) const override { return 0; }
    int32_t getDataSize(int32_t) const override { return 0; }
    void addListener(const std::shared_ptr<Model::iObserverHandle>&, int32_t, int32_t,
                     Model::iObserver*, bool) override {}
    void removeListener(const std::shared_ptr<Model::iObserverHandle>&, int32_t, int32_t,
                        Model::iObserver*) override {}
    void enableListener(const std::shared_ptr<Model::iObserverHandle>&, int32_t, int32_t, bool,
                        Model::iObserver*) override {}
    int32_t flushObserver(const std::shared_ptr<Model::iObserverHandle>&) override { return 0; }
    std::shared_ptr<Model::iObserverHandle> createObserverHandle(Model::iObserver*, bool) override {
        return nullptr;
    }
    int32_t getNumStores() const override { return 1; }
    void getFloatInAllStores(int32_t, std::vector<float>&) override {}
    void getStringInAllStores(int32_t, std::vector<std::string>&) override {}
    void setFloatInAllStores(int32_t, float) override {}
    void setStringInAllStores(int32_t, const char*) override {}
    void setMonitor(bool, const std::vector<std::string>*) override {}
    bool setMonitorEnabled(bool) override { return false; }
    bool isMonitored(int32_t) const override { return false; }
    int32_t getSetCount() const override { return 0; }
    int32_t getGetCount() const override { return 0; }
    void resetSetCount() override {}
    void resetGetCount() override {}
    std::shared_ptr<Model::cMidiScratchPad> getMidiScratchPad() override { return nullptr; }
    void* getUserData() const override { return nullptr; }
    void setUserData(void*) override {}
};

// Records the alerts instead of showing them.
class cAlertRecorder : public iAlertHandler {
public:
    // The handler is registered by bare address, so the recorder has to stay alive while alerts
    // can come in. Its destructor resets the alert state.
    cAlertRecorder() { setAlertHandler(this); }
    ~cAlertRecorder() override { resetAlertStateForTesting(); }
    bool showAlert(const std::string&, const std::string& text) override {
        texts.push_back(text);
        return true;
    }
    std::vector<std::string> texts;
};

class ModelDump : public testing::Test {
protected:
    static constexpr const char* kDump = "user/Settings/model_debug.txt";
    globalstest::cGlobalsFolders fFolders;
    std::unique_ptr<cPelmorGlobals> fGlobals = fFolders.makeGlobals();
};

TEST_F(ModelDump, WritesOneLinePerRowInRowOrder) {
    fFolders.write(kDump, "an older dump that is replaced, not appended to\n");
    const Model::tStorePtr store = Model::createStore(16);
    store->setFloat(store->findOrCreate("Gain", Model::kFloatRow), 0.5f);
    store->setData(store->findOrCreate("Name", Model::kObjectRow), "a\nb", -1);
    // Cut to 127 characters first, then the line ends go.
    const std::string longText = std::string(100, 'x') + "\n" + std::string(100, 'y');
    store->setData(store->findOrCreate("Long", Model::kObjectRow), longText.c_str(), -1);
    // The 99 already in the list shows that modelDebug() adds its rows at the end and does not
    // clear the list first.
    std::vector<int32_t> rows = {99};

    fGlobals->modelDebug(*store, false, &rows);

    std::string expected;
    std::vector<int32_t> expectedRows = {99};
    for (int32_t row = 0; row < store->getObjectCount(); ++row) {
        std::string value;
        expected += std::string(store->getName(row)) + "," +
                    Model::valueToString(*store, row, value) + "\n";
        expectedRows.push_back(row);
    }
    const std::string dump = fFolders.read(kDump);
    // Finding both lines in one search also proves that they are neighbours, in the order the rows
    // were created, and that the line end in "a\nb" is gone.
    EXPECT_NE(dump.find("Gain,0.5\nName,ab\n"), std::string::npos) << dump;
    // The text has 201 characters. The first 127 are 100 x, the line end and 26 y; dropping the
    // line end leaves 126. Done the other way round, 27 y would remain.
    EXPECT_NE(dump.find("Long," + std::string(100, 'x') + std::string(26, 'y') + "\n"), std::string::npos)
        << dump;
    // rfind() with position 0 can match only at the very start, so this is a prefix test. The
    // first line comes from a row the store made itself.
    EXPECT_EQ(dump.rfind("InstanceId,", 0), 0u) << dump;
    // A line end left inside a value, or text left over from the older dump, would raise this
    // count above the number of rows.
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), store->getObjectCount());
    EXPECT_EQ(rows, expectedRows);
}

// always false on a store without rows leaves an existing dump alone; always true writes an
// empty one.
TEST_F(ModelDump, AnEmptyStore) {
    cEmptyStore empty;
    fFolders.write(kDump, "kept\n");
    fGlobals->modelDebug(empty, false, nullptr);
    EXPECT_EQ(fFolders.read(kDump), "kept\n");
    std::vector<int32_t> rows;
    fGlobals->modelDebug(empty, true, &rows);
    // Checked apart from the content, because read() also gives an empty string for a file that
    // does not exist.
    EXPECT_TRUE(fFolders.exists(kDump));
    EXPECT_EQ(fFolders.read(kDump), "");
    EXPECT_TRUE(rows.empty());
}

// A dump that cannot be saved is shown and swallowed.
TEST_F(ModelDump, ASaveFailureIsShownNotThrown) {
    // A plain file now has the folder's name, so the dump's path cannot be created or opened.
    fFolders.write("user/Settings", "a file where the folder should be");
    cAlertRecorder alerts;
    setStackTraceCapture(false);
    const Model::tStorePtr store = Model::createStore(8);
    EXPECT_NO_THROW(fGlobals->modelDebug(*store, true, nullptr));
    setStackTraceCapture(true);
    // Fatal on a mismatch, since the next check indexes the first text.
    ASSERT_EQ(alerts.texts.size(), 1u);
    EXPECT_EQ(alerts.texts[0].rfind(getFatalErrorText(false) + "modelDebug() exception: ", 0), 0u)
        << alerts.texts[0];
    EXPECT_EQ(fFolders.read("user/Settings"), "a file where the folder should be");
}

// ---- Crash text ----

// The crash text on request lies beside the log; without a log there is none.
TEST(CrashText, OnRequestBesideTheLog) {
    globalstest::cGlobalsFolders folders;
    struct sCase {
        const char* log;
        const char* dump;
    };
    // A name ending in " Log.txt" gets " Minidump" put in before that ending; another name keeps
    // all its text and gets " Minidump.txt" added.
    const sCase cases[] = {
        {"2024-01-02 - 03-04-05 Plugin Log.txt", "2024-01-02 - 03-04-05 Plugin Minidump Log.txt"},
        {"trace.log", "trace.log Minidump.txt"},
    };
    int folderNumber = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.log);
        // A folder for each case, "case0/" then "case1/", keeps their files apart. It must exist
        // before the log path points into it.
        const std::string sub = "case" + std::to_string(folderNumber++) + "/";
        std::filesystem::create_directories(folders.folder("logs") + sub);
        setLogFilePath(folders.folder("logs") + sub + c.log);
        createMiniDump(0);
        setLogFilePath(std::string());
        const std::string dump = folders.read("logs/" + sub + c.dump);
        EXPECT_NE(dump.find("on request"), std::string::npos) << dump;
        EXPECT_NE(dump.find("back-trace:\n"), std::string::npos) << dump;
        EXPECT_GT(std::count(dump.begin(), dump.end(), '\n'), 3) << dump;
    }

    std::vector<std::string> lines;
    // The lambda captures nothing, so the address of the list travels through the user value and
    // is cast back inside.
    setTraceCallback([](const char* line, intptr_t user) {
        reinterpret_cast<std::vector<std::string>*>(user)->emplace_back(line);
    }, reinterpret_cast<intptr_t>(&lines));
    setLogFilePath(std::string());
    createMiniDump(0);
    // Taken off before the list goes out of scope, as the callback writes through its address.
    setTraceCallback(nullptr, 0);
    bool traced = false;
    for (const std::string& line : lines)
        traced = traced || line.find("no trace log file") != std::string::npos;
    EXPECT_TRUE(traced);
}

#ifndef DIAGNOSTICS_TEST_ASAN
// A folder that cannot be opened yields an empty list, because the error code overload reports the
// failure without throwing.
std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

enum class eCrash { kRaise, kNullWrite, kStackOverflow, kAbort };

// Deep enough to overflow any stack; the volatile frame keeps every call.
__attribute__((noinline)) int recurse(int depth) {
    // Each call uses at least 1 KB of stack, so 8 MB would be gone within 8192 calls.
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    // Counting up from 0 does not come here before the stack runs out; the branch gives the
    // recursion a formal way to end.
    if (depth == -1)
        return frame[0];
    // Reading the frame after the inner call returns keeps this from being a tail call, which
    // could reuse one frame forever.
    return recurse(depth + 1) + frame[0];
}

[[noreturn]] void crashOnPurpose(eCrash crash) {
    switch (crash) {
        case eCrash::kRaise:
            ::raise(SIGSEGV);
            break;
        case eCrash::kNullWrite: {
            // Volatile twice: the pointer is reloaded, so the compiler cannot assume it is null,
            // and the write itself may not be dropped.
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
            break;
        }
        case eCrash::kStackOverflow:
            recurse(0);
            break;
        case eCrash::kAbort:
            std::abort();
    }
    ::_exit(4);
}

#endif

// A crashing child process: with "Settings/do_trace.txt" it traces "crashLogging" and the
// back-trace into its log and writes the crash text beside it; without, neither. Either way it
// dies by the signal.
TEST(CrashText, AChildThatCrashesLeavesItsCrashText) {
#ifdef DIAGNOSTICS_TEST_ASAN
    GTEST_SKIP() << "the address sanitizer's own fault handler takes these signals";
#else
    struct sCase {
        const char* what;
        bool doTrace;
        eCrash crash;
        int signal;
    };
    const sCase cases[] = {
        {"raised SIGSEGV", true, eCrash::kRaise, SIGSEGV},
        {"a write through null", true, eCrash::kNullWrite, SIGSEGV},
        {"a stack overflow", true, eCrash::kStackOverflow, SIGSEGV},
        {"abort", true, eCrash::kAbort, SIGABRT},
        {"raised SIGSEGV without do_trace.txt", false, eCrash::kRaise, SIGSEGV},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A new tree for each case, so the logs folder holds the files of this child alone.
        globalstest::cGlobalsFolders folders;
        if (c.doTrace)
            folders.write("user/Settings/do_trace.txt", "");
        // Text still buffered would be copied into the child by the fork and could be printed
        // twice.
        std::fflush(nullptr);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Start from the default actions, whatever this test process installed.
            for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
                std::signal(signal, SIG_DFL);
            // Built after the fork, so a crash handler is installed in the child and not in the
            // test process. The object stays alive through the crash.
            std::unique_ptr<cPelmorGlobals> globals = folders.makeGlobals();
            if (globals->isCrashHandlerInstalled() != c.doTrace)
                ::_exit(3);
            // Does not return, so the child cannot run on into the parent's checks or the
            // remaining cases.
            crashOnPurpose(c.crash);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A normal exit means the crash did not happen as planned: status 3 is a handler state
        // that disagrees with the case, status 4 a child that survived its crash.
        ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), c.signal);

        std::string log, dump;
        for (const std::string& name : filesIn(folders.folder("logs"))) {
            // Tested first because a crash text named "... Plugin Minidump Log.txt" contains "
            // Log.txt" too and would otherwise be taken for the log.
            if (name.find(" Minidump") != std::string::npos)
                dump = folders.read("logs/" + name);
            else if (name.find(" Log.txt") != std::string::npos)
                log = folders.read("logs/" + name);
        }
        EXPECT_FALSE(log.empty());
        if (c.doTrace) {
            EXPECT_NE(log.find("crashLogging"), std::string::npos) << log;
            EXPECT_NE(log.find("traceStack"), std::string::npos) << log;
            // The number is the signal's own, so an abort has to be reported with SIGABRT's value
            // and the other crashes with SIGSEGV's.
            EXPECT_NE(dump.find("crashLogging: signal " + std::to_string(c.signal)), std::string::npos)
                << dump;
            EXPECT_GT(std::count(dump.begin(), dump.end(), '\n'), 4) << dump;
        } else {
            EXPECT_EQ(log.find("crashLogging"), std::string::npos) << log;
            EXPECT_TRUE(dump.empty());
            // An empty text could also come from an empty file, so the names are searched to prove
            // that none was created.
            for (const std::string& name : filesIn(folders.folder("logs")))
                EXPECT_EQ(name.find("Minidump"), std::string::npos) << name;
        }
    }
#endif
}

}  // namespace
