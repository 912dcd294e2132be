// Loading the demo kit's stacks through the process globals, from its folder and from its
// content pack, with the page cache warm and dropped, beside a plain read(2) of the bytes that
// loading reads: every file of the kit whole (WAV samples are held in memory).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "PelmorGlobalsImpl.h"
#include "ScanForResources.h"
#include "StringUtils.h"

namespace {

namespace fs = std::filesystem;

std::string demoKitFolder() { return std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav/"; }
std::string demoKitPack() {
    return std::string(PELMOR_BINARY_DIR) +
           "/demo-content/Vemora Audio/Brontal 2/App/DemoKit-wav.tarnbox";
}

// A pack yields a list of just itself, a folder each regular file at any depth. The iterator
// throws on a missing path, so callers test fs::exists first.
std::vector<std::string> filesOf(const std::string& folderOrFile) {
    std::vector<std::string> files;
    if (fs::is_regular_file(folderOrFile)) {
        files.push_back(folderOrFile);
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folderOrFile))
        if (entry.is_regular_file())
            files.push_back(entry.path().string());
    return files;
}

// Drops the files' clean pages from the page cache (no privileges needed).
void dropPages(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        // A file that cannot be opened is passed over. In the advice call, offset 0 with length 0
        // means the whole file.
        const int fd = ::open(file.c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// A temporary tree for the domains that the globals always use.
class cBenchDomains {
public:
    cBenchDomains() {
        // The process id in the name keeps benchmark runs going on at the same time out of each
        // other's trees.
        fRoot = (fs::temp_directory_path() / ("pelmor-bench-globals-" + std::to_string(::getpid())))
                    .string();
        for (const char* domain : {"app", "user", "logs"})
            fs::create_directories(fRoot + "/" + domain);
    }
    ~cBenchDomains() {
        // The log path is cleared first because the logs folder lies in the tree removed below.
        // The error_code overload reports a failed removal instead of throwing, and a throw out of
        // a destructor would end the process.
        setLogFilePath(std::string());
        std::error_code error;
        fs::remove_all(fRoot, error);
    }
    // A new instance per call, so each iteration's globals get their own.
    std::shared_ptr<iIOResourceInstance> makeIO(const std::string& kit) const {
        auto io = std::make_shared<cIOResourceInstance>();
        for (const char* domain : {"app", "user", "logs"})
            io->setDomainPath(domain, utf8ToWide(fRoot + "/" + domain + "/"));
        io->setDomainPath("kit", utf8ToWide(kit));
        return io;
    }

private:
    std::string fRoot;
};

// The timed part runs from building the IO instance to destroying the globals, which are local to
// the loop body and so end before the next pause. The domains sit outside the loop and outlive
// them.
void loadStacks(benchmark::State& state, const std::string& kit, bool cold) {
    if (!fs::exists(kit)) {
        state.SkipWithError("demo content not generated");
        return;
    }
    cBenchDomains domains;
    const std::vector<std::string> files = filesOf(kit);
    for (auto _ : state) {
        state.PauseTiming();
        // Cleared in warm runs too: warm and cold differ only in the page cache. The previous
        // iteration's globals are gone by now.
        clearScanCache();
        if (cold)
            dropPages(files);
        state.ResumeTiming();
        cPelmorGlobals globals(makePelmorGlobalsSetup(domains.makeIO(kit)));
        globals.loadStacks({"kit"});
        benchmark::DoNotOptimize(globals.getMultiSample(100001, 36));
    }
}

// Always reads the kit's folder, so the pack runs are compared with the same loose files.
void plainRead(benchmark::State& state, bool cold) {
    const std::string kit = demoKitFolder();
    if (!fs::exists(kit)) {
        state.SkipWithError("demo content not generated");
        return;
    }
    const std::vector<std::string> files = filesOf(kit);
    // 1 << 20 is 1 MiB: a file of 2.5 MiB takes at least three reads with data and a last one
    // returning 0.
    std::vector<char> buffer(1 << 20);
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            dropPages(files);
            state.ResumeTiming();
        }
        size_t total = 0;
        for (const std::string& file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd < 0)
                continue;
            // Short reads are fine: the loop runs until 0 at the end of the file, or -1 on an
            // error.
            ssize_t n;
            while ((n = ::read(fd, buffer.data(), buffer.size())) > 0)
                total += static_cast<size_t>(n);
            ::close(fd);
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_GlobalsLoadStacksFolderWarm(benchmark::State& s) { loadStacks(s, demoKitFolder(), false); }
void BM_GlobalsLoadStacksFolderCold(benchmark::State& s) { loadStacks(s, demoKitFolder(), true); }
void BM_GlobalsLoadStacksPackWarm(benchmark::State& s) { loadStacks(s, demoKitPack(), false); }
void BM_GlobalsLoadStacksPackCold(benchmark::State& s) { loadStacks(s, demoKitPack(), true); }
void BM_GlobalsPlainReadWarm(benchmark::State& s) { plainRead(s, false); }
void BM_GlobalsPlainReadCold(benchmark::State& s) { plainRead(s, true); }

}  // namespace

BENCHMARK(BM_GlobalsLoadStacksFolderWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobalsLoadStacksFolderCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobalsLoadStacksPackWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobalsLoadStacksPackCold)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobalsPlainReadWarm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobalsPlainReadCold)->Unit(benchmark::kMillisecond);
