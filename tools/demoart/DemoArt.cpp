#include "DemoArt.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "../common/PngOutput.h"
#include "DrawText.h"

namespace demoart {

namespace {

// A well-mixed 64-bit hash (splitmix64's finaliser): the noise is the same on every machine.
uint64_t mix(uint64_t z)
{
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, 1) for a seed and two coordinates.
double noise(uint64_t seed, uint64_t a, uint64_t b)
{
    const uint64_t h = mix(seed ^ mix(a * 0x100000001B3ull + mix(b)));
    return double(h >> 11) * (1.0 / 9007199254740992.0);
}

double smooth(double t) { return t * t * (3.0 - 2.0 * t); }

} // namespace

sPngPixels fontAtlas1x()
{
    sPngPixels out;
    sdBuiltinFontAtlas(out.pixels, out.width, out.height);
    if (out.pixels.empty())
        throw std::runtime_error("the built-in font could not be made");
    return out;
}

sPngPixels scale2x(const sPngPixels& in)
{
    sPngPixels out;
    sdScale2xSmooth(in.pixels.data(), in.width, in.height, out.pixels);
    if (!out.pixels.empty()) {
        out.width = in.width * 2;
        out.height = in.height * 2;
    }
    return out;
}

sPngPixels fontAtlas2x() { return scale2x(fontAtlas1x()); }

sPngPixels background(int scale)
{
    if (scale != 1 && scale != 2)
        throw std::invalid_argument("background scale must be 1 or 2");
    // Top and bottom of the gradient, R G B.
    constexpr double kTop[3] = {0x24, 0x27, 0x2B};
    constexpr double kBottom[3] = {0x1A, 0x1C, 0x1F};
    // Amplitudes in 8-bit levels: each row a little lighter or darker, long soft streaks along
    // the rows, and grain per pixel. Together they stay within a few levels: a quiet surface.
    constexpr double kRowShade = 0.6, kStreak = 1.0, kGrain = 0.8;
    // Streak knots this far apart in logical pixels.
    constexpr double kStreakLength = 48.0;
    constexpr uint64_t kSeedRow = 0x5EED0001, kSeedPhase = 0x5EED0002, kSeedStreak = 0x5EED0003,
                       kSeedGrain = 0x5EED0004;

    sPngPixels out;
    out.width = kBackWidth * scale;
    out.height = kBackHeight * scale;
    out.pixels.resize(size_t(out.width) * size_t(out.height));
    const double knot = kStreakLength * scale;
    for (int y = 0; y < out.height; ++y) {
        const double t = (y + 0.5) / out.height;
        double base[3];
        for (int c = 0; c < 3; ++c)
            base[c] = kTop[c] + (kBottom[c] - kTop[c]) * t;
        const double rowShade = (noise(kSeedRow, uint64_t(y), 0) - 0.5) * 2.0 * kRowShade;
        // Knots start at a different place on each row, so streaks do not line up in columns.
        const double phase = noise(kSeedPhase, uint64_t(y), 0) * knot;
        uint32_t* row = out.pixels.data() + size_t(y) * size_t(out.width);
        for (int x = 0; x < out.width; ++x) {
            const double u = (x + phase) / knot;
            const double k = std::floor(u);
            const double k0 = (noise(kSeedStreak, uint64_t(y), uint64_t(k)) - 0.5) * 2.0;
            const double k1 = (noise(kSeedStreak, uint64_t(y), uint64_t(k) + 1) - 0.5) * 2.0;
            const double streak = (k0 + (k1 - k0) * smooth(u - k)) * kStreak;
            // Two uniforms: triangular grain, which also dithers the gradient's steps away.
            const double grain = (noise(kSeedGrain, uint64_t(y), uint64_t(x) * 2)
                                  + noise(kSeedGrain, uint64_t(y), uint64_t(x) * 2 + 1) - 1.0)
                                 * kGrain;
            const double shade = rowShade + streak + grain;
            uint32_t pixel = 0xFF000000u;
            for (int c = 0; c < 3; ++c) {
                const long v = std::lround(std::clamp(base[c] + shade, 0.0, 255.0));
                pixel |= uint32_t(v) << (16 - 8 * c);
            }
            row[x] = pixel;
        }
    }
    return out;
}

void writeDemoArt(const std::string& folder)
{
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error))
        throw std::runtime_error("no such folder: " + folder);
    const sPngPixels font1 = fontAtlas1x();
    const sPngPixels font2 = scale2x(font1);
    const std::string dir = folder + "/";
    toolfiles::writePng(dir + "gen_font9.png", font1.pixels.data(), font1.width, font1.height, font1.width);
    toolfiles::writePng(dir + "gen_font9_2x.png", font2.pixels.data(), font2.width, font2.height, font2.width);
    for (const int scale : {1, 2}) {
        const sPngPixels back = background(scale);
        toolfiles::writePng(dir + (scale == 1 ? "gen_back.png" : "gen_back_2x.png"), back.pixels.data(),
                     back.width, back.height, back.width);
    }
}

} // namespace demoart
