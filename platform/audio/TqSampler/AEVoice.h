#pragma once
// One voice of the drum sampler: plays one stroke, that is the close-microphone stereo sample
// (mixed to one channel) and up to eight further stereo samples (four stream pairs), each
// through its chain (read, equaliser, drive, filter, band filter, amplitude, gains or matrix)
// into the buses of the output channels its slot's channel mixer names.
//
// Voices are plain records owned by the voice pool (AEVoicePool.h), built once, 16-byte
// aligned, and reused: start and render run on the audio thread, allocate nothing and take
// no lock.
#include <cstdint>
#include <memory>

#include "AEGlobals.h"
#include "AESampleStream.h"
#include "AEStack.h"
#include "DspCoefficients.h"
#include "DspRecords.h"
#include "SegmentEnvelope.h"

namespace Block {
class cAEKPSlotParams;
}

class cAEVoice;

constexpr int32_t kAEVoiceBatchFrames = 64;
constexpr int32_t kAEVoiceStreamPairs = 4;
constexpr int32_t kAEVoiceEqBands = 12;
// Filter coefficient records per voice: one per sub-block, up to one per frame
// (FilterEnvUpdateRate 1).
constexpr int32_t kAEVoiceFilterSubBlocks = 64;
// Below this a held output value counts as silent.
constexpr float kAEVoiceSilence = 0.000001f;

// What the engine's per-batch update hands to every voice (and to voice starts).
struct sAEVoiceContext {
    float sampleRate = 44100.0f;
    int32_t filterEnvUpdateRate = 2;  // L, 1..64
    float vibratoRate = 0.1f;         // Hz
    float vibratoDepth = 0.0f;
    float xMod = 0.0f;                // the engine's smoothed XMod value
    double bendRatio = 1.0;           // 2^(pitch bend / 12), taken by starting voices
    double hostSeconds = 0.0;         // host position, for the vibrato phase of a start
};

// The arguments of a voice start (allocateVoice and cAEVoice::start).
struct sAEVoiceStart {
    int32_t slot = 0;         // kit-piece slot index
    int32_t strokeIndex = 0;  // stroke-type index within the slot
    int32_t stealGroup = 0;   // the slot's voice-stealing group
    int32_t groupKey = 0;     // group A of the keymap entry; -10 for mode 2
    Block::cAEKPSlotParams* params = nullptr;
    const tAESampleSlot* sampleSlot = nullptr;  // null: a slot without samples
    float velNorm = 0.0f;     // 0..1, soft pedal applied
    float gain = 0.0f;
    const float* partGains = nullptr;  // the stack's part gains (partGainCount of them)
    int32_t partGainCount = 0;
    int32_t time = 0;         // frame offset inside the batch; negative counts as 0
    cAEVoice* groupVoice = nullptr;
    double rate = 1.0;
    int32_t mode = 0;         // 0 normal, 2 pedal-down repeat, 3 pedal noise
    const Block::sAELayerHolder* layer = nullptr;
};

// The per-batch buffers a voice renders with (owned by the pool; 64 floats each, 16-byte
// aligned). buses[c] is the bus of output channel c; silentBits has one bit per output
// channel (set = silent), which a voice clears for each channel it feeds.
struct sAEVoiceBuffers {
    uint32_t* silentBits = nullptr;
    int32_t channelCount = 0;
    float** buses = nullptr;
    float* scratch = nullptr;
    float* temp[4] = {nullptr, nullptr, nullptr, nullptr};
};

// The state of one lane of a channel chain (equaliser, filter, band filter).
struct sAELaneState {
    float eq[kAEVoiceEqBands][4];  // x1, x2, y1, y2 per band
    cStateVariableFilter::sState svf[2];
    float onePoleY = 0.0f;
    float onePoleX = 0.0f;  // previous input of the one-pole high-pass
    float band1 = 0.0f;     // band low-pass state
    float band2 = 0.0f;     // band high-pass state; its magnitude is the lane's tail level
    void clear();
};

// Two stereo streams read at one position (four lanes: first left, first right, second left,
// second right) with their chain state and the current gain matrices of the two pairs.
struct cAEStreamPair {
    cAESampleStream first;
    cAESampleStream second;
    sAELaneState lanes[4];
    // Current matrices (L->L, R->L, L->R, R->R) of the first and second pair.
    float matrix[2][4] = {{1.0f, 0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f, 1.0f}};
    bool started = false;  // the pair was started for the present stroke
    void clearState();
};

class alignas(16) cAEVoice {
public:
    cAEVoice();
    // Drops the stack reference; every stream releases its supplier.
    ~cAEVoice();
    cAEVoice(const cAEVoice&) = delete;
    cAEVoice& operator=(const cAEVoice&) = delete;

    // The activity test: a source still has frames to play, or a held output value is still
    // audible. Clears the active flag when neither holds.
    bool isActive();

    // Level (dB) by which the stealing judges the voice: the loudest of its sources at its
    // loudest point still to come, times its gains; -1000 when silent.
    float stealLevelDb();
    // Summed level (linear) of the close part and the first pair's sources at their positions.
    float currentLevel();
    // Seconds since the start, from the first source that has a rate; -1 when none.
    float elapsedSeconds();
    // The layer's recorded envelope level (dB) at the elapsed time (at least 0.14 s).
    float layerLevelDb();
    // Where layerLevelDb lies between the stack's softest (0) and loudest (1) layer.
    float levelPosition();

    // Starts the stroke (the voice becomes active).
    void start(const sAEVoiceStart& s, const sAEVoiceContext& context);
    // Renders one batch into the buses.
    void render(const sAEVoiceContext& context, const sAEVoiceBuffers& buffers);
    // Jumps the running amplitude and filter envelopes to their hold segment (gate off).
    void release();

