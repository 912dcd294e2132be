// pelmor-render APPDIR IN.mid OUT.wav [--rate HZ] [--block N] [--state FILE]
//               [--save-state FILE] [--param NAME=VALUE ...] [--groove FILE.mid [--player NAME]]
//
// Boots the plug-in over an app folder as a host would, plays a MIDI file through it and
// writes every output channel to one 32-bit float WAV file, as it renders. A groove goes
// into slot 1 of one of the app's MIDI players, which plays it with the transport.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "BryWavWriter.h"
#include "GrooveLoad.h"
#include "Model.h"
#include "PlugRender.h"
#include "RenderProgress.h"
#include "StringUtils.h"
#include "ToolSupport.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: pelmor-render APPDIR IN.mid OUT.wav [--rate HZ] [--block N] [--state FILE]\n"
                 "                     [--save-state FILE] [--param NAME=VALUE ...]\n"
                 "                     [--groove FILE.mid [--player NAME]]\n"
                 "  APPDIR: the app folder (Params.csv, the boot scripts and the kit)\n"
                 "  --param: a host parameter's normalised value (0..1); repeat for more\n"
                 "  --groove: a MIDI file loaded into slot 1 of the MIDI player NAME (default Groove);\n"
                 "            the render lasts at least one pass of it\n");
    return 1;
}



struct sArguments {
    std::string appDir, midiPath, outPath, statePath, saveStatePath, groovePath;
    std::string player = "Groove";
    float rate = 48000.0f;
    int block = 512;
    std::vector<std::string> params;
};

// Throws std::runtime_error for anything it cannot use.
sArguments parseArguments(int argc, char** argv)
{
    sArguments a;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&] { return kitrender::optionValue(argc, argv, i); };
        if (arg == "--rate") {
            a.rate = kitrender::rateOption(argc, argv, i);
        } else if (arg == "--block") {
            a.block = kitrender::blockOption(argc, argv, i);
        } else if (arg == "--state") {
            a.statePath = value();
        } else if (arg == "--save-state") {
            a.saveStatePath = value();
        } else if (arg == "--param") {
            a.params.push_back(value());
        } else if (arg == "--groove") {
            a.groovePath = value();
        } else if (arg == "--player") {
            a.player = value();
            if (a.player.empty())
                throw std::runtime_error("--player needs a name");
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw std::runtime_error("Unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 3)
        throw std::invalid_argument("");
    a.appDir = positional[0];
    a.midiPath = positional[1];
    a.outPath = positional[2];
    return a;
}

int run(const sArguments& a)
{
    // Files first: a bad one costs no boot.
    double bpm = 120.0;
    const std::vector<plugrender::sTimedEvent> events = kitrender::midiFileToFrames(a.midiPath, a.rate, &bpm);
    std::vector<uint8_t> state;
    if (!a.statePath.empty())
        state = kitrender::readFile(a.statePath);

    plugrender::cPlugRenderer renderer(a.appDir);
    std::printf("booted %s in %.2f s\n", a.appDir.c_str(), renderer.getBootSeconds());
    if (!a.statePath.empty())
        renderer.setStateBlob(state);
    for (const std::string& param : a.params)
        renderer.setParamText(param);
    int64_t grooveFrames = 0;
    if (!a.groovePath.empty()) {
        std::shared_ptr<Model::iStore> store = renderer.getStore();
        if (!store)
            throw std::runtime_error("The plug-in has no model to load a groove into");
        const plugrender::sGroove groove = plugrender::loadGrooveIntoPlayer(*store, a.player, 1, a.groovePath);
        grooveFrames = plugrender::ticksToFrames(groove.lengthTicks, bpm, a.rate);
        std::printf("groove %s: %d events, %.2f quarter notes, into player %s\n", a.groovePath.c_str(),
                    static_cast<int>(groove.events), groove.lengthTicks / 1920.0, a.player.c_str());
    }
    renderer.prepare(a.rate, a.block);
    renderer.waitForKit();
    const int channels = renderer.getChannelCount();
    if (channels < 1)
        throw std::runtime_error("The plug-in has no output channels");
    const std::vector<std::string> names = renderer.getChannelNames();
    std::printf("output channels:");
    for (size_t c = 0; c < names.size(); ++c)
        std::printf("%s %zu %s", c ? "," : "", c + 1, names[c].c_str());
    std::printf("\n");

    const int64_t last = std::max(events.empty() ? 0 : events.back().frame, grooveFrames);
    const int64_t frames = last + static_cast<int64_t>(a.rate * 2.0f);  // let the last hits ring
    if (!BryAudioFiles::cWavStreamWriter::fits(channels, static_cast<uint64_t>(frames)))
        throw std::runtime_error("Output too long for a WAV file (" + std::to_string(frames) + " frames of " +
                                 std::to_string(channels) + " channels)");
    BryAudioFiles::cWavStreamWriter writer(a.outPath, channels, static_cast<int>(a.rate));
    kitrender::cProgress progress(frames, a.rate);
    plugrender::sRenderStats stats;
    struct sStoppedByAlert {};
    try {
        stats = renderer.render(events, bpm, frames, [&](const float* const* data, int n) {
            // The plug-in reported an error: what follows is not worth writing.
            if (renderer.hasNewAlerts())
                throw sStoppedByAlert();
            writer.write(data, n);
            progress.update(static_cast<int64_t>(writer.getFramesWritten()));
        });
        progress.clear();
    } catch (const sStoppedByAlert&) {
        progress.clear();
    } catch (...) {
        progress.clear();
        throw;
    }
    std::vector<std::string> alerts = renderer.takeAlerts();
    if (!alerts.empty()) {
        // An error of every buffer is shown once.
        std::sort(alerts.begin(), alerts.end());
        alerts.erase(std::unique(alerts.begin(), alerts.end()), alerts.end());
        for (const std::string& text : alerts)
            std::fprintf(stderr, "pelmor-render: %s\n", text.c_str());
        return 1;  // the writer goes without finishing: no half-right file is left behind
    }
    writer.finish();
    if (!a.saveStatePath.empty()) {
        const std::vector<uint8_t> blob = renderer.getStateBlob();
        kitrender::writeFile(a.saveStatePath, blob.data(), blob.size());
    }
    const double seconds = static_cast<double>(stats.frames) / a.rate;
    std::printf("rendered %s: %.2f s of audio, %d channels, %zu MIDI events -> %s\n", a.midiPath.c_str(), seconds,
                channels, events.size(), a.outPath.c_str());
    std::printf("real-time multiple: %.1fx (%.3f s CPU)\n", stats.cpuSeconds > 0 ? seconds / stats.cpuSeconds : 0.0,
                stats.cpuSeconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return kitrender::toolMain("pelmor-render", argc, argv, parseArguments, run, usage);
}
