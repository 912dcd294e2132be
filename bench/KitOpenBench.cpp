// Opening a kit's WAV samples, against the least a kit open has to do: list the kit's folders
// and read every WAV file's header, one file after another on the calling thread. The demo kit;
// a big kit (several GB) when PELMOR_BIG_KIT names its folder (scripts/bigkit makes one); and a
// kit of many small files, 6,912 (pelmor-demokit --wav-only --layers 12 --alternates 16
// --length 1), made on first use into the temp folder and kept there, or the folder that
// PELMOR_FILES_KIT names. Every benchmark runs one untimed pass first, so the files are in the
// page cache. CPU times are the whole process's, the reader threads' included.
//   BM_KitOpenHeaderRead/<kit>  list the folders, open, read the header (4 KiB), close
//   BM_KitOpen/<kit>            register every file with a fresh streaming sample manager
//   BM_KitOpenWithHeads/<kit>   the same, then every file's head resident (for information;
//                               not for the 6,912-file kit)
//   BM_KitOpenWhole/demo        the whole-in-memory registration
//   BM_KitOpenBusyCore/<kit>, BM_KitOpenWithHeadsBusyCore/<kit>
//                               the same on one processor that a spinning thread shares (a host
//                               playing other tracks); their CPU time leaves the spinner's out
// The open benchmarks report "x_header_read" and "x_header_read_cpu": their wall and CPU time
// over the header read's, "cpu_ms": its CPU time, "reader_threads": the sample reader threads
// an open started, and "threads": all the threads it started.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AESampleManager.h"
#include "AEWavSample.h"
#include "ScanForResources.h"

namespace {

using tClock = std::chrono::steady_clock;

struct sKit {
    std::string folder;
    std::string error;  // why its benchmarks are skipped
    std::vector<std::string> sampleNames;  // base names of its WAV files
    int64_t bytes = 0;
};

// Wall and process CPU seconds.
struct sCost {
    double wall = 0.0;
    double cpu = 0.0;
};

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double clockSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The calling thread pinned to one of its processors, with a thread that spins beside it there
// (threads it starts meanwhile inherit the pin). Let go, it stops the spinner and unpins.
class cBusyCore {
public:
    cBusyCore() {
        if (sched_getaffinity(0, sizeof fPrevious, &fPrevious) != 0)
            throw std::runtime_error("cannot read the thread's processors");
        int cpu = 0;
        while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &fPrevious))
            ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (cpu == CPU_SETSIZE || sched_setaffinity(0, sizeof one, &one) != 0)
            throw std::runtime_error("cannot pin the thread to one processor");
        fSpinner = std::thread([this] {
            while (!fStop.load(std::memory_order_relaxed)) {
            }
        });
        pthread_getcpuclockid(fSpinner.native_handle(), &fSpinnerClock);
    }
    ~cBusyCore() {
        fStop.store(true);
        fSpinner.join();
        sched_setaffinity(0, sizeof fPrevious, &fPrevious);
    }
    cBusyCore(const cBusyCore&) = delete;
    cBusyCore& operator=(const cBusyCore&) = delete;
    double spinnerCpuSeconds() const { return clockSeconds(fSpinnerClock); }

private:
    cpu_set_t fPrevious{};
    std::atomic<bool> fStop{false};
    clockid_t fSpinnerClock = CLOCK_PROCESS_CPUTIME_ID;
    std::thread fSpinner;
};

// Measures from construction to take(); the CPU time of a busy core's spinner left out.
class cCostClock {
public:
    explicit cCostClock(const cBusyCore* busy = nullptr)
        : fBusy(busy), fWall(tClock::now()), fCpu(processCpuSeconds() - spinnerCpu()) {}
    sCost take() const {
        return {std::chrono::duration<double>(tClock::now() - fWall).count(),
                processCpuSeconds() - spinnerCpu() - fCpu};
    }

private:
    double spinnerCpu() const { return fBusy ? fBusy->spinnerCpuSeconds() : 0.0; }
    const cBusyCore* fBusy;
    tClock::time_point fWall;
    double fCpu;
};

