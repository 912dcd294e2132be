#pragma once
// Grooves written by the tests: a one-track Standard MIDI File of note-ons at chosen ticks
// (1920 per quarter note, the player's own resolution, so no tick is rounded on loading), and
// the demo booted with one loaded into its player "Groove".
#include <cstdint>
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

// Writes the hits (in tick order, at least 240 ticks apart) as a groove `lengthTicks` long.
inline void writeGroove(const std::string& path, const std::vector<sGrooveHit>& hits, int32_t lengthTicks)
{
    cMidiFile file;
    file.fDivision = 1920;
    file.fTempo = 500000;
    cMidiTrack track;
    int32_t last = 0;
    for (const sGrooveHit& hit : hits) {
        track.fEvents.push_back({hit.tick - last, 0x90, hit.note, 110, 0});
        track.fEvents.push_back({240, 0x80, hit.note, 0, 0});
        last = hit.tick + 240;
    }
    track.fEndPadding = lengthTicks - last;
    file.fTracks.push_back(track);
    std::vector<uint8_t> bytes;
    cMidiParserWriteStreamMem sink(bytes);
    file.write(&sink, 0, "groove");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The demo with its files (grooves, songs, renders) in the test's temporary tree.
class DemoGrooveTest : public DemoTest {
protected:
    std::string at(const std::string& name) const { return fFolders.root() + "/" + name; }

    // Boots, loads the groove at `groovePath` (none when empty), sets the parameters, takes
    // the transport jumps and renders at that tempo and rate in host buffers of 512 frames.
    std::vector<std::vector<float>> renderGroove(const std::string& groovePath, double bpm, float rate,
                                                 const std::vector<plugrender::sTimedEvent>& events, int64_t frames,
                                                 const tParams& params,
                                                 const std::vector<plugrender::cPlugRenderer::sTransportJump>& jumps = {})
    {
        boot();
        if (!groovePath.empty())
            plugrender::loadGrooveIntoPlayer(*fRenderer->getStore(), "Groove", 1, groovePath);
        setParams(params);
        fRenderer->setTransportJumps(jumps);
        fRenderer->prepare(rate, 512);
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
