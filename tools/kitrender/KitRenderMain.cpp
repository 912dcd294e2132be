#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include "AESampleManager.h"
#include "AEWavSample.h"
#include "BryWavWriter.h"
#include "KitRender.h"
#include "RenderProgress.h"

namespace {

int usage()
{
    std::fprintf(stderr, "usage: pelmor-kit-render KIT IN.mid OUT.wav [--rate HZ] [--block N] [--cache-mb MB | --whole]\n"
                         "  KIT: a kit folder or a .tarnbox content pack\n"
                         "  --cache-mb: memory ceiling of the WAV sample cache (default %lld MB)\n"
                         "  --whole: read every WAV sample whole into memory at load instead of streaming\n",
                 static_cast<long long>(cAEWavCache::defaultCeiling() >> 20));
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return usage();
    std::string kit = argv[1], midiPath = argv[2], outPath = argv[3];
    float rate = 48000.0f;
    int block = 512;
    sSampleStreamingSettings streaming;
    for (int i = 4; i < argc; ++i) {
        if (std::strcmp(argv[i], "--cache-mb") == 0 && i + 1 < argc) {
            char* end = nullptr;
            const double mb = std::strtod(argv[++i], &end);
            if (end == argv[i] || *end || !(mb >= 0.0 && mb <= 1e9)) {
                std::fprintf(stderr, "pelmor-kit-render: --cache-mb wants a number of megabytes, not \"%s\"\n", argv[i]);
                return 2;
            }
            // 0 and more than the memory are clamped, with a trace.
            streaming.cacheCeiling = std::max<int64_t>(static_cast<int64_t>(mb * 1048576.0), 1);
        } else if (std::strcmp(argv[i], "--whole") == 0)
            streaming.streamWav = false;
        else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc)
            rate = static_cast<float>(std::atof(argv[++i]));
        else if (std::strcmp(argv[i], "--block") == 0 && i + 1 < argc)
            block = std::atoi(argv[++i]);
        else
            return usage();
    }
    if (!(rate >= 8000.0f && rate <= 384000.0f) || block < 1 || block > 65536) {
        std::fprintf(stderr, "pelmor-kit-render: rate must be 8000..384000 Hz and block 1..65536 frames\n");
        return 2;
    }
    if (streaming.streamWav && streaming.cacheCeiling > 0) {
        const int64_t used = cAEWavCache::clampCeiling(streaming.cacheCeiling);
        if (used != streaming.cacheCeiling)
            std::fprintf(stderr, "pelmor-kit-render: a cache ceiling of %.1f MB cannot be used; using %lld MB\n",
                         static_cast<double>(streaming.cacheCeiling) / 1048576.0, static_cast<long long>(used >> 20));
        streaming.cacheCeiling = used;
    }
    setSampleStreamingSettings(streaming);
    try {
        kitrender::cKitRenderer renderer(kit, rate);
        for (const std::string& e : renderer.getLoadErrors())
            std::fprintf(stderr, "pelmor-kit-render: kit: %s\n", e.c_str());
        std::vector<kitrender::sTimedEvent> events = kitrender::midiFileToFrames(midiPath, rate);
        int64_t last = events.empty() ? 0 : events.back().frame;
        int64_t frames = last + static_cast<int64_t>(rate * 2.0f) + 64;  // let the last hits ring
        if (!BryAudioFiles::cWavStreamWriter::fits(renderer.getChannelCount(), static_cast<uint64_t>(frames)))
            throw std::runtime_error("Output too long for a WAV file (" + std::to_string(frames) + " frames of " +
                                     std::to_string(renderer.getChannelCount()) + " channels)");
        BryAudioFiles::cWavStreamWriter writer(outPath, renderer.getChannelCount(), static_cast<int>(rate));
        kitrender::cProgress progress(frames, rate);
        kitrender::sRenderResult r;
        try {
            r = renderer.render(events, frames, block, [&](const float* const* channels, int n) {
                writer.write(channels, n);
                progress.update(static_cast<int64_t>(writer.getFramesWritten()));
            });
            progress.clear();
        } catch (...) {
            progress.clear();
            throw;
        }
        writer.finish();
        double seconds = static_cast<double>(r.frames) / rate;
        std::printf("kit %s loaded in %.2f s\n", kit.c_str(), renderer.getLoadSeconds());
        std::printf("rendered %s: %.2f s of audio, %d channels, %zu MIDI events -> %s\n", midiPath.c_str(), seconds,
                    renderer.getChannelCount(), events.size(), outPath.c_str());
        std::printf("real-time multiple: %.1fx (%.3f s CPU)\n", r.cpuSeconds > 0 ? seconds / r.cpuSeconds : 0.0,
                    r.cpuSeconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pelmor-kit-render: %s\n", e.what());
        return 1;
    }
    return 0;
}
