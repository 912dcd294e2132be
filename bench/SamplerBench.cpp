// Drum sampler voices: ns per voice and 64-frame batch for the close microphone alone and with
// its four stream pairs, filter off / type 0 / type 20, equaliser off / 12 bands; scaling at
// 16, 64 and 200 voices; the trigger's cost per note-on; and, in the same process, a plain
// Catmull-Rom resample-and-mix loop over the same frames as the reference of the close voice.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "AESampleManager.h"
#include "AEStack.h"
#include "AEVoicePool.h"
#include "BlockBase.h"
#include "CatmullRomTable.h"
#include "Model.h"
#include "StubGlobals.h"
#include "TqSamplerBlock.h"
#include "VqAudioEngine.h"
#include "platform/PlugWrap/PlugWrap.h"

namespace {

constexpr int kFrames = 64;
// Must stay a power of two, because frame numbers are wrapped with the mask kTableFrames - 1.
constexpr int kTableFrames = 1 << 16;
constexpr float kSourceRate = 48000.0f;  // against 44100: every read resamples
constexpr float kEngineRate = 44100.0f;

// Noise frames shared by every source.
const std::vector<float>& noiseTable(int channel) {
    static std::vector<float> tables[2];
    // The first call for a channel fills its table and later calls return the same vector. It is
    // not resized after that, so references to it stay valid.
    if (tables[channel].empty()) {
        // A fixed seed per channel gives the same noise in each run, and different noise left and
        // right.
        uint32_t s = 12345u + static_cast<uint32_t>(channel);
        tables[channel].resize(kTableFrames);
        for (float& x : tables[channel]) {
            s = s * 1664525u + 1013904223u;
            // The shift leaves 24 bits, 0 to 2^24 - 1. Subtracting 2^23 centres them and dividing
            // by 2^24 scales them, so samples run from -0.5 to just under 0.5.
            x = static_cast<float>(static_cast<int32_t>(s >> 8) - (1 << 23)) / static_cast<float>(1 << 24);
        }
    }
    return tables[channel];
}

// An endless in-memory stereo source: the noise tables read cyclically.
class cBenchSource : public iAESampleDataSupplier {
public:
    explicit cBenchSource(std::string name) : fName(std::move(name)) {}
    const std::string& getName() override { return fName; }
    bool isMono() override { return false; }
    // 2^30 frames are about 6.2 hours at 48 kHz, or some 15 million batches at this resampling
    // ratio, so a voice does not run out of sample while it is being timed.
    int getLength() override { return 1 << 30; }
    float getSampleRate() override { return kSourceRate; }
    int alignPosition(int frame) override { return frame; }
    // Each range counts as loaded and requests do nothing, so the timings hold no disk access and
    // no waiting for a loader.
    bool isRangeLoaded(int, int) override { return true; }
    void requestRange(int, int, int) override {}
    // Fills the whole count whatever the offset. Frames before the start are silent: offset -1
    // with count 3 yields 0, l[0], l[1].
    int ReadStereo(int offset, int count, float* left, float* right) override {
        const std::vector<float>& l = noiseTable(0);
        const std::vector<float>& r = noiseTable(1);
        for (int i = 0; i < count; ++i) {
            // Widened before the addition, so an offset near the top of the int range cannot
            // overflow.
            const int64_t f = static_cast<int64_t>(offset) + i;
            const bool inside = f >= 0;
            // The mask wraps frame 65536 to index 0. It also gives a valid index for negative
            // frames, but those are replaced by silence below.
            const size_t k = static_cast<size_t>(f & (kTableFrames - 1));
            left[i] = inside ? l[k] : 0.0f;
            right[i] = inside ? r[k] : 0.0f;
        }
        return count;
    }
    float getLevelAt(int) override { return 0.5f; }
    int getPeakPosition() override { return 0; }
    void addUsers(int) override {}
    int serviceLoadRequest(const sSampleLoadJob& job, int) override { return job.clusterCount; }
    void unload(int) override {}

private:
    std::string fName;
};

// Seventeen output channels: the close channel and eight pairs; one slot "Snare" with every
// part routed, one stroke on note 38.
std::string benchConfig() {
    // Tables of tab-separated columns, with "---" lines between them. The channel count of 17 is
    // Close plus 8 x 2 pair channels, and it has to agree with the bus arrays in cBenchRig and the
    // count passed to render.
    std::string t = "OutPortName\tChannels\nout\t17\tClose";
    for (int p = 1; p <= 8; ++p)
        t += "\tP" + std::to_string(p) + "L\tP" + std::to_string(p) + "R";
    t += "\n---\nKPSlotName\tVoiceStealingGroup\tMonoMix";
    for (int p = 1; p <= 8; ++p)
        t += "\tP" + std::to_string(p) + "_L\tP" + std::to_string(p) + "_R";
    // The values follow the column order of the header row above: slot name, group, mono mix, then
    // left and right of each pair. A change to one loop needs the same change in the other.
    t += "\nSnare\tDrums\tClose";
    for (int p = 1; p <= 8; ++p)
        t += "\tP" + std::to_string(p) + "L\tP" + std::to_string(p) + "R";
    // Note 38 is the one noteOn sends, and "hit" is the stroke type that the cBenchRig constructor
    // registers.
    t += "\n---\nNote\tSlot\tStroke\n38\tSnare\thit\n";
    return t;
}

// A stack of 4 layers x 3 alternates, every slot with its nine parts.
std::string benchStack(scAESampleManager& registry) {
    // Besides returning the stack's text, this function registers 4 x 3 x 9 = 108 sources, one for
    // each layer, alternate and part code.
    static const char* codes[9] = {"CL", "OH", "RM", "03", "04", "05", "06", "07", "08"};
    std::string t = "Version 6\n\nProduct 1\n\nLayers\n4\t40\n\n\n4\t10\n3\t10\n2\t10\n1\t10\n\n\n0\t0\t0\t0\t0\t0\t0\t0\t0\n";
    int slot = 0;
    for (int layer = 1; layer <= 4; ++layer) {
        t += " --- Layer " + std::to_string(layer) + " ---\n";
        for (int k = 0; k < 3; ++k, ++slot) {
            char base[64];
            // Layer 1, alternate 0 gives "000001_hit_XX_v01_h0". The XX sits at index 11, which is
            // where the replace calls below put the two-letter part code; a longer prefix would
            // shift it.
            std::snprintf(base, sizeof base, "000001_hit_XX_v%02d_h%d", layer, k);
            for (const char* code : codes) {
                std::string n = base;
                n.replace(11, 2, code);
                auto src = std::make_unique<cBenchSource>(n);
                registry.registerSample(n, std::move(src));
            }
            std::string file = base;
            file.replace(11, 2, "CL");
            // Only the CL name is written to the stack text. The other eight parts exist solely as
            // registered names that differ from it in the code.
            t += std::to_string(slot) + "\t-1\t-1\t-1\t" + file + ".wav\n";
        }
    }
    return t;
}

// One drum sampler block with its engine, driven directly.
class cBenchRig {
public:
    // Builds things in the order they depend on each other: sample rate in the store, stroke type,
    // stack, and finally the block, which receives the store, the handles and the filled globals.
    cBenchRig() {
        fStore->setFloat(Model::findOrCreateFloat(*fStore, "SampleRate", kEngineRate), kEngineRate);
        const int32_t id = fGlobals->addStrokeType("hit");
        // The benchStack call is an argument, so its sources are registered with the manager
        // before createAEStack starts to run.
        auto stack = createAEStack("hit", benchStack(*fManager), 1, 16.0f, 0, fManager);
        fGlobals->addMultiSample(1, id, stack);

        Block::cConstructData d;
        d.fPath = "Root/Sampler";
        d.fType = "cTqSampler";
        d.fStore = fStore;
        d.fListenerHandle = fListener;
        d.fParameterHandle = fParams;
        d.fModelPrefix = "S_";
        d.fConf = benchConfig();
        d.fGlobals = fGlobals;
        fBlock = Block::makeBlock<Block::cTqSamplerBlock>(d);
        fSampler = static_cast<Block::cTqSamplerBlock*>(fBlock.get());
        fSampler->prepare(kEngineRate);
        // The buses get their final size here. render passes the raw pointers, so resizing a
        // vector later would leave fBuses dangling.
        for (int c = 0; c < 17; ++c) {
            fBusData[c].assign(kFrames, 0.0f);
            fBuses[c] = fBusData[c].data();
        }
        set("S_Snare_KPSelection", 1.0f);
        const int32_t tick = Model::findOrCreateFloat(*fStore, "IdleTimerTick", 0.0f);
        fStore->setFloat(tick, 1.0f);
    }

