// Pelmor.so closed and unloaded by its host while sample file reads hang (a network disk that
// stopped answering), the disk answering afterwards: the reads return into code that must still
// be there. Run in a child process under the preloaded stall library (tests/plugin-so/stall),
// which holds the reads of the demo kit's pack until released.
#include <dirent.h>
#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HostChild.h"
#include "images/PeakMemory.h"
#include "plugin-so/stall/StallControls.h"
#include "tools/host/HostAbi.h"

namespace unloadstall {

using stalltest::sStall;
using stalltest::stallControls;
using stalltest::waitFor;

using namespace hostabi;

const std::string kPlugin = PELMOR_PLUGIN_SO;
const std::string kStall = PELMOR_STALL_SO;
const std::string kAppDir = PELMOR_DEMO_APP_DIR;

intptr_t quietHost(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    // A live host (no offline level): its blocks never wait for the kit or a read.
    return opcode == hostop::version ? 2400 : 0;
}

intptr_t dispatch(PluginRecord& r, int32_t opcode, intptr_t value = 0, float opt = 0.0f)
{
    return r.dispatcher(&r, opcode, 0, value, nullptr, opt);
}

int threadsNamed(const std::string& wanted)
{
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.')
                continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            n += name == wanted;
        }
        ::closedir(dir);
    }
    return n;
}

bool mapped(const std::string& path)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos)
            return true;
    return false;
}

// Silent 256-frame blocks through a record.
class cBlocks {
public:
    explicit cBlocks(PluginRecord& r)
        : fRecord(r), fBuffers(static_cast<size_t>(r.outputCount), std::vector<float>(256)), fIn(256),
          fInputs(static_cast<size_t>(std::max(r.inputCount, 1)), fIn.data())
    {
        for (auto& b : fBuffers)
            fOutputs.push_back(b.data());
    }
    void play() { fRecord.process(&fRecord, fInputs.data(), fOutputs.data(), 256); }

private:
    PluginRecord& fRecord;
    std::vector<std::vector<float>> fBuffers;
    std::vector<float*> fOutputs;
    std::vector<float> fIn;
    std::vector<float*> fInputs;
};

// The plug-in library loaded in the child, or exit 4.
struct sLoaded {
    void* library;
    EntryPoint entry;
};

sLoaded loadPlugin(const std::string& path)
{
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    auto entry = library ? reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain")) : nullptr;
    if (!entry) {
        std::fprintf(stderr, "no plug-in: %s\n", ::dlerror());
        std::_Exit(4);
    }
    return {library, entry};
}

// A host that renders offline: its blocks wait for the kit.
intptr_t offlineHost(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    if (opcode == hostop::processLevel)
        return 4;
    return opcode == hostop::version ? 2400 : 0;
}

// One instance of the plug-in made and opened for 48 kHz and 256-frame blocks, not yet playing;
// the child exits 4 when there is none.
PluginRecord* openInstance(EntryPoint entry, const std::string& what, HostCallback host = &quietHost)
{
    PluginRecord* r = entry(host);
    if (!r) {
        std::fprintf(stderr, "no record: %s\n", what.c_str());
        std::_Exit(4);
    }
    dispatch(*r, op::open);
    dispatch(*r, op::setRate, 0, 48000.0f);
    dispatch(*r, op::setBlock, 256);
    return r;
}