// The ids of the process's threads now.
std::set<long> threadIds() {
    std::set<long> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ids.insert(std::atol(entry->d_name));
        closedir(dir);
    }
    return ids;
}

bool isWavName(const char* name) {
    const size_t n = std::strlen(name);
    return n > 4 && strcasecmp(name + n - 4, ".wav") == 0;
}

// Calls found(folder, name) for every WAV file under a folder; false when it cannot be listed.
bool listWavFiles(const std::string& folder, const std::function<void(const std::string&, const char*)>& found) {
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return false;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (entry->d_type == DT_DIR)
            listWavFiles(folder + "/" + entry->d_name, found);
        else if (isWavName(entry->d_name))
            found(folder, entry->d_name);
    }
    closedir(dir);
    return true;
}

sKit findKit(const std::string& folder, const char* missing) {
    sKit kit;
    kit.folder = folder;
    if (folder.empty()) {
        kit.error = missing;
        return kit;
    }
    const bool listed = listWavFiles(folder, [&](const std::string& in, const char* name) {
        const std::string path = in + "/" + name;
        if (FILE* f = std::fopen(path.c_str(), "rb")) {
            std::fseek(f, 0, SEEK_END);
            kit.bytes += std::ftell(f);
            std::fclose(f);
        }
        kit.sampleNames.emplace_back(name, std::strlen(name) - 4);
    });
    if (!listed || kit.sampleNames.empty())
        kit.error = "no WAV files in " + folder;
    return kit;
}

// The header of a WAV file: its first 4 KiB, walked up to the data chunk.
bool readHeader(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n < 12 || std::memcmp(buffer, "RIFF", 4) != 0 || std::memcmp(buffer + 8, "WAVE", 4) != 0)
        return false;
    for (ssize_t at = 12; at + 8 <= n;) {
        if (std::memcmp(buffer + at, "data", 4) == 0)
            return true;
        const uint32_t size = buffer[at + 4] | buffer[at + 5] << 8 | buffer[at + 6] << 16 | uint32_t(buffer[at + 7]) << 24;
        at += 8 + static_cast<ssize_t>(size) + (size & 1);
    }
    return false;
}

// Files whose header was read, or -1 when one could not be.
int readAllHeaders(const sKit& kit) {
    int files = 0;
    bool failed = false;
    listWavFiles(kit.folder, [&](const std::string& in, const char* name) {
        if (readHeader(in + "/" + name))
            ++files;
        else
            failed = true;
    });
    return failed ? -1 : files;
}

// A kit load's registration: the kit folder scanned into a fresh manager.
std::shared_ptr<scAESampleManager> registerKit(const sKit& kit, bool streamWav) {
    setSampleStreamingSettings({streamWav, 0});
    std::shared_ptr<scAESampleManager> manager = createSampleManager();
    setSampleStreamingSettings({});
    std::shared_ptr<cScanForResources> scanner = createScanForResources();
    scanner->addAction(manager->asScanForResourcesAction(), nullptr);
    scanner->scanFolder(kit.folder, false, true, true);
    if (manager->getRegisteredCount() != static_cast<int>(kit.sampleNames.size()))
        throw std::runtime_error("registered " + std::to_string(manager->getRegisteredCount()) + " of " +
                                 std::to_string(kit.sampleNames.size()) + " samples");
    return manager;
}