    // Creates the value if the store does not have it yet, then flushes both handles the block was
    // given, so observers see each change before the next one is written.
    void set(const std::string& name, float v) {
        int32_t r = fStore->find(name);
        if (r < 0)
            r = Model::findOrCreateFloat(*fStore, name, v);
        fStore->setFloat(r, v);
        fStore->flushObserver(fListener);
        fStore->flushObserver(fParams);
    }
    // Unlike set, this does not create anything: the name must already be in the store, which
    // holds once the block has been built.
    void setText(const std::string& name, const std::string& text) {
        const int32_t r = fStore->find(name);
        fStore->setData(r, text.data(), static_cast<int32_t>(text.size()));
        fStore->flushObserver(fListener);
    }
    Block::cVqAudioEngine& engine() { return fSampler->getEngine(); }
    void noteOn(int velocity, int time = 0) {
        // The braces zero the fields not set here. Status 0x90 is a MIDI note-on on the first
        // channel, and note 38 is the only one the keymap knows.
        PlugWrap::cMidiEvent e{};
        e.time = time;
        e.status = 0x90;
        e.data1 = 38;
        e.data2 = static_cast<uint8_t>(velocity);
        engine().handleMidiEvent(e);
    }
    void render() { engine().render(fSilent, 17, fBuses); }

