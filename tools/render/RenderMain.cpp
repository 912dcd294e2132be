// pelmor-render APPDIR IN.mid OUT.wav [--rate HZ] [--block N] [--tail S] [--state FILE]
//               [--save-state FILE] [--param NAME=VALUE ...] [--groove FILE.mid [--player NAME]]
// pelmor-render APPDIR --list-params
//
// Boots the plug-in over an app folder as a host would, plays a MIDI file through it (timed by
// the file's tempo map, which the transport follows) and writes every output channel to one
// 32-bit float WAV file, as it renders. A groove goes into slot 1 of one of the app's MIDI
// players, which plays it with the transport.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "../common/ParamNames.h"
#include "../common/PartialWav.h"
#include "../common/RenderTail.h"
#include "BryWavWriter.h"
#include "GrooveLoad.h"
#include "LogUtils.h"
#include "MidiPlayerData.h"
#include "Model.h"
#include "PlugRender.h"
#include "RenderProgress.h"
#include "StringUtils.h"
#include "ToolSupport.h"
#include "UnplayedNotes.h"
#include "platform/PlugWrap/StateBlob.h"

namespace {

void usage(FILE* out)
{
    std::fprintf(out,
                 "usage: pelmor-render APPDIR IN.mid OUT.wav [--rate HZ] [--block N] [--tail S] [--state FILE]\n"
                 "                     [--save-state FILE] [--param NAME=VALUE ...]\n"
                 "                     [--groove FILE.mid [--player NAME]]\n"
                 "usage: pelmor-render APPDIR --list-params\n"
                 "  APPDIR: the app folder (Params.csv, the boot scripts and the kit)\n"
                 "  IN.mid: the notes to play, timed by the file's tempo map, which the transport follows\n"
                 "  --state/--save-state: the plug-in's state as a host stores it, restored before the\n"
                 "                        render or saved after it\n"
                 "  --param: a host parameter's normalised value (0..1), by its name (regardless of\n"
                 "           case); repeat for more\n"
                 "  --list-params: lists the app's host parameters (index, name, default, the texts\n"
                 "                 of 0 and 1) and exits\n"
                 "  --groove: a MIDI file loaded into slot 1 of the MIDI player NAME (default Groove),\n"
                 "            which plays it at the transport's tempo while the player is on (for the\n"
                 "            demo app: --param \"Groove Play=1\"); the render lasts whole passes of it,\n"
                 "            at least one, and then lets the last one ring out\n"
                 "%s"
                 "  -h, --help: this text\n"
                 "exit codes: 0 rendered, 1 the work failed (a bad input file, a refused state, a failed\n"
                 "            write), 2 a usage error\n",
                 rendertail::helpText().c_str());
}

struct sArguments {
    std::string appDir, midiPath, outPath, statePath, saveStatePath, groovePath;
    std::string player = "Groove";
    bool playerGiven = false;
    bool listParams = false;
    float rate = 48000.0f;
    int block = 512;
    double tail = -1.0;  // seconds past the last event by hand; < 0: until the sound ends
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
        } else if (arg == "--tail") {
            a.tail = kitrender::secondsOption(argc, argv, i);
        } else if (arg == "--state") {
            a.statePath = value();
        } else if (arg == "--save-state") {
            a.saveStatePath = value();
        } else if (arg == "--param") {
            const std::string text = value();
            // The name is the plug-in's to judge once it is booted; the form and the value are not.
            const size_t equals = text.rfind('=');
            double number = -1.0;
            if (equals == std::string::npos || equals == 0)
                throw std::runtime_error("A parameter is set as NAME=VALUE (" + text + ")");
            if (!stringToDouble(text.substr(equals + 1), number) || !(number >= 0.0 && number <= 1.0))
                throw std::runtime_error("The value of " + text.substr(0, equals) + " must be a number from 0 to 1 (" +
                                         text.substr(equals + 1) + ")");
            a.params.push_back(text);
        } else if (arg == "--list-params") {
            a.listParams = true;
        } else if (arg == "--groove") {
            a.groovePath = value();
        } else if (arg == "--player") {
            a.player = value();
            a.playerGiven = true;
            if (a.player.empty())
                throw std::runtime_error("--player needs a name");
        } else if (arg.size() > 1 && arg[0] == '-') {
            throw std::runtime_error("Unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (a.playerGiven && a.groovePath.empty())
        throw std::runtime_error("--player goes with --groove");
    if (a.listParams) {
        if (positional.size() != 1)
            throw std::invalid_argument("");
        a.appDir = positional[0];
        return a;
    }
    if (positional.size() != 3)
        throw std::invalid_argument("");
    a.appDir = positional[0];
    a.midiPath = positional[1];
    a.outPath = positional[2];
    return a;
}

int64_t framesAt(double seconds, float rate) { return static_cast<int64_t>(std::ceil(seconds * rate)); }

// A chain of effects the app asked for whose text its loader dropped (in whole or in part):
// the log has the line, and so does stderr, since the render goes on without those effects.
void echoDroppedEffects(const char* line, intptr_t)
{
    static const char kMark[] = "Warning! Plug chain ";
    if (const char* warning = std::strstr(line, kMark))
        std::fprintf(stderr, "pelmor-render: %s\n", plugrender::alertAsLine(warning + 9).c_str());
}

// The host parameters of the booted app, as --list-params shows them.
int listParams(const std::string& appDir)
{
    plugrender::cPlugRenderer renderer(appDir);
    PlugWrap::iPlug& plug = renderer.getPlug();
    std::vector<toolparams::sParamRow> rows;
    for (int i = 0; i < plug.getParamCount(); ++i) {
        const float value = plug.getParamDefault(i);
        rows.push_back({std::to_string(i), plug.getParamName(i), value, plug.getParamAsText(i, value),
                        plug.getParamAsText(i, 0.0f), plug.getParamAsText(i, 1.0f)});
    }
    toolparams::printParams(stdout, "index", rows);
    return 0;
}

int run(const sArguments& a)
{
    if (a.listParams)
        return listParams(a.appDir);
    setTraceCallback(&echoDroppedEffects, 0);
    // Outputs and files first: a bad one costs no boot and no render.
    toolfiles::checkWavOutputPath(a.outPath);
    if (!a.saveStatePath.empty())
        kitrender::checkOutputPath(a.saveStatePath);
    const kitrender::sMidiSong song = kitrender::readMidiSong(a.midiPath, a.rate);
    const std::vector<plugrender::sTimedEvent>& events = song.events;
    std::vector<uint8_t> state;
    if (!a.statePath.empty()) {
        state = kitrender::readFile(a.statePath);
        PlugWrap::tStateMap parsed;
        std::string error;
        if (!PlugWrap::parseStateBlob(state.data(), state.size(), parsed, error))
            throw std::runtime_error("The state " + a.statePath + " is refused: " + error);
    }
    cMidiPlayerData grooveData;
    plugrender::sGroove groove;
    if (!a.groovePath.empty())
        groove = plugrender::readGroove(a.groovePath, grooveData);

    plugrender::cPlugRenderer renderer(a.appDir);
    std::printf("booted %s in %.2f s\n", a.appDir.c_str(), renderer.getBootSeconds());
    if (!a.statePath.empty()) {
        try {
            renderer.setStateBlob(state);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error("The state " + a.statePath + " is refused: " + e.what());
        }
    }
    for (const std::string& param : a.params) {
        const std::string name = param.substr(0, param.rfind('='));
        if (renderer.findParam(name) < 0)
            throw kitrender::xUsageError(toolparams::noSuchParameter(renderer.getParamNames(), name));
        renderer.setParamText(param);
    }

    int64_t last = events.empty() ? 0 : events.back().frame;
    auto renderEnd = [&] {
        return rendertail::cRenderEnd(last, last + static_cast<int64_t>(a.rate * rendertail::kMinSeconds), a.rate,
                                      a.tail);
    };
    rendertail::cRenderEnd end = renderEnd();
    if (!a.groovePath.empty()) {
        std::shared_ptr<Model::iStore> store = renderer.getStore();
        if (!store)
            throw std::runtime_error("The plug-in has no model to load a groove into");
        // Whole passes (at the transport's tempo, which follows the song) up to the song's end,
        // then the tail: the player's loop is made to end past the file, so that nothing
        // starts again in the tail while the last pass rings out.
        const double quarters = groove.lengthTicks / static_cast<double>(kPlayerTicksPerQuarter);
        int64_t passes = 1;
        while (framesAt(song.tempo.secondsAtQuarters(passes * quarters), a.rate) < last && passes < (int64_t(1) << 40))
            ++passes;
        last = std::max(last, framesAt(song.tempo.secondsAtQuarters(passes * quarters), a.rate));
        end = renderEnd();
        // Past the longest the render may ring.
        const double endQuarters = song.tempo.quartersAtSeconds(static_cast<double>(end.limit()) / a.rate);
        const int64_t tailTicks =
            static_cast<int64_t>(std::ceil((endQuarters - passes * quarters) * kPlayerTicksPerQuarter)) +
            kPlayerTicksPerQuarter;
        plugrender::writeGroovePasses(*store, a.player, 1, grooveData, passes, tailTicks);
        std::printf("groove %s: %d events, %.2f quarter notes, into player %s\n", a.groovePath.c_str(),
                    static_cast<int>(groove.events), groove.lengthTicks / 1920.0, a.player.c_str());
    }
    renderer.prepare(a.rate, a.block);
    renderer.waitForKit();
    Block::takeUnplayedNotes();
    if (!a.groovePath.empty()) {
        std::shared_ptr<Model::iStore> store = renderer.getStore();
        const int32_t playRow = store ? store->find(a.player + "_Play") : -1;
        if (playRow >= 0 && store->getFloat(playRow) == 0.0f)
            std::fprintf(stderr,
                         "pelmor-render: warning: the MIDI player %s is off, so the groove does not sound (the "
                         "demo app switches it on with --param \"Groove Play=1\")\n",
                         a.player.c_str());
    }
    const int channels = renderer.getChannelCount();
    if (channels < 1)
        throw std::runtime_error("The plug-in has no output channels");
    const std::vector<std::string> names = renderer.getChannelNames();
    std::printf("output channels:");
    for (size_t c = 0; c < names.size(); ++c)
        std::printf("%s %zu %s", c ? "," : "", c + 1, names[c].c_str());
    std::printf("\n");

    const int64_t frames = end.limit();
    if (!BryAudioFiles::cWavStreamWriter::fits(channels, static_cast<uint64_t>(frames)))
        throw std::runtime_error("Output too long for a WAV file (" + std::to_string(frames) + " frames of " +
                                 std::to_string(channels) + " channels)");
    toolfiles::cWavOutput writer(a.outPath, channels, static_cast<int>(a.rate));
    kitrender::cProgress progress(end.minimum(), a.rate);
    plugrender::sRenderStats stats;
    struct sStoppedByAlert {};
    try {
        stats = renderer.render(events, song.tempo, frames, [&](const float* const* data, int n) {
            // The plug-in reported an error: what follows is not worth writing.
            if (renderer.hasNewAlerts())
                throw sStoppedByAlert();
            const int64_t at = static_cast<int64_t>(writer.getFramesWritten());
            writer.write(data, end.take(data, channels, at, n));
            progress.update(static_cast<int64_t>(writer.getFramesWritten()));
            if (end.done())
                throw kitrender::sEndOfRender();
        });
        progress.clear();
    } catch (const sStoppedByAlert&) {
        progress.clear();
    } catch (...) {
        progress.clear();
        throw;
    }
    // A tick after the last buffer, as a host's timer falls: it tells what those buffers gave up.
    renderer.getPlug().idle();
    std::vector<std::string> alerts = renderer.takeAlerts();
    if (!alerts.empty()) {
        // An error of every buffer is shown once.
        std::sort(alerts.begin(), alerts.end());
        alerts.erase(std::unique(alerts.begin(), alerts.end()), alerts.end());
        for (const std::string& text : alerts)
            std::fprintf(stderr, "pelmor-render: %s\n", plugrender::alertAsLine(text).c_str());
        return 1;  // the writer goes without finishing: no half-right file is left behind
    }
    writer.finish();
    if (!a.saveStatePath.empty()) {
        const std::vector<uint8_t> blob = renderer.getStateBlob();
        kitrender::writeFile(a.saveStatePath, blob.data(), blob.size());
    }
    const double seconds = static_cast<double>(end.end()) / a.rate;
    std::printf("rendered %s: %.2f s of audio, %d channels, %zu MIDI events -> %s\n", a.midiPath.c_str(), seconds,
                channels, events.size(), a.outPath.c_str());
    std::printf("real-time multiple: %.1fx (%.3f s CPU)\n", stats.cpuSeconds > 0 ? seconds / stats.cpuSeconds : 0.0,
                stats.cpuSeconds);
    const std::string unplayed = Block::unplayedNotesLine(Block::takeUnplayedNotes());
    if (!unplayed.empty())
        std::fprintf(stderr, "pelmor-render: %s\n", unplayed.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    return kitrender::toolMain("pelmor-render", argc, argv, parseArguments, run, usage);
}
