// Content packs: sequential reads through each filter beside plain reads of the same bytes,
// positional reads through a nested pack, and the cost of opening a 'C' member by its size.
// Counter "x_pread": a read's speed over that of plain pread(2) calls of the same bytes,
// measured side by side in the same iterations.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "StringUtils.h"
#include "TarnboxWriter.h"
#include "VqResources.h"

namespace {

constexpr int64_t kMemberBytes = 16 << 20;
constexpr int32_t kChunk = 64 << 10;

std::vector<uint8_t> content(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        b[i] = static_cast<uint8_t>(s >> 24);
    }
    return b;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// One pack made once per process: a member per filter, a nested pack with a plain member,
// and 'C' members of several sizes.
class BenchPack {
public:
    static BenchPack& get() {
        static BenchPack pack;
        return pack;
    }

    std::shared_ptr<iVqResourceCatalog> catalog;
    std::shared_ptr<iVqResourceCatalog> nested;
    std::string packPath;
    int fd = -1;

    int32_t index(iVqResourceCatalog& c, const std::string& name) {
        std::vector<int> buffer(kVqResourceNameBufferSize);
        wideStringToIntArray(utf8ToWideString(name.c_str()), kVqResourceNameBufferSize - 1,
                             buffer.data());
        return c.findIndex(buffer.data());
    }

private:
    BenchPack() {
        char templ[] = "/tmp/pelmor-packbench-XXXXXX";
        fFolder = mkdtemp(templ) ? templ : "/tmp";
        const std::string src = fFolder + "/src";
        ::mkdir(src.c_str(), 0755);
        ::mkdir((src + "/nested").c_str(), 0755);
        const std::vector<uint8_t> data = content(static_cast<size_t>(kMemberBytes), 7);
        for (const char* name : {"plain", "crc-end", "crc-open", "scrambled", "crc-scrambled"})
            writeFile(src + "/" + name + ".bin", data);
        writeFile(src + "/nested/plain.bin", data);
        for (int kib : {64, 1024, 16384})
            writeFile(src + "/open" + std::to_string(kib) + ".bin",
                      std::vector<uint8_t>(data.begin(), data.begin() + kib * 1024));
        tarnbox::sFolderOptions options;
        options.rules = {{"crc-end.bin", "c"}, {"crc-open.bin", "C"}, {"scrambled.bin", "x"},
                         {"crc-scrambled.bin", "Cx"}, {"open*", "C"}};
        packPath = fFolder + "/bench.tarnbox";
        tarnbox::writePackFromFolder(packPath, src, options);
        std::system(("rm -rf '" + src + "'").c_str());
        catalog = openTarnboxResourceCatalog(utf8ToWideString(packPath.c_str()));
        nested.reset(catalog->openCatalog(index(*catalog, "nested")).release());
        fd = ::open(packPath.c_str(), O_RDONLY);
    }
    ~BenchPack() {
        if (fd >= 0)
            ::close(fd);
        std::system(("rm -rf '" + fFolder + "'").c_str());
    }

    std::string fFolder;
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// pread(2) of a member's stored bytes in 64 KiB reads; seconds taken.
double preadMember(BenchPack& pack, iVqResourceCatalog& catalog, int32_t index, int64_t bytes,
                   std::vector<uint8_t>& buffer) {
    int32_t high = 0, low = 0;
    catalog.getLocation(index, high, low, 0, nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    for (int64_t done = 0; done < bytes; done += kChunk)
        benchmark::DoNotOptimize(::pread(pack.fd, buffer.data(), kChunk, low + done));
    return since(t0);
}

// Opens the member and reads it from start to end in 64 KiB reads (a 'C' member is checked
// on the way in, so it is read twice). Each iteration also preads the member's stored bytes;
// x_pread is this read's speed over that of pread, measured side by side.
void BM_PackSequential(benchmark::State& state, const char* member) {
    BenchPack& pack = BenchPack::get();
    const int32_t i = pack.index(*pack.catalog, member);
    std::vector<uint8_t> buffer(kChunk);
    double streamSeconds = 0;
    double preadSeconds = 0;
    int64_t bytes = 0;
    for (auto _ : state) {
        preadSeconds += preadMember(pack, *pack.catalog, i, kMemberBytes, buffer);
        const auto t0 = std::chrono::steady_clock::now();
        std::unique_ptr<iVqResourceInputStream> s = pack.catalog->openStream(i);
        const int32_t size = s->getSize();
        s->setPosition(0);
        for (int32_t done = 0; done < size; done += kChunk)
            s->read(std::min(kChunk, size - done), buffer.data());
        const double t = since(t0);
        streamSeconds += t;
        state.SetIterationTime(t);
        bytes += size;
    }
    state.SetBytesProcessed(bytes);
    state.counters["x_pread"] = preadSeconds / streamSeconds;
}
BENCHMARK_CAPTURE(BM_PackSequential, plain, "plain.bin")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackSequential, c, "crc-end.bin")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackSequential, C, "crc-open.bin")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackSequential, x, "scrambled.bin")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_PackSequential, Cx, "crc-scrambled.bin")->UseManualTime()->Unit(benchmark::kMillisecond);

// 64 KiB positional reads at scattered positions of a member inside a nested pack, beside
// pread(2) of the same ranges.
void BM_PackNestedReadAt64K(benchmark::State& state) {
    BenchPack& pack = BenchPack::get();
    const bool direct = state.range(0) != 0;
    std::unique_ptr<iVqResourceInputStream> s = pack.nested->openStream(pack.index(*pack.nested, "plain.bin"));
    int32_t high = 0, low = 0;
    pack.nested->getLocation(pack.index(*pack.nested, "plain.bin"), high, low, 0, nullptr);
    const int64_t base = low + 1;  // after the empty filter string's NUL
    std::vector<uint8_t> buffer(kChunk);
    uint32_t r = 12345;
    for (auto _ : state) {
        r = r * 1664525u + 1013904223u;
        const int32_t position = static_cast<int32_t>(r % uint32_t(kMemberBytes - kChunk));
        if (direct)
            benchmark::DoNotOptimize(::pread(pack.fd, buffer.data(), kChunk, base + position));
        else
            s->readAt(position, kChunk, buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
    state.SetLabel(direct ? "pread" : "nested pack readAt");
}
BENCHMARK(BM_PackNestedReadAt64K)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

// First use of a 'C' member (filter string and the whole CRC check) by its size.
void BM_PackOpenChecked(benchmark::State& state) {
    BenchPack& pack = BenchPack::get();
    const int64_t kib = state.range(0);
    const int32_t i = pack.index(*pack.catalog, "open" + std::to_string(kib) + ".bin");
    for (auto _ : state) {
        std::unique_ptr<iVqResourceInputStream> s = pack.catalog->openStream(i);
        benchmark::DoNotOptimize(s->getSize());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kib * 1024);
}
BENCHMARK(BM_PackOpenChecked)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
