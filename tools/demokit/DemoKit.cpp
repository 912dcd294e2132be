/*
 * Synthesises a drum kit from code and writes it to disk as folders of samples and tab-separated
 * texts, with WAV samples, QESP samples or one folder of each. A hit begins as the mono signal of
 * drySound, recordHit derives the five microphone channels from it, and synthesizeHit scales them
 * by a factor cached per stroke and shape. The random numbers of a hit come from a seed made of
 * its stroke, layer and number, so hits can be made in any order and on any thread with the same
 * result. writeDemoKit fills work folders from several threads, keeps the layer envelopes for the
 * stack texts, which therefore follow the samples, and commits the folders last. The size
 * calculations share hitFrames with the synthesis, so they count the same frames.
 */
#include "DemoKit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "QespEncoder.h"
#include "../common/WholeFile.h"

namespace demokit {

namespace {

constexpr double kPi = 3.14159265358979323846;
// The rate as a double, so that dividing a frame number by it gives fractions of a second and not
// whole ones.
constexpr double kFs = kSampleRate;
// Soft hits fade sooner, so their recordings are shorter.
constexpr float kLayerLength[kLayerCount] = {0.5f, 0.65f, 0.8f, 1.0f};
// Times of the envelope points taken from each layer's close microphone.
constexpr float kEnvelopeTimes[12] = {0.002f, 0.01f, 0.03f, 0.06f, 0.1f, 0.14f,
                                      0.2f,   0.3f,  0.45f, 0.65f, 0.9f, 1.2f};
// The level in dB that envelope value 0 stands for. layerEnvelope counts tenths of a decibel above
// it: -30 dB gives (-30 + 90.28511) * 10, rounded to 603.
constexpr double kEnvelopeDbOffset = -90.28511;

// ---- Small deterministic signal helpers ----

class cRandom {
public:
    // Equal seeds give equal sequences. A seed of 0 works too, because next() adds its constant
    // before it mixes.
    explicit cRandom(uint64_t seed) : fState(seed) {}
    // The state itself only steps by an odd constant and wraps at 64 bits; the mixing works on the
    // copy z, so the state visits all 2^64 values before it repeats.
    uint64_t next() {
        uint64_t z = (fState += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // -1 .. 1
    float bipolar() { return static_cast<float>(static_cast<double>(next() >> 11) * (2.0 / 9007199254740992.0) - 1.0); }

private:
    // Moves with each draw, so adding, dropping or reordering draws changes every number after
    // them.
    uint64_t fState;
};

// One-pole filter with a single state for both outputs. highpass() calls lowpass(), so use one of
// the two, once per sample; calling both would advance the filter twice.
struct cOnePole {
    double a = 1.0, z = 0.0;
    // The share of the distance to the input that the state covers in one sample: near 0 for a low
    // cutoff, towards 1 for a high one.
    explicit cOnePole(double cutoff) { a = 1.0 - std::exp(-2.0 * kPi * cutoff / kFs); }
    double lowpass(double x) { return z += a * (x - z); }
    double highpass(double x) { return x - lowpass(x); }
};

// Direct form II transposed biquad with the usual cookbook designs.
struct cBiquad {
    // The defaults pass the signal through unchanged (b0 is 1, the rest 0). z1 and z2 hold the
    // filter's memory, so each signal needs its own instance.
    double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
    // Works out the coefficients for type 0 (band-pass), 1 (high-pass) or anything else
    // (low-pass). The q must not be 0, and the cutoff belongs below half the sample rate.
    static cBiquad make(double cutoff, double q, int type) {
        const double w = 2.0 * kPi * cutoff / kFs;
        const double alpha = std::sin(w) / (2.0 * q), c = std::cos(w);
        cBiquad f;
        double a0 = 1.0 + alpha;
        if (type == 0) {  // band-pass, 0 dB peak
            f.b0 = alpha; f.b1 = 0; f.b2 = -alpha;
        } else if (type == 1) {  // high-pass
            f.b0 = (1 + c) / 2; f.b1 = -(1 + c); f.b2 = (1 + c) / 2;
        } else {  // low-pass
            f.b0 = (1 - c) / 2; f.b1 = 1 - c; f.b2 = (1 - c) / 2;
        }
        // The feedback side is the same for all three types; they differ only in the b
        // coefficients.
        f.a1 = -2 * c;
        f.a2 = 1 - alpha;
        // Dividing everything by a0 here spares process() a division per sample.
        f.b0 /= a0; f.b1 /= a0; f.b2 /= a0; f.a1 /= a0; f.a2 /= a0;
        return f;
    }
    static cBiquad bandpass(double fc, double q) { return make(fc, q, 0); }
    static cBiquad highpass(double fc, double q) { return make(fc, q, 1); }
    static cBiquad lowpass(double fc, double q) { return make(fc, q, 2); }
    // z1 must be updated before z2, because it needs the z2 of the previous sample.
    double process(double x) {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// A bank of square waves at inharmonic ratios: the metallic part of cymbals.
struct cMetal {
    // Both are counted in cycles, not radians: phase runs from 0 to 1 and step is the part of a
    // cycle covered per sample.
    std::array<double, 6> phase{}, step{};
    // Takes six numbers from the caller's generator for the start phases, so that the squares do
    // not all switch together at the first sample.
    cMetal(const std::array<double, 6>& frequencies, double scale, cRandom& random) {
        for (size_t i = 0; i < 6; ++i) {
            step[i] = frequencies[i] * scale / kFs;
            phase[i] = 0.5 * (random.bipolar() + 1.0);
        }
    }
    double next() {
        double sum = 0.0;
        for (size_t i = 0; i < 6; ++i) {
            phase[i] += step[i];
            // One subtraction is enough as long as the scaled frequencies stay below the sample
            // rate, which keeps step under 1.
            if (phase[i] >= 1.0)
                phase[i] -= 1.0;
            sum += phase[i] < 0.5 ? 1.0 : -1.0;
        }
        // Dividing by the number of squares keeps the result within -1 to 1.
        return sum / 6.0;
    }
};

// A small room: four damped combs and two all-passes per channel.
class cRoom {
public:
    // Delay times are cut to whole samples and must give at least one, since process() takes
    // positions modulo the line length.
    cRoom(const std::array<double, 4>& combMs, double reverbSeconds) {
        for (size_t i = 0; i < 4; ++i) {
            fComb[i].assign(static_cast<size_t>(combMs[i] * kFs / 1000.0), 0.0);
            // The gain per round trip that makes a comb fall by 60 dB in reverbSeconds, damping
            // aside. A 29.7 ms comb with 0.55 s gets 10^(-3 * 0.0297 / 0.55), about 0.69.
            fFeedback[i] = std::pow(10.0, -3.0 * combMs[i] / 1000.0 / reverbSeconds);
        }
        fAllpass[0].assign(static_cast<size_t>(0.0050 * kFs), 0.0);
        fAllpass[1].assign(static_cast<size_t>(0.0017 * kFs), 0.0);
    }
    // Runs the combs side by side, averages them and sends the result through the all-passes in
    // turn. Nothing comes out until the shortest comb has gone round once, so the caller mixes in
    // the direct sound itself.
    double process(double x) {
        double sum = 0.0;
        for (size_t i = 0; i < 4; ++i) {
            std::vector<double>& line = fComb[i];
            // The cell must be read before it is overwritten: its old content is the sample from
            // one full line length ago.
            const double out = line[fCombPos[i]];
            // A low-pass inside the feedback loop. The highs lose more on each round than the
            // lows, so the tail grows darker as it fades.
            fDamp[i] += 0.35 * (out - fDamp[i]);
            line[fCombPos[i]] = x + fDamp[i] * fFeedback[i];
            fCombPos[i] = (fCombPos[i] + 1) % line.size();
            sum += out;
        }
        double y = sum * 0.25;
        for (size_t i = 0; i < 2; ++i) {
            std::vector<double>& line = fAllpass[i];
            const double delayed = line[fAllpassPos[i]];
            // The same 0.6 must be used here and in the output below; with two different gains the
            // stage would colour the sound instead of only smearing it in time.
            const double v = y + 0.6 * delayed;
            line[fAllpassPos[i]] = v;
            fAllpassPos[i] = (fAllpassPos[i] + 1) % line.size();
            y = delayed - 0.6 * v;
        }
        return y;
    }

private:
    // Circular delay lines; the matching position array points at the oldest sample, which is the
    // next to be read and replaced.
    std::array<std::vector<double>, 4> fComb;
    std::array<double, 4> fFeedback{}, fDamp{};
    std::array<size_t, 4> fCombPos{};
    std::array<std::vector<double>, 2> fAllpass;
    std::array<size_t, 2> fAllpassPos{};
};

// Falls from 1 at t = 0 to about 0.37 after tau seconds, and to 0.05 after three times that.
double decay(double t, double tau) { return std::exp(-t / tau); }

// Where a layer of a shape sits on the demo kit's layers, 0 .. kLayerCount - 1 (the demo kit's
// own layers at whole numbers).
double layerPosition(int layer, const sKitShape& shape) {
    // A single layer takes the loudest place, which also avoids dividing by zero. With four demo
    // layers, layer 1 of a seven-layer shape sits at 1 * 3 / 6 = 0.5.
    return shape.layers < 2 ? kLayerCount - 1.0 : layer * (kLayerCount - 1.0) / (shape.layers - 1);
}

// Interpolates between the table's neighbours: position 0.5 lies halfway between 0.5 and 0.65 and
// gives 0.575. The lower index stops one short of the last entry so that below + 1 exists, and the
// top position is then reached with t = 1.
float layerLength(double position) {
    const int below = std::max(0, std::min(kLayerCount - 2, static_cast<int>(position)));
    const double t = position - below;
    // Whole positions return the table's own value, so that no rounding in the interpolation can
    // shift the frame count of the demo kit's layers.
    if (t == 0.0)
        return kLayerLength[below];
    if (t == 1.0)
        return kLayerLength[below + 1];
    return static_cast<float>(kLayerLength[below] + t * (kLayerLength[below + 1] - kLayerLength[below]));
}

// Used for synthesis, for the size estimate and for ordering the tasks, so the three agree. The
// product is cut, not rounded, so even a small change in its arithmetic can move a length by one
// frame.
int hitFrames(const sStroke& s, double position, const sKitShape& shape) {
    const float seconds = s.seconds * layerLength(position);
    return static_cast<int>(seconds * kFs * shape.length);
}

// ---- The drums ----

// The dry sound of a hit: brightness 0..1 grows with the layer; detune and decay vary per
// alternate.
std::vector<float> drySound(const sStroke& s, int frames, double brightness, double detune,
                            double decayScale, cRandom& random) {
    // Works at full level: recordHit applies the layer's loudness afterwards, and only the tone
    // depends on brightness here.
    std::vector<float> out(static_cast<size_t>(frames));
    const double b = brightness;
    const double f0 = s.pitch * detune;
    double phase = 0.0, phase2 = 0.0;
    cOnePole clickFilter(3000.0);
    cBiquad wires = cBiquad::bandpass(4200.0 + 1200.0 * b, 0.6);
    // The cutoffs fall as brightness rises, from 6920 Hz at 0.4 to 5600 Hz at 1.0 for this filter,
    // so harder hits let more of the lower metal through.
    cBiquad hatFilter = cBiquad::highpass(7800.0 - 2200.0 * b, 0.8);
    cBiquad hatFilter2 = cBiquad::highpass(6000.0 - 1500.0 * b, 0.7);
    cBiquad chick = cBiquad::bandpass(1300.0, 1.4);
    cBiquad crashBand = cBiquad::bandpass(5200.0, 0.45);
    cBiquad crashHigh = cBiquad::highpass(2800.0 - 600.0 * b, 0.7);
    cBiquad rideWash = cBiquad::highpass(7000.0, 0.7);
    // Both banks are made whatever the sound, and each draws its six start phases. The noise below
    // therefore begins at the same point of the sequence for all strokes; creating a bank only
    // when needed would change the recordings.
    cMetal hat({205.3, 304.4, 369.6, 522.7, 540.0, 800.0}, 1.0 * detune, random);
    cMetal crash({263.0, 402.0, 591.0, 713.0, 895.0, 1192.0}, 1.7 * detune, random);
    // Time constants in seconds. They grow from pedal through closed and half-open to open, which
    // is what mainly tells the four hi-hat sounds apart.
    const double pedalTau = 0.025, closedTau = 0.03 + 0.01 * b, halfTau = 0.09, openTau = 0.17;
    for (int i = 0; i < frames; ++i) {
        const double t = i / kFs;
        // One draw per frame, shared by all the noise parts of a sound. The parts differ by their
        // filters and decays, not by their source.
        const double noise = random.bipolar();
        double y = 0.0;
        switch (s.sound) {
            case eSound::Kick: {
                // The pitch drops quickly onto f0 after the beat. At brightness 1 a 52 Hz drum
                // starts at 3.4 times that, 176.8 Hz, and most of the drop is over within 60 ms.
                const double f = f0 * (1.0 + (1.0 + 1.4 * b) * decay(t, 0.028));
                // The phase is summed up step by step because the frequency changes; computing it
                // as frequency times t would bend the pitch wrongly.
                phase += 2.0 * kPi * f / kFs;
                const double body = std::sin(phase) * decay(t, 0.085 * decayScale);
                const double click = clickFilter.highpass(noise) * decay(t, 0.0025) * (0.2 + 0.5 * b);
                y = 0.9 * body + click;
                break;
            }
            case eSound::Snare: {
                phase += 2.0 * kPi * f0 / kFs;
                // A second partial at no whole multiple of the first, which keeps the shell from
                // sounding like a pitched note; it also dies sooner.
                phase2 += 2.0 * kPi * f0 * 1.78 / kFs;
                const double tone = 0.55 * std::sin(phase) * decay(t, 0.05 * decayScale) +
                                    0.3 * std::sin(phase2) * decay(t, 0.035 * decayScale);
                // Brightness raises both the level and the length of the wires: the level factor
                // goes from 0.78 at 0.4 to 1.2 at 1.0, the time constant from 82 to 100 ms.
                const double snares = 2.2 * wires.process(noise) * decay(t, (0.07 + 0.03 * b) * decayScale) * (0.5 + 0.7 * b);
                const double stick = clickFilter.highpass(noise) * decay(t, 0.002) * 0.4 * b;
                y = tone + snares + stick;
                break;
            }
            case eSound::SideStick: {
                // Two short, far apart partials make the woody knock, and a few milliseconds of
                // high-passed noise add the contact.
                phase += 2.0 * kPi * f0 / kFs;
                phase2 += 2.0 * kPi * f0 * 3.17 / kFs;
                y = 0.7 * std::sin(phase) * decay(t, 0.02 * decayScale) +
                    0.4 * std::sin(phase2) * decay(t, 0.011 * decayScale) +
                    0.5 * clickFilter.highpass(noise) * decay(t, 0.004);
                break;
            }
            case eSound::HatClosed:
            case eSound::HatHalf:
            case eSound::HatOpen:
            case eSound::HatPedal: {
                // The four strokes share one signal path and differ by this time constant, the
                // sizzle and the pedal's extra knock.
                const double tau = s.sound == eSound::HatClosed ? closedTau
                                   : s.sound == eSound::HatPedal ? pedalTau
                                   : s.sound == eSound::HatHalf  ? halfTau
                                                                 : openTau;
                // Two high-passes in a row cut the lows more steeply than one could, leaving the
                // thin top of the squares and noise.
                double metal = hatFilter.process(0.6 * hat.next() + 0.5 * noise);
                metal = hatFilter2.process(metal);
                // A half-open hat sizzles: the loose cymbals touch again and again.
                const double sizzle = s.sound == eSound::HatHalf ? 0.75 + 0.25 * std::sin(2.0 * kPi * 23.0 * t) : 1.0;
                // The sizzle swings the level between 0.5 and 1.0, 23 times a second; the other
                // strokes have a constant 1.
                y = 1.6 * metal * decay(t, tau * decayScale) * sizzle;
                // The cymbals closing add a short knock around 1300 Hz. Its decay does not follow
                // decayScale, so it stays short in lengthened kits.
                if (s.sound == eSound::HatPedal)
                    y += 0.9 * chick.process(noise) * decay(t, 0.012);
                break;
            }
            case eSound::Tom: {
                // Harder hits start sharper: at brightness 1 the pitch begins 35 percent above f0
                // and settles with a time constant of 60 ms.
                const double f = f0 * (1.0 + 0.35 * b * decay(t, 0.06));
                phase += 2.0 * kPi * f / kFs;
                phase2 += 2.0 * kPi * f * 1.5 / kFs;
                // The body's decay follows the stroke's own length: a tom of 0.4 s gets 0.1 s, one
                // of 0.45 s gets 0.1125 s.
                y = 0.85 * std::sin(phase) * decay(t, 0.1 * s.seconds / 0.4 * decayScale) +
                    0.25 * std::sin(phase2) * decay(t, 0.05 * decayScale) +
                    0.4 * clickFilter.lowpass(noise) * decay(t, 0.008) * (0.3 + b);
                break;
            }
            case eSound::Crash: {
                // Lets the cymbal's body swell from zero over a few milliseconds; the stick noise
                // below is not held back by it and marks the beat.
                const double attack = 1.0 - decay(t, 0.002);
                const double body = crashHigh.process(crashBand.process(0.7 * crash.next() + 0.6 * noise));
                y = 2.4 * body * attack * decay(t, (0.22 + 0.05 * b) * decayScale) +
                    0.4 * clickFilter.highpass(noise) * decay(t, 0.003) * b;
                break;
            }
            case eSound::Ride: {
                // Frequency ratio, level and time constant of each partial, matched by index. The
                // higher ones are shorter, so the ping loses its edge first.
                static const double partials[5] = {1.0, 2.81, 5.9, 7.88, 12.3};
                static const double levels[5] = {0.25, 0.3, 0.22, 0.18, 0.1};
                static const double taus[5] = {0.27, 0.23, 0.17, 0.14, 0.08};
                double ping = 0.0;
                // The pitch is fixed, so the phase can come straight from t. The offset of k
                // radians keeps the partials from starting in step.
                for (int k = 0; k < 5; ++k)
                    ping += levels[k] * std::sin(2.0 * kPi * f0 * partials[k] * t + k) * decay(t, taus[k] * decayScale);
                const double wash = rideWash.process(noise) * decay(t, 0.15 * decayScale) * (0.2 + 0.25 * b);
                y = ping + wash + 0.3 * clickFilter.highpass(noise) * decay(t, 0.004) * b;
                break;
            }
        }
        // Not limited to -1 to 1 here; the level is settled later by normalisation().
        out[static_cast<size_t>(i)] = static_cast<float>(y);
    }
    // The recording ends with a short fade.
    const int fade = std::max(1, frames / 8);
    // Runs backwards from the last frame, which gets gain 0. With 800 frames the fade covers 100,
    // and the frame 50 before the last is halved. At least one frame is needed.
    for (int i = 0; i < fade; ++i) {
        const double g = 0.5 - 0.5 * std::cos(kPi * i / fade);
        out[static_cast<size_t>(frames - 1 - i)] *= static_cast<float>(g);
    }
    return out;
}

// The numbers stay distinct as long as hit * 17 is below 1009 (hits up to 59) and the layer part
// below 1000003. The shape does not enter, so a hit keeps its random choices when the kit grows.
uint64_t seedOf(int stroke, int layer, int hit) {
    return 0x5EED0000ull + static_cast<uint64_t>(stroke) * 1000003ull + static_cast<uint64_t>(layer) * 1009ull +
           static_cast<uint64_t>(hit) * 17ull;
}

// The microphones of a dry sound; not yet normalised.
sHitAudio recordHit(int strokeIndex, int layer, int hit, const sKitShape& shape) {
    const sStroke& s = getStrokes()[static_cast<size_t>(strokeIndex)];
    // One generator serves the whole hit. The draws for detune, decay and level below come first
    // and in this order, and drySound continues the sequence.
    cRandom random(seedOf(strokeIndex, layer, hit));
    const double position = layerPosition(layer, shape);
    const int frames = hitFrames(s, position, shape);
    // With four layers at whole positions this gives 0.4, 0.6, 0.8 and 1.0.
    const double brightness = 0.4 + 0.2 * position;
    const double detune = 1.0 + 0.012 * random.bipolar();
    // Alternates differ by up to 6 percent in decay. The shape's length is included so that a
    // longer recording really rings longer instead of ending in silence.
    const double decayScale = (1.0 + 0.06 * random.bipolar()) * shape.length;
    // The top layer lies at 0 dB and each whole position below it is kLayerRangeDb softer. Up to
    // half a decibel either way keeps alternates from sounding alike.
    const double levelDb = -(kLayerCount - 1 - position) * kLayerRangeDb + 0.5 * random.bipolar();
    const double level = std::pow(10.0, levelDb / 20.0);
    std::vector<float> dry = drySound(s, frames, brightness, detune, decayScale, random);

    // The four distant channels start as silence, because the overhead loop below skips the frames
    // before the sound arrives.
    sHitAudio audio;
    audio.close.resize(static_cast<size_t>(frames));
    audio.overheadL.assign(static_cast<size_t>(frames), 0.0f);
    audio.overheadR.assign(static_cast<size_t>(frames), 0.0f);
    audio.roomL.assign(static_cast<size_t>(frames), 0.0f);
    audio.roomR.assign(static_cast<size_t>(frames), 0.0f);
    // Maps pan -1 to 1 onto a quarter circle. The squares of cosine and sine add up to 1, so power
    // stays equal across the stereo field; a centred drum gets 0.707 on both sides.
    const double angle = (s.pan + 1.0) * kPi / 4.0;
    const double ohL = std::cos(angle) * s.overheadGain, ohR = std::sin(angle) * s.overheadGain;
    // A drum panned to one side reaches the opposite overhead up to 0.6 ms later. At 48 kHz, pan
    // 0.6 gives the left channel 132 frames of delay.
    const int ohDelayL = static_cast<int>((0.0024 + std::max(0.0f, s.pan) * 0.0006) * kFs);
    // The right overhead stands a little further from the kit's centre.
    const int ohDelayR = static_cast<int>((0.0027 + std::max(0.0f, -s.pan) * 0.0006) * kFs);
    const int roomDelay = static_cast<int>(0.011 * kFs);
    cOnePole ohLows(180.0), roomTone(3500.0);
    // Grows with the shape's length like the drum's own decay, so the room fills longer files too.
    const double reverb = 0.55 * shape.length;
    // The two sides use different comb times; with equal ones both room channels would carry the
    // same signal, as the input is mono.
    cRoom roomLeft({29.7, 37.1, 41.1, 43.7}, reverb), roomRight({31.3, 35.9, 40.3, 45.1}, reverb);
    std::vector<double> overhead(static_cast<size_t>(frames)), room(static_cast<size_t>(frames));
    // This pass stores the filtered signals without delay; the next one reads them back at each
    // microphone's distance in time.
    for (int i = 0; i < frames; ++i) {
        const double x = dry[static_cast<size_t>(i)] * level;
        audio.close[static_cast<size_t>(i)] = static_cast<float>(x);
        // The overheads hear less of the drums' lows than the close microphone.
        overhead[static_cast<size_t>(i)] = x - 0.6 * ohLows.lowpass(x);
        room[static_cast<size_t>(i)] = roomTone.lowpass(x);
    }
    for (int i = 0; i < frames; ++i) {
        const size_t n = static_cast<size_t>(i);
        if (i >= ohDelayL)
            audio.overheadL[n] = static_cast<float>(ohL * overhead[static_cast<size_t>(i - ohDelayL)]);
        if (i >= ohDelayR)
            audio.overheadR[n] = static_cast<float>(ohR * overhead[static_cast<size_t>(i - ohDelayR)]);
        // The rooms are fed zeros until the sound arrives, so their delay lines keep moving from
        // the first frame.
        const double in = i >= roomDelay ? room[static_cast<size_t>(i - roomDelay)] : 0.0;
        // The direct part is added here because the reverb starts only after its shortest comb.
        // Left and right differ in the reverb alone.
        audio.roomL[n] = static_cast<float>(s.roomGain * (0.45 * in + 0.9 * roomLeft.process(in)));
        audio.roomR[n] = static_cast<float>(s.roomGain * (0.45 * in + 0.9 * roomRight.process(in)));
    }
    // The room's tail fades with the recording.
    const int fade = std::max(1, frames / 8);
    // The reverb still rings when the dry sound has already faded out, and would otherwise break
    // off with a click at the last frame.
    for (int i = 0; i < fade; ++i) {
        const float g = static_cast<float>(0.5 - 0.5 * std::cos(kPi * i / fade));
        const size_t n = static_cast<size_t>(frames - 1 - i);
        audio.roomL[n] *= g;
        audio.roomR[n] *= g;
    }
    return audio;
}

// Looks at all five channels together, so that one factor fits them all and the balance between
// the microphones is kept. Empty channels count as silence.
float peakOf(const sHitAudio& a) {
    float peak = 0.0f;
    for (const std::vector<float>* channel : {&a.close, &a.overheadL, &a.overheadR, &a.roomL, &a.roomR})
        for (float v : *channel)
            peak = std::max(peak, std::fabs(v));
    return peak;
}

// Every stroke's loudest first hit peaks at -2 dBFS; the other hits keep their level to it.
float normalisation(int stroke, const sKitShape& shape) {
    // Shared by the worker threads. The lock is held during the calculation too, so a factor is
    // worked out once while other threads wait for it; recordHit does not come back here, so the
    // lock is not taken twice.
    static std::mutex mutex;
    static std::map<std::tuple<int, int, double>, float> factors;
    // The reference hit depends on the number of layers and the length. The number of alternates
    // is left out because the first hit is the same for any.
    const auto key = std::make_tuple(stroke, shape.layers, shape.length);
    std::lock_guard<std::mutex> lock(mutex);
    auto it = factors.find(key);
    if (it != factors.end())
        return it->second;
    // Uses the raw recording; synthesizeHit would call this function again while the lock is held.
    const float peak = peakOf(recordHit(stroke, shape.layers - 1, 0, shape));
    // 0.794 is 10^(-2/20). A silent recording keeps factor 1 instead of dividing by zero.
    const float factor = peak > 0.0f ? 0.794f / peak : 1.0f;
    factors[key] = factor;
    return factor;
}

std::string formatNumber(double v, const char* format) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, v);
    // The kit's texts are read in the C locale; the tool never sets another one, but a decimal
    // comma must not slip in.
    for (char* p = buffer; *p; ++p)
        if (*p == ',')
            *p = '.';
    return buffer;
}

// Low byte first, as WAV needs it; anything above 16 bits is dropped.
void put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(std::vector<uint8_t>& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}
// Copies exactly four characters without the ending zero, so the tag must have at least four.
void putTag(std::vector<uint8_t>& b, const char* tag) { b.insert(b.end(), tag, tag + 4); }

// A kit folder is made under a temporary name beside its place (work) and renamed into place
// (final) once complete, so that a failure leaves no half kit that would load and play silence.
struct sKitFolder {
    // work stays empty until writeDemoKit has opened the place; final is the path shown in errors
    // and in the summary.
    std::filesystem::path work, final;
    // Chooses the sample format of this folder: QESP if set, 24-bit WAV if not.
    bool compressed;
    // Owns the work folder. It is shared so that the struct can be copied; the folder's handling
    // ends when the last copy lets go.
    std::shared_ptr<toolfiles::cFolderInPlace> place;
};

// Takes the error number as an argument, because errno may already have been changed by another
// call when the message is built.
[[noreturn]] void failWrite(const std::filesystem::path& shown, int error) {
    throw std::runtime_error("Could not write file (" + shown.string() + "): " + std::strerror(error));
}

// Writes a new file at the relative path inside the kit's work folder; errors name the file at
// its final place and give the system's reason.
void writeBytes(const sKitFolder& kit, const std::filesystem::path& relative, const void* data, size_t size) {
    const std::filesystem::path path = kit.work / relative;
    // The containing folder must exist already. The file mode is narrowed by the process's umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        failWrite(kit.final / relative, errno);
    if (const int error = toolfiles::writeAll(fd, data, size)) {
        ::close(fd);
        // The error was saved before the descriptor was closed, so a failing close cannot hide the
        // real reason.
        failWrite(kit.final / relative, error);
    }
    // Some file systems report a failed write only on closing, so the result counts like that of
    // the write itself.
    if (::close(fd) != 0)
        failWrite(kit.final / relative, errno);
}

void writeText(const sKitFolder& kit, const std::filesystem::path& relative, const std::string& text) {
    writeBytes(kit, relative, text.data(), text.size());
}

// A folder the kit may replace: none yet, an empty one, or a kit made before (it has kit.txt).
void checkReplaceable(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code error;
    // Does not follow symbolic links: a link to a folder is no folder here and is refused, even if
    // its target holds a kit.
    const fs::file_status status = fs::symlink_status(folder, error);
    if (!fs::exists(status))
        return;
    if (fs::is_directory(status) && (fs::exists(folder / "kit.txt") || fs::is_empty(folder, error)))
        return;
    throw std::runtime_error(folder.string() + " exists and is no kit folder (no kit.txt): not replaced");
}

}  // namespace

// Built once, on first use, which is also sound when several threads ask at once. The position in
// the table goes into the seeds, so inserting or reordering rows changes the sound of the strokes
// behind them; append new ones instead.
const std::vector<sStroke>& getStrokes() {
    static const std::vector<sStroke> strokes = {
        {100001, "Kick", "hit", eSound::Kick, 52.0f, 0.35f, 0.0f, 0.35f, 0.55f},
        {100002, "Snare", "hit", eSound::Snare, 185.0f, 0.35f, -0.15f, 0.5f, 0.5f},
        {100002, "Snare", "ssk", eSound::SideStick, 520.0f, 0.15f, -0.15f, 0.5f, 0.45f},
        {100003, "HiHat", "cls", eSound::HatClosed, 0.0f, 0.15f, -0.5f, 0.7f, 0.4f},
        {100003, "HiHat", "hlf", eSound::HatHalf, 0.0f, 0.35f, -0.5f, 0.7f, 0.4f},
        {100003, "HiHat", "opn", eSound::HatOpen, 0.0f, 0.7f, -0.5f, 0.7f, 0.4f},
        {100003, "HiHat", "ped", eSound::HatPedal, 0.0f, 0.15f, -0.5f, 0.7f, 0.4f},
        {100004, "TomLow", "hit", eSound::Tom, 92.0f, 0.45f, 0.45f, 0.45f, 0.5f},
        {100005, "TomMid", "hit", eSound::Tom, 122.0f, 0.4f, 0.2f, 0.45f, 0.5f},
        {100006, "TomHigh", "hit", eSound::Tom, 160.0f, 0.35f, -0.05f, 0.45f, 0.5f},
        {100007, "Crash", "hit", eSound::Crash, 0.0f, 1.0f, -0.6f, 0.9f, 0.55f},
        {100008, "Ride", "hit", eSound::Ride, 410.0f, 0.8f, 0.6f, 0.85f, 0.5f},
    };
    return strokes;
}

void checkShape(const sKitShape& shape) {
    if (shape.layers < 1 || shape.layers > kMaxLayers)
        throw std::invalid_argument("demo kit: layers must be 1 to " + std::to_string(kMaxLayers));
    if (shape.hitsPerLayer < 1 || shape.hitsPerLayer > kMaxHitsPerLayer)
        throw std::invalid_argument("demo kit: alternates must be 1 to " + std::to_string(kMaxHitsPerLayer));
    // Written as a negated range so that NaN fails as well, since comparisons with it are false.
    if (!(shape.length >= 1.0 && shape.length <= kMaxLength))
        throw std::invalid_argument("demo kit: length must be 1 to " + formatNumber(kMaxLength, "%g"));
}

// Counts the files without making a sound, from the frame counts the synthesis will use.
int64_t wavBytesOf(const sKitShape& shape) {
    checkShape(shape);
    int64_t bytes = 0;
    for (const sStroke& s : getStrokes())
        for (int layer = 0; layer < shape.layers; ++layer) {
            // Held in 64 bits so that the product below cannot overflow an int. A hit of 16800
            // frames takes 132 + 16800 * 15 = 252132 bytes.
            const int64_t frames = hitFrames(s, layerPosition(layer, shape), shape);
            // A mono close microphone and two stereo pairs, 24 bits, 44-byte headers.
            bytes += shape.hitsPerLayer * (3 * 44 + frames * (3 + 6 + 6));
        }
    return bytes;
}

// Finds a shape whose WAV files take at least the given bytes. The default shape is the smallest
// answer, so lesser, zero or negative sizes return it too.
sKitShape shapeForWavBytes(int64_t bytes) {
    sKitShape shape;
    const int64_t demo = wavBytesOf(shape);
    if (bytes <= demo)
        return shape;
    // Layers and alternates grow by the fourth root of the growth each; the length makes up the
    // rest, as big kits are big mostly in their tails. So the heads the sample cache keeps of
    // every file stay a small part of the kit.
    const double growth = std::sqrt(std::sqrt(static_cast<double>(bytes) / static_cast<double>(demo)));
    // A target 16 times the demo kit gives growth 2: twice the layers and twice the alternates,
    // with about a factor of four left for the length. At the limits the length has to carry more.
    shape.layers = static_cast<int>(std::min<long>(kMaxLayers, std::lround(kLayerCount * growth)));
    shape.hitsPerLayer = static_cast<int>(std::min<long>(kMaxHitsPerLayer, std::lround(kHitsPerLayer * growth)));
    // The size with the new layers and alternates but before lengthening; what is missing to the
    // target becomes the first guess for the length.
    const int64_t unit = wavBytesOf(shape);
    // Hundredths, so that the choice reads well; frames are whole, so step up until it is enough.
    shape.length = std::max(1.0, std::ceil(100.0 * static_cast<double>(bytes) / static_cast<double>(unit)) / 100.0);
    // The guess can fall short because the headers do not grow with the length and frame counts
    // are cut. The limit is tested first, since wavBytesOf rejects a longer shape with a different
    // message. Rounding on each step keeps the hundredths from drifting.
    while (shape.length <= kMaxLength && wavBytesOf(shape) < bytes)
        shape.length = std::round(shape.length * 100.0 + 1.0) / 100.0;
    if (shape.length > kMaxLength)
        throw std::invalid_argument("demo kit: no kit within the limits is that big");
    return shape;
}

// Gives one finished hit. The indices count from 0 and are checked here, as recordHit uses them
// unchecked.
sHitAudio synthesizeHit(int stroke, int layer, int hit, const sKitShape& shape) {
    checkShape(shape);
    if (stroke < 0 || stroke >= static_cast<int>(getStrokes().size()) || layer < 0 || layer >= shape.layers ||
        hit < 0 || hit >= shape.hitsPerLayer)
        throw std::out_of_range("demo kit: no such hit");
    sHitAudio audio = recordHit(stroke, layer, hit, shape);
    // One factor for all layers, alternates and channels of the stroke, so soft layers stay soft.
    // An alternate may peak slightly above the reference hit, as its level varies.
    const float factor = normalisation(stroke, shape);
    for (std::vector<float>* channel : {&audio.close, &audio.overheadL, &audio.overheadR, &audio.roomL, &audio.roomR})
        for (float& v : *channel)
            v *= factor;
    return audio;
}

// Layers and hits are written from 1: the kick's layer 3, hit 0 with code CL becomes
// 100001_hit_CL_v4_h1. The files and the stack texts both use this name and must keep agreeing on
// it.
std::string sampleName(const sStroke& stroke, int layer, int hit, const char* partCode) {
    char name[64];
    std::snprintf(name, sizeof name, "%06d_%s_%s_v%d_h%d", static_cast<int>(stroke.kitPieceId), stroke.stroke,
                  partCode, layer + 1, hit + 1);
    return name;
}

// The kick's stack becomes 100001_hit.stackv3. The stroke is part of the name because strokes of
// one kit piece share its id.
std::string stackFileName(const sStroke& stroke) {
    char name[64];
    std::snprintf(name, sizeof name, "%06d_%s.stackv3", static_cast<int>(stroke.kitPieceId), stroke.stroke);
    return name;
}

// Builds three tables split by lines of dashes: output ports, slots with their routing, and the
// key map. The slots refer to port channels and the key map to slots by name, so a renamed entry
// has to change in all of them and in getStrokes.
std::string samplerConfigText() {
    std::string t;
    t += "; Demo kit: a mono close-microphone port per kit piece, an overhead pair and a room pair.\n";
    struct Slot {
        const char* name;
        const char* group;
        const char* close;
    } slots[] = {{"Kick", "Kick", "KickClose"},       {"Snare", "Snare", "SnareClose"},
                 {"HiHat", "HiHat", "HiHatClose"},    {"TomLow", "Toms", "TomLowClose"},
                 {"TomMid", "Toms", "TomMidClose"},   {"TomHigh", "Toms", "TomHighClose"},
                 {"Crash", "Cymbals", "CrashClose"},  {"Ride", "Cymbals", "RideClose"}};
    t += "OutPortName\tChannels\tChannel names\n";
    for (const Slot& s : slots)
        t += std::string(s.name) + "\t1\t" + s.close + "\n";
    t += "Overheads\t2\tOH_L\tOH_R\n";
    t += "Room\t2\tRoom_L\tRoom_R\n";
    t += "---\n";
    t += "KPSlotName\tVoiceStealingGroup\tMonoMix\tOH_L\tOH_R\tRoom_L\tRoom_R\n";
    for (const Slot& s : slots)
        t += std::string(s.name) + "\t" + s.group + "\t" + s.close + "\tOH_L\tOH_R\tRoom_L\tRoom_R\n";
    t += "---\n";
    t += "Note\tKPSlot\tStrokeType\tGroupA\tGroupB\tGain\tCCGain\n";
    // The instrument's own note layout (General MIDI reaches it through the app's note map):
    // 36 kick; 37-44 snare, 42 the side stick; 48 the pedal "chick", 49, 50 and 53 closed,
    // 51-52 half-open, 54-58 open and 59 the foot splash; 45 and 60-63 ride; toms in pairs from
    // 71/72 (Tom 1, the highest) down to 67/68 (Tom 3; 65/66 would be a fourth tom, which this
    // kit has not); 77/78 crash. The closed and pedal strokes choke the ringing hi-hat (group
    // H). Every closed stroke layers in the half-open one at the level of the gain row
    // kHatOpennessRow (0, the row's start value, leaves it out), so an openness control opens
    // the closed hi-hat.
    std::vector<std::string> keymap = {"36\tKick\thit", "42\tSnare\tssk"};
    // The remaining snare notes; 42 is missing because it already has the side stick.
    for (int note : {37, 38, 39, 40, 41, 43, 44})
        keymap.push_back(std::to_string(note) + "\tSnare\thit");
    keymap.push_back("48\tHiHat\tped\tH\tH");
    for (int note : {49, 50, 53}) {
        keymap.push_back(std::to_string(note) + "\tHiHat\tcls\tH\tH");
        // The dash fills the GroupB column, so that the gain row's name lands under Gain. Each of
        // these notes thus has two rows, the closed stroke and this one.
        keymap.push_back(std::to_string(note) + "\tHiHat\thlf\tH\t-\t" + kHatOpennessRow);
    }
    for (int note : {51, 52})
        keymap.push_back(std::to_string(note) + "\tHiHat\thlf\tH");
    for (int note : {54, 55, 56, 57, 58, 59})
        keymap.push_back(std::to_string(note) + "\tHiHat\topn\tH");
    for (int note : {45, 60, 61, 62, 63})
        keymap.push_back(std::to_string(note) + "\tRide\thit");
    for (int note : {71, 72})
        keymap.push_back(std::to_string(note) + "\tTomHigh\thit");
    for (int note : {69, 70})
        keymap.push_back(std::to_string(note) + "\tTomMid\thit");
    for (int note : {67, 68})
        keymap.push_back(std::to_string(note) + "\tTomLow\thit");
    for (int note : {77, 78})
        keymap.push_back(std::to_string(note) + "\tCrash\thit");
    for (const std::string& row : keymap)
        t += row + "\n";
    return t;
}

// Writes one row per slot although a slot can have several strokes: the four hi-hat strokes give a
// single HiHat row with 100003.
std::string kitText() {
    std::string t;
    t += "; Kit-piece id of each slot per stroke kind (0: none).\n";
    t += "Slot\tKPSelection\tReleaseKPSelection\tPedalDownKPSelection\tNoisesKPSelection\n";
    std::vector<std::pair<std::string, int32_t>> seen;
    for (const sStroke& s : getStrokes()) {
        bool known = false;
        // A linear search keeps the slots in the order of the stroke table.
        for (const auto& entry : seen)
            known = known || entry.first == s.slot;
        if (!known) {
            seen.emplace_back(s.slot, s.kitPieceId);
            t += std::string(s.slot) + "\t" + std::to_string(s.kitPieceId) + "\t0\t0\t0\n";
        }
    }
    return t;
}

// Strokes with the same id share their slot, so the first match is enough. An unknown id gives an
// empty text.
std::string kpinfoText(int32_t kitPieceId) {
    for (const sStroke& s : getStrokes())
        if (s.kitPieceId == kitPieceId)
            return std::string("Name\t") + s.slot + "\nMaker\tPelmor demo kit\n";
    return std::string();
}

namespace {

// A layer's envelope cells: the point count, then time, value and curve of each point, taken
// from the close microphone of the layer's first hit.
std::string layerEnvelope(const std::vector<float>& close) {
    // Points are collected first, because their count has to stand before them. A recording too
    // short for any point gives a count of 0, the same cell that stackTextOf writes for a layer
    // without an envelope.
    std::string points;
    int count = 0;
    const double length = close.size() / kFs;
    for (float time : kEnvelopeTimes) {
        // Leaves room for the half window after the point. The times ascend, so the first one too
        // late ends the list.
        if (time > length - 0.006)
            break;
        // RMS of 10 ms around the point's time.
        const int centre = static_cast<int>(time * kFs);
        // 240 frames either side make 10 ms at 48 kHz. The window is cut at the start of the
        // recording: the point at 2 ms is centred on frame 96 and uses frames 0 to 335.
        const int from = std::max(0, centre - 240), to = std::min(static_cast<int>(close.size()), centre + 240);
        double sum = 0.0;
        for (int i = from; i < to; ++i)
            sum += static_cast<double>(close[static_cast<size_t>(i)]) * close[static_cast<size_t>(i)];
        const double rms = std::sqrt(sum / std::max(1, to - from));
        // Silence gets a fixed low level instead of the logarithm of zero; the next line then
        // turns it into value 0.
        const double db = rms > 1e-9 ? 20.0 * std::log10(rms) : -180.0;
        const int value = std::max(0, static_cast<int>(std::lround((db - kEnvelopeDbOffset) * 10.0)));
        // Six significant digits hide the float's rounding, so 0.002f is written as 0.002.
        points += "\t" + formatNumber(time, "%g") + "\t" + std::to_string(value) + "\t0.5";
        ++count;
    }
    return "\t" + std::to_string(count) + points;
}

// envelopesByLayer: layerEnvelope() of each layer, softest first; a layer without one has none.
std::string stackTextOf(int strokeIndex, const std::vector<std::string>& envelopesByLayer, const sKitShape& shape) {
    // Both formats get the same text, since sample names are listed without an extension.
    const sStroke& s = getStrokes()[static_cast<size_t>(strokeIndex)];
    std::string t;
    t += "Version 6\n";
    t += "; " + std::string(s.slot) + " " + s.stroke + "\n";
    t += "Product 50454c4d\n\n";
    t += "Pitch 1\n";
    t += "Layers\n";
    t += std::to_string(shape.layers) + "\t" + std::to_string(static_cast<int>(kLayerCount * kLayerRangeDb)) + "\n\n\n";
    // Any number of layers shares the demo kit's dynamic range.
    const float layerRangeDb = kLayerCount * kLayerRangeDb / shape.layers;
    // The layer table runs from the loudest to the softest, with numbers from 1, while the sample
    // list further down starts with the softest.
    for (int layer = shape.layers - 1; layer >= 0; --layer) {
        t += std::to_string(layer + 1) + "\t" + formatNumber(layerRangeDb, "%g");
        t += layer < static_cast<int>(envelopesByLayer.size()) ? envelopesByLayer[static_cast<size_t>(layer)] : "\t0";
        t += "\n";
    }
    t += "\n\n";
    t += "0\t0\t0\t0\t0\t0\t0\t0\t0\n";
    // Counts on across the layers. With three hits per layer, the second layer starts at slot 3.
    int slot = 0;
    for (int layer = 0; layer < shape.layers; ++layer) {
        t += " --- Layer " + std::to_string(layer + 1) + " ---\n";
        for (int hit = 0; hit < shape.hitsPerLayer; ++hit, ++slot)
            t += std::to_string(slot) + "\t-1\t-1\t-1\t" + sampleName(s, layer, hit, "CL") + "\n";
    }
    return t;
}

}  // namespace

// Expects the first hit of each layer, softest first; layers beyond the end of the list get no
// envelope points. writeDemoKit skips this step and passes finished envelopes, so it need not hold
// the audio of all layers.
std::string stackText(int strokeIndex, const std::vector<sHitAudio>& hitsByLayer, const sKitShape& shape) {
    checkShape(shape);
    std::vector<std::string> envelopes;
    for (const sHitAudio& hit : hitsByLayer)
        envelopes.push_back(layerEnvelope(hit.close));
    return stackTextOf(strokeIndex, envelopes, shape);
}

// A null right channel makes a mono file; otherwise it must be at least as long as the left one.
// The sizes are 32-bit fields, so the sound data has to stay below 4 GiB.
std::vector<uint8_t> wavFile24(const std::vector<float>& left, const std::vector<float>* right, int sampleRate) {
    const uint32_t channels = right ? 2 : 1;
    const uint32_t frames = static_cast<uint32_t>(left.size());
    const uint32_t dataBytes = frames * channels * 3;
    std::vector<uint8_t> b;
    b.reserve(44 + dataBytes);
    putTag(b, "RIFF");
    // The size after this field: the 36 header bytes still to come and the samples.
    put32(b, 36 + dataBytes);
    putTag(b, "WAVE");
    putTag(b, "fmt ");
    put32(b, 16);
    // Format 1 is plain PCM.
    put16(b, 1);
    put16(b, channels);
    put32(b, static_cast<uint32_t>(sampleRate));
    // Bytes per second, then bytes per frame: stereo at 48 kHz gives 288000 and 6.
    put32(b, static_cast<uint32_t>(sampleRate) * channels * 3);
    put16(b, channels * 3);
    put16(b, 24);
    putTag(b, "data");
    put32(b, dataBytes);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t c = 0; c < channels; ++c) {
            const float v = c == 0 ? left[i] : (*right)[i];
            // Without the clamp a value above 1 would need more than 24 bits and, with its top cut
            // off, flip its sign.
            const double clamped = std::min(1.0, std::max(-1.0, static_cast<double>(v)));
            // Full scale is 2^23 - 1 on both sides: 1.0 gives 8388607 and -1.0 gives -8388607.
            const int32_t s = static_cast<int32_t>(std::lround(clamped * 8388607.0));
            b.push_back(static_cast<uint8_t>(s));
            b.push_back(static_cast<uint8_t>(s >> 8));
            b.push_back(static_cast<uint8_t>(s >> 16));
        }
    return b;
}

// Checks come first, then the work folders, texts, samples and stacks, and the commits at the end.
// Errors leave as exceptions, and the cleanup object below tidies up on the way out.
sDemoKitSummary writeDemoKit(const std::string& outDir, const sDemoKitOptions& options) {
    namespace fs = std::filesystem;
    const sKitShape& shape = options.shape;
    checkShape(shape);
    sDemoKitSummary summary;
    std::vector<sKitFolder> kits;
    if (options.wav)
        kits.push_back({fs::path(), fs::path(outDir) / "wav", false});
    if (options.qesp)
        kits.push_back({fs::path(), fs::path(outDir) / "qesp", true});
    // All targets are checked before anything is created, so a refusal for the second kit does not
    // leave work done for the first.
    for (const sKitFolder& kit : kits)
        checkReplaceable(kit.final);
    // Whatever fails from here on, the work folders go, and the output folder if made here (and
    // still empty).
    struct sCleanup {
        std::vector<sKitFolder>& kits;
        fs::path created;
        // The places go first, because their work folders lie inside the output folder. That
        // folder is then removed only if empty, and the error code keeps the destructor from
        // throwing.
        ~sCleanup() {
            std::error_code error;
            for (sKitFolder& kit : kits)
                kit.place.reset();
            if (!created.empty())
                fs::remove(created, error);
        }
    } cleanup{kits, fs::path()};
    // True only if the folder was made by this call, so one that existed before is not marked for
    // removal.
    if (fs::create_directories(outDir))
        cleanup.created = outDir;
    for (sKitFolder& kit : kits) {
        kit.place = std::make_shared<toolfiles::cFolderInPlace>(kit.final, true);
        kit.work = kit.place->work();
    }
    const std::vector<sStroke>& strokes = getStrokes();
    for (const sKitFolder& kit : kits) {
        fs::create_directories(kit.work / "KitPieces");
        fs::create_directories(kit.work / "Stacks");
        writeText(kit, "Sampler.txt", samplerConfigText());
        writeText(kit, "kit.txt", kitText());
        for (const sStroke& s : strokes) {
            char name[32];
            std::snprintf(name, sizeof name, "%06d.kpinfo", static_cast<int>(s.kitPieceId));
            writeText(kit, fs::path("KitPieces") / name, kpinfoText(s.kitPieceId));
            // Strokes of one slot come here repeatedly; an existing folder is accepted, and the
            // kit piece's text is simply written again with the same content.
            fs::create_directories(kit.work / "Samples" / s.slot);
        }
        // Reports the final path, since the work folder is gone once the kit is committed.
        summary.kitFolders.push_back(kit.final.string());
    }

    // One hit per task, the longest first: the compressed files take most of the time. Every
    // hit is written as soon as it is made; only the envelopes are kept for the stacks.
    struct sTask {
        int stroke, layer, hit, frames;
    };
    std::vector<sTask> tasks;
    for (int i = 0; i < static_cast<int>(strokes.size()); ++i)
        for (int layer = 0; layer < shape.layers; ++layer)
            for (int hit = 0; hit < shape.hitsPerLayer; ++hit)
                tasks.push_back({i, layer, hit, hitFrames(strokes[static_cast<size_t>(i)], layerPosition(layer, shape), shape)});
    // Starting a long task late would leave one thread working while the others idle. The stable
    // sort keeps equal lengths in table order.
    std::stable_sort(tasks.begin(), tasks.end(), [](const sTask& x, const sTask& y) { return x.frames > y.frames; });
    // The first hit of every layer gives that layer's envelope.
    std::vector<std::vector<std::string>> envelopes(strokes.size(),
                                                    std::vector<std::string>(static_cast<size_t>(shape.layers)));
    // Each hit gives three files per kit: close, overhead and room.
    const int totalFiles = static_cast<int>(tasks.size() * 3 * kits.size());
    // Taking a number and moving on is one atomic step, so no task is given out twice.
    std::atomic<size_t> nextTask{0};
    // Guards the three counters below and the progress callback.
    std::mutex progressMutex;
    int sampleFiles = 0;
    int64_t wavBytes = 0, qespBytes = 0;
    std::mutex errorMutex;
    std::exception_ptr error;
    auto work = [&] {
        for (size_t t = nextTask++; t < tasks.size(); t = nextTask++) {
            try {
                const sTask& task = tasks[t];
                const sStroke& s = strokes[static_cast<size_t>(task.stroke)];
                // The audio belongs to this task alone and is released at its end, so memory use
                // follows the number of threads and not the size of the kit.
                sHitAudio audio = synthesizeHit(task.stroke, task.layer, task.hit, shape);
                struct Part {
                    const char* code;
                    const std::vector<float>* left;
                    const std::vector<float>* right;
                } parts[] = {{"CL", &audio.close, nullptr},
                             {"OH", &audio.overheadL, &audio.overheadR},
                             {"RM", &audio.roomL, &audio.roomR}};
                for (const Part& part : parts) {
                    const std::string base = sampleName(s, task.layer, task.hit, part.code);
                    for (const sKitFolder& kit : kits) {
                        const fs::path folder = fs::path("Samples") / s.slot;
                        std::vector<uint8_t> bytes;
                        if (kit.compressed)
                            bytes = encodeQespFile(part.left->data(), part.right ? part.right->data() : nullptr,
                                                   audio.frames(), part.right ? 2 : 1, static_cast<float>(kSampleRate));
                        else
                            bytes = wavFile24(*part.left, part.right, kSampleRate);
                        writeBytes(kit, folder / (base + (kit.compressed ? ".qesp" : ".wav")), bytes.data(),
                                   bytes.size());
                        // Taken only after encoding and writing, so the threads do the slow work
                        // side by side. The callback runs under the lock: its calls come one at a
                        // time with rising counts, and a slow one holds up the others. If it
                        // throws, the run stops as for a failed write.
                        std::lock_guard<std::mutex> lock(progressMutex);
                        (kit.compressed ? qespBytes : wavBytes) += static_cast<int64_t>(bytes.size());
                        ++sampleFiles;
                        if (options.progress)
                            options.progress(sampleFiles, totalFiles, wavBytes + qespBytes);
                    }
                }
                // Needs no lock: the table has its full size beforehand, and each stroke and layer
                // has just one task with hit 0.
                if (task.hit == 0)
                    envelopes[static_cast<size_t>(task.stroke)][static_cast<size_t>(task.layer)] = layerEnvelope(audio.close);
            } catch (...) {
                // An exception must not leave a thread's function, as that would end the program.
                // The first one is kept for the caller, later ones are dropped.
                std::lock_guard<std::mutex> lock(errorMutex);
                if (!error)
                    error = std::current_exception();
                // Moves the counter to the end, so the other threads finish the task in hand and
                // then stop.
                nextTask = tasks.size();
            }
        }
    };
    // The hardware count may be reported as 0, so at least one is assumed; more than eight are not
    // used.
    const unsigned threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    std::vector<std::thread> pool;
    // Counts from 1 because the calling thread does its share through work() below.
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(work);
    work();
    // After the joins no worker is left, so the error, the counters and the envelopes can be read
    // without locks.
    for (std::thread& thread : pool)
        thread.join();
    if (error)
        std::rethrow_exception(error);
    // Waits for all samples, since a stack text needs the envelopes of all its layers, and the
    // tasks ran in order of length.
    for (size_t i = 0; i < strokes.size(); ++i) {
        const std::string text = stackTextOf(static_cast<int>(i), envelopes[i], shape);
        for (const sKitFolder& kit : kits)
            writeText(kit, fs::path("Stacks") / stackFileName(strokes[i]), text);
    }
    // The kits appear at their final places only now that each file of both has been written.
    for (sKitFolder& kit : kits)
        kit.place->commit();
    // From here on the output folder stays, even if neither format was asked for and it is empty.
    cleanup.created.clear();
    summary.sampleFiles = sampleFiles;
    summary.wavBytes = wavBytes;
    summary.qespBytes = qespBytes;
    return summary;
}

}  // namespace demokit