    // Starts a fast mute; a fading voice first squares its fade gain, so the audible gain
    // stays continuous.
    void mute();
    // Every stream detaches, takes the rate and clears its tail; the vibrato step factor
    // becomes 64 / rate; the slot parameters are forgotten, so the voice ends.
    void prepare(float sampleRate);
    // Sets the pitch-bend ratio (ignored by voices without pitch) and the effective rate.
    void setBendRatio(double ratio);

    // ---- the record (read by the pool, the trigger and tests) ----
    int32_t mode = 0;
    int32_t slot = -1;
    int32_t strokeIndex = 0;
    int32_t stealGroup = 0;
    int32_t groupKey = 0;
    float velNorm = 0.0f;
    float startGain = 0.0f;  // gain given at the start (after Key2Volume)
    Block::cAEKPSlotParams* params = nullptr;
    bool noteOffMode = false;  // NoteOffMode as seen at the start (or the last batch)

    bool muting = true;
    bool fading = true;
    float fadeSpeed = 1.0f;
    float fadeGain = 0.0f;
    bool active = false;

    double baseRate = 1.0;
    double bendRatio = 1.0;
    double effectiveRate = 1.0;
    bool noPitch = false;

    cLfo vibrato;

    Block::sAELayerHolder layer;
    float partGains[kAEStackPartCount] = {};
    int32_t partGainCount = 0;

    // Pitch envelope.
    bool pitchEnvOn = false;
    cSegmentEnvelope pitchEnv;
    int32_t pitchDelay = 0;  // 8-frame steps
    float pitchDepth = 1.0f;
    float pitchLast = 1.0f;

    // Equaliser.
    bool eqOn = false;
    bool eqSecondSet = false;  // the pairs use the second coefficient set
    bool bandOn[kAEVoiceEqBands] = {};
    float bandGain[2][kAEVoiceEqBands] = {};
    cBiquadCoefficients bandCoefficients[2][kAEVoiceEqBands];
    bool eqEnvOn = false;
    cSegmentEnvelope eqEnv;

    // Amplitude envelope.
    bool ampEnvOn = false;
    cSegmentEnvelope ampEnv;
    int32_t ampDelay = 0;  // 2-frame steps
    float ampAttackRate = 0.0f;
    float ampTailLevel = 0.0f;
    float ampLevel = 1.0f;  // the envelope's last value, for the stealing level

    // Filter and its envelope.
    bool filterEnvOn = false;
    cSegmentEnvelope filterEnv;
    float filterEnvAmount = 0.0f;
    float filterAttackRate = 0.0f;
    bool filterFirstBatch = true;
    int32_t filterLastType = -1;
    float filterDamping = -1.0f;
    cStateVariableFilter svf;  // the coefficient record the setters work on
    cOnePole onePole;
    // Per sub-block: SVF f / one-pole a, SVF q / one-pole b, one-pole c.
    float coefA[kAEVoiceFilterSubBlocks] = {};
    float coefB[kAEVoiceFilterSubBlocks] = {};
    float coefC[kAEVoiceFilterSubBlocks] = {};
    float prevCoef[3] = {};  // the previous batch's last coefficients

    // Streams.
    cAECloseSampleStream close;
    sAELaneState closeLane;
    bool closeStarted = false;  // the close chain runs (stream or ringing tail)
    cAEStreamPair pairs[kAEVoiceStreamPairs];

private:
    struct sEnvelopeValues;
    void computeEnvelopes(const sAEVoiceContext& context, sEnvelopeValues& values);
    void computeFilterCoefficients(const sAEVoiceContext& context, int32_t type);
    // Runs the close chain; true when it produced sound.
    bool renderClose(const sAEVoiceContext& context, const sAEVoiceBuffers& buffers,
                     const sEnvelopeValues& values, double rate, bool filterOn, int32_t type);
    // Runs the chains of the started pairs (their lanes interleaved) into the buses.
    void renderPairs(const sAEVoiceBuffers& buffers, const sEnvelopeValues& values, double rate, bool filterOn,
                     int32_t type);
    // The output stage of one pair: lanes are its 64 four-lane frames, chainState its chain
    // state in lane form (both private to the implementation).
    void outputPair(int32_t q, const sAEVoiceBuffers& buffers, const sEnvelopeValues& values, const void* lanes,
                    void* chainState);
    // The gain targets of pair q (as a matrix per pair); true when the pair needs the matrix
    // kernel (cross gains, or gains still gliding towards their targets).
    bool pairTargets(int32_t q, float target[2][4]) const;
    // The output stage of pair q straight from its four read lanes, when nothing between the
    // read and the gains keeps state: no equaliser, filter, band filter or matrix. False
    // (nothing done) when the pair needs the full output stage.
    bool outputPairPlain(int32_t q, const sAEVoiceBuffers& buffers, const sEnvelopeValues& values,
                         const float (*raw)[kAEVoiceBatchFrames]);
    float* destinationOf(int32_t sampleChannel, float* temp, const sAEVoiceBuffers& buffers) const;
    void routeChannel(int32_t sampleChannel, const float* rendered,
                      const sAEVoiceBuffers& buffers) const;
    float partGain(int32_t part) const { return part < partGainCount ? partGains[part] : 0.0f; }

    int32_t fFilterShift = 1;  // frame i uses filter sub-block i >> shift (-1: sub-block 0)
    // Work buffer of one batch: the close lane.
    alignas(16) float fWork[1][kAEVoiceBatchFrames];
};
