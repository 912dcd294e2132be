#pragma once
// Grooves written by the tests: a one-track Standard MIDI File of note-ons at chosen ticks
// (1920 per quarter note, the player's own resolution, so no tick is rounded on loading), and
// the demo booted with one loaded into its player "Groove".
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DemoTestSupport.h"
#include "GrooveLoad.h"
#include "MidiFile.h"
#include "MidiParserStreams.h"

namespace demotest {

struct sGrooveHit {
    int32_t tick;
    uint8_t note;
};

// Writes the track (its events' times are deltas; it ends at `last`) as the one track of a
// groove file `lengthTicks` long.
inline void writeGrooveTrack(const std::string& path, cMidiTrack track, int32_t last, int32_t lengthTicks)
{
    cMidiFile file;
    file.fDivision = 1920;
    file.fTempo = 500000;
    track.fEndPadding = lengthTicks - last;
    file.fTracks.push_back(track);
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    file.write(&sink, 0, "groove");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes the hits (in tick order, at least 240 ticks apart) as a groove `lengthTicks` long.
inline void writeGroove(const std::string& path, const std::vector<sGrooveHit>& hits, int32_t lengthTicks)
{
    cMidiTrack track;
    int32_t last = 0;
    for (const sGrooveHit& hit : hits) {
        track.fEvents.push_back({hit.tick - last, 0x90, hit.note, 110, 0});
        track.fEvents.push_back({240, 0x80, hit.note, 0, 0});
        last = hit.tick + 240;
    }
    writeGrooveTrack(path, track, last, lengthTicks);
}

// Writes a groove of notes `lengthTicks` long: each hit a note-on and, `gate` ticks later, its
// note-off; hits may share a tick.
inline void writeGrooveNotes(const std::string& path, const std::vector<sGrooveHit>& hits, int32_t gate,
                             int32_t lengthTicks)
{
    struct sAt {
        int32_t tick;
        PlugWrap::cMidiEvent event;
    };
    std::vector<sAt> all;
    for (const sGrooveHit& hit : hits) {
        all.push_back({hit.tick, {0, 0x99, hit.note, 110, 0}});
        all.push_back({hit.tick + gate, {0, 0x89, hit.note, 0, 0}});
    }
    std::stable_sort(all.begin(), all.end(), [](const sAt& a, const sAt& b) { return a.tick < b.tick; });
    cMidiTrack track;
    int32_t last = 0;
    for (const sAt& a : all) {
        PlugWrap::cMidiEvent e = a.event;
        e.time = a.tick - last;
        track.fEvents.push_back(e);
        last = a.tick;
    }
    writeGrooveTrack(path, track, last, lengthTicks);
}

// The grooves of the demo's sources (content/demo/grooves, found above the installed app), or
// none when the app was installed away from its sources.
inline std::vector<std::string> demoGrooveFiles()
{
    namespace fs = std::filesystem;
    std::error_code error;
    for (fs::path at = fs::absolute(PELMOR_DEMO_APP_DIR, error); !at.empty(); at = at.parent_path()) {
        const fs::path folder = at / "content" / "demo" / "grooves";
        if (fs::is_directory(folder, error)) {
            std::vector<std::string> out;
            for (const fs::directory_entry& entry : fs::directory_iterator(folder, error))
                if (entry.path().extension() == ".mid")
                    out.push_back(entry.path().string());
            std::sort(out.begin(), out.end());
            return out;
        }
        if (at == at.parent_path())
            break;
    }
    return {};
}

// The demo with its files (grooves, songs, renders) in the test's temporary tree.
class DemoGrooveTest : public DemoTest {
protected:
    std::string at(const std::string& name) const { return fFolders.root() + "/" + name; }

    // Boots, loads the groove at `groovePath` (none when empty), sets the parameters, takes
    // the transport jumps and renders at that tempo and rate in host buffers of `block` frames.
    std::vector<std::vector<float>> renderGroove(const std::string& groovePath, double bpm, float rate,
                                                 const std::vector<plugrender::sTimedEvent>& events, int64_t frames,
                                                 const tParams& params,
                                                 const std::vector<plugrender::cPlugRenderer::sTransportJump>& jumps = {},
                                                 int block = 512)
    {
        boot();
        if (!groovePath.empty())
            plugrender::loadGrooveIntoPlayer(*fRenderer->getStore(), "Groove", 1, groovePath);
        setParams(params);
        fRenderer->setTransportJumps(jumps);
        fRenderer->prepare(rate, block);
        fRenderer->waitForKit();
        std::vector<std::vector<float>> out;
        fRenderer->render(events, bpm, frames, out);
        EXPECT_TRUE(fRenderer->takeAlerts().empty());
        return out;
    }

    // Whether the engine gets the player's hits to the sampler at all: a kick a quarter note
    // into a one-bar groove. The timing tests have nothing to measure without that.
    bool grooveReachesTheSampler()
    {
        const std::string path = at("probe.mid");
        writeGroove(path, {{1920, 36}}, 4 * 1920);
        const auto out = renderGroove(path, 120.0, kRate, {}, 48000, {{"Groove Play", 1.0f}});
        return peak(out[2]) > 0.0f;
    }
};

}  // namespace demotest
