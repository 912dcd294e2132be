// Loose files of a share that stops answering, its stat included (a hard-mounted share): an
// existence check of one waits at most the stall limit, holds no lock meanwhile (other threads of
// the same globals find their resources), counts as a wait on a file for the process's exit, and
// a file found stalled is not asked again. What the scan of the install folder found is answered
// without asking the disk, and what it did not find is missing. The process's globals keep one
// log for the process's life.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "AESampleManager.h"
#include "FileWaits.h"
#include "GlobalsTestSupport.h"
#include "GuardedReads.h"
#include "LogUtils.h"

using globalstest::cGlobalsFolders;

namespace {

using tClock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kLimit(400);
// Far above the limit, far below "for ever": a check that is not bounded runs into it.
constexpr std::chrono::seconds kBound(15);

// The tree's IO, but the stat of the files named hangs until released, and every stat is counted.
class cHangingStatIO : public cIOResourceInstance {
public:
    struct sState {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<std::string> hung;
        bool released = false;
        int waiting = 0;
        std::atomic<int> stats{0};
    };

    cHangingStatIO(std::shared_ptr<iSystemFolders> folders, std::shared_ptr<sState> state)
        : cIOResourceInstance(std::move(folders)), fState(std::move(state)) {}

    bool fileExists(const std::string& domain, const char* path) override {
        ++fState->stats;
        {
            std::unique_lock<std::mutex> lock(fState->mutex);
            if (fState->hung.count(path) != 0) {
                ++fState->waiting;
                fState->changed.notify_all();
                fState->changed.wait(lock, [&] { return fState->released; });
                --fState->waiting;
                fState->changed.notify_all();
            }
        }
        return cIOResourceInstance::fileExists(domain, path);
    }

private:
    std::shared_ptr<sState> fState;
};

class HungLooseFiles : public ::testing::Test {
protected:
    void SetUp() override {
        fSaved = getSampleStreamingSettings();
        sSampleStreamingSettings settings = fSaved;
        settings.stallLimitMilliseconds = kLimit.count();
        setSampleStreamingSettings(settings);
        fFolders.write("app/Boot.lua", "return 1");
        fFolders.write("app/Scripts/GUIBoot.lua", "return 2");
        fFolders.write("user/Settings/hung.txt", "hung");
        fFolders.write("user/Settings/fine.txt", "fine");
        clearScanCache();
        auto io = std::make_shared<cHangingStatIO>(std::make_shared<globalstest::cTreeLockFolders>(fFolders.root() + "/locks/"),
                                                   fState);
        for (const char* domain : cGlobalsFolders::kDomains)
            io->setDomainPath(domain, utf8ToWide(fFolders.folder(domain)));
        fGlobals = std::make_shared<cPelmorGlobals>(makePelmorGlobalsSetup(io));
        std::lock_guard<std::mutex> lock(fState->mutex);
        fState->hung.insert("Settings/hung.txt");
    }
    void TearDown() override {
        release();
        // The stuck check returns and its file answers again.
        waitFor([] { return guardedReadsOutstanding() == 0; });
        fGlobals.reset();
        setSampleStreamingSettings(fSaved);
    }
    void release() {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fState->released = true;
        fState->changed.notify_all();
    }
    template <class F>
    static bool waitFor(F done) {
        const auto end = tClock::now() + kBound;
        while (!done()) {
            if (tClock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Runs check on a thread of its own; its result within the bound, else a failure (the hung
    // stat is let go so the thread ends). "" when the check threw nothing.
    std::string bounded(std::function<void()> check, std::chrono::milliseconds* took = nullptr) {
        const auto start = tClock::now();
        auto done = std::async(std::launch::async, [check] {
            try {
                check();
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
            return std::string();
        });
        if (done.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "the check did not return within " << kBound.count() << " s";
            release();
        }
        const std::string error = done.get();
        if (took)
            *took = std::chrono::duration_cast<std::chrono::milliseconds>(tClock::now() - start);
        return error;
    }

    cGlobalsFolders fFolders;
    std::shared_ptr<cHangingStatIO::sState> fState = std::make_shared<cHangingStatIO::sState>();
    std::shared_ptr<cPelmorGlobals> fGlobals;
    sSampleStreamingSettings fSaved;
};

}  // namespace

TEST_F(HungLooseFiles, AnExistenceCheckWhoseStatHangsEndsAtTheStallLimitAndTheFileIsNotAskedAgain) {
    std::chrono::milliseconds took{0};
    const std::string error =
        bounded([&] { fGlobals->resourceExists("user", "Settings/hung.txt", false); }, &took);
    EXPECT_NE(error.find("hung.txt"), std::string::npos) << error;
    EXPECT_GE(took, kLimit);
    // Found stalled: every call that would look at it fails at once, naming it.
    const int statsBefore = fState->stats.load();
    for (auto call : {std::function<void()>([&] { fGlobals->resourceExists("user", "Settings/hung.txt", false); }),
                      std::function<void()>([&] {
                          std::string text;
                          fGlobals->getTextResource("user", "Settings/hung.txt", false, text);
                      }),
                      std::function<void()>([&] { fGlobals->openResource("user", "Settings/hung.txt", false); })}) {
        const std::string again = bounded(call, &took);
        EXPECT_NE(again.find("hung.txt"), std::string::npos) << again;
        EXPECT_LT(took, kLimit);
    }
    EXPECT_EQ(fState->stats.load(), statsBefore);
}

TEST_F(HungLooseFiles, WhileACheckWaitsOnAHungStatOtherThreadsFindTheirFilesAndTheWaitCountsForExit) {
    auto waiting = std::async(std::launch::async, [this] {
        try {
            fGlobals->resourceExists("user", "Settings/hung.txt", false);
        } catch (const std::exception&) {
        }
    });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(fState->mutex);
        return fState->waiting > 0;
    }));
    // The host's thread waits on a file: exit may give up on it soon.
    EXPECT_GT(filewaits::waiting(), 0);
    std::string text;
    EXPECT_EQ(bounded([&] {
                  EXPECT_TRUE(fGlobals->resourceExists("user", "Settings/fine.txt", false));
                  EXPECT_FALSE(fGlobals->resourceExists("user", "Settings/none.txt", false));
                  fGlobals->getTextResource("user", "Settings/fine.txt", false, text);
              }),
              "");
    EXPECT_EQ(text, "fine");
    release();
    waiting.get();
}

TEST_F(HungLooseFiles, WhatTheScanOfTheInstallFolderFoundIsAnsweredWithoutAskingTheDisk) {
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fState->hung.insert("Boot.lua");
        fState->hung.insert("Scripts/GUIBoot.lua");
    }
    const int statsBefore = fState->stats.load();
    struct sCase {
        const char* path;
        bool flat;
    };
    for (const sCase& c : {sCase{"Boot.lua", true}, sCase{"GUIBoot.lua", true}, sCase{"Boot.lua", false},
                           sCase{"Scripts/GUIBoot.lua", false}})
        EXPECT_EQ(bounded([&] { EXPECT_TRUE(fGlobals->resourceExists("app", c.path, c.flat)) << c.path; }), "")
            << c.path;
    EXPECT_EQ(fState->stats.load(), statsBefore);
}

// The install folder is what its scan found: a name it did not find (the optional files a boot
// asks for) is missing at once, however the share behaves. The user's folder is still asked:
// scripts add files there.
TEST_F(HungLooseFiles, AnAppFileTheScanDidNotFindIsMissingAtOnceAndTheUserFolderIsStillAsked) {
    const char* const absent[] = {"MaxModelObjects.txt", "BRDK0002.version", "100001_mods.txt", "Scripts/None.lua"};
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fState->hung.insert(std::begin(absent), std::end(absent));
    }
    const int statsBefore = fState->stats.load();
    for (const char* name : absent)
        for (bool flat : {true, false}) {
            std::chrono::milliseconds took{0};
            EXPECT_EQ(bounded([&] { EXPECT_FALSE(fGlobals->resourceExists("app", name, flat)) << name; }, &took), "")
                << name;
            EXPECT_LT(took, kLimit) << name;
        }
    EXPECT_EQ(fState->stats.load(), statsBefore);
    // Come since the scan: not installed content.
    fFolders.write("app/Late.txt", "late");
    EXPECT_FALSE(fGlobals->resourceExists("app", "Late.txt", true));
    // Saved there by the instance itself: found again, and gone once removed.
    fGlobals->saveTextResource("app", "Saved.txt", false, "saved", false);
    EXPECT_TRUE(fGlobals->resourceExists("app", "Saved.txt", false));
    fGlobals->removeResource("app", "Saved.txt", false);
    EXPECT_FALSE(fGlobals->resourceExists("app", "Saved.txt", false));
    fFolders.write("user/Settings/late.txt", "late");
    EXPECT_TRUE(fGlobals->resourceExists("user", "Settings/late.txt", false));
    EXPECT_GT(fState->stats.load(), statsBefore);
}

