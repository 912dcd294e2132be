// Domain scans: a walk of a domain's folders and packs that bypasses the scan cache ("cold":
// the file system's own caches are warm), a scan answered by the cache, and a plain recursive
// directory listing of the same tree as the reference, all in the same process.
// Arguments: 0 = a generated tree (2000 files in 40 folders, 4 packs of 500 members),
// 1 = the demo content that the build writes (skipped when absent).
// Counters: "x_listing" = the scan's time over the listing's; "x_cached" = a cold walk's time
// over a cached scan's.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "IOResourceInstance.h"
#include "ScanForResources.h"
#include "StringUtils.h"
#include "TarnboxWriter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Tallies what one scan reports. Summing the lengths makes use of both strings, and the sum is
// what the caller shields from being optimised away.
class Counter : public iScanForResourcesAction {
public:
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef&) override {
        count += 1;
        bytes += folder.size() + name.size();
    }
    int64_t count = 0;
    size_t bytes = 0;
};

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// Built on the first call of get and shared by the benchmarks after that; the static object's
// destructor deletes it from disk when the process exits.
class GeneratedTree {
public:
    static GeneratedTree& get() {
        static GeneratedTree tree;
        return tree;
    }
    std::string folder;

private:
    GeneratedTree() {
        char templ[] = "/tmp/pelmor-scanbench-XXXXXX";
        // mkdtemp writes the final name into the array, so it must be writable. If it fails,
        // folder stays empty and the benchmarks skip themselves.
        fRoot = mkdtemp(templ) ? templ : "";
        if (fRoot.empty())
            return;
        folder = fRoot + "/domain";
        const std::vector<uint8_t> small(64, 7);
        // 20 kits with 50 + 50 files make the 2000 files, and each kit with its Samples folder
        // makes the 40 folders. This loop also creates the domain folder that the packs are
        // written into.
        for (int f = 0; f < 20; ++f) {
            const std::string dir = folder + "/Kit" + std::to_string(f);
            fs::create_directories(dir + "/Samples");
            for (int i = 0; i < 50; ++i)
                writeBytes(dir + "/" + std::to_string(100000 + i) + "_hit.stackv3", small);
            for (int i = 0; i < 50; ++i)
                writeBytes(dir + "/Samples/" + std::to_string(100000 + i) + "_hit_v1.wav", small);
        }
        for (int p = 0; p < 4; ++p) {
            std::vector<tarnbox::sMember> members;
            // A folder member: the flag is true and its content goes into children.
            tarnbox::sMember samples{"Samples", true, "", {}, {}};
            for (int i = 0; i < 400; ++i)
                members.push_back({std::to_string(200000 + i) + "_hit.stackv3", false, "", small});
            for (int i = 0; i < 100; ++i)
                samples.children.push_back(
                    {std::to_string(200000 + i) + "_hit_v1.qesp", false, "", small});
            // Added only once its children are complete, because push_back stores a copy. That
            // makes 400 + 100 = 500 members per pack.
            members.push_back(samples);
            writeBytes(folder + "/Content" + std::to_string(p) + ".tarnbox",
                       tarnbox::buildPack(members));
        }
    }
    ~GeneratedTree() {
        // With an error code remove_all reports failure instead of throwing, which would end the
        // program from inside a destructor.
        std::error_code ignored;
        if (!fRoot.empty())
            fs::remove_all(fRoot, ignored);
    }
    std::string fRoot;
};

// An empty result means there is no tree to scan, and callers must skip. For argument 0 the first
// call also writes the tree, so it belongs before any timing.
std::string treeFor(benchmark::State& state) {
    if (state.range(0) == 0)
        return GeneratedTree::get().folder;
    const std::string demo =
        std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App";
    return fs::is_directory(demo) ? demo : std::string();
}

