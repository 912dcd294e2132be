#pragma once
// A small app whose host parameters reach the audio the way the demo kit's do: a synth on the
// MIDI input, its volume and the master through the slider-to-gain curve, its pan as a cross
// fade, its mute as a fading gain and a send gain straight from a host parameter. Shared by
// the restore tests and the state fuzz target, which boot an instance over it and render.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "PelmorInstance.h"

namespace statefixture {

inline const char* const kParams =
    "SymbolName,Type,Default,HostTextStyle,Set_HostExposed,Set_State\n"
    "Master Volume,float,0.7579823,sdb,x,x\n"
    "Synth Volume,float,0.7579823,sdb,x,x\n"
    "Synth Pan,float,0.5,pan,x,x\n"
    "Synth Mute,float,0,,x,x\n"
    "Synth Mute.meta,string,\"{ 0, 0, 0, 1, 0.5, \"\"Off,0\nOn,1\"\" }\",,,\n"
    "Room Reverb,float,0.25,%,x,x\n"
    "PlugWidth,float,640,,,\n"
    "PlugHeight,float,480,,,\n";

inline const char* const kBoot =
    "local function put(name, value) create(name, value); m[name] = value end\n"
    "for _, row in ipairs({ 'Synth_Gain', 'Synth_Unmuted', 'Pan_L', 'Pan_R', 'Master_Gain' }) do\n"
    "    put(row, 1)\n"
    "end\n"
    "put('Silent', 0)\n"
    "createSyncSpecParam('StateFixtureRelations')\n"
    "syncCommit('StateFixtureRelations', {\n"
    "    syncSlider2Gain('Synth Volume', 'Synth_Gain'),\n"
    "    syncMulMixInv('Silent', 'Synth Mute', 'Synth_Unmuted'),\n"
    "    syncTriangleCrossFade('Synth Pan', 'Pan_L', 'Pan_R'),\n"
    "    syncSlider2Gain('Master Volume', 'Master_Gain'),\n"
    "}, true)\n";

inline const char* const kAudioBoot =
    "proc('createBlock', 'Synth', 'cSimpleSynth', '', 'Synth_', false)\n"
    "proc('connect', 'inMidi', 'Synth.inMidi')\n"
    "proc('createBlock', 'Voice', 'cGain', '#2:Synth_Gain*Synth_Unmuted', 'Voice_')\n"
    "proc('connect', 'Synth.out', 'Voice.in')\n"
    "proc('createBlock', 'Pan', 'cMonoToStereo', '#2Pan_L,Pan_R', 'Pan_')\n"
    "proc('connect', 'Voice.out', 'Pan.inMono')\n"
    "proc('createBlock', 'Master', 'cGain', '#2:Master_Gain', 'Master_')\n"
    "proc('connect', 'Pan.out', 'Master.in')\n"
    "proc('createBlock', 'RoomSend', 'cGain', '#2:Room Reverb', 'RoomSend_')\n"
    "proc('connect', 'Pan.out', 'RoomSend.in')\n"
    "proc('connect', 'RoomSend.out', 'Master.in')\n"
    "proc('connect', 'Master.out', 'outAudio')\n";

// Writes the app's files with write(relativePath, text) (a domain folder tree's writer).
template <class tWrite>
void writeApp(tWrite write) {
    write("app/Params.csv", kParams);
    write("app/Boot.lua", kBoot);
    write("app/AudioBoot.lua", kAudioBoot);
}

constexpr float kRate = 48000.0f;
constexpr int kBlockFrames = 256;

struct sRender {
    float peak = 0.0f;         // the largest finite |x|
    long long nonFinite = 0;   // samples that are NaN or infinite
    bool sounded = false;      // some sample was not 0
};

// Plays `blocks` host buffers of stereo output with a chord struck in the first and released
// in the last; the instance must be prepared for kBlockFrames. No allocation per buffer once
// the buffers exist (the fuzz target calls it for every input).
class cPlayer {
public:
    cPlayer() : fLeft(kBlockFrames), fRight(kBlockFrames) {}

    sRender play(cPelmorInstance& instance, int blocks) {
        sRender result;
        float* channels[2] = {fLeft.data(), fRight.data()};
        for (int b = 0; b < blocks; ++b) {
            PlugWrap::cMidiEvent events[3] = {};
            const uint8_t status = b == blocks - 1 && b > 0 ? 0x80 : 0x90;
            const bool withEvents = b == 0 || b == blocks - 1;
            for (int k = 0; k < 3; ++k) {
                events[k].time = 5 + k;
                events[k].status = status;
                events[k].data1 = static_cast<uint8_t>(60 + 4 * k);
                events[k].data2 = 110;
            }
            instance.process(kBlockFrames, channels, 0, 2, withEvents ? 3 : 0, withEvents ? events : nullptr);
            for (const std::vector<float>* channel : {&fLeft, &fRight})
                for (float x : *channel) {
                    if (!std::isfinite(x)) {
                        ++result.nonFinite;
                        continue;
                    }
                    result.peak = std::max(result.peak, std::fabs(x));
                    result.sounded = result.sounded || x != 0.0f;
                }
        }
        return result;
    }

private:
    std::vector<float> fLeft;
    std::vector<float> fRight;
};

}  // namespace statefixture
