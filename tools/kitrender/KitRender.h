#pragma once
// Renders MIDI through a drum sampler block built from a kit folder or content pack, loaded
// through the process globals as installed content.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "AudioBatch.h"
#include "BlockInterfaces.h"
#include "TempoMap.h"
#include "platform/PlugWrap/PlugWrap.h"

class iPelmorGlobals;
namespace Model {
class iStore;
class iObserverHandle;
}
namespace Block {
class cDriveManager;
}

namespace kitrender {

// Model prefix of the sampler block.
constexpr const char* kPrefix = "Drums_";

// The rows (name, value) that the function mapEKit of an app's Boot.lua puts, run alone with
// only Lua's base and string libraries. Throws std::runtime_error naming the file for a script
// without that function or one that fails.
std::vector<std::pair<std::string, double>> noteMapRows(const std::string& bootText, const std::string& bootPath);

struct sTimedEvent {
    int64_t frame = 0;  // absolute frame at the output rate
    PlugWrap::cMidiEvent event{};
};

// A MIDI file's channel messages (all tracks merged) at frame positions placed by its tempo
// map, and the map.
struct sMidiSong {
    std::vector<sTimedEvent> events;
    cTempoMap tempo;
};
// Throws std::runtime_error naming the file for one it cannot read or use.
sMidiSong readMidiSong(const std::string& path, double sampleRate);

// The events alone; bpm, when given, gets the file's first tempo in quarter notes per minute.
std::vector<sTimedEvent> midiFileToFrames(const std::string& path, double sampleRate, double* bpm = nullptr);

// A 32-bit float WAV file of equally long channels (extensible format above 2 channels).
std::vector<uint8_t> floatWavFile(const std::vector<std::vector<float>>& channels, int sampleRate);

struct sRenderResult {
    int64_t frames = 0;
    double cpuSeconds = 0;  // the engine's own time, without the sink's
};

// Takes finished output as it is rendered: channels[c][0..frames) for every output channel.
// The pointers are valid during the call only.
using BlockSink = std::function<void(const float* const* channels, int frames)>;
// Thrown by a sink to end the render there: the render returns its figures as for a whole one.
struct sEndOfRender {};

class cKitRenderer {
public:
    // Loads the kit, a folder or a ".tarnbox" content pack ("Sampler.txt", "kit.txt", kit
    // pieces, stacks, samples), as the app domain of new process globals, and waits until its
    // samples are resident. Throws on a kit it cannot read. With noteMapApp, the MIDI passes
    // the note map of the app in that folder first, as in the plug-in: its "EKitMap.csv" and
    // the rows that its Boot.lua's mapEKit puts (the key map, the hi-hat pedal's direction).
    cKitRenderer(const std::string& kit, float sampleRate, const std::string& noteMapApp = std::string());
    ~cKitRenderer();

    // Plays the events in host blocks of blockFrames; out gets one vector per output
    // channel (ports in order), frames long. Output lags one 64-frame batch, as in the plug-in.
    // Each call plays from the kit's current state (voices still sounding go on) with its
    // events timed from the call's first frame.
    sRenderResult render(const std::vector<sTimedEvent>& events, int64_t frames, int blockFrames,
                         std::vector<std::vector<float>>& out);

    // As above, but hands the output to sink in stretches of kSinkFrames (the last one shorter)
    // instead of holding all of it: memory does not depend on the length. What the sink throws
    // ends the render (sEndOfRender: as a finished one).
    static constexpr int kSinkFrames = 4096;
    sRenderResult render(const std::vector<sTimedEvent>& events, int64_t frames, int blockFrames,
                         const BlockSink& sink);

    int32_t getChannelCount() const { return fTotalChannels; }
    std::vector<std::string> getChannelNames() const;
    double getLoadSeconds() const { return fLoadSeconds; }
    // The files that the globals skipped while loading the kit, "file: message" each.
    const std::vector<std::string>& getLoadErrors() const { return fLoadErrors; }
    // Empty when a kit piece that kit.txt selects reaches a sample with frames; else why the
    // kit would render silence (no samples, kit.txt selecting none of the kit's pieces, or
    // samples that hold no audio), naming the kit.
    std::string whySilent(const std::string& kit) const;
    const std::shared_ptr<Model::iStore>& getStore() const { return fStore; }

private:
    struct sOutPort {
        int32_t index = 0;
        std::string name;
        int32_t channels = 0;
        Block::cAudioBatchBuffer buffer;
    };

    void loadKit(const std::string& kit);
    // Makes the note-map block "EKit" of the app in that folder (see the constructor).
    std::shared_ptr<Block::iBlock> createNoteMap(const std::string& app, const Block::cConstructData& base);
    // Adds a load error for each WAV of the kit whose data chunk is shorter than its header says.
    void reportCutSamples();
    std::string kitText(const std::string& name, const std::string& kit);
    void selectKitPieces(const std::string& kitTable);
    void idleTick();
    void waitForSamples();
    void runBatch();
    // The render loop; emit(batchOffset, done, n) takes frames [batchOffset, batchOffset + n)
    // of fBatchOut as output frames [done, done + n).
    template <typename Emit>
    sRenderResult renderLoop(const std::vector<sTimedEvent>& events, int64_t frames, int blockFrames, Emit&& emit);

    float fSampleRate;
    std::shared_ptr<iPelmorGlobals> fGlobals;
    std::shared_ptr<Model::iStore> fStore;
    std::shared_ptr<Model::iObserverHandle> fListenerHandle;
    std::shared_ptr<Model::iObserverHandle> fParameterHandle;
    std::shared_ptr<Block::cDriveManager> fDrives;
    std::shared_ptr<Block::iBlockFactory> fFactory;
    std::shared_ptr<Block::iBlock> fRoot;
    std::shared_ptr<Block::iBlock> fMidiIn;
    std::shared_ptr<Block::iBlock> fSampler;
    std::shared_ptr<Block::iBlock> fNoteMap;
    std::vector<PlugWrap::cMidiEvent> fMidiEvents;
    std::vector<sOutPort> fOutPorts;
    // The last batch's output, handed out one batch late as in the plug-in's engine.
    std::vector<std::vector<float>> fBatchOut;
    // Output gathered for the sink, and its channel pointers.
    std::vector<std::vector<float>> fSinkChunk;
    std::vector<const float*> fSinkPointers;
    int32_t fTotalChannels = 0;
    int32_t fTimeStampRow = -1;
    int32_t fIdleRow = -1;
    int32_t fLoadingDataRow = -1;
    int64_t fIdleCount = 0;
    int32_t fTick = 0;
    double fLoadSeconds = 0;
    std::vector<std::string> fLoadErrors;
    std::vector<int32_t> fSelectedKitPieces;  // the non-zero ids in kit.txt
};

}  // namespace kitrender
