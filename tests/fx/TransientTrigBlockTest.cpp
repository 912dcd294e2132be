// The transient trigger in a graph: its note-ons against a detector, trigger and delay worked
// out here for a table of settings; conf, ports, delay and latency per rate; one batch of work
// per tick; the hold inhibit, collapse, decay shadow and velocity split passes; the velocity
// mapping; the drain after the input stops; switching off and on; the history points; and bad
// input, rows and rates that must give finite output and rows and in-range events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "FxTestBasics.h"
#include "FxTestSupport.h"
#include "TransientTrigBlock.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

// At 64 frames a batch this rate gives 689.0625 batches a second, the figure behind the batch
// counts in the tests below.
constexpr float kTrigRate = 44100.0f;
using fxtest::kTwoPi;

// Deterministic noise in -1..1.
float trigNoise(uint64_t n, int ch)
{
    // A hash of frame and channel instead of a running generator, so the value at a frame depends
    // on nothing played before it. The block and the reference can therefore ask for the same
    // samples separately and get identical ones.
    uint64_t h = n * 6364136223846793005ull + 1442695040888963407ull + static_cast<uint64_t>(ch) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    // The top 24 bits divided by 2^23 give 0 up to just below 2, so the result runs from -1 to
    // just below 1 and is exact in a float.
    return static_cast<float>(static_cast<double>(h >> 40) / 8388608.0 - 1.0);
}

// One hit of a test track. The frame is absolute, counted from the first batch at tick 0, not from
// the moment the hit is added.
struct sTrigHit {
    int64_t frame;
    float amplitude;
    int kind;  // 0: noisy snare-like burst, 1: low thump, 2: bright click, 3: hat-like ring
};

// A drum-like hit of the kind, n samples after its start.
float hitSample(const sTrigHit& h, int64_t n, int ch, double rate)
{
    // Seconds since the start of the hit, so the decay times and tone frequencies stay the same at
    // each rate the tests use.
    const double t = static_cast<double>(n) / rate;
    switch (h.kind) {
    case 1: {
        // A kick: a falling 160 -> 60 Hz tone that starts at its peak, with a 2 ms click.
        const double phase = kTwoPi * (60.0 * t + 100.0 * 0.03 * (1.0 - std::exp(-t / 0.03)));
        // The seed is shifted by 5 so that this click does not repeat the first samples of the
        // noise burst in the default case. The click adds up to 0.3 to a tone that starts at 1, so
        // a thump can peak above its amplitude.
        const double click = t < 0.002 ? 0.3 * trigNoise(static_cast<uint64_t>(n) + 5, ch) : 0.0;
        return static_cast<float>(h.amplitude * (std::exp(-t / 0.15) * std::cos(phase) + click));
    }
    case 2:
        return static_cast<float>(h.amplitude * std::exp(-t / 0.01) * trigNoise(static_cast<uint64_t>(n) * 7 + 3, ch) *
                                  (n % 2 ? 1.0 : -1.0));
    case 3:
        return static_cast<float>(h.amplitude * std::exp(-t / 0.04) *
                                  (0.5 * trigNoise(static_cast<uint64_t>(n) * 3 + 1, ch) + 0.5 * std::sin(kTwoPi * 3100.0 * t)));
    default:
        return static_cast<float>(h.amplitude * std::exp(-t / 0.05) *
                                  (0.6 * trigNoise(static_cast<uint64_t>(n), ch) + 0.4 * std::sin(kTwoPi * 190.0 * t)));
    }
}

// The sum of the hits at a frame.
std::function<float(int64_t, int)> track(std::vector<sTrigHit> hits, double rate, float floorNoise = 0.0f)
{
    // The hits are captured by value, so the returned function stays usable after the caller's
    // list is gone; adding to that list later changes nothing in it.
    return [hits, rate, floorNoise](int64_t n, int ch) {
        double v = floorNoise * trigNoise(static_cast<uint64_t>(n) + 99991, ch);
        // Overlapping hits add up. Each sounds for one second of frames and is then cut; the
        // slowest decay, 0.15 s, is down to about a thousandth by then.
        for (const sTrigHit& h : hits)
            if (n >= h.frame && n < h.frame + static_cast<int64_t>(rate))
                v += hitSample(h, n - h.frame, ch, rate);
        return static_cast<float>(v);
    };
}

// An event together with the tick of the batch it came out in. The event's own time is the offset
// within that batch, so the absolute frame is tick + e.time.
struct sNote {
    int32_t tick;
    PlugWrap::cMidiEvent e;
};

// Drives one trigger block in a small graph. The order is build(), then the rows a test needs,
// then start(), then runBatches(). The events gathered in fNotes and the levels in fLevels cover
// the whole run since build(), so a test that wants only later notes clears fNotes itself.
class TransientTrigTest : public fxtest::cFxGraphFixture {
protected:
    // Wires Src to Trig to the audio output and resets what earlier runs collected, so one test
    // can build several blocks in turn. It does not prepare the graph; start() does that with the
    // rate remembered here.
    Block::cTransientTrigBlock* build(const std::string& conf = "wsize,64", float rate = kTrigRate)
    {
        freshGraph();
        fTick = 0;
        fLevels.clear();
        fNotes.clear();
        fSource = addTest<cSignalSource>("Src");
        auto b = add("Trig", "cTransientTrig", conf, "TT_");
        connect("Src.out", "Trig.in");
        connect("Trig.out", "outAudio");
        // The cast yields null if the factory returned another type, and most tests use the
        // pointer without checking it.
        fBlock = dynamic_cast<Block::cTransientTrigBlock*>(b.get());
        fRate = rate;
        return fBlock;
    }
    void start() { prepare(fRate); }

    // Runs batches; collects the MIDI of every batch and, when asked, the audio.
    void runBatches(int n, std::vector<float>* audio = nullptr)
    {
        for (int k = 0; k < n; ++k) {
            // The audio is pulled first and the MIDI afterwards for the same tick, so both
            // describe the same batch of work.
            const cAudioBatchBuffer& b = run(fTick);
            fLevels.push_back(b.fLevel);
            // The buffer's level is multiplied in and a silent batch is stored as zeros. Each
            // batch thus adds exactly 64 samples per channel, and sample i of the record is frame
            // i since recording began. The argument points to an array of two vectors, one per
            // channel.
            if (audio)
                for (int c = 0; c < 2; ++c)
                    for (int i = 0; i < 64; ++i)
                        audio[c].push_back(b.isSilent() ? 0.0f : b.fChannels[c][i] * b.fLevel);
            // The batch must carry the current tick before the pull, since the tick tells the
            // block which batch is wanted.
            cMidiBatch m;
            m.fTick = fTick;
            fBlock->processMidi(Block::kFirstOutputPort, m);
            for (int32_t i = 0; i < m.fCount; ++i)
                fNotes.push_back({fTick, m.fEvents[i]});
            // Ticks count frames, not batches, so tick / 64 is the batch number used in the
            // checks.
            fTick += 64;
        }
    }
    void runSeconds(double s, std::vector<float>* audio = nullptr)
    {
        // The extra batch makes up for the truncation: one second at 44100 is 689.06 batches and
        // runs as 690.
        runBatches(static_cast<int>(s * fRate / 64.0) + 1, audio);
    }
    std::vector<sNote> noteOns() const
    {
        std::vector<sNote> v;
        for (const sNote& n : fNotes)
            if (n.e.status == 0x90)
                v.push_back(n);
        return v;
    }
    // Every row of the block is a finite number (but those the test wrote).
    void expectFiniteRows(const std::vector<std::string>& written = {})
    {
        // Goes through the whole store rather than a list of names, so rows the block adds later
        // are checked as well. Rows a test filled with NaN or infinity are left out through the
        // list, because the block need not overwrite them.
        for (int32_t r = 0; r < fStore->getObjectCount(); ++r) {
            const std::string name = fStore->getName(r);
            if (name.compare(0, 3, "TT_") != 0 || fStore->isObject(r) ||
                std::find(written.begin(), written.end(), name) != written.end())
                continue;
            EXPECT_TRUE(std::isfinite(fStore->getFloat(r))) << name << " = " << fStore->getFloat(r);
        }
    }
    // Events must lie inside their batch of 64 frames and carry legal MIDI data. Velocity 0 is
    // ruled out for both kinds: a note-on with velocity 0 means a note-off in MIDI, and the
    // block's own note-offs carry 1.
    void expectSaneEvents()
    {
        for (const sNote& n : fNotes) {
            EXPECT_TRUE(n.e.status == 0x90 || n.e.status == 0x80) << int(n.e.status);
            EXPECT_GE(n.e.time, 0);
            EXPECT_LE(n.e.time, 63);
            EXPECT_LE(n.e.data1, 127);
            EXPECT_GE(n.e.data2, 1);
            EXPECT_LE(n.e.data2, 127);
        }
    }