// The child: plays until reads of the kit hang, closes and unloads the plug-in, lets the reads
// return, and exits 0 once every reader has ended; another code tells what did not happen.
[[noreturn]] void unloadWhileReadsHang()
{
    const sStall stall = stallControls();
    auto held = stall.held;
    const sLoaded plugin = loadPlugin(kPlugin);
    PluginRecord* r = openInstance(plugin.entry, "the first");
    // The files were found and registered; from now on the disk hangs.
    stall.arm();
    dispatch(*r, op::mains, 1);
    cBlocks blocks(*r);
    const bool hanging = waitFor(
        [&] {
            blocks.play();
            return held() > 0;
        },
        std::chrono::seconds(60));
    if (!hanging) {
        std::fprintf(stderr, "no read of the kit was made\n");
        std::_Exit(5);
    }
    const int hung = held();
    dispatch(*r, op::mains, 0);
    dispatch(*r, op::close);
    ::dlclose(plugin.library);
    std::fprintf(stderr, "closed and unloaded with %d reads held; plug-in still mapped: %s\n", hung,
                 mapped(kPlugin) ? "yes" : "no");
    stall.release();
    // The readers return into the plug-in's code and end.
    if (!waitFor([] { return threadsNamed("pelmor-reads") == 0; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "%d readers still there\n", threadsNamed("pelmor-reads"));
        std::_Exit(6);
    }
    std::_Exit(0);
}

// What the process holds, less the free pages the allocator keeps for later (which a round
// of opening the plug-in's boot leaves spread through its arenas).
long residentKilobytes()
{
    ::malloc_trim(0);
    return static_cast<long>(imagetest::statusKilobytes("VmRSS:"));
}

// The child: opens and closes an instance once as usual, then 6 times while every read of the
// kit's Ride files hangs (a host reopening a project on a share that stopped answering). A
// close keeps only what the hung reads need, and each reopen sends the hung files no second
// read: exits 0 when the 6th close leaves at most 8 reader threads more than the 1st and
// (outside the sanitizers, which keep freed memory) the 1st close at most 12 MB more than the
// plain one, and the 6th at most 12 MB more than the 1st.
[[noreturn]] void reopenWhileReadsHang(const std::string& plugin)
{
    const sStall stall = stallControls();
    auto held = stall.held;
    const EntryPoint entry = loadPlugin(plugin).entry;
    // The files that hang: the kit's Ride samples.
    const std::string samples = plugin.substr(0, plugin.rfind("/lib/")) + "/App/DemoKit/Samples/";
    int hungFiles = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(samples + "Ride"))
        hungFiles += e.is_regular_file();
    int threadsAfterFirst = 0;
    long residentAfterPlain = 0;
    long residentAfterFirst = 0;
    {
        // The plain close: every read answered.
        PluginRecord* r = openInstance(entry, "the plain round");
        dispatch(*r, op::mains, 1);
        cBlocks blocks(*r);
        for (int i = 0; i < 200; ++i)
            blocks.play();
        dispatch(*r, op::mains, 0);
        dispatch(*r, op::close);
        residentAfterPlain = residentKilobytes();
        std::fprintf(stderr, "plain close: %ld kB resident\n", residentAfterPlain);
    }
    for (int round = 1; round <= 6; ++round) {
        PluginRecord* r = openInstance(entry, "round " + std::to_string(round));
        if (round == 1)
            stall.arm();  // registered; from now on the disk hangs
        dispatch(*r, op::mains, 1);
        cBlocks blocks(*r);
        // The first instance plays until every hung file has been asked for; each later one
        // as long as a host would before it closes again.
        int played = 0;
        const bool hanging = waitFor(
            [&] {
                blocks.play();
                return ++played >= 200 && held() >= (round == 1 ? hungFiles : 1);
            },
            std::chrono::seconds(120));
        if (!hanging) {
            std::fprintf(stderr, "round %d: %d of %d hung files were asked for\n", round, held(), hungFiles);
            std::_Exit(5);
        }
        dispatch(*r, op::mains, 0);
        dispatch(*r, op::close);
        const int threads = threadsNamed("pelmor-reads");
        const long resident = residentKilobytes();
        std::fprintf(stderr, "round %d: %d reads held, %d reader threads, %ld kB resident\n", round, held(), threads,
                     resident);
        if (round == 1) {
            threadsAfterFirst = threads;
            residentAfterFirst = resident;
        }
    }
    const int moreThreads = threadsNamed("pelmor-reads") - threadsAfterFirst;
    const long keptKilobytes = residentAfterFirst - residentAfterPlain;
    const long moreKilobytes = residentKilobytes() - residentAfterFirst;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const bool memoryBounded = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    const bool memoryBounded = true;
#else
    const bool memoryBounded = keptKilobytes <= 12 * 1024 && moreKilobytes <= 12 * 1024;
#endif
#else
    const bool memoryBounded = keptKilobytes <= 12 * 1024 && moreKilobytes <= 12 * 1024;
#endif
    stall.release();
    if (!waitFor([] { return threadsNamed("pelmor-reads") == 0; }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "%d readers still there\n", threadsNamed("pelmor-reads"));
        std::_Exit(6);
    }
    if (moreThreads > 8 || !memoryBounded) {
        std::fprintf(stderr,
                     "the 1st close kept %ld kB more than the plain one; after the 6th: %d more reader threads and "
                     "%ld kB more than after the 1st\n",
                     keptKilobytes, moreThreads, moreKilobytes);
        std::_Exit(7);
    }
    for (FILE* out : {stderr, stdout})
        std::fprintf(out, "reopened: %ld kB kept by the 1st close, %d more reader threads, %ld kB more after the 6th\n",
                     keptKilobytes, moreThreads, moreKilobytes);
    std::fflush(stdout);
    std::_Exit(0);
}