    // Variant: close alone or with its pairs; filter -1 (off) or a type; 12 bands or none.
    void configure(bool pairs, int filterType, bool eq, int voices, bool mix = false) {
        set("S_TotalVoiceCount", 200.0f);
        set("S_MinActiveVoiceCount", 200.0f);
        set("S_MaxActiveVoiceCount", 200.0f);
        setText("S_Snare_ChannelMixer", pairs ? "" : "0 ");
        // The filter, the equaliser and the band filter each need this switch, so it is on as soon
        // as one of them is asked for.
        const bool env = filterType >= 0 || eq || mix;
        set("S_Snare_EnvFiltersEnable", env ? 1.0f : 0.0f);
        set("S_Snare_PitchEnv_Enable", 0.0f);
        set("S_Snare_Filter_Enable", filterType >= 0 ? 1.0f : 0.0f);
        set("S_Snare_Filter_Type", static_cast<float>(filterType >= 0 ? filterType : 0));
        set("S_Snare_EQ_Enable", eq ? 1.0f : 0.0f);
        // With the equaliser on, the frequencies climb evenly from 0.17 for band 1 to 0.94 for
        // band 12, which keeps them all below 1. With it off they are set to 0.
        for (int b = 1; b <= 12; ++b) {
            set("S_Snare_EQ_Band" + std::to_string(b) + "_Freq", eq ? 0.1f + 0.07f * b : 0.0f);
            set("S_Snare_EQ_Band" + std::to_string(b) + "_Gain", 3.0f);
        }
        set("S_Snare_FilterHiLo_Enable", mix ? 1.0f : 0.0f);
        set("S_Snare_FilterHiLo_LoFreq", 0.1f);
        set("S_Snare_FilterHiLo_HiFreq", 0.9f);
        for (int p = 1; p <= 8; ++p)
            set("S_Snare_P" + std::to_string(p) + "_Pan", mix ? 0.65f : 0.5f);
        render();
        // The event times are spread over the 64 frames of a batch and start again at 0 with the
        // 65th note, so no time falls outside the batch.
        for (int v = 0; v < voices; ++v)
            noteOn(127, v % 64);
        // Takes the voices through their first 256 frames here, so the note starts are not part of
        // what the caller times.
        for (int i = 0; i < 4; ++i)
            render();
    }

    int activeVoices() { return engine().getVoicePool()->countActive(true); }