    Block::cTransientTrigBlock* fBlock = nullptr;
    float fRate = kTrigRate;
    std::vector<sNote> fNotes;
};

// ---- a restatement of the detector, the trigger and the delay ---------------------------

struct sRefCase {
    const char* name;
    float rate;
    bool newAlgo;
    bool highPass;
    float sense;
    // Exactly 1 maps the level to velocity in decibels; any other value uses the linear level.
    float dbScaling;
    // Bend of the velocity curve: 0.5 is a straight line and lower values push middle levels down.
    float curve;
    // Applied after the high-pass, to the levels that feed detection and velocity; the recorded
    // peak leaves it out.
    float gain;
};

// A trigger as detected, before any delay. expected() turns it into the batch, offset and velocity
// at which the note should leave.
struct sRefEvent {
    int64_t batch;   // batch of the rising edge
    int32_t offset;  // onset frame (may be negative)
    int32_t velocity;
};

// Kept for each batch, triggered or not, because expected() raises a note's velocity to the
// highest one found in the batches around it.
struct sRefBatch {
    int32_t velocity;
    float peak;
};

// An independent model of the block: feed it the same samples batch by batch through batch(), then
// ask expected() for the note-ons. The results are compared for equality, so the float types, the
// constants and the order of operations matter; rewriting a formula in an equivalent form can move
// an onset or a velocity by one.
class cReference {
public:
    cReference(const sRefCase& c) : k(c), r(c.rate)
    {
        const double B = r / 64.0;
        // One-pole smoothing coefficient for a corner frequency. For 8.712 Hz at 44100 it is about
        // 0.00124, the share of the remaining distance covered per frame. The fast attack is 40
        // times the slow one, while both followers share the aR release.
        const auto coef = [&](double f) { return static_cast<float>(1.0 - std::exp(-kTwoPi * f / r)); };
        aS = coef(8.712);
        aF = coef(348.48);
        aR = coef(2.6136);
        // Decay factors of the old detection's two averages: time constants of 1/1250 s and 1/30
        // s, or 0.8 ms against 33 ms.
        kF = static_cast<float>(std::exp(-1250.0 / r));
        kS = static_cast<float>(std::exp(-30.0 / r));
        // A corner of about 200 Hz as a fraction of the rate. The cap at 0.45 keeps the filter
        // coefficient from growing further at very low rates.
        float x = (0.1111111f * 900.0f + 100.0f) / r;
        x = std::min(x, 0.45f);
        hf = 2.0f * std::sin(3.1415927f * x);
        hq = std::min(1.0f, 2.0f - hf);
        // Truncating after adding 0.5 rounds to the nearest batch: at 44100, 68.9 becomes 69.
        inhibitBatches = static_cast<int32_t>(0.1 * B + 0.5);  // "Hold" 1: 0.1 s
        // Shortest delay in batches. It doubles with the rate band, so it spans a similar time at
        // each rate: 32 batches at 44100 and 64 at 96000 are both about 46 ms.
        A = 16 * (r < 36000 ? 1 : r < 72000 ? 2 : r < 144000 ? 4 : 8);
        // Rounds 0.1 s up to whole batches: 68.9 becomes 69 at 44100. The tiny subtraction stops a
        // rounding error from turning an exact count, such as 75 at 48000, into one more.
        const int32_t lat = static_cast<int32_t>(std::ceil(0.1 * r / 64.0 - 1e-9));
        F = std::max(A, std::min(lat, static_cast<int32_t>(std::ceil(0.1 * r / 64.0))));
        // The slot in the middle of the delay, where a trigger is handled: 34 of 69 at 44100. From
        // there a note can still look at batches both before and after its own.
        M = F / 2;
        // Half width, in batches, of the window searched for a louder velocity: 0.02 s, or 14
        // batches at 44100.
        w = static_cast<int32_t>(B * 0.02 + 0.5);
    }

