// PelmorAAX.so in a host that quits while one of its threads still makes, initialises and
// releases instances: exit's handlers run beside that thread; and in a host that quits from
// inside the module's own call. Each host is a child process of the test.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Alert.h"
#include "BusyCore.h"
#include "FileWaits.h"
#include "HostChild.h"
#include "PelmorGlobals.h"
#include "aax/AaxFakeDescriptionHost.h"
#include "aax/AaxFakeHost.h"
#include "libsrc/aax/AAX_Description.h"
#include "libsrc/aax/AAX_Exports.h"
#include "libsrc/aax/AAX_VCollection.h"
#include "platform/PlugWrap/JUCE/aax/AaxAdapter.h"

namespace aaxexitopening {

// Set as the host quits: from then on the module may refuse what the worker asks.
std::atomic<bool> gQuitting{false};

void refused(const char* what)
{
    if (gQuitting.load())
        for (;;)
            ::pause();  // exit ends the process
    std::fprintf(stderr, "%s\n", what);
    ::_exit(4);
}

void makeInstancesForever(IACFUnknown* (*create)())
{
    for (;;) {
        IACFUnknown* made = create();
        void* face = nullptr;
        if (!made || made->AddRef() == 0 || made->QueryInterface(IID_AAX_EffectParameters1, &face) != 0) {
            refused("no effect");
            continue;
        }
        auto* parameters = static_cast<AAX_IACFEffectParameters*>(face);
        if (parameters->Initialize(new cFakeHost) != AAX_SUCCESS)
            refused("the effect did not initialise");
        parameters->Uninitialize();
        parameters->Release();
        made->Release();
    }
}

// The module loaded and registered with a recording host, which keeps its procedures; or exit 3/4.
cFakeDescriptionHost& registeredModule()
{
    void* library = ::dlopen(PELMOR_AAX_SO, RTLD_NOW | RTLD_LOCAL);
    auto registerPlugin = library ? reinterpret_cast<int32_t (*)(IACFUnknown*, IACFUnknown**)>(
                                        ::dlsym(library, "ACFRegisterPlugin"))
                                  : nullptr;
    if (!registerPlugin) {
        std::fprintf(stderr, "no module: %s\n", ::dlerror());
        ::_exit(3);
    }
    auto* host = new cFakeDescriptionHost;
    IACFUnknown* definition = nullptr;
    if (registerPlugin(host->Root(), &definition) != AAX_SUCCESS) {
        std::fprintf(stderr, "registration failed\n");
        ::_exit(4);
    }
    if (definition)
        definition->Release();
    return *host;
}

using tCreate = IACFUnknown* (*)();

tCreate effectCreator(cFakeDescriptionHost& host)
{
    auto* effect = host.Find<cFakeDescriptionHost::cEffect>("effect1");
    const auto create = effect ? reinterpret_cast<tCreate>(effect->procs[PelmorAAX::kProcIDEffectParameters]) : nullptr;
    if (!create) {
        std::fprintf(stderr, "no create procedure\n");
        ::_exit(4);
    }
    return create;
}

void quitWhileOpening(int delayMs)
{
    std::thread(makeInstancesForever, effectCreator(registeredModule())).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    gQuitting.store(true);
    std::exit(0);
}

// Twenty-six hosts, quitting 0 to 1,100 ms after they register the module: every one exits as it
// asks, with 0.
TEST(AaxExitWhileOpening, AHostThatQuitsWhileAnotherThreadMakesInstancesExitsCleanly)
{
    const std::string home = hostchild::freshHome("pelmor-aax-exit-opening-");
    for (const std::string& failure : hostchild::quitAtEachDelay(&quitWhileOpening, home + "/child-err.txt", home))
        ADD_FAILURE() << failure;
    if (!HasFailure())
        std::filesystem::remove_all(home);
}

// ---- exit from inside a call ----

// Set on the host's audio thread: the transport query quits there.
thread_local bool tAudioThread = false;
const std::string* gQuitNote = nullptr;

// A host that quits from inside the transport query the module makes while it plays (as a
// host's own code would, or a Ctrl-C handler that lands on the audio thread).
void quitOnTheAudioThread()
{
    if (!tAudioThread)
        return;
    hostchild::noteTime(*gQuitNote);
    std::exit(0);
}

// An instance, initialised and played back to back on a new thread (the host's audio thread)
// until stop, when given, is set, whose transport queries run the host's code `onIsPlaying`; or
// exit 4.
std::thread playOnAnAudioThread(void (*onIsPlaying)(), const std::atomic<bool>* stop = nullptr)
{
    cFakeDescriptionHost& module = registeredModule();
    using tProcess = void (*)(void* const[], const void*);
    const auto process = reinterpret_cast<tProcess>(module.nativeProcess);
    IACFUnknown* made = effectCreator(module)();
    void* face = nullptr;
    if (!process || !made || made->AddRef() == 0 || made->QueryInterface(IID_AAX_EffectParameters1, &face) != 0) {
        std::fprintf(stderr, "no effect or no process procedure\n");
        std::_Exit(4);
    }
    auto* parameters = static_cast<AAX_IACFEffectParameters*>(face);
    auto* host = new cFakeHost;
    host->controller.inputFormat = PelmorAAX::kStemFormatStereo;
    host->controller.outputFormat = PelmorAAX::kStemFormatStereo;
    host->controller.inputFormatResult = AAX_SUCCESS;
    host->controller.outputFormatResult = AAX_SUCCESS;
    host->transport.onIsPlaying = onIsPlaying;
    void** instance = new void*(nullptr);
    if (parameters->Initialize(host) != AAX_SUCCESS ||
        parameters->InitializeDataField(PelmorAAX::kFieldPrivateData, instance, sizeof *instance) != AAX_SUCCESS) {
        std::fprintf(stderr, "the effect did not initialise\n");
        std::_Exit(4);
    }
    return std::thread([process, instance, stop] {
        tAudioThread = true;
        constexpr int kFrames = 256;
        std::vector<std::vector<float>> channels(18, std::vector<float>(kFrames));
        std::vector<float*> outputs;
        for (auto& c : channels)
            outputs.push_back(c.data());
        const int32_t length = kFrames;
        const int32_t bypass = 0;
        const sAaxMidiNode midi{0, nullptr};
        sAaxProcessContext context{nullptr, outputs.data(), &length, &bypass, &midi, instance};
        void* instances[] = {&context};
        while (!stop || !stop->load())
            process(instances, instances + 1);
    });
}

[[noreturn]] void quitFromInsideProcess(const std::string& noteFile)
{
    gQuitNote = &noteFile;
    playOnAnAudioThread(&quitOnTheAudioThread).join();
    std::_Exit(5);
}

// The host's own call never leaves while its thread runs exit: exit waits only for the others.
TEST(AaxExitFromInsideACall, AHostWhoseAudioThreadQuitsInTheTransportQueryEndsAtOnce)
{
    EXPECT_EQ(hostchild::exitsWithin(&quitFromInsideProcess, "pelmor-aax-exit-inside-", 3.0), "");
}

// ---- exit holding the host's engine lock ----

// The host's engine lock: its transport answers under it, and its main thread quits holding it.
std::mutex gEngine;
std::atomic<bool> gAudioWaitsForTheEngine{false};

void answerUnderTheEngineLock()
{
    if (!tAudioThread)
        return;
    gAudioWaitsForTheEngine.store(true);
    const std::lock_guard<std::mutex> engine(gEngine);
}

// Waits (bounded) until the audio thread is in the host's code, then quits.
[[noreturn]] void quitOnceTheAudioThreadIsOut(const std::string& noteFile, const std::atomic<bool>& out)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!out.load()) {
        if (std::chrono::steady_clock::now() > until) {
            std::fprintf(stderr, "the module never asked the transport\n");
            std::_Exit(5);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    hostchild::noteTime(noteFile);
    std::exit(0);
}

[[noreturn]] void quitHoldingTheEngineLock(const std::string& noteFile)
{
    gEngine.lock();
    playOnAnAudioThread(&answerUnderTheEngineLock).detach();
    quitOnceTheAudioThreadIsOut(noteFile, gAudioWaitsForTheEngine);
}

// A host that stops its engine under its own lock and quits holding it, while its audio thread
// waits on that lock inside the module's transport query: exit does not wait for a call that is
// out in the host's code.
TEST(AaxExitFromInsideACall, AHostThatQuitsHoldingTheLockItsTransportWaitsOnEndsAtOnce)
{
    EXPECT_EQ(hostchild::exitsWithin(&quitHoldingTheEngineLock, "pelmor-aax-exit-engine-lock-", 3.0), "");
}

// ---- a host whose engine joins its audio thread at exit ----

// Armed by the main thread: the audio thread's next transport query takes 400 ms, longer than
// exit waits for a call out in the host.
std::atomic<bool> gSlowQueryArmed{false};
std::atomic<bool> gInSlowQuery{false};

void answerSlowly()
{
    if (!tAudioThread || !gSlowQueryArmed.exchange(false))
        return;
    gInSlowQuery.store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

[[noreturn]] void quitDuringASlowTransportQuery(const std::string& noteFile)
{
    static hostchild::cJoiningEngine engine;
    engine.audio = playOnAnAudioThread(&answerSlowly, &engine.stop);
    gSlowQueryArmed.store(true);
    quitOnceTheAudioThreadIsOut(noteFile, gInSlowQuery);
}

// The host stops its engine under its lock, which its transport waits on, and quits holding it;
// its engine's destructor lets the lock go and joins the audio thread.
[[noreturn]] void quitHoldingTheEngineLockThenJoin(const std::string& noteFile)
{
    static hostchild::cJoiningEngine engine;
    engine.beforeJoin = [] { gEngine.unlock(); };
    gEngine.lock();
    engine.audio = playOnAnAudioThread(&answerUnderTheEngineLock, &engine.stop);
    quitOnceTheAudioThreadIsOut(noteFile, gAudioWaitsForTheEngine);
}

// The audio thread comes back from the host's transport after exit stopped waiting for it: its
// block ends (nothing of what it reaches is gone) and the host's join returns; nothing parks it.
TEST(AaxExitFromInsideACall, AHostWhoseEngineJoinsItsAudioThreadAfterAQueryThatOutlastedExitsWaitEnds)
{
    const struct {
        const char* name;
        void (*host)(const std::string&);
    } hosts[] = {
        {"a 400 ms transport query", &quitDuringASlowTransportQuery},
        {"the engine lock let go as the engine goes", &quitHoldingTheEngineLockThenJoin},
    };
    for (const auto& host : hosts)
        EXPECT_EQ(hostchild::exitsWithin(host.host, "pelmor-aax-exit-join-", 3.0), "") << host.name;
}

// ---- exit while an instance opens from a slow share ----

// Shows no box: counts, and ends the process with 7 at an alert raised once exit has begun.
class cNoAlertAtExit : public iAlertHandler {
public:
    bool showAlert(const std::string&, const std::string& text) override
    {
        shown.fetch_add(1);
        if (filewaits::exiting()) {
            std::fprintf(stderr, "an alert after exit began: %s\n", text.c_str());
            std::_Exit(7);
        }
        return true;
    }
    std::atomic<int> shown{0};
};

// PelmorAAX.so: a worker makes the first instance (which opens it); the main thread quits
// delayMs in.
[[noreturn]] void quitWhileAWorkerCreates(tCreate create, int delayMs)
{
    std::thread([create] {
        create();
        for (;;)
            ::pause();
    }).detach();
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    hostchild::noteTime(std::string(std::getenv("HOME")) + "/quit-at.txt");
    std::exit(0);
}

[[noreturn]] void quitIntoTheLibrarysOpening(int delayMs)
{
    quitWhileAWorkerCreates(effectCreator(registeredModule()), delayMs);
}

// The adapter in this process over the demo app, its alerts counted by a handler that fails at
// one raised after exit began; the domains other than the app's in the home. A worker makes the
// first instance; the main thread quits delayMs in.
[[noreturn]] void quitIntoAnOpeningInProcess(int delayMs)
{
    static cNoAlertAtExit alerts;  // in use until the process ends
    setAlertHandler(&alerts);
    const std::string home = std::getenv("HOME");
    std::vector<std::pair<std::string, std::string>> domains = {{"app", std::string(PELMOR_DEMO_APP_DIR) + "/"}};
    for (const char* domain : {"user", "logs", "cache", "temp"}) {
        std::filesystem::create_directories(home + "/" + domain);
        domains.emplace_back(domain, home + "/" + domain + "/");
    }
    setPelmorDomainOverrides(domains);
    auto* description = new cFakeDescriptionHost;  // a host quitting frees nothing
    {
        AAX_VCollection collection(description->Root());
        if (DescribeEffects(&collection) != AAX_SUCCESS)
            std::_Exit(3);
    }
    quitWhileAWorkerCreates(effectCreator(*description), delayMs);
}

// Every file call 50 ms slower (a slow share), the host quits 300, 600 or 1,000 ms into the first
// opening, of PelmorAAX.so and of the adapter in the host's own process (where an alert handler
// watches): the read that exit finds waiting is the opening's stop, not a file that did not
// answer. Exit ends soon with 0, raises no alert, and the log tells of no stalled file.
TEST(AaxExitWhileOpening, AHostThatQuitsWhileAnOpenReadsFromASlowShareEndsSoonWithoutAlert)
{
    namespace fs = std::filesystem;
    if (!fs::exists(PELMOR_STALL_SO) || !fs::exists(std::string(PELMOR_DEMO_APP_DIR) + "/Params.csv"))
        GTEST_SKIP() << "needs the stall library and the demo content";
    struct sCase {
        const char* host;
        std::function<void(int)> quit;
        std::string (*logFolder)(const std::string& home);
    };
    const sCase cases[] = {
        {"PelmorAAX.so", &quitIntoTheLibrarysOpening, &hostchild::logFolder},
        {"the adapter in-process", &quitIntoAnOpeningInProcess,
         [](const std::string& home) { return home + "/logs"; }},
    };
    // The children run this test again: they find the folder through the environment.
    const char* made = std::getenv("PELMOR_AAX_EXIT_SLOW_HOME");
    const std::string home = made ? std::string(made) : hostchild::freshHome("pelmor-aax-exit-slow-");
    const std::string note = home + "/quit-at.txt";
    if (made)
        ::setenv("HOME", made, 1);  // the test program made a home of its own as the child started
    const busycore::cScopedVariable folder("PELMOR_AAX_EXIT_SLOW_HOME", home);
    const busycore::cScopedVariable preload("LD_PRELOAD", PELMOR_STALL_SO);
    const busycore::cScopedVariable slow("PELMOR_SLOW_MS", "50");
    const busycore::cScopedVariable everything("PELMOR_SLOW_PATHS", "*");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const sCase& c : cases) {
        bool logged = false;  // a host that quits early on a slow machine may have logged nothing yet
        for (const int delayMs : {300, 600, 1000}) {
            if (!made) {
                fs::remove(note);
                fs::remove_all(c.logFolder(home));
            }
            EXPECT_EXIT(c.quit(delayMs), ::testing::ExitedWithCode(0), "") << c.host << ", " << delayMs << " ms";
            if (made)
                continue;
            const double quit = hostchild::notedTime(note);
            EXPECT_GT(quit, 0.0) << c.host << ", " << delayMs << " ms: the host never quit";
            const double took = hostchild::monotonicSeconds() - quit;
            std::printf("%s, quitting %d ms in: exit took %.2f s\n", c.host, delayMs, took);
            EXPECT_LT(took, 2.0 + hostchild::kSanitizerExitSeconds) << c.host << ", " << delayMs << " ms";
            EXPECT_EQ(hostchild::exitLogFaultsIn(c.logFolder(home), false), "") << c.host << ", " << delayMs << " ms";
            logged = logged || !hostchild::logTexts(c.logFolder(home)).empty();
        }
        if (!made)
            EXPECT_TRUE(logged) << c.host << ": no host logged anything in " << c.logFolder(home);
    }
    if (!HasFailure() && !made)
        fs::remove_all(home);
}

}  // namespace aaxexitopening