// The child: an instance opens while the kit's Ride and Crash files hang (a share that stopped
// answering), plays and is closed; another opens at once and renders offline, and the share
// answers 3 s later. The reads the closed instance left out keep their own clock, so the new
// instance's first offline block waits for them and plays Ride and Crash: exits 0 when it does.
[[noreturn]] void reopenWhileTheSharePauses(const std::string& plugin)
{
    const sStall stall = stallControls();
    auto held = stall.held;
    const EntryPoint entry = loadPlugin(plugin).entry;
    const auto start = std::chrono::steady_clock::now();
    const auto since = [&start] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    {
        PluginRecord* r = openInstance(entry, "the first");
        dispatch(*r, op::mains, 1);
        cBlocks blocks(*r);
        int played = 0;
        if (!waitFor(
                [&] {
                    blocks.play();
                    return ++played >= 100 && held() > 0;
                },
                std::chrono::seconds(60))) {
            std::fprintf(stderr, "no read of Ride or Crash was made\n");
            std::_Exit(5);
        }
        dispatch(*r, op::mains, 0);
        dispatch(*r, op::close);
    }
    std::fprintf(stderr, "closed at %.1f s with %d reads held\n", since(), held());
    PluginRecord* r = openInstance(entry, "the reopened", &offlineHost);
    dispatch(*r, op::mains, 1);
    const double reopened = since();
    std::atomic<double> answered{0.0};
    std::thread share([&] {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        answered.store(since());
        stall.release();
    });
    // A crash and a ride hit at the start of the render, then one second of blocks.
    MidiEvent hits[2]{};
    const uint8_t notes[2][2] = {{49, 120}, {51, 100}};
    std::vector<uint8_t> listBytes(offsetof(EventList, events) + sizeof(MidiEvent*) * 2, 0);
    auto* list = reinterpret_cast<EventList*>(listBytes.data());
    MidiEvent** entries = list->events;  // room for two was allocated above
    for (int i = 0; i < 2; ++i) {
        hits[i].type = kMidiType;
        hits[i].byteSize = sizeof(MidiEvent);
        hits[i].data[0] = 0x99;
        hits[i].data[1] = notes[i][0];
        hits[i].data[2] = notes[i][1];
        entries[i] = &hits[i];
    }
    list->count = 2;
    std::vector<std::vector<float>> buffers(static_cast<size_t>(r->outputCount), std::vector<float>(256));
    std::vector<float*> outputs;
    for (auto& b : buffers)
        outputs.push_back(b.data());
    float crash = 0.0f;
    float ride = 0.0f;
    double firstBlock = 0.0;
    for (int block = 0; block < 188; ++block) {
        if (block == 0)
            r->dispatcher(r, op::events, 0, 0, list, 0.0f);
        for (auto& b : buffers)
            std::fill(b.begin(), b.end(), 0.0f);
        r->process(r, nullptr, outputs.data(), 256);
        if (block == 0)
            firstBlock = since();
        for (int i = 0; i < 256 && r->outputCount > 10; ++i) {
            crash = std::max(crash, std::fabs(buffers[9][size_t(i)]));
            ride = std::max(ride, std::fabs(buffers[10][size_t(i)]));
        }
    }
    share.join();
    dispatch(*r, op::mains, 0);
    dispatch(*r, op::close);
    // On the test's output too: the death test shows the child's errors only when it fails.
    for (FILE* out : {stderr, stdout})
        std::fprintf(out,
                     "reopened at %.1f s, the share answered at %.1f s, the first offline block came at %.1f s; "
                     "Crash peak %.3f, Ride peak %.3f\n",
                     reopened, answered.load(), firstBlock, crash, ride);
    std::fflush(stdout);
    if (crash < 0.01f || ride < 0.01f)
        std::_Exit(6);
    std::fprintf(stderr, "reopened offline: played every piece\n");
    std::_Exit(0);
}