    // One batch of input (two channels).
    void batch(const float* l, const float* rr)
    {
        // Levels are gathered first over both channels, then the detector runs over the 64
        // combined values, then velocity and trigger are decided once for the batch.
        const float* ch[2] = {l, rr};
        float d[64] = {};
        float G = 0, P = 0;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < 64; ++i) {
                float v = ch[c][i];
                if (k.highPass) {
                    // A state variable high-pass: hp[c][0] holds the low output and hp[c][1] the
                    // band output. The low part must be updated before the high part is formed
                    // from it, and the band part last.
                    hp[c][0] = hp[c][0] + hf * hp[c][1];
                    const float high = v - hq * hp[c][1] - hp[c][0];
                    // Adding and subtracting 1e-4 in float rounds away tiny remainders, so the
                    // filter state settles at zero instead of lingering in very small numbers. It
                    // also rounds the other values slightly, so it must stay for the results to
                    // match.
                    hp[c][1] = (hp[c][1] + hf * high + 1e-4f) - 1e-4f;
                    v = high;
                }
                const float a = std::fabs(v), e = a * k.gain;
                // The detector sees the louder channel at each frame, so a hit on one side alone
                // triggers just as well.
                d[i] = std::max(d[i], e);
                G = std::max(G, e);
                P = std::max(P, a);
            }
        // The gate works out at -20 dB, an amplitude of 0.1. A batch with no frame above it cannot
        // trigger, however steep its rise.
        const float gate = std::pow(10.0f, (0.6f - 1.0f) * 50.0f * 0.05f);
        bool quiet = true;
        for (float v : d)
            quiet = quiet && !(v > gate);
        float X = 0;
        int Xi = 0;
        for (int i = 0; i < 64; ++i) {
            // The small floor keeps both ratios below from dividing by zero on digital silence.
            const float wv = d[i] + 1e-5f;
            float c;
            if (k.newAlgo) {
                // Two followers with different attacks and the same release. Their second stages
                // jump up to a higher first stage at once and fall back slowly. On a steady sound
                // fast and slow meet and c is near 0; right after an attack the fast one leads,
                // and four times the slow level gives c = 1.
                S1 += (wv - S1) * (S1 < wv ? aS : aR);
                S2 += (S1 - S2) * (S2 < S1 ? 1.0f : aR);
                F1 += (wv - F1) * (wv > F1 ? aF : aR);
                F2 += (F1 - F2) * (F2 < F1 ? 1.0f : aR);
                c = std::sqrt(F2 / S2) - 1.0f;
            } else {
                // The old detection compares a short and a long average. Both start at 0, so the
                // very first frame at 44100 gives a ratio of about 41 and c of about 5.4 even on
                // silence; there it is the level gate that prevents a trigger.
                I = wv * (1.0f - kF) + I * kF;
                S = S * kS + wv * (1.0f - kS);
                c = std::sqrt(I / S) - 1.0f;
                E = wv > E ? wv : E * 0.998f;
                if (E < 1e-5f)
                    E = 0;
                const float v = std::max(c, 0.0f) * 0.25f;
                const float dbE = E > 0 ? 20.0f * std::log10(E) : -1000.0f;
                // Weights the rise by the loudness of the peak envelope: an envelope of 1 is 0 dB
                // and gives a factor of 1, 0.1 gives 0.6, and -50 dB or less gives 0.
                const float m = v * (50.0f + std::min(std::max(dbE, -50.0f), 10.0f)) / 50.0f;
                // Remembers the last upward crossing of 0.005623, which is -45 dB, as a frame of
                // this batch. The previous value carries over between batches, so a crossing on
                // frame 0 is noticed too.
                if (prevM <= 0.005623f && m > 0.005623f)
                    crossing = i;
                prevM = m;
            }
            // Compares magnitudes but keeps the sign, so a batch whose strongest change is a fall
            // gets a negative X and cannot trigger.
            if (std::fabs(c) > std::fabs(X)) {
                X = c;
                Xi = i;
            }
        }
        float x;
        if (k.dbScaling != 1.0f)
            x = std::min(std::max(G, 0.0f), 1.0f);
        else {
            const float db = G > 0 ? 20.0f * std::log10(G) : -1000.0f;
            // Maps -50..0 dB to 0..1, so a gained peak of 0.1 (-20 dB) becomes 0.6.
            x = (std::min(std::max(db, -50.0f), 0.0f) + 50.0f) / 50.0f;
        }
        const float kk = k.curve;
        // With a curve of 0.23, x = 0.6 gives 0.138 / 0.446 = 0.309, and times 127, truncated, a
        // velocity of 39. With 0.5 the formula returns x itself.
        const int32_t v = static_cast<int32_t>(kk * x / ((2 * kk - 1) * x + 1 - kk) * 127.0f);
        // Never 0, since a note-on with velocity 0 would read as a note-off.
        const int32_t velocity = v > 0 ? std::min(v, 127) : 1;
        // The onset is the frame of the strongest change unless a crossing happened within the
        // last 0.04 s (1764 frames at 44100). Only the old detection records crossings, so the new
        // one keeps Xi.
        int64_t U = Xi;
        if (crossing >= -0.04 * r)
            U = crossing;
        // Crossings are counted from the start of the current batch, so an older one moves 64
        // frames further back each time. This is how onsets become negative.
        crossing -= 64;
        bool inhibited = false;
        // The count drops before the trigger test and the value 1 no longer blocks. After a
        // trigger in batch b with 69 set, batches b+1 to b+68 are held off and b+69 may trigger
        // again.
        if (inhibit > 0) {
            inhibited = inhibit > 1;
            --inhibit;
        }
        const float s = k.sense;
        // Sensitivity in two slopes that meet at 0.5. The threshold on X is 1.76 for a sense of
        // 0.35, 0.8 for 0.5 and about 0.61 for 0.62.
        const float h = s <= 0.5f ? 1.6f * s : 0.8f + 0.4f * (s - 0.5f);
        const bool trig = !inhibited && !quiet && X > (1.0f - h) * 4.0f;
        // Only the rising edge makes an event, so a hit above the threshold for several batches
        // counts once. Because trig is false during the hold, a change still above the threshold
        // when the hold ends is a new edge.
        if (trig && !prev) {
            events.push_back({n, static_cast<int32_t>(U), velocity});
            inhibit = inhibitBatches;
        }
        prev = trig;
        // Pushed for each batch, so the index in this list is the batch number that expected()
        // looks up.
        batches.push_back({velocity, P});
        ++n;
    }

    // The note-ons the block should give: (leaving batch, offset, velocity).
    std::vector<sRefEvent> expected() const
    {
        // Carries each detected event through the delay: an onset before its batch is moved to an
        // earlier one, the velocity is raised from the neighbours, and the leaving time is worked
        // out from the slot.
        std::vector<sRefEvent> out;
        for (const sRefEvent& e : events) {
            int32_t j = 0, offset = e.offset;
            if (offset < 0) {
                // Rounds up to the number of batches that brings the offset into 0..63: an offset
                // of -70 goes back 2 batches and becomes 58.
                j = (-offset + 63) / 64;
                offset += 64 * j;
            }
            // A higher slot is further along the delay, so an event moved from 34 to 36 leaves two
            // batches sooner. It cannot pass the last slot, F.
            const int32_t p = std::min(M + j, F);
            const int64_t t = e.batch + M;  // the middle pass that handles it
            int32_t vel = e.velocity;
            // The window is lopsided, p - w up to p + w - 1: slots 20 to 47 for p = 34 and w = 14.
            // Reaching a slot outside the delay ends the search instead of skipping it.
            for (int32_t q = p - w; q < p + w; ++q) {
                if (q < 1 || q > F)
                    break;
                if (p != M && (q == M || q == p))
                    continue;  // the slot it left, and the batch it replaced
                // At pass t, slot q holds the batch that came in q batches earlier. Low slots are
                // therefore batches after the hit and high slots batches before it.
                const int64_t b = t - q;
                if (b >= 0 && b < static_cast<int64_t>(batches.size()))
                    vel = std::max(vel, batches[static_cast<size_t>(b)].velocity);
            }
            out.push_back({e.batch + F - (p - M), offset, vel});
        }
        return out;
    }

    sRefCase k;
    double r;
    float aS, aF, aR, kF, kS, hf, hq;
    // The new detection's followers start at the same 1e-5 that is added to the input, so silence
    // gives a ratio of 1 and c = 0 from the first frame.
    float S1 = 1e-5f, S2 = 1e-5f, F1 = 1e-5f, F2 = 1e-5f, I = 0, S = 0, E = 0, prevM = 0;
    float hp[2][2] = {{0, 0}, {0, 0}};
    // Far enough in the past that no crossing counts until a real one is recorded.
    int64_t crossing = -100000000;
    // Apart from the running hold count, these are fixed per rate and counted in batches: the hold
    // length, the shortest delay A, the delay F, its middle slot M and the window half width w.
    int32_t inhibit = 0, inhibitBatches, A, F, M, w;
    bool prev = false;
    int64_t n = 0;
    std::vector<sRefEvent> events;
    std::vector<sRefBatch> batches;
};

// Snare-like, thump and click hits of rising and falling strength, 0.37 s apart, off the batch grid.
std::vector<sTrigHit> referenceHits(double rate)
{
    // 0.37 s is about 255 batches at 44100 and 185 at 32000, beyond the spacing of 150 the test
    // demands. The extra 17 frames per hit vary the offsets within a batch, and the last hit, at
    // 2.79 s, leaves time for its note in a 3.6 s run.
    std::vector<sTrigHit> hits;
    const float amps[] = {0.9f, 0.25f, 0.6f, 0.05f, 1.0f, 0.4f, 0.15f, 0.75f};
    for (int i = 0; i < 8; ++i)
        hits.push_back({static_cast<int64_t>((0.2 + 0.37 * i) * rate) + 17 * i, amps[i], i % 3});
    return hits;
}

// The rows cover both detections, the filter on and off, decibel and linear velocity, and senses
// on both slopes of the mapping. The rates reach three of the four bands for the shortest delay.
const sRefCase kRefCases[] = {
    {"NewDetection", 44100.0f, true, true, 0.5f, 1.0f, 0.23f, 1.0f},
    {"NewDetectionNoHighPassLinearVelocity", 44100.0f, true, false, 0.5f, 0.0f, 0.5f, 1.0f},
    {"NewDetectionSensitive48k", 48000.0f, true, true, 0.62f, 1.0f, 0.7f, 2.0f},
    {"OldDetection", 44100.0f, false, true, 0.5f, 1.0f, 0.23f, 1.0f},
    {"OldDetectionLowSense96k", 96000.0f, false, false, 0.35f, 1.0f, 0.4f, 0.5f},
    {"OldDetection32k", 32000.0f, false, true, 0.6f, 1.0f, 0.23f, 1.0f},
};

class TransientTrigReference : public TransientTrigTest, public ::testing::WithParamInterface<sRefCase> {};

TEST_P(TransientTrigReference, NoteOnsMatchTheDetectorRestatedHere)
{
    const sRefCase& c = GetParam();
    build("wsize,64", c.rate);
    set("TT_NewTrigAlgo", c.newAlgo ? 1.0f : 0.0f);
    set("TT_HPFilterInputEnable", c.highPass ? 1.0f : 0.0f);
    set("TT_Sense", c.sense);
    set("TT_AudioPeakVizdBScaling", c.dbScaling);
    set("TT_AudioPeakCurveResponse", c.curve);
    set("TT_InternalInputGain", c.gain);
    set("TT_Hold", 1.0f);
    const std::vector<sTrigHit> hits = referenceHits(c.rate);
    fSource->fGen = track(hits, c.rate);
    start();
    // 3.6 s, which is 2480 batches at 44100.
    const int batches = static_cast<int>(3.6 * c.rate / 64.0);
    runBatches(batches);

    // The reference hears the same generator as the block, from frame 0, and runs separately, so
    // neither can influence the other.
    cReference ref(c);
    EXPECT_EQ(fBlock->getDelay(), ref.F);
    EXPECT_EQ(fBlock->getAnalysisBatches(), ref.A);
    std::vector<float> l(64), rr(64);
    for (int b = 0; b < batches; ++b) {
        for (int i = 0; i < 64; ++i) {
            l[i] = fSource->fGen(static_cast<int64_t>(b) * 64 + i, 0);
            rr[i] = fSource->fGen(static_cast<int64_t>(b) * 64 + i, 1);
        }
        ref.batch(l.data(), rr.data());
    }
    // Hits far enough apart that no pass merges or shadows two of them.
    for (size_t i = 1; i < ref.events.size(); ++i)
        ASSERT_GT(ref.events[i].batch - ref.events[i - 1].batch, 150) << "hits too close for this check";
    // Fewer than the eight hits are demanded, since weak ones may stay below the gate: at gain 1
    // the 0.05 hit plays at only half of 0.1.
    ASSERT_GE(ref.events.size(), 5u) << "the hits must trigger";
    std::vector<sRefEvent> want = ref.expected();
    // Events that would leave after the last batch run are dropped from the end; the list is in
    // order of time, so checking the back is enough.
    while (!want.empty() && want.back().batch >= batches)
        want.pop_back();
    const std::vector<sNote> got = noteOns();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].tick, want[i].batch * 64) << i;
        EXPECT_EQ(got[i].e.time, want[i].offset) << i;
        EXPECT_EQ(got[i].e.data2, want[i].velocity) << i;
        EXPECT_EQ(got[i].e.data1, 38) << i;
    }
    // Every note-on has its note-off, velocity 1, at the same offset, after the note-off delay.
    int offs = 0;
    for (size_t i = 0; i < fNotes.size(); ++i) {
        if (fNotes[i].e.status != 0x80)
            continue;
        ++offs;
        const sNote* on = nullptr;
        // The nearest earlier note-on is taken as the partner, which is right only because the
        // hits are too far apart for notes to overlap. With j-- > 0 the search looks at index 0
        // too and stops there.
        for (size_t j = i; j-- > 0;)
            if (fNotes[j].e.status == 0x90) {
                on = &fNotes[j];
                break;
            }
        ASSERT_NE(on, nullptr);
        EXPECT_EQ(fNotes[i].e.data2, 1);
        EXPECT_EQ(fNotes[i].e.time, on->e.time);
        EXPECT_EQ(fNotes[i].e.data1, on->e.data1);
        EXPECT_EQ((fNotes[i].tick - on->tick) / 64, fBlock->getNoteOffDelay());
    }
    EXPECT_EQ(offs, static_cast<int>(got.size()));
}

