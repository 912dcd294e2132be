// Loading a skin-sized set of pictures (about 30 MB of PNG files: backgrounds, 64-frame knob
// strips, buttons, each also at double resolution) through the user-resource cache, from
// unloaded entries to decoded bitmaps, beside libpng's reader decoding the same bytes from
// memory in the same process. Bytes processed are the PNG files' bytes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "PelmorGUIUtils.h"
#include "PngWriter.h"
#include "globals/GlobalsTestSupport.h"

namespace {

// Smooth shading with a little noise, and a disc with a soft edge where a knob would be: close
// to how drawn controls and panels compress.
std::vector<uint32_t> skinPicture(int32_t w, int32_t h, uint32_t seed, bool discs) {
    std::vector<uint32_t> px(size_t(w) * size_t(h));
    uint32_t state = seed;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // The 32-bit state wraps on overflow and depends only on the seed, so a given seed
            // yields the same picture in every run.
            state = state * 214013u + 2531011u;
            // Three bits of the state give 0 to 7, shifted to -3 to 4.
            const int noise = int((state >> 16) & 7) - 3;
            // The mask wraps instead of clamping: at x = 0 a noise of -3 turns red into 253.
            int r = (x * 255 / w + noise) & 0xFF, g = (y * 255 / h + noise) & 0xFF,
                b = ((x + y) & 0xFF) / 2 + 60;
            uint32_t a = 255;
            if (discs) {
                // Taking y modulo w folds a tall strip into square frames of side w, each with its
                // own centred disc.
                const float cx = float(x % w) - w * 0.5f, cy = float(y % w) - w * 0.5f;
                // Signed distance to the disc's edge, negative inside; for w = 80 the radius is
                // 32.
                const float d = std::sqrt(cx * cx + cy * cy) - w * 0.4f;
                // Alpha ramps over two pixels across the edge: d = -1 gives 255, d = 0 gives 127
                // and d = 1 gives 0.
                a = d > 1 ? 0 : d < -1 ? 255 : uint32_t((1 - d) * 127.5f);
                // Each frame shifts red by 4, so the 64 frames differ; the last one adds 252.
                r = (r + (y / w) * 4) & 0xFF;
            }
            px[size_t(y) * w + x] = a << 24 | uint32_t(r) << 16 | uint32_t(g) << 8 | uint32_t(b);
        }
    return px;
}

// Both benchmarks share this one set, built on the first call of get(), which they make before
// their timed loops. Entry i of names and of files describes the same picture.
struct SkinSet {
    static SkinSet& get() {
        static SkinSet set;
        return set;
    }
    // Declared before globals, so it is destroyed after the globals made from it.
    globalstest::cGlobalsFolders folders;
    std::unique_ptr<cPelmorGlobals> globals;
    std::vector<std::string> names;
    std::vector<std::vector<uint8_t>> files;
    int64_t bytes = 0;
    int64_t decodedBytes = 0;

private:
    SkinSet() {
        struct sKind {
            const char* name;
            int32_t w, h;
            bool discs;
        };
        const sKind kinds[] = {{"panel", 700, 400, false},
                               {"knob__fc64", 80, 80 * 64, true},
                               {"button__fc2_tr", 120, 80, false}};
        // The size is tested only between kinds, so every picture gets both its scales and the
        // total ends at or a little above 30,000,000 bytes.
        for (uint32_t i = 0; bytes < 30 * 1000 * 1000; ++i) {
            const sKind& k = kinds[i % 3];
            for (int scale = 1; scale <= 2; ++scale) {
                const int32_t w = k.w * scale, h = k.h * scale;
                // The seeds never repeat: i = 0 uses 1 and 2, i = 1 uses 3 and 4.
                const std::vector<uint32_t> px = skinPicture(w, h, i * 2 + scale, k.discs);
                files.push_back(encodePng(px.data(), w, h, w));
                names.push_back(std::string(k.name) + std::to_string(i) +
                                (scale == 2 ? "_2x.png" : ".png"));
                folders.write("app/" + names.back(),
                              std::string(files.back().begin(), files.back().end()));
                bytes += int64_t(files.back().size());
                decodedBytes += int64_t(w) * h * 4;
            }
        }
        // Made last, when every picture is already in the folder.
        globals = folders.makeGlobals();
    }
};

void BM_ImageSkinLoadThroughCache(benchmark::State& state) {
    SkinSet& set = SkinSet::get();
    std::vector<std::shared_ptr<iSharedUserResource>> entries;
    // The entries are looked up once, untimed, and held for the whole run, so the loop times only
    // getResource and the check of its result.
    for (const std::string& name : set.names)
        entries.push_back(getUserResourceForFile(*set.globals, 0, "app", name, true, ""));
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& entry : entries)
            entry->unload();
        state.ResumeTiming();
        for (auto& entry : entries) {
            auto bitmap = std::dynamic_pointer_cast<cPelmorGUIBitmap>(entry->getResource(false));
            // The cast gives null for a resource of another type, so this catches that as well as
            // a bitmap without pixels.
            if (!bitmap || !bitmap->image.getPixels())
                state.SkipWithError("a picture did not load");
            benchmark::DoNotOptimize(bitmap);
        }
    }
    // Both benchmarks count the same compressed bytes, so their rates compare directly.
    state.SetBytesProcessed(state.iterations() * set.bytes);
    state.counters["files"] = double(set.names.size());
    state.counters["MB"] = double(set.bytes) / 1e6;
    state.counters["decodedMB"] = double(set.decodedBytes) / 1e6;
}
BENCHMARK(BM_ImageSkinLoadThroughCache)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ImageSkinDecodeLibpng(benchmark::State& state) {
    SkinSet& set = SkinSet::get();
    for (auto _ : state)
        for (const std::vector<uint8_t>& file : set.files) {
            // The decoded picture is local to the pass, so releasing it is timed too.
            sPngPixels pixels = decodePng(file.data(), file.size());
            benchmark::DoNotOptimize(pixels.pixels.data());
        }
    state.SetBytesProcessed(state.iterations() * set.bytes);
}
BENCHMARK(BM_ImageSkinDecodeLibpng)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