    // Members are built in this order, so the store exists before the handles made from it. They
    // are destroyed in reverse, so the rig lets go of the block before the globals, the manager
    // and the store.
    Model::tStorePtr fStore = Model::createStore(20000);
    Model::tHandlePtr fListener = fStore->createObserverHandle(nullptr, false);
    Model::tHandlePtr fParams = fStore->createObserverHandle(nullptr, false);
    std::shared_ptr<scAESampleManager> fManager = createSampleManager();
    std::shared_ptr<cStubPelmorGlobals> fGlobals = std::make_shared<cStubPelmorGlobals>();
    std::shared_ptr<Block::iBlock> fBlock;
    Block::cTqSamplerBlock* fSampler = nullptr;
    std::vector<float> fBusData[17];
    float* fBuses[17];
    uint32_t fSilent[1] = {0};
};

// The rate is voices x iterations / time, and the inversion turns it into seconds per voice and
// batch. With 16 voices, 1000 iterations and 3.2 ms the counter shows 200 ns.
void reportPerVoice(benchmark::State& state, int voices) {
    state.counters["voice_batch"] =
        benchmark::Counter(static_cast<double>(voices), benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

// Args: pairs (0/1), filter (-1 off, 0, 20), eq (0/1), voices, mix (0: plain output stage;
// 1: band filter on and panned pairs, so the band and matrix kernels run).
void BM_SamplerVoices(benchmark::State& state) {
    const bool pairs = state.range(0) != 0;
    const int filter = static_cast<int>(state.range(1));
    const bool eq = state.range(2) != 0;
    const int voices = static_cast<int>(state.range(3));
    const bool mix = state.range(4) != 0;
    cBenchRig rig;
    rig.configure(pairs, filter, eq, voices, mix);
    // The per-voice figure divides by the requested count, so it would be wrong if some voices had
    // been stolen or had not started.
    if (rig.activeVoices() != voices) {
        state.SkipWithError("voices did not start");
        return;
    }
    for (auto _ : state) {
        rig.render();
        benchmark::DoNotOptimize(rig.fBusData[0].data());
    }
    reportPerVoice(state, voices);
}

// The order of the values in each row must match the state.range indices in BM_SamplerVoices. The
// nested loops give 2 x 3 x 2 = 12 rows at 16 voices; the lines after them add 2 rows with mix on
// and 4 for scaling.
void samplerVoiceArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"pairs", "filter", "eq", "voices", "mix"});
    for (int pairs : {0, 1})
        for (int filter : {-1, 0, 20})
            for (int eq : {0, 1})
                b->Args({pairs, filter, eq, 16, 0});
    b->Args({0, -1, 0, 16, 1});
    b->Args({1, -1, 0, 16, 1});
    for (int voices : {64, 200}) {
        b->Args({0, -1, 0, voices, 0});
        b->Args({1, -1, 0, voices, 0});
    }
}
BENCHMARK(BM_SamplerVoices)->Apply(samplerVoiceArgs);

// The empty sampler: clearing 17 buses and looking at 200 idle voices.
void BM_SamplerEmptyBatch(benchmark::State& state) {
    cBenchRig rig;
    // With zero voices no note is sent, so the later batches have nothing to play.
    rig.configure(true, -1, false, 0);
    for (auto _ : state)
        rig.render();
}
BENCHMARK(BM_SamplerEmptyBatch);

// The reference: 64 stereo frames per voice Catmull-Rom resampled at the same ratio and mixed
// to one output, over the same number of voices.
struct sReferenceVoice {
    // Read position in table frames, with its fraction, carried over from one batch to the next.
    double position = 0.0;
};

// Adds to out without clearing it, so the caller has to zero the buffer before each batch. The
// tables must have guard frames, because four frames are read from each index.
void referenceBatch(std::vector<sReferenceVoice>& voices, const float* left, const float* right, float* out) {
    // About 1.0884 source frames per output frame.
    const double step = kSourceRate / kEngineRate;
    const sCatmullRomTable& table = getCatmullRomTable();
    for (sReferenceVoice& v : voices) {
        double p = v.position;
        for (int i = 0; i < kFrames; ++i) {
            const int64_t n = static_cast<int64_t>(p);
            // The fraction selects one of 256 weight rows: position 10.5 uses row 128. As it is
            // below 1, the row stays at 255 or less.
            const int row = static_cast<int>((p - static_cast<double>(n)) * 256.0);
            const float* w = table.w[row];
            const size_t k = static_cast<size_t>(n & (kTableFrames - 1));
            const float* l = left + k;
            const float* r = right + k;
            const float a = w[0] * l[0] + w[1] * l[1] + w[2] * l[2] + w[3] * l[3];
            const float b = w[0] * r[0] + w[1] * r[1] + w[2] * r[2] + w[3] * r[3];
            out[i] += 0.5f * a + 0.5f * b;
            p += step;
        }
        // Stepping back by exactly half the table, 32768 frames, keeps the fraction: 32800.25
        // becomes 32.25. Each batch thus starts in the lower half.
        v.position = p >= kTableFrames / 2 ? p - kTableFrames / 2 : p;
    }
}