INSTANTIATE_TEST_SUITE_P(Table, TransientTrigReference, ::testing::ValuesIn(kRefCases),
                         [](const ::testing::TestParamInfo<sRefCase>& i) { return std::string(i.param.name); });


// ---- conf, delay and one batch of work per tick -----------------------------------------

TEST_F(TransientTrigTest, ConfPortsAndTheDelayPerRate)
{
    struct sCase {
        const char* conf;
        float numIn;
        int32_t channels;
        int32_t wsize;
    };
    // Expected results: no channel entry gives 2, "in" takes the NumInChannels row, and 0 is
    // raised to 1. A negative wsize becomes 0 and an unknown key is skipped along with its value.
    const sCase cases[] = {{"", 2, 2, 0},           {"ch,1,wsize,64", 2, 1, 64}, {"\"ch\",\"in\"", 1, 1, 0},
                           {"ch,in,wsize,32", 4, 4, 32}, {"ch,0", 2, 1, 0},       {"wsize,-5,other,3,ch,2", 2, 2, 0}};
    for (const sCase& c : cases) {
        freshGraph();
        set("NumInChannels", c.numIn);
        auto b = add("Trig", "cTransientTrig", c.conf, "TT_");
        auto* t = dynamic_cast<Block::cTransientTrigBlock*>(b.get());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->getChannelCount(), c.channels) << c.conf;
        EXPECT_EQ(t->getWSize(), c.wsize) << c.conf;
        auto pm = b->getPortManager();
        EXPECT_EQ(pm->findPort("in"), 0);
        EXPECT_EQ(pm->findPort("outMidi"), 1000);
        EXPECT_EQ(pm->findPort("out"), 1001);
        EXPECT_EQ(pm->getChannelCount(1001), c.channels);
        EXPECT_EQ(get("TT_DefaultTrigNote"), 38.0f);
        EXPECT_EQ(get("TT_NonSilenceTick"), 1.0f);
        EXPECT_EQ(get("TT_FingerprintTriggered1"), -1.0f);
    }
    // Analysis length (the shortest delay), the default delay, and "Latency" raised to the
    // analysis time when shorter.
    struct sRate {
        float rate;
        int32_t analysis;
        int32_t defaultDelay;
    };
    // The default delay is 0.1 s rounded up to whole batches: 68.9 becomes 69 at 44100, and 192000
    // gives 300.
    const sRate rates[] = {{32000, 16, 50}, {44100, 32, 69}, {48000, 32, 75}, {96000, 64, 150}, {192000, 128, 300}};
    for (const sRate& r : rates) {
        build("wsize,16", r.rate);
        start();
        runBatches(1);
        EXPECT_EQ(fBlock->getAnalysisBatches(), r.analysis) << r.rate;
        EXPECT_EQ(fBlock->getDelay(), r.defaultDelay) << r.rate;
        build("wsize,16", r.rate);
        set("TT_Latency", 0.0f);
        start();
        runBatches(1);
        // The row comes back as a negative time in seconds: at 44100, 32 batches out of 689.06 a
        // second give -0.0464.
        EXPECT_FLOAT_EQ(get("TT_Latency"), -r.analysis / (r.rate / 64.0f)) << r.rate;
        EXPECT_EQ(fBlock->getDelay(), r.analysis) << r.rate;
    }
}

TEST_F(TransientTrigTest, OneBatchOfWorkPerTickWhoeverAsksFirst)
{
    build();
    fSource->fGen = track({{1000, 0.8f, 0}}, kTrigRate);
    start();
    runBatches(20);
    const int64_t worked = fBlock->getWorkedBatches();
    EXPECT_EQ(worked, 20);
    // The engine's drive already ran this tick: more pulls of either output do nothing new.
    cAudioBatchBuffer a(2), b(2);
    // runBatches() has already moved fTick on, so the batch last worked is 64 frames back.
    a.fTick = b.fTick = fTick - 64;
    fBlock->process(1001, a);
    cMidiBatch m;
    m.fTick = fTick - 64;
    fBlock->processMidi(1000, m);
    fBlock->process(1001, b);
    EXPECT_EQ(fBlock->getWorkedBatches(), worked);
    // The second pull must return the stored batch, not the next one.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(a.fChannels[0][i], b.fChannels[0][i]);
}

TEST_F(TransientTrigTest, AHitGivesOneNoteAfterTheDelayAndItsNoteOff)
{
    build();
    set("TT_NewTrigAlgo", 1.0f);
    set("TT_DefaultTrigNote", 45.0f);
    fSource->fGen = track({{64 * 100 + 20, 0.7f, 0}}, kTrigRate);
    start();
    std::vector<float> audio[2];
    runSeconds(1.0, audio);
    const auto ons = noteOns();
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0].e.data1, 45);
    // The hit lies in batch 100 at offset 20, and at 44100 the default delay is 69, so the note
    // leaves in batch 169.
    EXPECT_EQ(ons[0].tick / 64, 100 + fBlock->getDelay());
    EXPECT_NEAR(ons[0].e.time, 20, 8);
    ASSERT_EQ(fNotes.size(), 2u);
    EXPECT_EQ(fNotes[1].e.status, 0x80);
    EXPECT_EQ(fNotes[1].e.data2, 1);
    EXPECT_EQ(fNotes[1].e.time, ons[0].e.time);
    EXPECT_EQ((fNotes[1].tick - ons[0].tick) / 64, fBlock->getNoteOffDelay());
    // 0.007874016 is 1/127: the row shows the velocity of the note as 0..1.
    EXPECT_FLOAT_EQ(get("TT_GuiFeedback"), ons[0].e.data2 * 0.007874016f);
    // The audio comes out delayed by the latency, sample for sample.
    const int64_t lag = 64 * 69;
    // This range covers the hit at frame 6420, so the comparison is not just silence against
    // silence.
    for (int64_t n = 6000; n < 12000; ++n)
        ASSERT_EQ(audio[0][static_cast<size_t>(n + lag)], fSource->fGen(n, 0)) << n;
}