// Every sample's head asked for and loaded by the started worker; the sources keep a user.
void loadHeads(scAESampleManager& manager, const sKit& kit) {
    for (const std::string& name : kit.sampleNames) {
        iAESampleDataSupplier* source = manager.findSample(name);
        source->addUsers(1);
        source->requestRange(3, 0, 32768);
    }
    manager.start();
    while (!manager.isIdle())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void releaseHeads(scAESampleManager& manager, const sKit& kit) {
    for (const std::string& name : kit.sampleNames)
        manager.findSample(name)->addUsers(-1);
}

// The 6,912-file kit's folder: PELMOR_FILES_KIT, or made once by the build's pelmor-demokit into
// the temp folder (a ".made" file there once it is whole). Empty, with why, when it cannot be.
std::string makeFilesKit(std::string& error) {
    if (const char* given = std::getenv("PELMOR_FILES_KIT"))
        return given;
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path(ec) / "pelmor-bench-kit-l12-a16";
    if (!fs::exists(dir / ".made")) {
        fs::remove_all(dir, ec);
        const std::string tool = std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-demokit";
        std::vector<std::string> args = {tool, dir.string(), "--wav-only", "--layers", "12", "--alternates", "16",
                                         "--length", "1"};
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int status = -1;
        const int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned == 0)
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        if (spawned != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            error = "could not make the 6,912-file kit with " + tool + " in " + dir.string();
            return "";
        }
        std::ofstream(dir / ".made") << "made by pelmor-bench\n";
    }
    return (dir / "wav").string();
}

// Cost of a header read pass of each kit, as the header benchmark measured it.
std::map<const sKit*, sCost>& headerReadCosts() {
    static std::map<const sKit*, sCost> costs;
    return costs;
}

sCost measureHeaderRead(const sKit& kit) {
    auto it = headerReadCosts().find(&kit);
    if (it != headerReadCosts().end())
        return it->second;
    // Not run in this process (filtered out): the best of a few passes.
    readAllHeaders(kit);
    sCost best{1e30, 1e30};
    for (int i = 0; i < 5; ++i) {
        const cCostClock clock;
        readAllHeaders(kit);
        const sCost cost = clock.take();
        best.wall = std::min(best.wall, cost.wall);
        best.cpu = std::min(best.cpu, cost.cpu);
    }
    headerReadCosts()[&kit] = best;
    return best;
}

void reportKit(benchmark::State& state, const sKit& kit) {
    state.counters["files"] = static_cast<double>(kit.sampleNames.size());
    state.counters["MB"] = static_cast<double>(kit.bytes) / 1048576.0;
}

void BM_KitOpenHeaderRead(benchmark::State& state, const sKit* kit) {
    if (!kit->error.empty()) {
        state.SkipWithError(kit->error.c_str());
        return;
    }
    if (readAllHeaders(*kit) != static_cast<int>(kit->sampleNames.size())) {
        state.SkipWithError("a WAV header could not be read");
        return;
    }
    sCost total;
    for (auto _ : state) {
        const cCostClock clock;
        benchmark::DoNotOptimize(readAllHeaders(*kit));
        const sCost cost = clock.take();
        total.wall += cost.wall;
        total.cpu += cost.cpu;
    }
    const double n = static_cast<double>(state.iterations());
    headerReadCosts()[kit] = {total.wall / n, total.cpu / n};
    reportKit(state, *kit);
}

