// The demo app's kit pack (or its whole install folder) stops answering (a network share that
// hangs) while an instance plays; the instance is closed and the project reopened. The reopen
// must return (a boot read waits the stall limit at most), keep the state the host gives it as
// given, and once the share answers, a new instance in the same process must play every piece.
// Run in a child process under the preloaded stall library (tests/plugin-so/stall), which holds
// the reads of the files until released; the demo app booted in-process through the render
// library.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "AESampleManager.h"
#include "Alert.h"
#include "GuardedReads.h"
#include "PelmorGlobalsImpl.h"
#include "PelmorInstance.h"
#include "PlugRender.h"
#include "RebootProxy.h"
#include "instance-demo/DemoTestSupport.h"
#include "plugin-so/stall/StallControls.h"

namespace hungpack {

using stalltest::sStall;
using stalltest::stallControls;
using stalltest::waitFor;

using namespace demotest;

constexpr std::chrono::milliseconds kStall(3000);
// What the reopen may take on top of the stall limit (a loaded machine boots slowly).
constexpr std::chrono::seconds kReopenSlack(15);

// The reopened instance, made on a thread of its own as the host's thread would make it.
struct sReopen {
    plugrender::cRenderHost host;
    plugrender::cAlertRecorder alerts;
    std::unique_ptr<cPlugWrapRebootProxy> plug;
};

// The child: exits 0 when every step held, else with the code of the step that did not. The
// reopened instance's alert must name each of mustName.
[[noreturn]] void reopenWhilePackHangs(const std::vector<std::pair<std::string, std::string>>& domains,
                                       const std::vector<std::string>& mustName)
{
    const sStall stall = stallControls();
    sSampleStreamingSettings settings = getSampleStreamingSettings();
    settings.stallLimitMilliseconds = kStall.count();
    setSampleStreamingSettings(settings);

    // The project plays; the user has turned the kick down.
    PlugWrap::tStateMap saved;
    {
        plugrender::cPlugRenderer first(PELMOR_DEMO_APP_DIR, domains);
        const int kick = first.findParam("Kick Volume");
        if (kick >= 0)
            first.getPlug().setParam(kick, 0.3125f);
        first.prepare(kRate, 512);
        first.waitForKit();
        first.getPlug().getState(saved);
        // From now on the share hangs; the instance plays on a little, then is closed.
        stall.arm();
        std::vector<std::vector<float>> out;
        first.render(everyPiece(0, 2400), 120.0, 24000, out);
    }

    // The reopen, as a second instance of a host (the process's scan of the app is kept).
    auto reopen = std::make_shared<sReopen>();
    setAlertHandler(&reopen->alerts);
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> made;
    std::future<void> madeFuture = made.get_future();
    const int heldBefore = stall.held();
    std::thread([reopen, &made] {
        reopen->plug = std::make_unique<cPlugWrapRebootProxy>(&reopen->host);
        made.set_value();
    }).detach();
    // Once the reopen waits on the share, another thread's look at the process's globals (the
    // first step of each script's resource call) returns at once.
    if (waitFor([&] { return stall.held() > heldBefore; }, std::chrono::seconds(10)) &&
        madeFuture.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        auto looked = std::make_shared<std::promise<void>>();
        std::future<void> lookedFuture = looked->get_future();
        std::thread([looked] {
            currentPelmorGlobals();
            looked->set_value();
        }).detach();
        if (lookedFuture.wait_for(kStall - std::chrono::seconds(1)) != std::future_status::ready) {
            std::fprintf(stderr, "another thread's look at the globals waited for the reopen\n");
            std::fflush(stderr);
            std::_Exit(11);
        }
    }
    const std::chrono::milliseconds bound = kStall + std::chrono::milliseconds(kReopenSlack);
    if (madeFuture.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "the reopen did not return within %lld ms (%d reads held)\n",
                     static_cast<long long>(bound.count()), stall.held());
        std::fflush(stderr);
        std::_Exit(5);
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::string alert;
    for (const std::string& text : reopen->alerts.fTexts)
        alert += text;
    std::fprintf(stderr, "reopened in %.1f s (stall limit %.1f s); the alert: %s\n", took, kStall.count() / 1000.0,
                 alert.c_str());
    for (const std::string& name : mustName)
        if (alert.find(name) == std::string::npos) {
            std::fprintf(stderr, "the reopened instance does not say what it could not read (%s)\n", name.c_str());
            std::_Exit(6);
        }
    // The host restores the project into it and saves it again: nothing may be lost.
    reopen->plug->setState(saved);
    PlugWrap::tStateMap again;
    reopen->plug->getState(again);
    if (again != saved) {
        std::fprintf(stderr, "the state came back with %zu values of the %zu given%s\n", again.size(), saved.size(),
                     again.count("Kick Volume") ? "" : ", without Kick Volume");
        std::_Exit(7);
    }

    // The share answers again; the stuck read returns.
    stall.release();
    if (!waitFor([&] { return stall.held() == 0 && guardedReadsOutstanding() == 0; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the held reads did not return: %d held, %d guarded\n", stall.held(),
                     guardedReadsOutstanding());
        std::_Exit(8);
    }
    // A new instance, while the reopened one still lives, plays every piece.
    try {
        plugrender::cPlugRenderer next(PELMOR_DEMO_APP_DIR, domains, false);
        next.prepare(kRate, 512);
        next.waitForKit();
        std::vector<std::vector<float>> out;
        next.render(everyPiece(0, 9600), 120.0, 9600 * 9, out);
        for (const sPiece& piece : pieces()) {
            const float level = peak(out[static_cast<size_t>(piece.channel)]);
            if (level < 1e-3f) {
                std::fprintf(stderr, "%s is silent in the new instance (peak %g)\n", piece.name, level);
                std::_Exit(9);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the new instance did not boot: %s\n", e.what());
        std::_Exit(10);
    }
    setAlertHandler(nullptr);
    std::fprintf(stderr, "every piece played\n");
    std::fflush(stderr);
    std::_Exit(0);
}

// The child: the process has not walked the app yet (a host that loaded the library anew) when
// the pack hangs, so the open's first read of it is the walk of its table of contents.
[[noreturn]] void coldOpenWhilePackHangs(const std::vector<std::pair<std::string, std::string>>& domains)
{
    const sStall stall = stallControls();
    sSampleStreamingSettings settings = getSampleStreamingSettings();
    settings.stallLimitMilliseconds = kStall.count();
    setSampleStreamingSettings(settings);
    stall.arm();
    const auto start = std::chrono::steady_clock::now();
    std::promise<std::string> made;
    std::future<std::string> madeFuture = made.get_future();
    std::thread([domains, &made] {
        try {
            // Fresh globals over a fresh walk, as after a reload of the library.
            plugrender::cPlugRenderer renderer(PELMOR_DEMO_APP_DIR, domains);
            made.set_value("");
        } catch (const std::exception& e) {
            made.set_value(e.what());
        }
    }).detach();
    const std::chrono::milliseconds bound = kStall + std::chrono::milliseconds(kReopenSlack);
    if (madeFuture.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "the open did not return within %lld ms (%d reads held)\n",
                     static_cast<long long>(bound.count()), stall.held());
        std::fflush(stderr);
        std::_Exit(5);
    }
    const std::string alert = madeFuture.get();
    std::fprintf(stderr, "opened in %.1f s: %s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), alert.c_str());
    if (alert.find(".tarnbox") == std::string::npos && alert.find("did not answer") == std::string::npos) {
        std::fprintf(stderr, "the open does not say what did not answer\n");
        std::_Exit(6);
    }
    stall.release();
    if (!waitFor([&] { return stall.held() == 0 && guardedReadsOutstanding() == 0; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the held reads did not return\n");
        std::_Exit(8);
    }
    try {
        plugrender::cPlugRenderer next(PELMOR_DEMO_APP_DIR, domains, false);
        next.prepare(kRate, 512);
        next.waitForKit();
        std::vector<std::vector<float>> out;
        next.render(everyPiece(0, 9600), 120.0, 9600 * 9, out);
        for (const sPiece& piece : pieces())
            if (peak(out[static_cast<size_t>(piece.channel)]) < 1e-3f) {
                std::fprintf(stderr, "%s is silent in the new instance\n", piece.name);
                std::_Exit(9);
            }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the new instance did not boot: %s\n", e.what());
        std::_Exit(10);
    }
    std::fprintf(stderr, "every piece played\n");
    std::fflush(stderr);
    std::_Exit(0);
}

// The child: the kit pack's share answers every call late (0.1-0.2 s, set by the parent), well
// within the stall limit, yet the walk of the pack and several of the boot's reads take longer
// than it in all. A fresh open must read on while the reads answer, and kick and snare play.
// The reads that do not wait for each other (the sub-folders of the pack, the stack files) go
// side by side: the guarded readers grow to that many at once, not one read after another.
[[noreturn]] void freshOpenOverSlowPack(const std::vector<std::pair<std::string, std::string>>& domains)
{
    constexpr double kPlaysWithin = 100.0;
    sSampleStreamingSettings settings = getSampleStreamingSettings();
    settings.stallLimitMilliseconds = 1000;
    setSampleStreamingSettings(settings);
    const auto start = std::chrono::steady_clock::now();
    // Until the kit is in (a child that fails leaves by _Exit, the watcher with it).
    std::atomic<bool> kitIn{false};
    std::atomic<int> mostReaders{0};
    std::thread watcher([&] {
        while (!kitIn.load()) {
            mostReaders.store(std::max(mostReaders.load(), guardedReadThreads()));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    try {
        plugrender::cPlugRenderer renderer(PELMOR_DEMO_APP_DIR, domains);
        const double opened = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        renderer.prepare(kRate, 512);
        renderer.waitForKit(kPlaysWithin);
        kitIn.store(true);
        watcher.join();
        std::fprintf(stderr, "at most %d guarded readers at once\n", mostReaders.load());
        if (mostReaders.load() < static_cast<int>(kGuardedReadsAtOnce)) {
            std::fprintf(stderr, "the reads went one after another\n");
            std::_Exit(12);
        }
        // Played as a drummer would, again until they sound: the kit is in, yet the heads of
        // its samples may still be on their way from the share (silent until they answer).
        const char* silent = nullptr;
        double played = 0.0;
        do {
            std::vector<std::vector<float>> out;
            renderer.render({noteOn(0, 36), noteOn(9600, 38)}, 120.0, 9600 * 3, out);
            played = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            silent = nullptr;
            for (const sPiece& piece : pieces())
                if ((piece.note == 36 || piece.note == 38) && peak(out[static_cast<size_t>(piece.channel)]) < 1e-3f)
                    silent = piece.name;
            if (silent)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (silent && played < kPlaysWithin);
        std::fprintf(stderr, "opened in %.1f s, kick and snare rendered at %.1f s\n", opened, played);
        if (silent) {
            std::fprintf(stderr, "%s is silent\n", silent);
            std::_Exit(9);
        }
        if (played > kPlaysWithin) {
            std::fprintf(stderr, "kick and snare played only after %.1f s\n", played);
            std::_Exit(11);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the open did not boot: %s\n", e.what());
        std::_Exit(10);
    }
    std::fprintf(stderr, "kick and snare played\n");
    std::fflush(stderr);
    std::_Exit(0);
}

class BootFromHungPack : public DemoTest {
protected:
    void SetUp() override
    {
        DemoTest::SetUp();
        if (IsSkipped())
            return;
        if (!std::filesystem::exists(PELMOR_STALL_SO) ||
            !std::filesystem::exists(std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox"))
            GTEST_SKIP() << "needs the stall library and the demo content's kit pack";
        fSaved.emplace({"LD_PRELOAD", "PELMOR_STALL_PATHS", "PELMOR_STALL_ARM", "PELMOR_SLOW_MS", "PELMOR_SLOW_PATHS",
                        "HOME"});
    }
    void TearDown() override
    {
        fSaved.reset();
        DemoTest::TearDown();
    }

    std::optional<stalltest::cSavedEnvironment> fSaved;
};

TEST_F(BootFromHungPack, TheReopenReturnsKeepsTheStateAndTheNextInstancePlaysOnceThePackAnswers)
{
    // The child is this program run again, with the stall library preloaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*.tarnbox", 1);
    ::setenv("PELMOR_STALL_ARM", "call", 1);
    EXPECT_EXIT(reopenWhilePackHangs(domains(), {"kit.txt", ".tarnbox"}), ::testing::ExitedWithCode(0),
                "every piece played");
}

// The same, the whole install folder hanging (the pack and the loose scripts and tables beside it,
// on one share), its stats too (a hard mount), and the install-data folders beside the module
// with it: every existence check and open of a loose file is bounded too, and so is each new set
// of globals' look at the install-data folders (the logs folder is found through them here, as a
// host's is).
TEST_F(BootFromHungPack, TheReopenOverTheWholeHungInstallFolderReturnsKeepsTheStateAndTheNextInstancePlays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*/App/*:*/installData*", 1);
    ::setenv("PELMOR_STALL_ARM", "call", 1);
    ::setenv("HOME", fFolders.root().c_str(), 1);
    std::vector<std::pair<std::string, std::string>> withoutLogs;
    for (const auto& domain : domains())
        if (domain.first != "logs")
            withoutLogs.push_back(domain);
    EXPECT_EXIT(reopenWhilePackHangs(withoutLogs, {"did not answer"}), ::testing::ExitedWithCode(0),
                "every piece played");
}

TEST_F(BootFromHungPack, AnOpenWhoseWalkOfThePackHangsReturnsAndTheNextInstancePlaysOnceThePackAnswers)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", "*.tarnbox", 1);
    ::setenv("PELMOR_STALL_ARM", "call", 1);
    EXPECT_EXIT(coldOpenWhilePackHangs(domains()), ::testing::ExitedWithCode(0), "every piece played");
}

TEST_F(BootFromHungPack, AFreshOpenOverAPackThatAnswersEveryCallLateReadsOnAndPlays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::unsetenv("PELMOR_STALL_PATHS");
    ::setenv("PELMOR_SLOW_PATHS", "*.tarnbox", 1);
    ::setenv("PELMOR_SLOW_MS", "100-200", 1);
    EXPECT_EXIT(freshOpenOverSlowPack(domains()), ::testing::ExitedWithCode(0), "kick and snare played");
}

}  // namespace hungpack