TEST_F(TransientTrigTest, HoldInhibitsRetriggersAndCollapseKeepsTheLoudest)
{
    // Three hits 12 ms apart, the middle one loudest.
    const int64_t at = 64 * 100;
    // 529 frames, a little over 8 batches. The whole cluster lasts some 17 batches, well inside
    // the 69 that a hold of 1 blocks.
    const int64_t gap = static_cast<int64_t>(0.012 * kTrigRate);
    const std::vector<sTrigHit> cluster = {{at, 0.3f, 2}, {at + gap, 1.0f, 2}, {at + 2 * gap, 0.3f, 2}};
    struct sCase {
        const char* name;
        float hold, collapse, disableDecay;
        size_t minNotes, maxNotes;
    };
    // The last case has a generous upper limit because one noisy click may trigger more than once
    // when the hold is shortest.
    const sCase cases[] = {
        {"long hold: one trigger", 1.0f, 0.0f, 1.0f, 1u, 1u},
        {"collapse: short inhibit, one kept", 1.0f, 1.0f, 1.0f, 1u, 1u},
        {"short hold: every hit", 0.0f, 0.0f, 1.0f, 3u, 100u},
    };
    for (const sCase& c : cases) {
        build();
        set("TT_NewTrigAlgo", 1.0f);
        set("TT_Hold", c.hold);
        set("TT_AllowCollapseNotes", c.collapse);
        set("TT_DisableEnvCurveDecaying", c.disableDecay);
        fSource->fGen = track(cluster, kTrigRate);
        start();
        runSeconds(1.0);
        const auto ons = noteOns();
        EXPECT_GE(ons.size(), c.minNotes) << c.name;
        EXPECT_LE(ons.size(), c.maxNotes) << c.name;
        if (c.collapse == 1.0f && ons.size() == 1) {
            // Kept: the trigger nearest the loudest batch, that of the middle hit.
            const int64_t batch = ons[0].tick / 64 - fBlock->getDelay();
            // The middle hit starts at frame 6929, which is in batch 108; one batch either way is
            // allowed for the detector's reaction.
            EXPECT_NEAR(static_cast<double>(batch), static_cast<double>((at + gap) / 64), 1.0) << c.name;
        }
    }
}

TEST_F(TransientTrigTest, AWeakRetriggerInsideAStrongHitsDecayIsSuppressed)
{
    // A strong click, then a weaker one 20 ms later (after the shortest hold).
    const int64_t at = 64 * 100;
    const std::vector<sTrigHit> hits = {{at, 1.0f, 2}, {at + static_cast<int64_t>(0.020 * kTrigRate), 0.5f, 2}};
    // The same two hits run with the decay shadow switched off and then on, so the difference in
    // notes comes from that row alone.
    for (float disable : {1.0f, 0.0f}) {
        build("wsize,64");
        set("TT_NewTrigAlgo", 1.0f);
        set("TT_Sense", 0.7f);
        set("TT_Hold", 0.0f);
        set("TT_RetrigInhibitDecayTime", 0.1f);
        set("TT_DisableEnvCurveDecaying", disable);
        set("TT_ShowTransDecayCurve", 1.0f);
        fSource->fGen = track(hits, kTrigRate);
        start();
        runSeconds(1.0);
        // Without the shadow the weak hit and the click's own retriggers come through.
        if (disable == 1.0f) {
            EXPECT_GE(noteOns().size(), 2u);
        } else {
            EXPECT_EQ(noteOns().size(), 1u);
        }
        expectFiniteRows();
    }
}

TEST_F(TransientTrigTest, LoudHitsTakeTheSecondaryNoteUnlessATargetSetIt)
{
    build();
    set("TT_NewTrigAlgo", 1.0f);
    set("TT_SplitVelocityTrigEnable", 1.0f);
    set("TT_SecondaryTrigNote", 50.0f);
    set("TT_SplitVelocityTrigCrossing", 0.5f);
    const int64_t s = static_cast<int64_t>(0.4 * kTrigRate);
    fSource->fGen = track({{6400, 1.0f, 0}, {6400 + s, 0.15f, 0}, {6400 + 2 * s, 0.9f, 0}}, kTrigRate);
    start();
    runSeconds(1.6);
    const auto ons = noteOns();
    ASSERT_EQ(ons.size(), 3u);
    // The split is checked on the velocity each note really has: above 0.5 means 64 or more. The
    // two checks after the loop make sure both sides occurred.
    for (const sNote& n : ons)
        EXPECT_EQ(n.e.data1, n.e.data2 / 127.0f > 0.5f ? 50 : 38) << int(n.e.data2);
    EXPECT_EQ(ons[0].e.data1, 50);
    EXPECT_EQ(ons[1].e.data1, 38);
}

TEST_F(TransientTrigTest, OutputVelocityMapping)
{
    struct sCase {
        float lo, hi, resp;
    };
    const sCase cases[] = {{0, 1, 0.5f}, {0.5f, 1, 0.5f}, {0, 0.5f, 0.5f}, {0, 1, 0.8f}, {0.2f, 0.9f, 0.3f}};
    std::vector<int> plain;
    for (const sCase& c : cases) {
        build();
        set("TT_NewTrigAlgo", 1.0f);
        set("TT_NoteVelLo", c.lo);
        set("TT_NoteVelHi", c.hi);
        set("TT_NoteVelResponse", c.resp);
        const int64_t s = static_cast<int64_t>(0.4 * kTrigRate);
        fSource->fGen = track({{6400, 1.0f, 0}, {6400 + s, 0.2f, 0}, {6400 + 2 * s, 0.5f, 0}}, kTrigRate);
        start();
        runSeconds(1.6);
        const auto ons = noteOns();
        ASSERT_EQ(ons.size(), 3u);
        // The first case is the neutral mapping, so its velocities serve as the unmapped values
        // for the cases that follow.
        if (plain.empty()) {
            for (const sNote& n : ons)
                plain.push_back(n.e.data2);
            continue;
        }
        for (size_t i = 0; i < ons.size(); ++i) {
            // Velocity 1..127 is taken to 0..1, bent, scaled between lo and hi and taken back.
            // Velocity 64 with lo 0.5, hi 1 and response 0.5 gives x = 0.5, then 0.75, and 1 + 94
            // = 95.
            const double x = (plain[i] - 1) / 126.0;
            const double k = c.resp;
            const double t = k * x / ((2 * k - 1) * x + 1 - k);
            EXPECT_EQ(ons[i].e.data2, 1 + static_cast<int>(126.0 * (c.lo + (c.hi - c.lo) * t))) << i;
        }
    }
}

TEST_F(TransientTrigTest, AfterTheInputStopsTheDelayFlushesAndTheBlockSleeps)
{
    build();
    set("TT_NewTrigAlgo", 1.0f);
    fSource->fGen = track({{6400, 0.8f, 0}}, kTrigRate);
    start();
    runBatches(110);
    fSource->fLevel = 0.0f;  // silent from batch 110 on
    std::vector<float> audio[2];
    runBatches(200, audio);
    // The last input batches still come out (the hit's tail), then level 0 for good.
    const int32_t F = fBlock->getDelay();
    // The audio needs 69 batches to leave, and a note triggered at the very end needs its note-off
    // delay on top. The block may stop only after both.
    const int drain = 69 + fBlock->getNoteOffDelay() + 1;
    for (int b = 0; b < 200; ++b) {
        const float level = fLevels[110 + static_cast<size_t>(b)];
        EXPECT_EQ(level, b < drain ? 1.0f : 0.0f) << b;
    }
    EXPECT_TRUE(fBlock->isDrained());
    // The hit (input batches 100..109) leaves 69 batches after it came in.
    double tail = 0;
    // The recording began at batch 110, so input batch 100 is found 100 + F - 110 = 59 batches
    // into it.
    for (int i = 64 * (100 + F - 110); i < 64 * (110 + F - 110); ++i)
        tail = std::max(tail, static_cast<double>(std::fabs(audio[0][static_cast<size_t>(i)])));
    EXPECT_GT(tail, 0.1);
    EXPECT_EQ(noteOns().size(), 1u);
    // An unchanged tick row over 50 further batches shows that the sleeping block does no work.
    const float ticks = get("TT_NonSilenceTick");
    runBatches(50);
    EXPECT_EQ(get("TT_NonSilenceTick"), ticks);
    // Woken, it works again.
    fSource->fGen = track({{fTick + 640, 0.8f, 0}}, kTrigRate);
    // The generator counts absolute frames, so the new hit is placed relative to fTick, ten
    // batches after waking.
    fSource->sound(1.0f, fTick);
    runBatches(150);
    EXPECT_FALSE(fBlock->isDrained());
    EXPECT_EQ(noteOns().size(), 2u);
}

