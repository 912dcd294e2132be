// The transient trigger on a drum track that our own sampler rendered from a MIDI file made
// here: the demo kit played by the kit render tool, mixed to stereo, fed to the block. Its
// note-ons must come within a few milliseconds of the file's onsets with velocities in the
// file's order; flams and a fast roll are counted (missed and extra triggers); targets learned
// from a lone kick and a lone snare must name the hits of the mixed part. Skips when the
// generated kit or the tool is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "TempHome.h"
#include "ToolRun.h"
#include "TransientTrigBlock.h"
#include "fx/FxTestSupport.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;

namespace {

constexpr int kRate = 48000;  // the render tool's default rate
constexpr int kRenderLag = 64;  // the tool's output lags one batch

std::string kitDir() { return std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav"; }
std::string renderTool() { return std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-kit-render"; }

struct sHitNote {
    int ms;
    int note;
    int velocity;
    char part;  // 'L' learning, 'A' clear hits, 'F' flams, 'R' roll
};

// The groove: a lone kick and a lone snare to learn from, a mixed part of clear hits with
// spread velocities, four flams (grace note 25 ms early) and a fast roll (45 ms apart).
std::vector<sHitNote> groove()
{
    std::vector<sHitNote> v = {{500, 36, 110, 'L'}, {1500, 38, 110, 'L'}};
    const int kickVel[] = {40, 120, 75, 100, 55, 127, 30, 90, 65, 110, 45, 85};
    const int snareVel[] = {120, 50, 95, 70, 127, 35, 80, 105, 60, 115, 40, 100};
    const int pattern[] = {36, 38, 36, 36, 38, 36, 38, 38, 36, 38, 36, 38, 38, 36, 36, 38, 36, 38, 38, 36, 36, 38, 38, 36};
    int k = 0, s = 0;
    for (int i = 0; i < 24; ++i) {
        const int note = pattern[i];
        v.push_back({2500 + 250 * i, note, note == 36 ? kickVel[k++ % 12] : snareVel[s++ % 12], 'A'});
    }
    for (int i = 0; i < 4; ++i) {
        v.push_back({9000 + 600 * i, 38, 45, 'F'});
        v.push_back({9025 + 600 * i, 38, 115, 'F'});
    }
    for (int i = 0; i < 24; ++i)
        v.push_back({12000 + 45 * i, 38, 60 + i, 'R'});
    return v;
}

void putVlq(std::vector<uint8_t>& b, uint32_t v)
{
    uint8_t tmp[5];
    int n = 0;
    tmp[n++] = v & 0x7F;
    while (v >>= 7)
        tmp[n++] = static_cast<uint8_t>(0x80 | (v & 0x7F));
    while (n)
        b.push_back(tmp[--n]);
}

// A format 0 file at 1000 ticks per quarter and one quarter per second: 1 tick = 1 ms.
std::vector<uint8_t> midiFile(const std::vector<sHitNote>& notes)
{
    struct sEv {
        int ms;
        uint8_t status, d1, d2;
    };
    std::vector<sEv> evs;
    for (const sHitNote& n : notes) {
        evs.push_back({n.ms, 0x99, static_cast<uint8_t>(n.note), static_cast<uint8_t>(n.velocity)});
        evs.push_back({n.ms + 20, 0x89, static_cast<uint8_t>(n.note), 0});
    }
    std::stable_sort(evs.begin(), evs.end(), [](const sEv& a, const sEv& b) { return a.ms < b.ms; });
    std::vector<uint8_t> track = {0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40};  // 1000000 us per quarter
    int last = 0;
    for (const sEv& e : evs) {
        putVlq(track, static_cast<uint32_t>(e.ms - last));
        last = e.ms;
        track.insert(track.end(), {e.status, e.d1, e.d2});
    }
    track.insert(track.end(), {0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0x03, 0xE8, 'M', 'T', 'r', 'k'};
    const uint32_t n = static_cast<uint32_t>(track.size());
    f.insert(f.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)});
    f.insert(f.end(), track.begin(), track.end());
    return f;
}

uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

// The channels of a 32-bit float WAV file (plain or extensible).
std::vector<std::vector<float>> readFloatWav(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<float>> out;
    if (d.size() < 12 || std::memcmp(d.data(), "RIFF", 4) != 0 || std::memcmp(d.data() + 8, "WAVE", 4) != 0)
        return out;
    int channels = 0, bits = 0;
    for (size_t i = 12; i + 8 <= d.size();) {
        const uint32_t size = le32(&d[i + 4]);
        if (std::memcmp(&d[i], "fmt ", 4) == 0 && size >= 16) {
            channels = d[i + 10] | d[i + 11] << 8;
            bits = d[i + 22] | d[i + 23] << 8;
        } else if (std::memcmp(&d[i], "data", 4) == 0 && channels > 0 && bits == 32) {
            const size_t frames = std::min<size_t>(size, d.size() - i - 8) / (4u * channels);
            out.assign(static_cast<size_t>(channels), std::vector<float>(frames));
            const uint8_t* p = &d[i + 8];
            for (size_t f = 0; f < frames; ++f)
                for (int c = 0; c < channels; ++c, p += 4)
                    std::memcpy(&out[static_cast<size_t>(c)][f], p, 4);
            return out;
        }
        i += 8 + size + (size & 1);
    }
    return out;
}

struct sTrig {
    int64_t frame;  // emitted batch start + offset, less the block's delay
    int note;
    int velocity;
};

struct sCount {
    int matched = 0, missed = 0, extra = 0;
    double worstMs = 0;
};

class TransientTrigDemo : public fxtest::cFxGraphFixture {
protected:
    static void SetUpTestSuite()
    {
        sMix.clear();
        if (!std::filesystem::exists(kitDir() + "/Sampler.txt") || !std::filesystem::exists(renderTool()))
            return;
        const std::string dir = testhome::makeTempFolder("pelmor-trigdemo");
        const std::string mid = dir + "/groove.mid", wav = dir + "/groove.wav";
        const std::vector<uint8_t> bytes = midiFile(groove());
        std::ofstream(mid, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                   static_cast<std::streamsize>(bytes.size()));
        const toolrun::sRun run = toolrun::runTool(renderTool(), {kitDir(), mid, wav}, dir);
        if (run.exitCode != 0) {
            sError = run.err;
            return;
        }
        const std::vector<std::vector<float>> ch = readFloatWav(wav);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ch.size() != 12)
            return;
        // Close microphones 0..7, overheads 8-9, room 10-11: a stereo mix.
        sMix.assign(2, std::vector<float>(ch[0].size()));
        for (size_t f = 0; f < ch[0].size(); ++f)
            for (int s = 0; s < 2; ++s) {
                float v = ch[static_cast<size_t>(8 + s)][f] + 0.5f * ch[static_cast<size_t>(10 + s)][f];
                for (int c = 0; c < 8; ++c)
                    v += 0.4f * ch[static_cast<size_t>(c)][f];
                sMix[static_cast<size_t>(s)][f] = v;
            }
    }

    void SetUp() override
    {
        if (sMix.empty())
            GTEST_SKIP() << "demo kit or render tool missing " << sError;
        fxtest::cFxGraphFixture::SetUp();
    }

    // Plays the mix through a trigger with the rows; learns targets when asked.
    std::vector<sTrig> play(const std::vector<std::pair<std::string, float>>& rows, bool learnTargets)
    {
        freshGraph();
        auto* src = addTest<cSignalSource>("Src");
        auto b = add("Trig", "cTransientTrig", "wsize,128", "TT_");
        connect("Src.out", "Trig.in");
        connect("Trig.out", "outAudio");
        auto* trig = dynamic_cast<Block::cTransientTrigBlock*>(b.get());
        const std::vector<std::vector<float>>& mix = sMix;
        src->fGen = [&mix](int64_t n, int c) {
            return n < static_cast<int64_t>(mix[0].size()) ? mix[static_cast<size_t>(c)][static_cast<size_t>(n)] : 0.0f;
        };
        // The input gain brings the loudest hit to full scale, as the auto-learn quote would.
        float peak = 0.0f;
        for (const std::vector<float>& c : mix)
            for (float x : c)
                peak = std::max(peak, std::fabs(x));
        set("TT_InternalInputGain", 1.0f / peak);
        for (const auto& r : rows)
            set(r.first, r.second);
        if (learnTargets) {
            set("TT_FingerprintEnableTarget1", 1);
            set("TT_FingerprintEnableTarget2", 1);
            set("TT_fp1_FingerprintTrigNote", 36);
            set("TT_fp2_FingerprintTrigNote", 38);
        }
        prepare(static_cast<float>(kRate));
        std::vector<sTrig> ons;
        const int64_t batches = static_cast<int64_t>(mix[0].size()) / 64 + 200;
        for (int64_t k = 0; k < batches; ++k) {
            const int32_t tick = static_cast<int32_t>(k * 64);
            if (learnTargets && k == 1250 * 48 / 64)
                set("TT_FingerprintSetTarget1", 1);  // after the lone kick's fingerprint
            if (learnTargets && k == 2250 * 48 / 64)
                set("TT_FingerprintSetTarget2", 1);  // after the lone snare's
            run(tick);
            cMidiBatch m;
            m.fTick = tick;
            trig->processMidi(1000, m);
            for (int32_t i = 0; i < m.fCount; ++i)
                if (m.fEvents[i].status == 0x90)
                    ons.push_back({tick + m.fEvents[i].time - 64 * trig->getDelay() - kRenderLag,
                                   m.fEvents[i].data1, m.fEvents[i].data2});
        }
        if (learnTargets) {
            EXPECT_TRUE(trig->getTarget(0).valid);
            EXPECT_TRUE(trig->getTarget(1).valid);
        }
        return ons;
    }

    // Matches the file's hits of a part with the triggers (each used once, within 12 ms) and
    // counts missed and extra ones in the part's span.
    static sCount count(const std::vector<sHitNote>& notes, char part, const std::vector<sTrig>& trigs,
                        std::vector<std::pair<const sHitNote*, const sTrig*>>* pairs = nullptr)
    {
        sCount c;
        int64_t from = INT64_MAX, to = 0;
        std::vector<bool> used(trigs.size(), false);
        for (const sHitNote& n : notes) {
            if (n.part != part)
                continue;
            const int64_t f = static_cast<int64_t>(n.ms) * kRate / 1000;
            from = std::min(from, f);
            to = std::max(to, f);
            int best = -1;
            for (size_t i = 0; i < trigs.size(); ++i)
                if (!used[i] && std::llabs(trigs[i].frame - f) <= 12 * kRate / 1000 &&
                    (best < 0 || std::llabs(trigs[i].frame - f) < std::llabs(trigs[static_cast<size_t>(best)].frame - f)))
                    best = static_cast<int>(i);
            if (best < 0) {
                ++c.missed;
                continue;
            }
            used[static_cast<size_t>(best)] = true;
            ++c.matched;
            c.worstMs = std::max(c.worstMs, std::fabs(static_cast<double>(trigs[static_cast<size_t>(best)].frame - f)) *
                                                1000.0 / kRate);
            if (pairs)
                pairs->push_back({&n, &trigs[static_cast<size_t>(best)]});
        }
        for (size_t i = 0; i < trigs.size(); ++i)
            if (!used[i] && trigs[i].frame >= from - kRate / 100 && trigs[i].frame <= to + kRate / 5)
                ++c.extra;
        return c;
    }

    static void report(const char* what, char part, const sCount& c)
    {
        std::printf("[ trigger  ] %-30s part %c: %d matched, %d missed, %d extra, worst %.2f ms\n", what, part,
                    c.matched, c.missed, c.extra, c.worstMs);
    }

    static std::vector<std::vector<float>> sMix;
    static std::string sError;
};

std::vector<std::vector<float>> TransientTrigDemo::sMix;
std::string TransientTrigDemo::sError;

struct sSetting {
    const char* name;
    std::vector<std::pair<std::string, float>> rows;
    bool checked;  // false: counts only reported
};

TEST_F(TransientTrigDemo, NoteOnsComeAtTheRenderedOnsetsWithTheVelocitiesInOrder)
{
    const std::vector<sHitNote> notes = groove();
    // The default gate sits 20 dB under the loudest hit and the soft hits of the kit lie below
    // it; soft hits in the ring of a loud one need more sensitivity. Rows marked false are
    // only counted.
    const sSetting settings[] = {
        {"defaults", {}, false},
        {"defaults, new detection", {{"TT_NewTrigAlgo", 1}}, false},
        {"gate -40 dB", {{"TT_Floor", 0.2f}}, false},
        {"gate -40 dB, new, sense 0.7", {{"TT_Floor", 0.2f}, {"TT_Sense", 0.7f}, {"TT_NewTrigAlgo", 1}}, false},
        {"gate -40 dB, sense 0.8", {{"TT_Floor", 0.2f}, {"TT_Sense", 0.8f}}, true},
    };
    for (const sSetting& s : settings) {
        SCOPED_TRACE(s.name);
        const std::vector<sTrig> trigs = play(s.rows, false);
        std::vector<std::pair<const sHitNote*, const sTrig*>> pairs;
        const sCount a = count(notes, 'A', trigs, &pairs);
        report(s.name, 'A', a);
        // Velocities in the file's order, per drum, where the file's differ by 20 or more.
        int inversions = 0, compared = 0;
        for (const auto& x : pairs)
            for (const auto& y : pairs)
                if (x.first->note == y.first->note && x.first->velocity + 20 <= y.first->velocity) {
                    ++compared;
                    if (x.second->velocity > y.second->velocity)
                        ++inversions;
                }
        std::printf("[ trigger  ] %-30s velocity pairs %d, out of order %d\n", s.name, compared, inversions);
        if (!s.checked)
            continue;
        EXPECT_LE(a.missed, 1);
        EXPECT_LE(a.extra, 1);
        EXPECT_LE(a.worstMs, 3.0);
        EXPECT_GT(compared, 80);
        EXPECT_EQ(inversions, 0);
        EXPECT_EQ(count(notes, 'L', trigs).missed, 0);
    }
}

TEST_F(TransientTrigDemo, FlamsAndAFastRollAreCounted)
{
    const std::vector<sHitNote> notes = groove();
    struct sPartSetting {
        const char* name;
        std::vector<std::pair<std::string, float>> rows;
        bool checkFlams, checkRoll;
    };
    // A grace note 25 ms early falls inside the default hold: the main stroke counts. The roll
    // (45 ms apart, each hit over the ring of the last) needs the shortest hold and high sense.
    const sPartSetting settings[] = {
        {"gate -40 dB", {{"TT_Floor", 0.2f}}, true, false},
        {"gate -40 dB, hold 0, sense 0.9", {{"TT_Floor", 0.2f}, {"TT_Hold", 0}, {"TT_Sense", 0.9f}}, false, true},
        {"gate -40 dB, hold 0, new", {{"TT_Floor", 0.2f}, {"TT_Hold", 0}, {"TT_NewTrigAlgo", 1}}, false, false},
    };
    for (const sPartSetting& s : settings) {
        SCOPED_TRACE(s.name);
        const std::vector<sTrig> trigs = play(s.rows, false);
        const sCount f = count(notes, 'F', trigs), r = count(notes, 'R', trigs);
        report(s.name, 'F', f);
        report(s.name, 'R', r);
        if (s.checkFlams) {
            EXPECT_GE(f.matched, 4);
            EXPECT_LE(f.extra, 1);
        }
        if (s.checkRoll) {
            EXPECT_LE(r.missed, 1);
            EXPECT_LE(r.extra, 1);
            EXPECT_LE(r.worstMs, 3.0);
        }
    }
}

TEST_F(TransientTrigDemo, TargetsLearnedFromAKickAndASnareNameTheMixedHits)
{
    // At the default sense a kick triggers once, so the lone kick's fingerprint is its onset.
    const std::vector<sHitNote> notes = groove();
    const std::vector<std::pair<std::string, float>> rows = {{"TT_Floor", 0.2f}};
    const sCount plain = count(notes, 'A', play(rows, false));
    const std::vector<sTrig> trigs = play(rows, true);
    std::vector<std::pair<const sHitNote*, const sTrig*>> pairs;
    const sCount a = count(notes, 'A', trigs, &pairs);
    int wrong = 0;
    for (const auto& p : pairs)
        wrong += p.first->note != p.second->note;
    report("fingerprint targets", 'A', a);
    std::printf("[ trigger  ] fingerprint targets: %d of %d named wrongly\n", wrong, a.matched);
    // Every hit the trigger finds is kept and named after its drum.
    EXPECT_EQ(a.matched, plain.matched);
    EXPECT_EQ(a.extra, 0);
    EXPECT_GE(a.matched, 20);
    EXPECT_EQ(wrong, 0);
}

}  // namespace
