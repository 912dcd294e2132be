/*
 * Turns a command line into one offline render: a MIDI file played through a drum kit into a WAV
 * file. parseArguments fills an sArguments and run does the work from it, with main passing both
 * to the shared tool wrapper. In run the streaming settings come first, then the output path
 * check, the MIDI file and the kit, and the output is opened only once the length is known to fit.
 * Sound then flows in stretches from the renderer to a sink, where the end detector decides how
 * much of it the writer gets and when to stop.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "AESampleManager.h"
#include "AEWavSample.h"
#include "../common/PartialWav.h"
#include "../common/RenderTail.h"
#include "BryWavWriter.h"
#include "KitRender.h"
#include "RenderProgress.h"
#include "StringUtils.h"
#include "UnplayedNotes.h"
#include "ToolSupport.h"

namespace {

// The format takes two values in order: the default cache ceiling, shifted from bytes to
// megabytes, and the help text for the tail options.
void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: pelmor-kit-render KIT IN.mid OUT.wav [--rate HZ] [--block N] [--tail S]\n"
                 "                         [--note-map APPDIR] [--cache-mb MB | --whole]\n"
                 "  KIT: a kit folder or a .tarnbox content pack\n"
                 "  IN.mid: the notes to play, timed by the file's tempo map\n"
                 "  Every channel plays the kit's own key map: the table of the kit's Sampler.txt that\n"
                 "  starts \"Note KPSlot StrokeType\". Where it puts 42 on the hi-hat and 49 on a crash\n"
                 "  it is General MIDI; the demo kit's is the instrument's layout (42 the snare's side\n"
                 "  stick, 48-59 the hi-hat, 77 the crash), which plays a General MIDI file scrambled.\n"
                 "  --note-map APPDIR: reads IN.mid as the plug-in of the app in APPDIR does (the demo's:\n"
                 "            content/demo/app): channel 16 in the instrument's layout, the other channels\n"
                 "            General MIDI and e-kit notes through the app's note map (its EKitMap.csv and\n"
                 "            the key map and hi-hat pedal rule (controller 4) of its Boot.lua). For a\n"
                 "            General MIDI or e-kit file and a kit in the instrument's layout\n"
                 "  --cache-mb: memory ceiling of the WAV sample cache (default %lld MB)\n"
                 "  --whole: read every WAV sample whole into memory at load instead of streaming\n"
                 "%s"
                 "  -h, --help: this text\n"
                 "exit codes: 0 rendered, 1 the work failed (a bad kit or input file, a failed write),\n"
                 "            2 a usage error\n",
                 static_cast<long long>(cAEWavCache::defaultCeiling() >> 20), rendertail::helpText().c_str());
}

// The initial values here are what a run uses for options left out.
struct sArguments {
    std::string kit, midiPath, outPath;
    float rate = 48000.0f;
    int block = 512;
    sSampleStreamingSettings streaming;
    double tail = -1.0;  // seconds past the last event by hand; < 0: until the sound ends
    std::string noteMapApp;
};

// Options and the three positional arguments may come in any order. Problems are thrown, not
// printed.
sArguments parseArguments(int argc, char** argv)
{
    sArguments a;
    std::vector<std::string> positional;
    bool cacheGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--cache-mb") {
            cacheGiven = true;
            const std::string text = kitrender::optionValue(argc, argv, i);
            double mb = -1.0;
            // Written as a negated range test so that NaN is refused too. The upper bound keeps
            // the conversion to bytes, about 1.05e15 at most, well inside int64_t.
            if (!stringToDouble(text, mb) || !(mb >= 0.0 && mb <= 1e9))
                throw std::runtime_error("--cache-mb wants a number of megabytes, not \"" + text + "\"");
            // 0 and more than the memory are clamped, with a trace.
            a.streaming.cacheCeiling = std::max<int64_t>(static_cast<int64_t>(mb * 1048576.0), 1);
        } else if (arg == "--whole") {
            a.streaming.streamWav = false;
        } else if (arg == "--note-map") {
            a.noteMapApp = kitrender::optionValue(argc, argv, i);
        } else if (arg == "--tail") {
            a.tail = kitrender::secondsOption(argc, argv, i);
        } else if (arg == "--rate") {
            a.rate = kitrender::rateOption(argc, argv, i);
        } else if (arg == "--block") {
            // A lone "-" is not an option and counts as a positional argument.
            a.block = kitrender::blockOption(argc, argv, i);
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw std::runtime_error("Unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    // Tested after the loop, so the order of the two options does not matter.
    if (cacheGiven && !a.streaming.streamWav)
        throw std::runtime_error("--cache-mb and --whole exclude each other (--whole reads no WAV through the cache)");
    // A wrong number of positional arguments throws another type than the std::runtime_error of a
    // bad option, so a handler can tell them apart.
    if (positional.size() != 3)
        throw std::invalid_argument("");
    a.kit = positional[0];
    a.midiPath = positional[1];
    a.outPath = positional[2];
    return a;
}

int run(sArguments a)
{
    // A request of 0 MB arrives as 1 byte, so it still passes the test for a positive ceiling and
    // gets the message below.
    if (a.streaming.streamWav && a.streaming.cacheCeiling > 0) {
        const int64_t used = cAEWavCache::clampCeiling(a.streaming.cacheCeiling);
        if (used != a.streaming.cacheCeiling)
            std::fprintf(stderr, "pelmor-kit-render: a cache ceiling of %.1f MB cannot be used; using %lld MB\n",
                         static_cast<double>(a.streaming.cacheCeiling) / 1048576.0, static_cast<long long>(used >> 20));
        a.streaming.cacheCeiling = used;
    }
    // Has to come before the renderer is built, because its constructor loads the kit's samples.
    setSampleStreamingSettings(a.streaming);
    // Outputs and files first: a bad one costs no kit load.
    toolfiles::checkWavOutputPath(a.outPath);
    std::vector<kitrender::sTimedEvent> events = kitrender::midiFileToFrames(a.midiPath, a.rate);
    kitrender::cKitRenderer renderer(a.kit, a.rate, a.noteMapApp);
    // The result is dropped on purpose: the notes reported at the end should be those of the
    // render, not of the load.
    Block::takeUnplayedNotes();
    for (const std::string& e : renderer.getLoadErrors())
        std::fprintf(stderr, "pelmor-kit-render: kit: %s\n", e.c_str());
    // Load errors are only printed, but a kit that cannot sound at all ends the run before an
    // output file is made.
    const std::string silent = renderer.whySilent(a.kit);
    if (!silent.empty())
        throw std::runtime_error(silent);
    // The output lags the events by one batch.
    const int64_t last = (events.empty() ? 0 : events.back().frame) + 64;
    // With the last event at frame 96000, last is 96064. Without events it is 64.
    rendertail::cRenderEnd end(last, last + static_cast<int64_t>(a.rate * rendertail::kMinSeconds), a.rate, a.tail);
    // This is the upper bound, not the expected length; the sink normally ends the render earlier.
    const int64_t frames = end.limit();
    if (!BryAudioFiles::cWavStreamWriter::fits(renderer.getChannelCount(), static_cast<uint64_t>(frames)))
        throw std::runtime_error("Output too long for a WAV file (" + std::to_string(frames) + " frames of " +
                                 std::to_string(renderer.getChannelCount()) + " channels)");
    toolfiles::cWavOutput writer(a.outPath, renderer.getChannelCount(), static_cast<int>(a.rate));
    // Starts from the minimum length, as the real end is not known yet; update() raises the total
    // when the render goes past it.
    kitrender::cProgress progress(end.minimum(), a.rate);
    kitrender::sRenderResult r;
    try {
        r = renderer.render(events, frames, a.block, [&](const float* const* channels, int n) {
            // Frames written so far equal the position of this stretch in the output, since the
            // stretches arrive in order and without gaps.
            const int64_t at = static_cast<int64_t>(writer.getFramesWritten());
            writer.write(channels, static_cast<int>(end.take(channels, renderer.getChannelCount(), at, n)));
            progress.update(static_cast<int64_t>(writer.getFramesWritten()));
            // Thrown after the write so that the last frames are kept. render() takes it as a
            // normal end and still returns its figures.
            if (end.done())
                throw kitrender::sEndOfRender();
        });
        progress.clear();
    } catch (...) {
        // Wipes the progress line before the error travels on, so that a message does not land on
        // top of it. finish() is not reached in this case.
        progress.clear();
        throw;
    }
    writer.finish();
    // Uses the end that was found, not frames, which is only the limit.
    double seconds = static_cast<double>(end.end()) / a.rate;
    std::printf("kit %s loaded in %.2f s\n", a.kit.c_str(), renderer.getLoadSeconds());
    std::printf("rendered %s: %.2f s of audio, %d channels, %zu MIDI events -> %s\n", a.midiPath.c_str(), seconds,
                renderer.getChannelCount(), events.size(), a.outPath.c_str());
    // Ten seconds of audio in 0.5 s of CPU time gives 20.0x. A CPU time of zero prints 0.0 rather
    // than dividing by it.
    std::printf("real-time multiple: %.1fx (%.3f s CPU)\n", r.cpuSeconds > 0 ? seconds / r.cpuSeconds : 0.0,
                r.cpuSeconds);
    const std::string unplayed = Block::unplayedNotesLine(Block::takeUnplayedNotes());
    if (!unplayed.empty())
        std::fprintf(stderr, "pelmor-kit-render: %s\n", unplayed.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return kitrender::toolMain("pelmor-kit-render", argc, argv, parseArguments, run, usage);
}