// A negative time offset makes the events wait longer than the audio: the drain must still
// let a hit that came just before the silence out, with its note-off, before the block sleeps.
TEST_F(TransientTrigTest, TheDrainWaitsForEventsThatWaitLongerThanTheAudio)
{
    // With a negative offset getDelay(), the wait of the events, is longer than the audio delay.
    // Stopping when the audio has run out would lose the hit of batch 100 or its note-off.
    for (float offset : {-1.0f, -2.0f}) {
        SCOPED_TRACE(offset);
        build();
        set("TT_NewTrigAlgo", 1.0f);
        set("TT_Latency", 0.05f);  // 34 batches of audio delay
        set("TT_TimeOffset", offset);
        fSource->fGen = track({{6400, 0.8f, 0}}, kTrigRate);
        start();
        runBatches(110);
        fSource->fLevel = 0.0f;
        runBatches(300);
        ASSERT_GT(fBlock->getDelay(), 34);
        EXPECT_TRUE(fBlock->isDrained());
        const auto ons = noteOns();
        ASSERT_EQ(ons.size(), 1u);
        EXPECT_EQ(ons[0].tick / 64, 100 + fBlock->getDelay());
        ASSERT_EQ(fNotes.size(), 2u);
        EXPECT_EQ(fNotes[1].e.status, 0x80);
        // Woken much later, no stale note comes out.
        fSource->fGen = [](int64_t, int) { return 0.001f; };
        // The new input is a constant 0.001, far too quiet to trigger, so any further event would
        // have to be left over from before the sleep.
        fSource->sound(1.0f, fTick);
        runBatches(150);
        EXPECT_EQ(fNotes.size(), 2u);
    }
}

TEST_F(TransientTrigTest, SwitchedOffItPassesTheInputAndForgetsWhatWaited)
{
    build();
    set("TT_NewTrigAlgo", 1.0f);
    fSource->fGen = track({{6400, 0.8f, 0}, {6400 + 64 * 200, 0.8f, 0}}, kTrigRate);
    start();
    runBatches(110);  // the first hit waits in the delay
    set("TT_Enable", 0.0f);
    std::vector<float> audio[2];
    // The hit of batch 100 would leave in batch 169. Switching on again at batch 180 shows that
    // its event was dropped and not merely held back.
    runBatches(70, audio);  // switched on again when the first hit has faded
    for (int i = 64; i < 64 * 70; ++i)  // after the batch that fades over
        ASSERT_EQ(audio[0][static_cast<size_t>(i)], fSource->fGen(110 * 64 + i, 0)) << i;
    set("TT_Enable", 1.0f);
    // Up to batch 390, enough for the second hit of batch 300 to leave in batch 369.
    runBatches(210);
    // Only the second hit, played after switching on again, comes out.
    const auto ons = noteOns();
    ASSERT_EQ(ons.size(), 1u);
    EXPECT_EQ(ons[0].tick / 64, 300 + fBlock->getDelay());
}

TEST_F(TransientTrigTest, SwitchingOffEndsTheNoteThatIsStillOn)
{
    build();
    set("TT_NewTrigAlgo", 1.0f);
    fSource->fGen = track({{6400, 0.8f, 0}}, kTrigRate);
    start();
    runBatches(100);
    runBatches(fBlock->getDelay() + 2);  // the note-on has left, its note-off waits
    ASSERT_EQ(noteOns().size(), 1u);
    ASSERT_EQ(fNotes.size(), 1u);
    set("TT_Enable", 0.0f);
    // The waiting note-off must come in the very first batch after switching off, at its old
    // offset within the batch; otherwise the note would hang in the instrument that plays it.
    const int32_t offTick = fTick;
    runBatches(100);
    ASSERT_EQ(fNotes.size(), 2u);
    EXPECT_EQ(fNotes[1].e.status, 0x80);
    EXPECT_EQ(fNotes[1].e.data1, fNotes[0].e.data1);
    EXPECT_EQ(fNotes[1].e.time, fNotes[0].e.time);
    EXPECT_EQ(fNotes[1].tick, offTick);
    // Switched on again, no second note-off follows.
    set("TT_Enable", 1.0f);
    runBatches(100);
    EXPECT_EQ(fNotes.size(), 2u);
}

TEST_F(TransientTrigTest, HistoryPointsMarkTheHits)
{
    build("wsize,64");
    set("TT_NewTrigAlgo", 1.0f);
    fSource->fGen = track({{6400, 0.8f, 0}, {6400 + 64 * 200, 0.4f, 0}}, kTrigRate);
    start();
    // 502 batches hold both hits, at 100 and 300, and leave time for the second one to pass
    // through the delay.
    runBatches(64 * 8 - 10);
    int markers = 0;
    float peak = 0;
    // The history rows are numbered from 1. Counting exactly two markers also shows that no hit is
    // marked in two points.
    for (int i = 1; i <= 64; ++i) {
        const float m = get("TT_AudioPeakBufTrig_" + std::to_string(i));
        if (m != 0.0f) {
            ++markers;
            EXPECT_GT(m, 1.0f);  // z(1) = 1 + the hit's peak
            EXPECT_LT(m, 2.0f);
        }
        peak = std::max(peak, get("TT_AudioPeakBufL_" + std::to_string(i)));
        EXPECT_LE(std::fabs(get("TT_AudioPeakBufR_" + std::to_string(i))), 1.0f);
    }
    EXPECT_EQ(markers, 2);
    EXPECT_GT(peak, 0.3f);
    expectFiniteRows();
}

TEST_F(TransientTrigTest, SwitchingOffAndOnNeverClicks)
{
    build();
    // A steady tone: its own largest step is 0.5 * 2 pi * 300 / 44100 = 0.021.
    fSource->fGen = [](int64_t n, int c) { return 0.5f * std::sin(0.0427425f * n + c); };
    start();
    std::vector<float> audio[2];
    runBatches(100, audio);
    // Even k switches off, odd k on, and every third stretch lasts a single batch. Off at 100, on
    // at 101, off at 149: that second on-stretch of 48 batches is shorter than the delay of 69, so
    // the delay still puts out silence when the input takes over again.
    for (int k = 0; k < 12; ++k) {
        set("TT_Enable", k % 2 ? 1.0f : 0.0f);
        runBatches(k % 3 == 0 ? 1 : 37 + 11 * k, audio);
    }
    float largest = 0.0f;
    // Starts after batch 69, where the tone first leaves the delay; that first step from silence
    // is not a switching click.
    for (int c = 0; c < 2; ++c)
        for (size_t i = 64 * 70 + 1; i < audio[c].size(); ++i)
            largest = std::max(largest, std::fabs(audio[c][i] - audio[c][i - 1]));
    // Roughly twice the tone's own step of 0.021, which leaves room for a fade between input and
    // delayed signal but not for a hard cut.
    EXPECT_LT(largest, 0.045f);
    // Switched off, the input comes out at once even after the delay's silence.
    for (int i = 0; i < 64 * 20; ++i)
        ASSERT_NEAR(audio[0][static_cast<size_t>(64 * 150 + i)], fSource->fGen(64 * 150 + i, 0), 1e-6f) << i;
}

// ---- bad input ------------------------------------------------------------------------

