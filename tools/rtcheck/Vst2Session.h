#pragma once
// A VST2 host session for the real-time checker: loads a plug-in .so, plays it a dense drum
// groove with velocity changes and the sustain pedal, automates every parameter from the audio
// thread, stops, starts and moves the transport, and restores a state from another thread
// while the audio goes on. Every call into the plug-in's audio entry points (events, process,
// setParameter and getParameter) is made inside an rtcheck::cAudioEntry; counting is on after
// the warm-up. With the editor on, the audio plays on a thread of its own while the calling
// thread shows the plug-in's editor in an X window and idles it, as a host's message thread does.
// The session notes each block's wall time: in real time a block never waits for the kit.
#include <cstdint>
#include <string>
#include <vector>

namespace rtcheck {

struct sVst2SessionOptions {
    std::string plugin;
    double rate = 48000.0;
    int block = 256;
    double warmupSeconds = 2.0;
    double seconds = 30.0;       // counted after the warm-up
    int restores = 2;            // state restores from another thread while counting
    bool realTime = false;       // pace blocks at the audio rate (otherwise a short rest now and then)
    bool editor = false;         // the plug-in's editor open on $DISPLAY while the session plays (at the audio rate)
    bool atOnce = false;         // play right after resume, not a second later, with the kit perhaps still loading
    // Parameters (by name) set before playing and kept on by the automation.
    std::vector<std::string> keepOn = {"Groove Play", "Mix Low Cut", "Mix Limiter", "Mix Compressor", "Room Reverb",
                                       "Snare Echo"};
};

struct sVst2SessionResult {
    bool ok = false;
    std::string error;
    int parameters = 0;
    int keptOn = 0;                  // of options.keepOn, how many the plug-in has
    int64_t countedBlocks = 0;
    int64_t automations = 0;         // setParameter calls while counting
    int64_t midiEvents = 0;          // while counting
    int transportChanges = 0;        // stops, starts and jumps while counting
    int restoresDone = 0;
    int64_t blocksDuringRestores = 0;  // blocks processed while a restore ran on the other thread
    float peak = 0.0f;               // while counting
    bool finite = true;
    bool editorOpen = false;         // the editor was open while the session played
    int editorWidth = 0, editorHeight = 0;
    int64_t editorIdles = 0;         // editor idle calls while it was open
    double longestBlockSeconds = 0.0;  // the longest wall time of one block's audio calls, warm-up included
    double firstSoundSeconds = -1.0;   // where the output first passed -60 dB, in session time (-1: never)
};

// The title of the editor's window once the editor is open in it.
constexpr const char* kEditorWindowTitle = "pelmor-rtcheck editor";

sVst2SessionResult runVst2Session(const sVst2SessionOptions& options);

// A few lines on what the session did.
std::string describe(const sVst2SessionResult& result);

}  // namespace rtcheck
