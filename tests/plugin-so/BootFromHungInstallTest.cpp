// The demo app's whole install folder stops answering (its kit pack and its loose scripts and
// tables on one share that hangs, opens included). A project closed and reopened then must
// return within the stall limit and some slack, say that files did not answer, and once the
// share answers a new instance plays every piece; a host that quits while an instance opens
// there ends soon, its open counted as a wait on files. Children run under the preloaded stall
// library (tests/plugin-so/stall).
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AESampleManager.h"
#include "Alert.h"
#include "GuardedReads.h"
#include "PelmorInstance.h"
#include "PlugRender.h"
#include "RebootProxy.h"
#include "instance-demo/DemoTestSupport.h"
#include "plugin-so/stall/StallControls.h"
#include "tools/host/HostAbi.h"

// Named: the suite's sources are built as one unit.
namespace hunginstall {

using stalltest::sStall;
using stalltest::stallControls;
using stalltest::waitFor;

using namespace demotest;

constexpr std::chrono::milliseconds kStall(3000);
constexpr std::chrono::seconds kReopenSlack(15);

// Every file of an install folder named App (the demo's, and the plug-in's).
constexpr const char* kWholeInstall = "*/App/*";

struct sReopen {
    plugrender::cRenderHost host;
    plugrender::cAlertRecorder alerts;
    std::unique_ptr<cPlugWrapRebootProxy> plug;
};

// The child: exits 0 when every step held, else with the code of the step that did not.
[[noreturn]] void reopenWhileInstallHangs(const std::vector<std::pair<std::string, std::string>>& domains)
{
    const sStall stall = stallControls();
    sSampleStreamingSettings settings = getSampleStreamingSettings();
    settings.stallLimitMilliseconds = kStall.count();
    setSampleStreamingSettings(settings);
    {
        plugrender::cPlugRenderer first(PELMOR_DEMO_APP_DIR, domains);
        first.prepare(kRate, 512);
        first.waitForKit();
        stall.arm();
    }
    auto reopen = std::make_shared<sReopen>();
    setAlertHandler(&reopen->alerts);
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> made;
    std::future<void> madeFuture = made.get_future();
    std::thread([reopen, &made] {
        reopen->plug = std::make_unique<cPlugWrapRebootProxy>(&reopen->host);
        made.set_value();
    }).detach();
    const std::chrono::milliseconds bound = kStall + std::chrono::milliseconds(kReopenSlack);
    if (madeFuture.wait_for(bound) != std::future_status::ready) {
        std::fprintf(stderr, "the reopen did not return within %lld ms (%d reads held)\n",
                     static_cast<long long>(bound.count()), stall.held());
        std::fflush(stderr);
        std::_Exit(5);
    }
    std::string alert;
    for (const std::string& text : reopen->alerts.fTexts)
        alert += text;
    std::fprintf(stderr, "reopened in %.1f s (stall limit %.1f s); the alert: %s\n",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                 kStall.count() / 1000.0, alert.c_str());
    if (alert.find("did not answer") == std::string::npos) {
        std::fprintf(stderr, "the reopened instance does not say that files did not answer\n");
        std::_Exit(6);
    }
    stall.release();
    if (!waitFor([&] { return stall.held() == 0 && guardedReadsOutstanding() == 0; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "the held reads did not return: %d held, %d guarded\n", stall.held(),
                     guardedReadsOutstanding());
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
    setAlertHandler(nullptr);
    std::fprintf(stderr, "every piece played\n");
    std::fflush(stderr);
    std::_Exit(0);
}

class BootFromHungInstall : public DemoTest {
protected:
    void SetUp() override
    {
        DemoTest::SetUp();
        if (IsSkipped())
            return;
        if (!std::filesystem::exists(PELMOR_STALL_SO) ||
            !std::filesystem::exists(std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox"))
            GTEST_SKIP() << "needs the stall library and the demo content's kit pack";
        for (const char* name : {"LD_PRELOAD", "PELMOR_STALL_PATHS", "PELMOR_STALL_ARM"})
            if (const char* value = std::getenv(name))
                fSaved.emplace_back(name, value);
            else
                fSaved.emplace_back(name, std::string(1, '\0'));
    }
    void TearDown() override
    {
        for (const auto& [name, value] : fSaved)
            if (value == std::string(1, '\0'))
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        DemoTest::TearDown();
    }

    std::vector<std::pair<std::string, std::string>> fSaved;
};

TEST_F(BootFromHungInstall, TheReopenReturnsSaysTheFilesDidNotAnswerAndTheNextInstancePlaysOnceTheyAnswer)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", kWholeInstall, 1);
    ::setenv("PELMOR_STALL_ARM", "call", 1);
    EXPECT_EXIT(reopenWhileInstallHangs(domains()), ::testing::ExitedWithCode(0), "every piece played");
}

// ---- A host that quits meanwhile ----

using namespace hostabi;

intptr_t liveHost(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    return opcode == hostop::version ? 2400 : 0;
}

// The host: one instance opens and plays; then the install folder hangs and a worker opens a
// second instance; the main thread quits once that open waits on a held file, noting when (the
// monotonic clock, which the test shares).
[[noreturn]] void quitWhileASecondOpenWaitsOnTheHungInstall(const std::string& noteFile)
{
    const sStall stall = stallControls();
    void* library = ::dlopen(PELMOR_PLUGIN_SO, RTLD_NOW | RTLD_LOCAL);
    const auto entry = library ? reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain")) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "no plug-in: %s\n", ::dlerror());
        std::_Exit(3);
    }
    PluginRecord* first = entry(&liveHost);
    if (!first) {
        std::fprintf(stderr, "no first instance\n");
        std::_Exit(3);
    }
    first->dispatcher(first, op::open, 0, 0, nullptr, 0.0f);
    stall.arm();
    std::thread([entry] {
        if (PluginRecord* r = entry(&liveHost))
            r->dispatcher(r, op::open, 0, 0, nullptr, 0.0f);
        for (;;)
            ::pause();
    }).detach();
    if (!waitFor([&] { return stall.held() > 0; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the second open read nothing from the install folder\n");
        std::_Exit(4);
    }
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    std::ofstream(noteFile) << now.tv_sec << " " << now.tv_nsec << "\n";
    std::exit(0);
}

TEST(ExitWhileOpeningOverAHungInstall, AHostThatQuitsWhileASecondInstanceOpensThereEndsWithinTenSeconds)
{
    namespace fs = std::filesystem;
    if (!fs::exists(PELMOR_PLUGIN_SO) || !fs::exists(PELMOR_STALL_SO) ||
        !fs::exists(std::string(PELMOR_DEMO_APP_DIR) + "/DemoKit-wav.tarnbox"))
        GTEST_SKIP() << "needs Pelmor.so, the stall library and the demo pack";
    // The child runs this test again: it finds the folder through the environment.
    std::string home;
    if (const char* made = std::getenv("PELMOR_EXIT_HUNG_INSTALL_HOME")) {
        home = made;
    } else {
        home = fs::temp_directory_path().string() + "/pelmor-exit-hung-install-" + std::to_string(::getpid());
        fs::remove_all(home);
        fs::create_directories(home);
    }
    const char* names[] = {"HOME", "LD_PRELOAD", "PELMOR_STALL_PATHS", "PELMOR_STALL_ARM",
                           "PELMOR_EXIT_HUNG_INSTALL_HOME"};
    std::vector<std::pair<std::string, std::string>> saved;
    for (const char* name : names)
        saved.emplace_back(name, std::getenv(name) ? std::getenv(name) : std::string(1, '\0'));
    ::setenv("PELMOR_EXIT_HUNG_INSTALL_HOME", home.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LD_PRELOAD", PELMOR_STALL_SO, 1);
    ::setenv("PELMOR_STALL_PATHS", kWholeInstall, 1);
    ::setenv("PELMOR_STALL_ARM", "call", 1);
    const std::string note = home + "/quit-at.txt";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(quitWhileASecondOpenWaitsOnTheHungInstall(note), ::testing::ExitedWithCode(0), "");
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    for (const auto& [name, value] : saved)
        if (value == std::string(1, '\0'))
            ::unsetenv(name.c_str());
        else
            ::setenv(name.c_str(), value.c_str(), 1);
    long long seconds = 0;
    long long nanoseconds = 0;
    std::ifstream(note) >> seconds >> nanoseconds;
    ASSERT_GT(seconds, 0) << "the host never quit";
    const double took = double(now.tv_sec - seconds) + double(now.tv_nsec - nanoseconds) / 1e9;
    std::printf("exit took %.1f s\n", took);
    EXPECT_LT(took, 10.0);
    if (!HasFailure())
        fs::remove_all(home);
}

}  // namespace hunginstall