TEST_F(TransientTrigTest, BadInputRowsAndRatesStayFiniteWithoutAStorm)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct sCase {
        const char* name;
        std::function<float(int64_t, int)> gen;
        std::vector<std::pair<const char*, float>> rows;
        float rate;
        // An upper limit, so a case also passes with fewer notes. It catches a detector that fires
        // again and again on bad input.
        size_t maxNotes;
    };
    // Built for the default rate and shared by the cases; its hits stay at frames 3000 and 30000
    // whatever rate a case runs at.
    const auto burst = track({{3000, 0.8f, 0}, {30000, 0.5f, 1}}, kTrigRate);
    const std::vector<sCase> cases = {
        {"silence", [](int64_t, int) { return 0.0f; }, {}, kTrigRate, 0},
        {"DC", [](int64_t, int) { return 1.0f; }, {}, kTrigRate, 1},
        {"full-scale noise", [](int64_t n, int c) { return trigNoise(static_cast<uint64_t>(n), c); }, {}, kTrigRate, 4},
        {"full-scale noise, new detection", [](int64_t n, int c) { return trigNoise(static_cast<uint64_t>(n), c); },
         {{"TT_NewTrigAlgo", 1}}, kTrigRate, 4},
        {"clipped", [](int64_t n, int) { return std::sin(0.05f * n) > 0 ? 1.0f : -1.0f; }, {}, kTrigRate, 2},
        {"NaN and inf samples",
         [burst](int64_t n, int c) { return n % 97 == 0 ? nan : n % 101 == 0 ? inf : n % 103 == 0 ? -inf : burst(n, c); },
         {}, kTrigRate, 4},
        {"huge samples", [burst](int64_t n, int c) { return burst(n, c) * 1e30f; }, {}, kTrigRate, 4},
        {"noise floor 0 and NaN rows", burst,
         {{"TT_NoiseFloor", 0}, {"TT_Sense", nan}, {"TT_Floor", nan}, {"TT_AudioPeakCurveResponse", nan}},
         kTrigRate, 4},
        {"rows beyond their ranges", burst,
         {{"TT_NoiseFloor", 500},
          {"TT_Hold", -5},
          {"TT_Latency", 1e9f},
          {"TT_TimeOffset", -1e9f},
          {"TT_TrigSampleOffset", -1e9f},
          {"TT_DefaultTrigNote", 1e9f},
          {"TT_AudioPeakBufMsPP", 0},
          {"TT_RetrigInhibitDecayTime", nan},
          {"TT_NoteVelLo", -7},
          {"TT_NoteVelHi", 9},
          {"TT_NoteVelResponse", 1},
          {"TT_InternalInputGain", inf},
          {"TT_AudioPeakCurveResponse", 1}},
         kTrigRate, 4},
        {"more rows beyond their ranges", burst,
         {{"TT_Hold", inf},
          {"TT_Latency", -1e9f},
          {"TT_TimeOffset", 1e9f},
          {"TT_TrigSampleOffset", 1e9f},
          {"TT_DefaultTrigNote", nan},
          {"TT_AudioPeakBufMsPP", -100},
          {"TT_SplitVelocityTrigEnable", 1},
          {"TT_SecondaryTrigNote", -40},
          {"TT_SplitVelocityTrigCrossing", nan},
          {"TT_AllowCollapseNotes", 1},
          {"TT_AudioPeakCurveResponse", 0},
          {"TT_storeTrigCurvesInOutput", 1},
          {"TT_dbScaleEnvCurve", 1}},
         kTrigRate, 4},
        {"rate 500", burst, {}, 500.0f, 4},
        {"rate 500000", burst, {{"TT_NewTrigAlgo", 1}}, 500000.0f, 4},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        build("wsize,64", c.rate);
        for (const auto& r : c.rows)
            set(r.first, r.second);
        fSource->fGen = c.gen;
        start();
        // Also GUI requests with indexes far outside the tick ring.
        for (const auto& r : c.rows)
            set(r.first, r.second);
        std::vector<float> audio[2];
        // Three seconds, and at least one batch. At rate 500 that is 23 batches or 1472 frames,
        // which end before the burst's first hit at frame 3000.
        runBatches(static_cast<int>(std::max(1.0, 3.0 * c.rate / 64.0)), audio);
        for (int ch = 0; ch < 2; ++ch)
            for (float x : audio[ch])
                ASSERT_TRUE(std::isfinite(x));
        EXPECT_LE(noteOns().size(), c.maxNotes);
        expectSaneEvents();
        std::vector<std::string> written;
        for (const auto& r : c.rows)
            written.push_back(r.first);
        expectFiniteRows(written);
    }
}


// ---- fingerprint targets ----------------------------------------------------------------

class TransientTrigTargetsTest : public TransientTrigTest {
protected:
    // A block with the new detection; hits are added to fHits and played as the source.
    void setUpBlock(const std::string& conf = "wsize,64")
    {
        build(conf);
        set("TT_NewTrigAlgo", 1.0f);
        fHits.clear();
        // The track is built anew for each sample from the current list, so hits added while the
        // graph is running are heard. A track captured once would keep the empty list.
        fSource->fGen = [this](int64_t n, int ch) { return track(fHits, kTrigRate)(n, ch); };
        start();
    }
    // A hit of the kind 20 batches from now, then enough batches for its fingerprint.
    void hitAndWait(int kind, float amplitude = 0.8f)
    {
        // Twenty batches ahead, so the delay and the detector have time to settle, and 11 frames
        // off the batch grid.
        fHits.push_back({fTick + 64 * 20 + 11, amplitude, kind});
        // 100 batches follow the start of the hit, more than the delay of 69, so its note has
        // normally left by the time this returns.
        runBatches(20 + 40 + 60);
    }
    // Target i learned from a hit of the kind.
    void learn(int target, int kind)
    {
        hitAndWait(kind);
        ASSERT_TRUE(fBlock->getLastFingerprint().valid);
        set("TT_FingerprintSetTarget" + std::to_string(target), 1.0f);
        runBatches(2);
        // The rows number targets from 1 while getTarget() counts from 0, hence the minus one.
        ASSERT_TRUE(fBlock->getTarget(target - 1).valid);
    }
    std::vector<sTrigHit> fHits;
};