// The noise tables with 4 guard frames, so the reference never wraps inside a kernel.
std::vector<float> guarded(int channel) {
    // Works on a copy, so the shared noise table keeps its power-of-two length. The highest index
    // a kernel can reach is 65535 + 3, and the copy has 65540 frames.
    std::vector<float> t = noiseTable(channel);
    for (int i = 0; i < 4; ++i)
        t.push_back(t[static_cast<size_t>(i)]);
    return t;
}

void BM_SamplerReferenceResampleMix(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    std::vector<sReferenceVoice> v(static_cast<size_t>(voices));
    // Starts the voices 97 frames apart so that they read different parts of the table; with 200
    // voices the last starts at 19303.
    for (int i = 0; i < voices; ++i)
        v[static_cast<size_t>(i)].position = 97.0 * i;
    const std::vector<float> left = guarded(0), right = guarded(1);
    std::vector<float> out(kFrames, 0.0f);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0f);
        referenceBatch(v, left.data(), right.data(), out.data());
        benchmark::DoNotOptimize(out.data());
    }
    reportPerVoice(state, voices);
}
BENCHMARK(BM_SamplerReferenceResampleMix)->ArgName("voices")->Arg(16)->Arg(200);

// The close-only, filter-off voice against the reference, timed alternately in one run; the
// counter "ratio" is voice cost / reference cost (the goal is at most 3).
void BM_SamplerCloseVoiceVsReference(benchmark::State& state) {
    const int voices = 16;
    cBenchRig rig;
    rig.configure(false, -1, false, voices);
    std::vector<sReferenceVoice> v(static_cast<size_t>(voices));
    const std::vector<float> left = guarded(0), right = guarded(1);
    std::vector<float> out(kFrames, 0.0f);
    using clock = std::chrono::steady_clock;
    double voiceNs = 0.0, referenceNs = 0.0;
    // Timing 200 batches at a stretch makes the cost of reading the clock negligible. Both sides
    // run in each iteration, so slow changes in machine speed affect them alike.
    constexpr int kBatches = 200;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < kBatches; ++i)
            rig.render();
        const auto t1 = clock::now();
        for (int i = 0; i < kBatches; ++i) {
            std::fill(out.begin(), out.end(), 0.0f);
            referenceBatch(v, left.data(), right.data(), out.data());
            benchmark::DoNotOptimize(out.data());
        }
        const auto t2 = clock::now();
        voiceNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        referenceNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    // Counts voice-batches, 200 x 16 = 3200 per iteration, so both figures are nanoseconds per
    // voice and batch.
    const double batches = static_cast<double>(state.iterations()) * kBatches * voices;
    state.counters["voice_ns"] = voiceNs / batches;
    state.counters["reference_ns"] = referenceNs / batches;
    state.counters["ratio"] = referenceNs > 0.0 ? voiceNs / referenceNs : 0.0;
}
BENCHMARK(BM_SamplerCloseVoiceVsReference);

// One note-on through the keymap with N voices sounding (the steal / restart search over the
// pool included): Total N, Min 1, Max N.
void BM_SamplerTriggerNoteOn(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    cBenchRig rig;
    rig.configure(true, -1, false, voices);
    // Has to follow configure, which sets all three limits to 200. Narrowing them to the number of
    // voices already sounding makes further notes compete for voices.
    rig.set("S_TotalVoiceCount", static_cast<float>(voices));
    rig.set("S_MinActiveVoiceCount", 1.0f);
    rig.set("S_MaxActiveVoiceCount", static_cast<float>(voices));
    rig.render();
    // Velocities stay within 1 to 127: v = 0, 1, 4 give 1, 38, 22. Zero must not occur, since MIDI
    // treats a note-on with velocity 0 as a note-off.
    for (int v = 0; v < voices; ++v)
        rig.noteOn(1 + (v * 37) % 127);
    int n = 0;
    // Nothing is rendered inside the loop, so the time is that of handling the note-on alone.
    for (auto _ : state) {
        rig.noteOn(1 + (n * 37) % 127);
        ++n;
    }
    state.counters["active"] = rig.activeVoices();
}
BENCHMARK(BM_SamplerTriggerNoteOn)->ArgName("voices")->Arg(16)->Arg(200);

}  // namespace
