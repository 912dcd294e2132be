#pragma once
// The demo kit: a small drum kit synthesised from fixed seeds (kick, snare with side-stick,
// hi-hat with closed, half-open, open and pedal strokes, three toms, crash, ride), four velocity
// layers of three alternate hits each, recorded on a close microphone (mono), an overhead pair
// and a room pair. Written as installed content: kit-piece files, stack files, samples, the
// sampler config and "kit.txt" (slot name -> kit-piece id per stroke kind).
// The same kit can be made bigger (sKitShape): more layers, more alternates, longer tails.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace demokit {

constexpr int kSampleRate = 48000;
constexpr int kLayerCount = 4;
constexpr int kHitsPerLayer = 3;
// Dynamic range of one layer in dB; layer j is recorded (kLayerCount - 1 - j) * this below the top.
constexpr float kLayerRangeDb = 8.0f;
// Limits of a bigger kit: the stack reader's velocity spans and slot numbers stay valid.
constexpr int kMaxLayers = 64;
constexpr int kMaxHitsPerLayer = 16;
constexpr double kMaxLength = 16.0;

// The size of a kit. The defaults are the demo kit. More layers share the demo kit's dynamic
// range (kLayerCount * kLayerRangeDb) and its loudness and length from the softest to the
// loudest; length stretches every recording, its decays and the room's reverb.
struct sKitShape {
    int layers = kLayerCount;
    int hitsPerLayer = kHitsPerLayer;
    double length = 1.0;  // 1 .. kMaxLength
};
// Throws std::invalid_argument for a shape out of the limits.
void checkShape(const sKitShape& shape);
// Bytes of the kit's WAV files, without synthesising them.
int64_t wavBytesOf(const sKitShape& shape);
// A shape whose WAV files take at least this many bytes, grown in layers, alternates and most
// in length (the demo kit for a smaller target). Throws std::invalid_argument when none is within
// the limits.
sKitShape shapeForWavBytes(int64_t bytes);

// The gain row (0..1, 0.5 = 0 dB) at which closed hi-hat strokes layer in the half-open stroke.
constexpr const char* kHatOpennessRow = "HiHatOpenness";

enum class eSound { Kick, Snare, SideStick, HatClosed, HatHalf, HatOpen, HatPedal, Tom, Crash, Ride };

struct sStroke {
    int32_t kitPieceId;
    const char* slot;        // kit-piece slot of the sampler config
    const char* stroke;      // stroke-type name (3 characters)
    eSound sound;
    float pitch;             // base frequency of the drum's body where it has one, Hz
    float seconds;           // longest recording (the loudest layer)
    float pan;               // position between the overhead pair, -1 left .. 1 right
    float overheadGain;
    float roomGain;
};

// Every stroke of the kit, in a fixed order.
const std::vector<sStroke>& getStrokes();

// One recorded hit: the close microphone and the two pairs, equal lengths.
struct sHitAudio {
    std::vector<float> close, overheadL, overheadR, roomL, roomR;
    int frames() const { return static_cast<int>(close.size()); }
};

// The hit of a stroke (index into getStrokes()) at velocity layer 0..layers-1 (softest first)
// and alternate 0..hitsPerLayer-1. Deterministic.
sHitAudio synthesizeHit(int stroke, int layer, int hit, const sKitShape& shape = sKitShape());

// Sample file base name of a hit for a part code ("CL", "OH", "RM" or "XX").
std::string sampleName(const sStroke& stroke, int layer, int hit, const char* partCode);
// "<kit-piece id>_<stroke>.stackv3".
std::string stackFileName(const sStroke& stroke);

// The texts of the kit.
std::string samplerConfigText();
std::string kitText();
std::string kpinfoText(int32_t kitPieceId);
// Stack text of a stroke; the envelopes come from the close microphone of each layer's hits.
std::string stackText(int stroke, const std::vector<sHitAudio>& hitsByLayer, const sKitShape& shape = sKitShape());

// 24-bit PCM WAV of one or two channels.
std::vector<uint8_t> wavFile24(const std::vector<float>& left, const std::vector<float>* right,
                               int sampleRate);

struct sDemoKitOptions {
    bool wav = true;   // <out>/wav: samples as WAV
    bool qesp = true;  // <out>/qesp: samples as compressed files
    sKitShape shape;
    // Called after every written sample file with the files written so far, of all, and their
    // bytes; from the writing threads, one call at a time.
    std::function<void(int files, int totalFiles, int64_t bytes)> progress;
};

struct sDemoKitSummary {
    int sampleFiles = 0;
    int64_t wavBytes = 0;
    int64_t qespBytes = 0;
    std::vector<std::string> kitFolders;
};

// Writes the kit folders under outDir (created when missing), each sample file as soon as it is
// made. Throws std::runtime_error when a file cannot be written, std::invalid_argument for a
// shape out of the limits.
sDemoKitSummary writeDemoKit(const std::string& outDir, const sDemoKitOptions& options);

}  // namespace demokit