TEST_F(TransientTrigTargetsTest, TargetsLearnedFromAThumpAndAClickClassifyAMixedTrack)
{
    setUpBlock();
    // Set before any hit: nothing to store, the request row returns to 0.
    set("TT_FingerprintSetTarget2", 1.0f);
    runBatches(2);
    EXPECT_FALSE(fBlock->getTarget(1).valid);
    EXPECT_EQ(get("TT_FingerprintSetTarget2"), 0.0f);
    EXPECT_EQ(get("TT_FingerprintIsValid2"), 0.0f);

    learn(1, 1);
    learn(2, 3);
    EXPECT_EQ(get("TT_FingerprintIsValid1"), 1.0f);
    EXPECT_EQ(get("TT_FingerprintIsValid2"), 1.0f);
    EXPECT_EQ(get("TT_FingerprintSetTarget1"), 0.0f);
    // The rows hold the bands (saved with the state).
    double sum = 0;
    for (int d = 0; d < 9; ++d) {
        const float b = get("TT_FingerprintVizTarget1_" + std::to_string(d));
        EXPECT_EQ(b, fBlock->getTarget(0).band[d]);
        // The squares of the nine bands must add up to 1: a learned target has unit length, so
        // loudness does not matter when it is compared.
        sum += b * b;
    }
    EXPECT_NEAR(sum, 1.0, 1e-4);
    EXPECT_LT(cSpectralFingerprint::similarity(fBlock->getTarget(0), fBlock->getTarget(1)), 0.6f);

    set("TT_FingerprintEnableTarget1", 1.0f);
    set("TT_FingerprintEnableTarget2", 1.0f);
    set("TT_fp1_FingerprintTrigNote", 36.0f);
    set("TT_fp2_FingerprintTrigNote", 42.0f);
    // Drops the notes that the two learning hits produced, so only the mixed track is counted.
    fNotes.clear();
    const int kinds[] = {1, 3, 3, 1, 3, 1, 1, 3};
    for (int k : kinds) {
        hitAndWait(k, k == 1 ? 0.9f : 0.5f);
    }
    // Longer than the delay, so that the last hit's note is out before the count.
    runBatches(80);
    const auto ons = noteOns();
    ASSERT_EQ(ons.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_EQ(ons[i].e.data1, kinds[i] == 1 ? 36 : 42) << i;
    EXPECT_GT(get("TT_FingerprintLastValue"), 0.6f);
    EXPECT_GT(get("TT_FingerprintTriggered1"), 0.0f);
    EXPECT_GT(get("TT_FingerprintTriggered2"), 0.0f);
    expectFiniteRows();
}

TEST_F(TransientTrigTargetsTest, RejectingTargetsAndTheClassOfHitsThatMatchNothing)
{
    struct sCase {
        const char* name;
        float enable1, reject1, enable2, reject2, threshold;
        int notesThump, notesClick;  // note-ons for one thump and one click
        int noteThump;               // the thump's note when emitted
    };
    // The expected rule: a hit close to a rejecting target is dropped, and one that matches
    // nothing plays only when no accepting target is enabled. A threshold of 0 turns matching off,
    // so each hit keeps the default note 38.
    const sCase cases[] = {
        {"thump accepted, click rejected", 1, 0, 1, 1, 0.6f, 1, 0, 36},
        {"only an accepting thump target: a click matches nothing", 1, 0, 0, 0, 0.6f, 1, 0, 36},
        {"only a rejecting click target: a thump passes as unmatched", 0, 0, 1, 1, 0.6f, 1, 0, 38},
        {"matching off: every hit unclassified", 1, 0, 1, 1, 0.0f, 1, 1, 38},
        {"targets enabled but threshold above any score: nothing matches", 1, 0, 1, 0, 1.5f, 0, 0, 0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        setUpBlock();
        learn(1, 1);
        learn(2, 3);
        set("TT_FingerprintEnableTarget1", c.enable1);
        set("TT_FingerprintRejectTarget1", c.reject1);
        set("TT_FingerprintEnableTarget2", c.enable2);
        set("TT_FingerprintRejectTarget2", c.reject2);
        set("TT_FingerprintReject", c.threshold);
        set("TT_fp1_FingerprintTrigNote", 36.0f);
        set("TT_FingerprintLastValue", 123.0f);
        // Flushes notes still waiting from the learning hits before the list is cleared.
        runBatches(80);
        fNotes.clear();
        hitAndWait(1, 0.9f);
        runBatches(60);
        auto ons = noteOns();
        ASSERT_EQ(static_cast<int>(ons.size()), c.notesThump);
        if (!ons.empty()) {
            EXPECT_EQ(ons[0].e.data1, c.noteThump);
        }
        if (c.threshold == 0.0f) {
            // 123 is a marker no comparison would produce; finding it untouched shows that
            // matching was skipped altogether.
            EXPECT_EQ(get("TT_FingerprintLastValue"), 123.0f);  // no comparison made
        }
        fNotes.clear();
        const float triggered2 = get("TT_FingerprintTriggered2");
        hitAndWait(3, 0.5f);
        runBatches(60);
        EXPECT_EQ(static_cast<int>(noteOns().size()), c.notesClick);
        if (c.enable2 == 1.0f && c.reject2 == 1.0f && c.threshold > 0.0f && c.threshold < 1.0f) {
            EXPECT_GT(get("TT_FingerprintTriggered2"), triggered2);  // rejected hits count too
        }
    }
}

TEST_F(TransientTrigTargetsTest, RestoredRowsBringTargetsBackAndClearingForgetsThem)
{
    setUpBlock();
    // The band rows are written first and the row without a band number last, as a state restore
    // would; the change of that last row makes the block read the bands.
    const float bands[9] = {0, 0.1f, 0.3f, 0.6f, 0.6f, 0.4f, 0.1f, 0, 0};
    for (int d = 0; d < 9; ++d)
        set("TT_FingerprintVizTarget3_" + std::to_string(d), bands[d]);
    set("TT_FingerprintVizTarget3", 7.0f);
    runBatches(2);
    EXPECT_TRUE(fBlock->getTarget(2).valid);
    EXPECT_EQ(get("TT_FingerprintIsValid3"), 1.0f);
    // The values are kept as written: their squares add up to 0.99, so scaling to unit length
    // would have changed the 0.6.
    EXPECT_EQ(fBlock->getTarget(2).band[3], 0.6f);
    // The rows are in the saved state and the block's set.
    for (const char* set : {"Set_State", "Set_TT"}) {
        std::vector<int32_t> rows;
        Model::getRawDataInts(fStore, fStore->find(set), rows);
        EXPECT_NE(std::find(rows.begin(), rows.end(), fStore->find("TT_FingerprintVizTarget3")), rows.end()) << set;
        EXPECT_NE(std::find(rows.begin(), rows.end(), fStore->find("TT_FingerprintVizTarget3_8")), rows.end()) << set;
    }
    // NaN rows read as 0; an all-zero read changes nothing.
    set("TT_FingerprintVizTarget4_2", std::numeric_limits<float>::quiet_NaN());
    set("TT_FingerprintVizTarget4", 3.0f);
    runBatches(2);
    EXPECT_FALSE(fBlock->getTarget(3).valid);
    set("TT_FingerprintClearTarget3", 1.0f);
    runBatches(2);
    EXPECT_FALSE(fBlock->getTarget(2).valid);
    EXPECT_EQ(get("TT_FingerprintIsValid3"), 0.0f);
    EXPECT_EQ(get("TT_FingerprintClearTarget3"), 0.0f);
    // Clearing wipes the stored bands as well, so a later restore cannot bring the target back
    // from them.
    EXPECT_EQ(get("TT_FingerprintVizTarget3_3"), 0.0f);
}

TEST_F(TransientTrigTargetsTest, AHitChosenFromTheHistoryIsExaminedAgainAndBadIndexesAreIgnored)
{
    setUpBlock("wsize,64");
    learn(1, 1);
    set("TT_FingerprintEnableTarget1", 1.0f);
    hitAndWait(1, 0.7f);
    runBatches(80);
    // The history row of the last hit's marker.
    int slot = -1;
    // Keeps the last marker found. The rows count from 1, so slot + 1 below is the row number,
    // which is what the request expects.
    for (int i = 0; i < 64; ++i)
        if (get("TT_AudioPeakBufTrig_" + std::to_string(i + 1)) != 0.0f)
            slot = i;
    ASSERT_GE(slot, 0);
    const float before = get("TT_FingerprintTriggered1");
    set("TT_FingerprintLastValue", -5.0f);
    set("TT_SetLastFingerprintFromHistory", static_cast<float>(slot + 1));
    runBatches(1);
    EXPECT_EQ(get("TT_SetLastFingerprintFromHistory"), -1.0f);
    EXPECT_GT(get("TT_FingerprintLastValue"), 0.6f);
    EXPECT_GT(get("TT_FingerprintTriggered1"), before);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // Values just outside the history, far outside it, not finite, and beyond a 32-bit integer.
    // Each must only reset the request; the marker value -5 shows that no comparison ran.
    for (float v : {66.0f, 1e9f, -62.0f, -1e9f, nan, inf, -inf, 2.5e9f}) {
        set("TT_FingerprintLastValue", -5.0f);
        set("TT_SetLastFingerprintFromHistory", v);
        runBatches(1);
        EXPECT_EQ(get("TT_SetLastFingerprintFromHistory"), -1.0f) << v;
        EXPECT_EQ(get("TT_FingerprintLastValue"), -5.0f) << v;
    }
    // Without histories every request is ignored.
    setUpBlock("");
    for (float v : {0.0f, 1.0f, 2.0f, 5.0f}) {
        set("TT_SetLastFingerprintFromHistory", v);
        runBatches(1);
        EXPECT_EQ(get("TT_SetLastFingerprintFromHistory"), -1.0f) << v;
    }
}

TEST_F(TransientTrigTargetsTest, AutoLearnMeasuresAGainThenKeepsTheLoudestOfEightHits)
{
    setUpBlock("wsize,16");
    const int32_t learning = fBlock->getLearningTime();
    EXPECT_EQ(learning, 8 * 16);
    set("TT_AutoLearnFingerprintAndGain", 1.0f);
    // Twelve hits for eight that are compared, because the first ones are used up by the gain
    // phase: it lasts 128 batches and one hitAndWait() runs 120.
    const float amps[] = {0.6f, 0.5f, 0.9f, 0.4f, 0.6f, 0.45f, 0.7f, 0.5f, 0.6f, 0.6f, 0.8f, 0.5f};
    for (float a : amps)
        hitAndWait(0, a);
    runBatches(60);
    EXPECT_EQ(get("TT_AutoLearnFingerprintAndGain"), 0.0f);
    EXPECT_EQ(get("TT_AutoLearnProgress"), 1.0f);
    EXPECT_TRUE(fBlock->getTarget(0).valid);
    EXPECT_EQ(get("TT_FingerprintIsValid1"), 1.0f);
    const float quote = get("TT_AutoLearnFingerprintGainNormQuote");
    EXPECT_TRUE(std::isfinite(quote));
    EXPECT_GT(quote, 1.0f);
    // No notes while it learned (the first hits); later ones play again.
    const auto ons = noteOns();
    EXPECT_LT(ons.size(), 10u);
    // The event list must be empty whenever there is no note-on, so a stray note-off from the
    // learning time fails here.
    EXPECT_EQ(fNotes.empty() ? 0 : 1, ons.empty() ? 0 : 1);
}

TEST_F(TransientTrigTargetsTest, AutoLearnOverSilenceNeverWritesAnInfiniteQuote)
{
    setUpBlock("wsize,16");
    fSource->fGen = [](int64_t, int) { return 0.0f; };  // zeros at level 1: the block keeps working
    set("TT_AutoLearnFingerprintAndGain", 1.0f);
    // Three times the learning time and a little more: over silence the gain phase must keep
    // waiting instead of ending with a division by a zero peak.
    runBatches(8 * 16 * 3 + 10);
    EXPECT_EQ(get("TT_AutoLearnFingerprintGainNormQuote"), 0.0f);
    EXPECT_LE(get("TT_AutoLearnProgress"), 0.2f);
    EXPECT_EQ(get("TT_AutoLearnFingerprintAndGain"), 1.0f);
    // Switched off and on, it starts over with the gain phase.
    set("TT_AutoLearnFingerprintAndGain", 0.0f);
    // One batch with the request at 0, so the block sees it go off before it is set again.
    runBatches(1);
    fHits.clear();
    fSource->fGen = [this](int64_t n, int ch) { return track(fHits, kTrigRate)(n, ch); };
    set("TT_AutoLearnFingerprintAndGain", 1.0f);
    for (int i = 0; i < 10; ++i)
        hitAndWait(2, 0.6f);
    runBatches(60);
    EXPECT_EQ(get("TT_AutoLearnFingerprintAndGain"), 0.0f);
    EXPECT_TRUE(std::isfinite(get("TT_AutoLearnFingerprintGainNormQuote")));
    expectFiniteRows();
}

}  // namespace