// The kit's load holds the kit's lock over its reads, not the resource lock: while one of its
// files hangs, other threads of the same globals find and read their resources at once. The
// limit is long here, so a call held behind the load would wait far longer than the bound below.
TEST_F(HungLooseFiles, WhileTheKitLoadWaitsOnAHungFileOtherThreadsFindTheirFiles) {
    sSampleStreamingSettings settings = getSampleStreamingSettings();
    settings.stallLimitMilliseconds = 10000;
    setSampleStreamingSettings(settings);
    fFolders.write("user/Settings/sample_cache_mb.txt", "64");
    {
        std::lock_guard<std::mutex> lock(fState->mutex);
        fState->hung.insert("Settings/sample_cache_mb.txt");
    }
    auto loading = std::async(std::launch::async, [this] { fGlobals->loadStacks({}); });
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> lock(fState->mutex);
        return fState->waiting > 0;
    }));
    std::chrono::milliseconds took{0};
    std::string text;
    EXPECT_EQ(bounded(
                  [&] {
                      EXPECT_TRUE(fGlobals->resourceExists("user", "Settings/fine.txt", false));
                      fGlobals->getTextResource("user", "Settings/fine.txt", false, text);
                      EXPECT_TRUE(fGlobals->resourceExists("app", "Boot.lua", true));
                  },
                  &took),
              "");
    EXPECT_EQ(text, "fine");
    EXPECT_LT(took, std::chrono::milliseconds(5000));
    release();
    loading.get();
}