int64_t listTree(const std::string& folder) {
    // The total only gives the listing a result to keep. Folders add 2 and files 1, so the
    // generated tree yields 40 x 2 + 2000 + 4 packs = 2084; a pack is a single file here.
    int64_t count = 0;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it)
        count += it->is_directory() ? 2 : 1;
    return count;
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A domain over the tree; every scan asks the same instance.
struct BenchDomain {
    cIOResourceInstance io;
    explicit BenchDomain(const std::string& folder) {
        io.setDomainPath("bench", widePath(folder));
    }
    static WideString widePath(const std::string& folder) {
        return utf8ToWideString((folder + "/").c_str());
    }
    // Each call uses a new scanner and a new counter, so the result covers one scan. The counter
    // is declared first and therefore outlives the scanner that holds its address.
    int64_t scan(bool force, bool doNotCache) {
        Counter counter;
        auto scanner = createScanForResources();
        scanner->addAction(&counter, nullptr);
        scanner->scan(io, "bench", false, force, doNotCache);
        benchmark::DoNotOptimize(counter.bytes);
        return counter.count;
    }
};

void BM_ScanDomainCold(benchmark::State& state) {
    const std::string folder = treeFor(state);
    if (folder.empty()) {
        state.SkipWithError("tree not available");
        return;
    }
    BenchDomain domain(folder);
    double scanTime = 0, listTime = 0;
    int64_t entries = 0;
    // The loop runs both the scan and the listing, so the benchmark's own time is their sum. The
    // separate figures are in the counters.
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Forced and not stored, so each iteration walks the tree again and leaves nothing for a
        // later scan to reuse.
        entries = domain.scan(true, true);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(listTree(folder));
        const auto t2 = Clock::now();
        scanTime += seconds(t0, t1);
        listTime += seconds(t1, t2);
    }
    // Empties the cache so that results from this tree do not carry over into the next benchmark.
    clearScanCache();
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["scan_ms"] = 1e3 * scanTime / static_cast<double>(state.iterations());
    state.counters["list_ms"] = 1e3 * listTime / static_cast<double>(state.iterations());
    state.counters["x_listing"] = listTime > 0 ? scanTime / listTime : 0;
}
BENCHMARK(BM_ScanDomainCold)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ScanDomainCached(benchmark::State& state) {
    const std::string folder = treeFor(state);
    if (folder.empty()) {
        state.SkipWithError("tree not available");
        return;
    }
    BenchDomain domain(folder);
    // The reference figures, a few times over: cold walks (the last one fills the cache) and
    // listings.
    constexpr int kReference = 5;
    double coldTime = 0, listTime = 0;
    for (int i = 0; i < kReference; ++i) {
        const auto t0 = Clock::now();
        // Forced like the cold benchmark, but allowed to store its result, which the timed loop
        // below depends on.
        domain.scan(true, false);
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(listTree(folder));
        const auto t2 = Clock::now();
        // Adding a fifth each time leaves the mean of the five runs, in seconds.
        coldTime += seconds(t0, t1) / kReference;
        listTime += seconds(t1, t2) / kReference;
    }
    double cachedTime = 0;
    int64_t entries = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // Without force the stored result may answer.
        entries = domain.scan(false, false);
        cachedTime += seconds(t0, Clock::now());
    }
    clearScanCache();
    // Turns the total into a mean per scan, so it can be compared with coldTime and listTime,
    // which are means already.
    cachedTime /= static_cast<double>(state.iterations());
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["cached_us"] = 1e6 * cachedTime;
    state.counters["cold_ms"] = 1e3 * coldTime;
    // A cold walk of 20 ms against a cached scan of 50 us would show 400. The next ratio is the
    // other way up: below 1 means the cached scan beats the listing.
    state.counters["x_cached"] = cachedTime > 0 ? coldTime / cachedTime : 0;
    state.counters["x_listing"] = listTime > 0 ? cachedTime / listTime : 0;
}
BENCHMARK(BM_ScanDomainCached)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
