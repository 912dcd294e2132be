// The user-resource cache on a hit: getUserResource(spec)->getResource(false) of a loaded sample
// among 256 cache entries, beside a plain std::map<std::string, shared_ptr> find over the same
// 256 spec texts as the reference, in the same process.
// Counter: "x_map" = a hit's time over the map find's, both timed in alternating batches.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>

#include "IOResourceInstance.h"
#include "LogUtils.h"
#include "PelmorGlobalsImpl.h"
#include "samples/SampleTestUtils.h"
#include "WideString.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kEntries = 256;
// Calls per timed stretch, so that the two clock reads around it are spread over 256 calls. It
// need not equal kEntries: every call looks up the same spec.
constexpr int kBatch = 256;

// A 16-bit mono WAV of 1000 frames.
std::string smallWav() {
    std::vector<int16_t> pcm(1000);
    // A sawtooth in steps of 37 that the mask holds within 0 to 16383: frame 442 gives 16354, and
    // frame 443 gives 16391, which wraps to 7.
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>((i * 37) & 0x3fff);
    const std::vector<uint8_t> bytes = sampletest::makeWav16(1, 44100, pcm);
    return std::string(bytes.begin(), bytes.end());
}

// Globals over a temporary tree with one sample file, and the spec texts of the entries.
class CacheSetup {
public:
    // Built on the first call, before either benchmark's loop, then shared by both and torn down
    // at process exit.
    static CacheSetup& get() {
        static CacheSetup setup;
        return setup;
    }
    std::unique_ptr<cPelmorGlobals> globals;
    std::vector<std::string> specs;
    std::string hitSpec;

private:
    CacheSetup() {
        // An array and not a pointer to a literal, since mkdtemp writes the chosen name over the
        // X's.
        char templ[] = "/tmp/pelmor-cachebench-XXXXXX";
        if (!mkdtemp(templ))
            return;
        fRoot = templ;
        auto io = std::make_shared<cIOResourceInstance>();
        for (const char* domain : {"app", "user", "logs", "cache", "temp"}) {
            const std::string folder = fRoot + "/" + domain + "/";
            std::filesystem::create_directories(folder);
            io->setDomainPath(domain, utf8ToWide(folder));
        }
        const std::string wav = smallWav();
        if (FILE* f = std::fopen((fRoot + "/app/Hit.wav").c_str(), "wb")) {
            std::fwrite(wav.data(), 1, wav.size(), f);
            std::fclose(f);
        }
        globals = std::make_unique<cPelmorGlobals>(makePelmorGlobalsSetup(io));
        for (int i = 0; i < kEntries; ++i)
            specs.push_back(
                globals->makeUserResourceSpec(2, "app", "Sample" + std::to_string(i) + ".wav",
                                              true, ""));
        hitSpec = globals->makeUserResourceSpec(2, "app", "Hit.wav", true, "");
        // Replaces Sample128.wav instead of adding an entry, so the count stays at 256. Hit.wav is
        // the only sample written to the tree; the other specs name files that do not exist.
        specs[kEntries / 2] = hitSpec;
        for (const std::string& spec : specs)
            globals->getUserResource(spec);
        // Loads the sample here, outside the timing, so the benchmark meets it already loaded.
        globals->getUserResource(hitSpec)->getResource(false);
    }
    ~CacheSetup() {
        // The globals go first, while their folders still exist; the log path is cleared before
        // the tree goes.
        globals.reset();
        setLogFilePath(std::string());
        std::error_code error;
        std::filesystem::remove_all(fRoot, error);
    }
    std::string fRoot;
};

class cReferenceObject : public iUserResourceBase {};

std::map<std::string, std::shared_ptr<iUserResourceBase>> referenceMap(
    const std::vector<std::string>& specs) {
    std::map<std::string, std::shared_ptr<iUserResourceBase>> map;
    for (const std::string& spec : specs)
        map.emplace(spec, std::make_shared<cReferenceObject>());
    return map;
}

void BM_ResourceCacheHit(benchmark::State& state) {
    CacheSetup& setup = CacheSetup::get();
    if (!setup.globals) {
        state.SkipWithError("no temporary folder");
        return;
    }
    iPelmorGlobals& globals = *setup.globals;
    // Built from the same specs, hitSpec among them, so the find in the loop has an entry to
    // return.
    const auto map = referenceMap(setup.specs);
    const std::string& spec = setup.hitSpec;
    double hitTime = 0;
    double mapTime = 0;
    for (auto _ : state) {
        // t1 ends the first stretch and starts the second. Alternating within an iteration lets
        // slow changes in machine speed touch both sides about equally.
        const auto t0 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(globals.getUserResource(spec)->getResource(false));
        const auto t1 = Clock::now();
        for (int i = 0; i < kBatch; ++i)
            benchmark::DoNotOptimize(std::shared_ptr<iUserResourceBase>(map.find(spec)->second));
        const auto t2 = Clock::now();
        hitTime += std::chrono::duration<double>(t1 - t0).count();
        mapTime += std::chrono::duration<double>(t2 - t1).count();
    }
    // With 1000 iterations there are 256000 hits; a hitTime of 0.0256 s then gives 100 ns a hit.
    // The library's own time per iteration covers both stretches, so read the counters.
    const double hits = static_cast<double>(state.iterations()) * kBatch;
    state.counters["hit_ns"] = 1e9 * hitTime / hits;
    state.counters["map_ns"] = 1e9 * mapTime / hits;
    state.counters["x_map"] = mapTime > 0 ? hitTime / mapTime : 0;
    state.SetItemsProcessed(static_cast<int64_t>(hits));
}
BENCHMARK(BM_ResourceCacheHit);

// Reference alone: the map find and the copy of the found pointer.
void BM_ResourceCacheMapFindReference(benchmark::State& state) {
    CacheSetup& setup = CacheSetup::get();
    const auto map = referenceMap(setup.specs);
    const std::string& spec = setup.hitSpec;
    // One find per iteration and no clock reads, so the reported time is that of a single find and
    // copy.
    for (auto _ : state)
        benchmark::DoNotOptimize(std::shared_ptr<iUserResourceBase>(map.find(spec)->second));
}
BENCHMARK(BM_ResourceCacheMapFindReference);

}  // namespace