// The child: an instance renders offline while the kit's Ride and Crash files hang, so its first
// block waits for the kit; the host quits from its main thread a moment into the render, noting
// when.
[[noreturn]] void quitWhileAnOfflineBlockWaitsForTheKit(const std::string& plugin, const std::string& noteFile)
{
    const sStall stall = stallControls();
    const EntryPoint entry = loadPlugin(plugin).entry;
    PluginRecord* r = openInstance(entry, "the offline one", &offlineHost);
    dispatch(*r, op::mains, 1);
    std::atomic<bool> rendering{false};
    std::thread([r, &rendering] {
        cBlocks blocks(*r);
        rendering.store(true);
        for (;;)
            blocks.play();
    }).detach();
    if (!waitFor([&] { return rendering.load() && stall.held() > 0; }, std::chrono::seconds(60))) {
        std::fprintf(stderr, "no offline block began, or no read of Ride or Crash was made\n");
        std::_Exit(5);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hostchild::noteTime(noteFile);
    std::exit(0);
}

class UnloadStalledRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::filesystem::exists(kPlugin) || !std::filesystem::exists(kStall) ||
            !std::filesystem::exists(kAppDir + "/DemoKit-wav.tarnbox"))
            GTEST_SKIP() << "needs Pelmor.so, the stall library and the demo content";
        home = std::filesystem::temp_directory_path().string() + "/pelmor-unload-stalled-" + std::to_string(::getpid());
        std::filesystem::remove_all(home);
        std::filesystem::create_directories(home);
        for (const char* name : {"HOME", "LD_PRELOAD", "PELMOR_STALL_PATHS", "PELMOR_STALL_ARM", "PELMOR_REOPEN_FOLDER"})
            if (const char* value = std::getenv(name))
                saved.emplace_back(name, value);
            else
                saved.emplace_back(name, std::string(1, '\0'));
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved)
            if (value == std::string(1, '\0'))
                ::unsetenv(name.c_str());
            else
                ::setenv(name.c_str(), value.c_str(), 1);
        if (!home.empty() && !HasFailure())
            std::filesystem::remove_all(home);
    }

    std::string unpackedDemoPlugin();
    std::string stalledUnpackedPlugin(const char* paths, const char* arm);

    std::string home;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(UnloadStalledRead, TheProcessLivesOnWhenReadsReturnAfterThePlugInWasUnloaded)
{
    // The child is this program run again, with the stall library preloaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LD_PRELOAD", kStall.c_str(), 1);
    ::setenv("PELMOR_STALL_PATHS", "*.tarnbox", 1);
    ::setenv("PELMOR_STALL_ARM", "call", 1);
    EXPECT_EXIT(unloadWhileReadsHang(), ::testing::ExitedWithCode(0), "closed and unloaded with [1-9][0-9]* reads held");
}