// One open benchmark: open(kit) is timed, close(kit) is not. Busy: on a processor a spinning
// thread shares.
template <class Open>
void runOpen(benchmark::State& state, const sKit* kit, Open open, bool busy = false) {
    if (!kit->error.empty()) {
        state.SkipWithError(kit->error.c_str());
        return;
    }
    try {
        std::unique_ptr<cBusyCore> core;
        if (busy)
            core = std::make_unique<cBusyCore>();
        open();  // warms the page cache
        sCost total;
        size_t readers = 0;
        size_t threads = 0;
        for (auto _ : state) {
            state.PauseTiming();
            const std::set<long> before = threadIds();
            state.ResumeTiming();
            const cCostClock clock(core.get());
            std::shared_ptr<scAESampleManager> manager = open();
            const sCost cost = clock.take();
            total.wall += cost.wall;
            total.cpu += cost.cpu;
            state.PauseTiming();
            for (long id : threadIds())
                threads += !before.count(id);
            if (cAEWavCache* cache = manager->getWavCache())
                readers += cache->readers().getThreadsStarted();
            manager.reset();
            state.ResumeTiming();
        }
        const double n = static_cast<double>(state.iterations());
        const sCost headerRead = measureHeaderRead(*kit);
        state.counters["x_header_read"] = total.wall / n / headerRead.wall;
        state.counters["x_header_read_cpu"] = total.cpu / n / headerRead.cpu;
        // Reader threads an open started: a local disk needs one or two.
        state.counters["reader_threads"] = static_cast<double>(readers) / n;
        state.counters["threads"] = static_cast<double>(threads) / n;
        state.counters["cpu_ms"] = total.cpu / n * 1000.0;
        reportKit(state, *kit);
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_KitOpen(benchmark::State& state, const sKit* kit) {
    runOpen(state, kit, [&] { return registerKit(*kit, true); });
}

void BM_KitOpenBusyCore(benchmark::State& state, const sKit* kit) {
    runOpen(state, kit, [&] { return registerKit(*kit, true); }, true);
}

void BM_KitOpenWithHeads(benchmark::State& state, const sKit* kit, bool busy) {
    int64_t cacheBytes = 0;
    runOpen(state, kit, [&] {
        std::shared_ptr<scAESampleManager> manager = registerKit(*kit, true);
        loadHeads(*manager, *kit);
        cacheBytes = manager->getWavCache()->getHeadBytes() + manager->getWavCache()->getUsedBytes();
        // The sources are let go before the manager (untimed with it) stops.
        releaseHeads(*manager, *kit);
        return manager;
    }, busy);
    state.counters["cache_MB"] = static_cast<double>(cacheBytes) / 1048576.0;
}

void BM_KitOpenWhole(benchmark::State& state, const sKit* kit) {
    runOpen(state, kit, [&] { return registerKit(*kit, false); });
}

// The 6,912-file kit, made and listed when a benchmark of it first runs.
const sKit* filesKit() {
    static const sKit kit = [] {
        std::string error;
        const std::string folder = makeFilesKit(error);
        return findKit(folder, error.c_str());
    }();
    return &kit;
}

// A benchmark of a kit that is found when the benchmark runs.
template <void (*Benchmark)(benchmark::State&, const sKit*)>
void ofLazyKit(benchmark::State& state, const sKit* (*kit)()) {
    Benchmark(state, kit());
}

const bool gRegistered = [] {
    static const sKit demo =
        findKit(std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav", "the demo kit is built with the bench");
    const char* big = std::getenv("PELMOR_BIG_KIT");
    static const sKit bigKit = findKit(big ? big : "", "PELMOR_BIG_KIT is not set: scripts/bigkit makes the big kit");
    // Process CPU, so that the sample manager's reader threads count; the real time decides.
    const auto timed = [](benchmark::internal::Benchmark* b) {
        b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
    };
    for (const auto& [label, kit] : {std::pair<const char*, const sKit*>{"demo", &demo}, {"big", &bigKit}}) {
        const std::string suffix = std::string("/") + label;
        timed(benchmark::RegisterBenchmark(("BM_KitOpenHeaderRead" + suffix).c_str(), BM_KitOpenHeaderRead, kit));
        timed(benchmark::RegisterBenchmark(("BM_KitOpen" + suffix).c_str(), BM_KitOpen, kit));
        timed(benchmark::RegisterBenchmark(("BM_KitOpenBusyCore" + suffix).c_str(), BM_KitOpenBusyCore, kit));
        timed(benchmark::RegisterBenchmark(("BM_KitOpenWithHeads" + suffix).c_str(), BM_KitOpenWithHeads, kit, false));
        timed(benchmark::RegisterBenchmark(("BM_KitOpenWithHeadsBusyCore" + suffix).c_str(), BM_KitOpenWithHeads, kit, true));
        if (kit == &demo)
            timed(benchmark::RegisterBenchmark(("BM_KitOpenWhole" + suffix).c_str(), BM_KitOpenWhole, kit));
    }
    timed(benchmark::RegisterBenchmark("BM_KitOpenHeaderRead/files6912", ofLazyKit<BM_KitOpenHeaderRead>, filesKit));
    timed(benchmark::RegisterBenchmark("BM_KitOpen/files6912", ofLazyKit<BM_KitOpen>, filesKit));
    timed(benchmark::RegisterBenchmark("BM_KitOpenBusyCore/files6912", ofLazyKit<BM_KitOpenBusyCore>, filesKit));
    return true;
}();

}  // namespace