// ---- One log per process ----

class OneProcessLog : public ::testing::Test {
protected:
    void SetUp() override { fFolders.useForProcessGlobals(); }
    void TearDown() override {
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }
    size_t logFiles() const {
        size_t n = 0;
        for (const auto& entry : std::filesystem::directory_iterator(fFolders.folder("logs")))
            n += entry.path().filename().string().find("Log.txt") != std::string::npos ? 1 : 0;
        return n;
    }
    cGlobalsFolders fFolders;
};

TEST_F(OneProcessLog, GlobalsBuiltAfterAReleasedReferenceWriteToTheLogOfTheLivingOnes) {
    std::shared_ptr<iPelmorGlobals> held = getPelmorGlobals();
    const std::string path = getLogFilePath(std::string());
    ASSERT_EQ(logFiles(), 1u);
    // A boot that started over (a stall, clearCache): later callers build globals of their own.
    releasePelmorGlobalsReference();
    for (int i = 0; i < 3; ++i) {
        std::shared_ptr<iPelmorGlobals> next = getPelmorGlobals();
        EXPECT_NE(next, held);
    }
    EXPECT_EQ(logFiles(), 1u);
    EXPECT_EQ(getLogFilePath(std::string()), path);
    tracePrintf("a line after the rebuilds");
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("a line after the rebuilds"), std::string::npos);
}

// A host that closes its last instance and opens the next one (a project reloaded), again and
// again: every set of globals writes to the process's one log.
TEST_F(OneProcessLog, GlobalsBuiltAfterTheLastOnesWentWriteToTheSameLog) {
    std::string path;
    for (int round = 0; round < 5; ++round) {
        std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
        if (round == 0)
            path = getLogFilePath(std::string());
        tracePrintf("round %d", round);
        globals.reset();
        releasePelmorGlobalsReference();
        EXPECT_EQ(logFiles(), 1u) << "round " << round;
    }
    EXPECT_EQ(getLogFilePath(std::string()), path);
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("round 4"), std::string::npos);
}