// A plug-in folder of its own whose app has the demo kit unpacked (the plug-in finds its app
// beside its real path), made once per test run; the child, this test run again, finds it
// through the environment.
std::string UnloadStalledRead::unpackedDemoPlugin()
{
    namespace fs = std::filesystem;
    if (const char* made = std::getenv("PELMOR_REOPEN_FOLDER"))
        return std::string(made) + "/lib/Pelmor.so";
    const std::string folder = home + "/plugin";
    fs::create_directories(folder + "/lib/installData");
    fs::create_directories(folder + "/App");
    fs::copy_file(kPlugin, folder + "/lib/Pelmor.so");
    fs::create_directory_symlink(folder + "/App", folder + "/lib/installData/installData_app");
    for (const fs::directory_entry& e : fs::directory_iterator(kAppDir))
        if (e.path().extension() != ".tarnbox")
            fs::create_symlink(e.path(), folder + "/App/" + e.path().filename().string());
    fs::copy(PELMOR_DEMO_KIT_DIR, folder + "/App/DemoKit", fs::copy_options::recursive);
    ::setenv("PELMOR_REOPEN_FOLDER", folder.c_str(), 1);
    return folder + "/lib/Pelmor.so";
}

// The unpacked demo plug-in for a child (this test run again): the stall library holds the files
// that match paths, from the start (arm null) or as arm says.
std::string UnloadStalledRead::stalledUnpackedPlugin(const char* paths, const char* arm)
{
    const std::string plugin = unpackedDemoPlugin();
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("LD_PRELOAD", kStall.c_str(), 1);
    ::setenv("PELMOR_STALL_PATHS", paths, 1);
    if (arm)
        ::setenv("PELMOR_STALL_ARM", arm, 1);
    else
        ::unsetenv("PELMOR_STALL_ARM");
    return plugin;
}

TEST_F(UnloadStalledRead, ReopeningWhileReadsHangAddsNoReadersAndHoldsNoMoreMemory)
{
    if (!std::filesystem::exists(std::string(PELMOR_DEMO_KIT_DIR) + "/kit.txt"))
        GTEST_SKIP() << "needs the unpacked demo kit";
    const std::string plugin = stalledUnpackedPlugin("*/DemoKit/Samples/Ride/*", "call");
    EXPECT_EXIT(reopenWhileReadsHang(plugin), ::testing::ExitedWithCode(0), "reopened: ");
}

TEST_F(UnloadStalledRead, AnInstanceReopenedWhileTheShareHangsWaitsForItOfflineAndPlaysEveryPiece)
{
    if (!std::filesystem::exists(std::string(PELMOR_DEMO_KIT_DIR) + "/kit.txt"))
        GTEST_SKIP() << "needs the unpacked demo kit";
    // Hung from the start: the first open's headers too.
    const std::string plugin =
        stalledUnpackedPlugin("*/DemoKit/Samples/Ride/*:*/DemoKit/Samples/Crash/*", nullptr);
    EXPECT_EXIT(reopenWhileTheSharePauses(plugin), ::testing::ExitedWithCode(0), "reopened offline: ");
}

// Exit waits for the block inside, which gives up its wait for the kit at once: the render will
// not be heard.
TEST_F(UnloadStalledRead, AHostThatQuitsWhileAnOfflineBlockWaitsForTheKitEndsAtOnce)
{
    if (!std::filesystem::exists(std::string(PELMOR_DEMO_KIT_DIR) + "/kit.txt"))
        GTEST_SKIP() << "needs the unpacked demo kit";
    const std::string plugin =
        stalledUnpackedPlugin("*/DemoKit/Samples/Ride/*:*/DemoKit/Samples/Crash/*", nullptr);
    // Beside the plug-in's folder, which the child finds as this test does.
    const std::string note = std::filesystem::path(plugin).parent_path().parent_path().parent_path().string() +
                             "/quit-at.txt";
    std::filesystem::remove(note);
    EXPECT_EXIT(quitWhileAnOfflineBlockWaitsForTheKit(plugin, note), ::testing::ExitedWithCode(0), "");
    const double quit = hostchild::notedTime(note);
    ASSERT_GT(quit, 0.0) << "the host never quit";
    const double took = hostchild::monotonicSeconds() - quit;
    std::printf("exit took %.2f s\n", took);
    EXPECT_LT(took, 1.0 + hostchild::kSanitizerExitSeconds);
}

}  // namespace unloadstall
