// The demo kit: written once into a temporary folder in both sample formats, then loaded the way
// the plug-in loads installed content. Every stroke must load without errors, play on every
// microphone, and differ from layer to layer and from hit to hit.
#include <gtest/gtest.h>

#include <cstring>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "AESampleManager.h"
#include "AEStack.h"
#include "Alert.h"
#include "KitGlobals.h"
#include "SampleTestUtils.h"
#include "ToolRun.h"
#include "VqTable.h"
// The generator itself, compiled into this test program.
#include "tools/demokit/DemoKit.cpp"

using namespace sampletest;

namespace {

// Each format's kit is written once per test program, when a test first needs it (the compressed
// one takes a few seconds).
class DemoKitTest : public ::testing::Test {
protected:
    // Runs once, after the suite's last test. The pointer is nulled and the map cleared along with
    // the folder, because a remembered summary would otherwise hand out paths into a deleted
    // folder if the suite ran again in the same process.
    static void TearDownTestSuite() {
        delete sFolder;
        sFolder = nullptr;
        sWritten.clear();
    }
    // Alert state is reset on both sides of a test, so that an alert raised in one neither reaches
    // the next nor outlives the suite.
    void SetUp() override { resetAlertStateForTesting(); }
    void TearDown() override { resetAlertStateForTesting(); }

    // Writes the kit of one format on first request and returns the stored summary afterwards. The
    // returned reference stays valid while the other format is added, since std::map does not move
    // its elements; a test may therefore hold both at once.
    static const demokit::sDemoKitSummary& summary(const std::string& format) {
        if (!sFolder)
            sFolder = new TempFolder;
        // The lookup has to come first: emplace evaluates its arguments even when the key exists,
        // so calling it directly would write the kit again on each request.
        auto it = sWritten.find(format);
        if (it == sWritten.end()) {
            demokit::sDemoKitOptions options;
            // One format is switched on per call, so the summary's first kit folder is the one
            // asked for. A name other than "wav" or "qesp" would switch both off.
            options.wav = format == "wav";
            options.qesp = format == "qesp";
            it = sWritten.emplace(format, demokit::writeDemoKit(sFolder->path(), options)).first;
        }
        return it->second;
    }
    // Path of the format's kit folder. at(0) throws if the generator reported no folder, which
    // fails the test instead of passing on a bad path.
    static std::string kit(const std::string& format) { return summary(format).kitFolders.at(0); }

    // Null until summary() first needs it. Both formats are written into this one folder, which
    // the suite owns and deletes at the end.
    static TempFolder* sFolder;
    // Summaries by format name; an entry means that format's kit is already on disk.
    static std::map<std::string, demokit::sDemoKitSummary> sWritten;
};

TempFolder* DemoKitTest::sFolder = nullptr;
std::map<std::string, demokit::sDemoKitSummary> DemoKitTest::sWritten;

// Peak of a source over its whole length; waits for a compressed source to load.
float sourcePeak(iAESampleDataSupplier& source, bool& stereoDiffers) {
    // Registers as a user for the duration of the reading. It is paired with addUsers(-1) at the
    // end, so no early return may be added in between.
    source.addUsers(1);
    // The length may still be unknown here, so the request passes -1 as its end instead of a
    // length.
    source.requestRange(1, 0, -1);
    // steady_clock keeps the 20 second limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A compressed source knows its length once the loader opened it.
    auto loaded = [&] { return source.getLength() > 0 && source.isRangeLoaded(0, source.getLength()); };
    while (!loaded() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // EXPECT and not ASSERT: an ASSERT returns without a value, which a function returning float
    // does not allow, and going on lets the user count be given back after a timeout.
    EXPECT_TRUE(loaded());
    float peak = 0.0f;
    stereoDiffers = false;
    std::vector<float> left(4096), right(4096);
    // The position advances by what was actually read, so short reads are fine. A read of zero or
    // fewer frames ends the loop, which would otherwise never finish. With a length of 0 nothing
    // is read and the peak stays 0.
    for (int at = 0; at < source.getLength();) {
        const int n = source.ReadStereo(at, 4096, left.data(), right.data());
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            peak = std::max(peak, std::max(std::fabs(left[size_t(i)]), std::fabs(right[size_t(i)])));
            // One differing sample is enough. The comparison is exact because a mono source is
            // expected to deliver identical values on both sides.
            stereoDiffers = stereoDiffers || left[size_t(i)] != right[size_t(i)];
        }
        at += n;
    }
    source.addUsers(-1);
    return peak;
}

TEST_F(DemoKitTest, IsSmallAndRecordedAt48kHz24Bit) {
    const demokit::sDemoKitSummary& wavKit = summary("wav");
    const demokit::sDemoKitSummary& qespKit = summary("qesp");
    // 12 strokes, 4 layers, 3 hits and 3 files per hit (close, overheads, room) make 432 files.
    // The two formats must agree on this number.
    EXPECT_EQ(wavKit.sampleFiles, 12 * 4 * 3 * 3);
    EXPECT_EQ(qespKit.sampleFiles, 12 * 4 * 3 * 3);
    EXPECT_LE(wavKit.wavBytes, 40ll * 1000 * 1000);
    EXPECT_GE(wavKit.wavBytes, 10ll * 1000 * 1000);
    EXPECT_GT(qespKit.qespBytes, 0);
    EXPECT_LT(qespKit.qespBytes, wavKit.wavBytes);
    for (const demokit::sStroke& s : demokit::getStrokes()) {
        // Sounds that ring on may last up to 1.5 seconds; the others, closed hi-hat strokes
        // included, must end within 0.6.
        const bool cymbal = s.sound == demokit::eSound::Crash || s.sound == demokit::eSound::Ride ||
                            s.sound == demokit::eSound::HatOpen;
        EXPECT_LE(s.seconds, cymbal ? 1.5f : 0.6f) << s.slot << " " << s.stroke;
    }
    // The arguments are stroke, layer and hit, so this is the first stroke's loudest layer. The
    // overhead pair is used because it gives a two-channel file.
    const demokit::sHitAudio hit = demokit::synthesizeHit(0, 3, 0);
    const std::vector<uint8_t> wav = demokit::wavFile24(hit.overheadL, &hit.overheadR, demokit::kSampleRate);
    // The fixed offsets read below all lie within a 44-byte WAV header. ASSERT stops the test
    // before they could run past a shorter buffer.
    ASSERT_GE(wav.size(), 44u);
    // WAV fields are little-endian. The rate 48000 is stored as the bytes 80 BB 00 00 in hex, and
    // u16 joins the first two as 0x80 | 0xBB << 8 = 48000.
    auto u16 = [&](size_t at) { return wav[at] | (wav[at + 1] << 8); };
    // The upper half is made unsigned before the shift, so that a value of 0x8000 or more is not
    // shifted into a sign bit.
    auto u32 = [&](size_t at) { return uint32_t(u16(at)) | (uint32_t(u16(at + 2)) << 16); };
    EXPECT_EQ(u16(22), 2);         // channels
    EXPECT_EQ(u32(24), 48000u);    // rate
    EXPECT_EQ(u16(34), 24);        // bits
    // The data size counts 6 bytes per frame, from 2 channels of 3 bytes each: 48000 frames would
    // give 288000.
    EXPECT_EQ(u32(40), uint32_t(hit.frames()) * 6);
}

TEST_F(DemoKitTest, IsTheSameEveryTime) {
    const demokit::sHitAudio a = demokit::synthesizeHit(5, 2, 1);
    const demokit::sHitAudio b = demokit::synthesizeHit(5, 2, 1);
    // The vectors are compared sample by sample without tolerance, so any variation between hits
    // must come from the arguments alone.
    EXPECT_EQ(a.close, b.close);
    EXPECT_EQ(a.roomR, b.roomR);
    EXPECT_THROW(demokit::synthesizeHit(99, 0, 0), std::out_of_range);
    // Layers count from 0, so 4 is the first index past the default shape's four layers.
    EXPECT_THROW(demokit::synthesizeHit(0, 4, 0), std::out_of_range);
}

TEST_F(DemoKitTest, HitsDifferPerLayerAndAlternate) {
    for (int stroke = 0; stroke < static_cast<int>(demokit::getStrokes().size()); ++stroke) {
        const char* name = demokit::getStrokes()[size_t(stroke)].stroke;
        float lastPeak = 0.0f;
        for (int layer = 0; layer < demokit::kLayerCount; ++layer) {
            std::vector<std::vector<float>> hits;
            for (int hit = 0; hit < demokit::kHitsPerLayer; ++hit) {
                demokit::sHitAudio audio = demokit::synthesizeHit(stroke, layer, hit);
                // Iterating over pointers avoids copying the five channels, which an initializer
                // list of vectors would do.
                for (const std::vector<float>* mic : {&audio.close, &audio.overheadL, &audio.overheadR, &audio.roomL, &audio.roomR}) {
                    float peak = 0.0f;
                    for (float v : *mic)
                        peak = std::max(peak, std::fabs(v));
                    // 1e-4 is 80 dB below full scale, so a silent microphone fails. The upper
                    // bound keeps the peak below full scale, where conversion to integer samples
                    // would clip.
                    EXPECT_GT(peak, 1e-4f) << name << " layer " << layer;
                    EXPECT_LT(peak, 1.0f) << name << " layer " << layer;
                }
                hits.push_back(audio.close);
            }
            // The three comparisons cover each pair, so a later hit may not repeat the first one
            // either. The fixed indices need at least three hits per layer.
            EXPECT_NE(hits[0], hits[1]) << name;
            EXPECT_NE(hits[1], hits[2]) << name;
            EXPECT_NE(hits[0], hits[2]) << name;
            // Louder layers are louder (by about the layer range, 8 dB).
            float peak = 0.0f;
            for (float v : hits[0])
                peak = std::max(peak, std::fabs(v));
            // 8 dB is a factor of about 2.5; requiring 1.8 (about 5 dB) leaves room for the
            // variation between hits. For the softest layer lastPeak is 0, so it only has to be
            // audible.
            EXPECT_GT(peak, lastPeak * 1.8f) << name << " layer " << layer;
            lastPeak = peak;
        }
    }
}

TEST_F(DemoKitTest, LoadsAsInstalledContentInBothFormats) {
    for (const char* format : {"wav", "qesp"}) {
        SCOPED_TRACE(format);
        // Owns the loaded globals, so it must outlive the reference taken from it on the next
        // line.
        kitglobals::cKitGlobals content(kit(format));
        cPelmorGlobals& globals = *content.globals();
        // The message is only evaluated when the assertion fails, which is when the list has an
        // entry, so front() is never called on an empty list.
        ASSERT_TRUE(globals.getLoadErrors().empty()) << globals.getLoadErrors().front();
        auto manager = globals.getSampleManager();
        ASSERT_NE(manager, nullptr);
        for (const demokit::sStroke& s : demokit::getStrokes()) {
            SCOPED_TRACE(std::string(s.slot) + " " + s.stroke);
            const int32_t strokeId = globals.strokeTypeNameToId(s.stroke);
            ASSERT_GE(strokeId, 127);
            auto stack = globals.getMultiSample(s.kitPieceId, strokeId);
            ASSERT_NE(stack, nullptr);
            ASSERT_EQ(stack->getLayerCount(), 4);
            EXPECT_TRUE(stack->hasAmpEnv());
            // The first layer is the softest, so the envelope levels must rise towards the last.
            EXPECT_LT(stack->getFirstLayerEnvLevel(), stack->getLastLayerEnvLevel());
            // Collects the source pointers of one stroke. Two slots sharing a source would make
            // the set smaller than 4 * 3 * 3 = 36.
            std::set<iAESampleDataSupplier*> distinct;
            for (int layer = 0; layer < 4; ++layer) {
                cAEStackLayer* l = stack->getLayer(layer);
                ASSERT_EQ(l->getSlotCount(), 3);
                for (int slot = 0; slot < 3; ++slot) {
                    const tAESampleSlot& parts = l->getSlot(uint8_t(slot));
                    // A slot has nine parts, of which the kit fills the first three: part 0 is
                    // mono, parts 1 and 2 are stereo. The rest must stay null.
                    for (int part = 0; part < 9; ++part) {
                        if (part > 2) {
                            EXPECT_EQ(parts[size_t(part)], nullptr);
                            continue;
                        }
                        ASSERT_NE(parts[size_t(part)], nullptr) << layer << " " << slot << " " << part;
                        distinct.insert(parts[size_t(part)]);
                        // Compressed sources know these facts only once loaded (below).
                        if (std::string(format) == "wav") {
                            EXPECT_EQ(parts[size_t(part)]->isMono(), part == 0);
                            EXPECT_FLOAT_EQ(parts[size_t(part)]->getSampleRate(), 48000.0f);
                        }
                    }
                }
            }
            EXPECT_EQ(distinct.size(), 36u);
        }
    }
}

TEST_F(DemoKitTest, EveryMicrophonePlaysInTheCompressedKit) {
    kitglobals::cKitGlobals content(kit("qesp"));
    cPelmorGlobals& globals = *content.globals();
    ASSERT_TRUE(globals.getLoadErrors().empty());
    for (const demokit::sStroke& s : demokit::getStrokes()) {
        auto stack = globals.getMultiSample(s.kitPieceId, globals.strokeTypeNameToId(s.stroke));
        ASSERT_NE(stack, nullptr);
        // The loudest layer's first hit and the softest layer's last one.
        for (auto [layer, slot] : {std::pair<int, int>{3, 0}, {0, 2}}) {
            const tAESampleSlot& parts = stack->getLayer(layer)->getSlot(uint8_t(slot));
            for (int part = 0; part < 3; ++part) {
                bool stereo = false;
                // This call must come before the checks on channels and rate below, because it
                // waits until the compressed source is loaded.
                const float peak = sourcePeak(*parts[size_t(part)], stereo);
                EXPECT_GT(peak, 1e-4f) << s.slot << " " << s.stroke << " part " << part;
                // Reading stereo from the mono part gives the same signal twice; the other two
                // parts must really differ between left and right.
                EXPECT_EQ(stereo, part > 0) << s.slot << " " << s.stroke << " part " << part;
                EXPECT_EQ(parts[size_t(part)]->isMono(), part == 0);
                EXPECT_FLOAT_EQ(parts[size_t(part)]->getSampleRate(), 48000.0f);
            }
        }
    }
}

TEST_F(DemoKitTest, VelocityPicksTheLayerAndRepeatedHitsAlternate) {
    kitglobals::cKitGlobals content(kit("wav"));
    cPelmorGlobals& globals = *content.globals();
    auto snare = globals.getMultiSample(100002, globals.strokeTypeNameToId("hit"));
    ASSERT_NE(snare, nullptr);
    // Pairs of velocity and expected layer. The lowest and highest MIDI velocities must reach the
    // outer layers, and 40 and 64 the two between them.
    for (auto [velocity, layer] : {std::pair<int, int>{1, 0}, {40, 1}, {64, 2}, {127, 3}}) {
        cAEStackLayer* chosen = nullptr;
        float gain = 0.0f;
        ASSERT_TRUE(snare->selectLayerByVelocity(velocity, false, gain, chosen));
        EXPECT_EQ(chosen, snare->getLayer(layer)) << velocity;
    }
    cAEStackLayer* chosen = nullptr;
    float gain = 0.0f;
    const tAESampleSlot* last = nullptr;
    // With three slots in the layer, twelve hits also cover the step from the end of a round to
    // the next one. The velocity stays the same so that the layer does too.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(snare->selectLayerByVelocity(100, false, gain, chosen));
        // A slot is recognised by its address. It is read first and marked as played afterwards;
        // the test fixes no particular order, only that no slot comes twice in a row. The null
        // start value lets the first hit pass.
        const tAESampleSlot* now = &chosen->getCurrentSlot();
        EXPECT_NE(now, last);
        chosen->markCurrentSlot();
        last = now;
    }
}

TEST_F(DemoKitTest, ConfigAndKitTextMatchTheStacks) {
    kitglobals::cKitGlobals content(kit("wav"));
    cPelmorGlobals& globals = *content.globals();
    cVqTable config;
    config.parse(demokit::samplerConfigText());
    // Sections: ports, slots, keymap.
    int section = 0;
    std::set<std::string> slots;
    std::map<int, std::vector<std::string>> keymap;
    // Set at the start of each section, so that its row of column titles is skipped and not taken
    // for data.
    bool header = true;
    for (int row = 0; row < config.getRowCount(); ++row) {
        // Empty rows are skipped before the header check, so that one after a separator does not
        // use up the flag and let the titles through.
        if (config.getColumnCount(row) == 0)
            continue;
        const std::string cell = config.getString(row, 0, "");
        if (cell == "---") {
            ++section;
            header = true;
            continue;
        }
        if (header) {
            header = false;
            continue;
        }
        if (section == 1)
            slots.insert(cell);
        if (section == 2) {
            std::vector<std::string> cells;
            // The note itself is left out, so cells[0] is the slot, cells[1] the stroke, cells[2]
            // the group it plays in and cells[3] the group it chokes.
            for (int c = 1; c < config.getColumnCount(row); ++c)
                cells.push_back(config.getString(row, c, ""));
            // emplace keeps the existing entry when a note appears again. A first cell that is no
            // number makes stoi throw and fails the test.
            keymap.emplace(std::stoi(cell), cells);  // a note's first row: its main stroke
        }
    }
    EXPECT_EQ(section, 2);
    EXPECT_EQ(slots.size(), 8u);
    // The instrument's note layout.
    std::map<int, std::pair<std::string, std::string>> expected = {{36, {"Kick", "hit"}}, {42, {"Snare", "ssk"}},
                                                                   {48, {"HiHat", "ped"}}};
    for (int note : {37, 38, 39, 40, 41, 43, 44})
        expected[note] = {"Snare", "hit"};
    for (int note : {49, 50, 53})
        expected[note] = {"HiHat", "cls"};
    for (int note : {51, 52})
        expected[note] = {"HiHat", "hlf"};
    for (int note : {54, 55, 56, 57, 58, 59})
        expected[note] = {"HiHat", "opn"};
    for (int note : {45, 60, 61, 62, 63})
        expected[note] = {"Ride", "hit"};
    for (int note : {71, 72})
        expected[note] = {"TomHigh", "hit"};
    for (int note : {69, 70})
        expected[note] = {"TomMid", "hit"};
    for (int note : {67, 68})
        expected[note] = {"TomLow", "hit"};
    for (int note : {77, 78})
        expected[note] = {"Crash", "hit"};
    // The sizes are equal and each expected note is looked up below, so together the checks also
    // rule out additional notes. The layout has 34.
    ASSERT_EQ(keymap.size(), expected.size());
    for (const auto& e : expected) {
        // Must stop the test when a note is missing: keymap[...] would insert an empty row, and
        // reading its first cell would be out of bounds.
        ASSERT_EQ(keymap.count(e.first), 1u) << e.first;
        EXPECT_EQ(keymap[e.first][0], e.second.first) << e.first;
        EXPECT_EQ(keymap[e.first][1], e.second.second) << e.first;
        EXPECT_TRUE(slots.count(keymap[e.first][0])) << e.first;
        EXPECT_NE(globals.strokeTypeNameToId(keymap[e.first][1]), -1) << e.first;
    }
    // Closed and pedal strokes choke the group the open and half-open hi-hat play in.
    for (int note : {49, 48})
        EXPECT_EQ(keymap[note].size() > 3 ? keymap[note][3] : "", "H") << note;
    for (int note : {56, 51}) {
        // A row may end before the choke column, so a missing cell and an empty one both count as
        // choking nothing.
        EXPECT_EQ(keymap[note][2], "H") << note;
        EXPECT_TRUE(keymap[note].size() < 4 || keymap[note][3].empty()) << note;
    }

    // kit.txt: every slot with a kit piece that has the slot's stacks.
    cVqTable kitTable;
    kitTable.parse(demokit::kitText());
    int rows = 0;
    for (int row = 0; row < kitTable.getRowCount(); ++row) {
        if (kitTable.getColumnCount(row) == 0 || kitTable.getString(row, 0, "") == "Slot")
            continue;
        ++rows;
        const std::string slot = kitTable.getString(row, 0, "");
        EXPECT_TRUE(slots.count(slot)) << slot;
        const int id = kitTable.getRequiredInt(row, 1, "id");
        bool playsSomething = false;
        // One stroke with a stack is enough for a slot. For HiHat the strokes ped, cls, hlf and
        // opn are tried with the same kit piece id.
        for (const auto& e : expected)
            if (e.second.first == slot)
                playsSomething = playsSomething || globals.getMultiSample(id, globals.strokeTypeNameToId(e.second.second));
        EXPECT_TRUE(playsSomething) << slot;
        for (int kind = 2; kind <= 4; ++kind)
            EXPECT_EQ(kitTable.getRequiredInt(row, kind, "kind"), 0);
    }
    EXPECT_EQ(rows, 8);
}

// Bigger kits: every layer and alternate is in its stack and loads, the velocity range is spread
// over the layers, and the WAV size is known before anything is synthesised.
TEST(DemoKitShape, BiggerKitsLoadWithEveryLayerAndAlternate) {
    struct sCase {
        demokit::sKitShape shape;
    } cases[] = {{{6, 2, 1.5}}, {{1, 4, 1.0}}};
    for (const sCase& c : cases) {
        const demokit::sKitShape& shape = c.shape;
        SCOPED_TRACE(std::to_string(shape.layers) + " layers, " + std::to_string(shape.hitsPerLayer) + " alternates");
        // A folder per case, so the kits do not mix. It is declared before the loaded content and
        // is therefore destroyed after it.
        TempFolder folder;
        demokit::sDemoKitOptions options;
        options.qesp = false;
        options.shape = shape;
        int calls = 0, lastFiles = 0, lastTotal = 0;
        int64_t lastBytes = 0;
        // Called once per file, with the count rising by one and the bytes always growing. It
        // captures locals by reference, so it must not be called after this case ends.
        options.progress = [&](int files, int total, int64_t bytes) {
            ++calls;
            EXPECT_EQ(files, lastFiles + 1);
            EXPECT_GT(bytes, lastBytes);
            lastFiles = files, lastTotal = total, lastBytes = bytes;
        };
        const demokit::sDemoKitSummary summary = demokit::writeDemoKit(folder.path(), options);
        // The first case gives 12 * 6 * 2 * 3 = 432 files, the second 12 * 1 * 4 * 3 = 144.
        const int files = 12 * shape.layers * shape.hitsPerLayer * 3;
        EXPECT_EQ(summary.sampleFiles, files);
        EXPECT_EQ(calls, files);
        EXPECT_EQ(lastTotal, files);
        EXPECT_EQ(lastBytes, summary.wavBytes);
        // The prediction must match to the byte, since it is what a target size is turned into a
        // shape with.
        EXPECT_EQ(summary.wavBytes, demokit::wavBytesOf(shape));

        kitglobals::cKitGlobals content(summary.kitFolders.at(0));
        cPelmorGlobals& globals = *content.globals();
        ASSERT_TRUE(globals.getLoadErrors().empty()) << globals.getLoadErrors().front();
        for (const demokit::sStroke& s : demokit::getStrokes()) {
            SCOPED_TRACE(std::string(s.slot) + " " + s.stroke);
            auto stack = globals.getMultiSample(s.kitPieceId, globals.strokeTypeNameToId(s.stroke));
            ASSERT_NE(stack, nullptr);
            ASSERT_EQ(stack->getLayerCount(), shape.layers);
            // Less or equal, since with a single layer the first and the last are the same one.
            EXPECT_LE(stack->getFirstLayerEnvLevel(), stack->getLastLayerEnvLevel());
            std::set<iAESampleDataSupplier*> distinct;
            for (int layer = 0; layer < shape.layers; ++layer) {
                cAEStackLayer* l = stack->getLayer(layer);
                ASSERT_EQ(l->getSlotCount(), shape.hitsPerLayer);
                for (int slot = 0; slot < shape.hitsPerLayer; ++slot)
                    for (int part = 0; part < 3; ++part) {
                        ASSERT_NE(l->getSlot(uint8_t(slot))[size_t(part)], nullptr) << layer << " " << slot;
                        distinct.insert(l->getSlot(uint8_t(slot))[size_t(part)]);
                    }
            }
            EXPECT_EQ(distinct.size(), size_t(shape.layers * shape.hitsPerLayer * 3));
            // The lowest and highest velocities must reach the outer layers whatever their number.
            // With one layer both choose layer 0.
            for (auto [velocity, layer] : {std::pair<int, int>{1, 0}, {127, shape.layers - 1}}) {
                cAEStackLayer* chosen = nullptr;
                float gain = 0.0f;
                ASSERT_TRUE(stack->selectLayerByVelocity(velocity, false, gain, chosen));
                EXPECT_EQ(chosen, stack->getLayer(layer)) << velocity;
            }
        }
    }
    // The loudest layer is the demo kit's loudest, as long as the length says.
    const demokit::sKitShape longer{6, 2, 1.5};
    const demokit::sHitAudio top = demokit::synthesizeHit(1, 5, 0, longer);
    // Layer 5 of six is compared with layer 3 of the default four, both the loudest. One frame of
    // tolerance allows for rounding the length.
    EXPECT_NEAR(top.frames(), demokit::synthesizeHit(1, 3, 0).frames() * 1.5, 1.0);
    EXPECT_THROW(demokit::synthesizeHit(1, 6, 0, longer), std::out_of_range);
}

TEST(DemoKitShape, SizesAndLimits) {
    const int64_t demo = demokit::wavBytesOf(demokit::sKitShape());
    EXPECT_GT(demo, 10ll * 1000 * 1000);
    // The targets cover no size at all, the demo size exactly and just above it, and large kits;
    // 5e9 no longer fits in 32 bits.
    for (int64_t target : {int64_t(0), demo, demo + 1, int64_t(2e9), int64_t(5e9)}) {
        SCOPED_TRACE(target);
        const demokit::sKitShape shape = demokit::shapeForWavBytes(target);
        EXPECT_NO_THROW(demokit::checkShape(shape));
        // The shape may be larger than asked for but never smaller. Above the demo size the excess
        // must stay below 1%, which holds for demo + 1 too; smaller targets have no upper bound
        // here.
        EXPECT_GE(demokit::wavBytesOf(shape), target);
        if (target > demo) {
            EXPECT_LT(demokit::wavBytesOf(shape), target * 1.01);
        }
    }
    EXPECT_THROW(demokit::shapeForWavBytes(int64_t(1e13)), std::invalid_argument);
    // Each entry breaks one limit and keeps the other values valid. NaN is included because it
    // compares false with everything, so a plain "too small or too large" test would let it pass.
    const demokit::sKitShape bad[] = {{0, 3, 1.0}, {demokit::kMaxLayers + 1, 3, 1.0}, {4, 0, 1.0},
                                      {4, demokit::kMaxHitsPerLayer + 1, 1.0}, {4, 3, 0.5},
                                      {4, 3, demokit::kMaxLength + 0.5}, {4, 3, std::nan("")}};
    for (const demokit::sKitShape& shape : bad) {
        EXPECT_THROW(demokit::checkShape(shape), std::invalid_argument) << shape.layers << " " << shape.hitsPerLayer << " " << shape.length;
        demokit::sDemoKitOptions options;
        options.shape = shape;
        // The folder does not exist, so getting invalid_argument and not a file error shows that
        // the shape is checked before anything is written.
        EXPECT_THROW(demokit::writeDemoKit("/nonexistent/never-written", options), std::invalid_argument);
    }
}

}  // namespace

namespace {

const std::string kDemoKitTool = std::string(PELMOR_BINARY_DIR) + "/bin/pelmor-demokit";

// The entries of a folder, names only.
std::set<std::string> entriesOf(const std::string& folder) {
    std::set<std::string> names;
    std::error_code error;
    // With an error_code, a folder that is missing or cannot be opened gives an end iterator, so
    // the result is an empty set and no exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.insert(entry.path().filename().string());
    return names;
}

// A write that fails part way (a file size limit, as a disk that fills) leaves no kit folder,
// which would load and play silence, and says why.
TEST(DemoKitTool, AFailedWriteLeavesNoKit) {
    if (!std::filesystem::exists(kDemoKitTool))
        GTEST_SKIP() << "the tool is not built: " << kDemoKitTool;
    TempFolder scratch;
    const std::string out = scratch.path() + "/kit";
    // The last argument is the file size limit that makes the write fail. The folder does not
    // exist yet, so the tool has to remove what it created itself.
    const toolrun::sRun fresh = toolrun::runTool(kDemoKitTool, {out}, scratch.path() + "/run", 200000);
    EXPECT_EQ(fresh.exitCode, 1) << fresh.out;
    EXPECT_NE(fresh.err.find("pelmor-demokit: Could not write file (" + out + "/"), std::string::npos) << fresh.err;
    EXPECT_NE(fresh.err.find("): File too large"), std::string::npos) << fresh.err;
    EXPECT_FALSE(std::filesystem::exists(out)) << "left: " << entriesOf(out).size() << " entries";

    // Into a folder that holds a kit made before: that kit stays as it was.
    std::filesystem::create_directories(out + "/wav");
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the tool starts.
    std::ofstream(out + "/wav/kit.txt") << "older";
    const toolrun::sRun over = toolrun::runTool(kDemoKitTool, {out, "--wav-only"}, scratch.path() + "/run", 200000);
    EXPECT_EQ(over.exitCode, 1) << over.out;
    // Comparing the full set of names also catches a partly written folder left beside the old
    // kit.
    EXPECT_EQ(entriesOf(out), (std::set<std::string>{"wav"}));
    EXPECT_EQ(entriesOf(out + "/wav"), (std::set<std::string>{"kit.txt"}));
}

// A kit made before is replaced whole (no stale file stays); a folder that is no kit is refused
// untouched. Usage errors exit 2, --help exits 0.
TEST(DemoKitTool, ReplacesOnlyAKitAndFollowsTheExitCodes) {
    if (!std::filesystem::exists(kDemoKitTool))
        GTEST_SKIP() << "the tool is not built: " << kDemoKitTool;
    TempFolder scratch;
    const std::string out = scratch.path() + "/kit";
    std::filesystem::create_directories(out + "/wav/Samples");
    // kit.txt makes this folder count as a kit, while the qesp folder below gets only a foreign
    // file and so must be refused.
    std::ofstream(out + "/wav/kit.txt") << "older";
    std::ofstream(out + "/wav/Samples/stale.wav") << "stale";
    std::filesystem::create_directories(out + "/qesp");
    std::ofstream(out + "/qesp/mine.txt") << "mine";
    const toolrun::sRun refused = toolrun::runTool(kDemoKitTool, {out}, scratch.path() + "/run");
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_NE(refused.err.find(out + "/qesp exists and is no kit folder"), std::string::npos) << refused.err;
    EXPECT_EQ(entriesOf(out + "/qesp"), (std::set<std::string>{"mine.txt"}));
    // The wav folder could have been replaced, yet it must still be the old one: a single refused
    // folder stops the run before anything changes.
    EXPECT_TRUE(std::filesystem::exists(out + "/wav/Samples/stale.wav"));

    const toolrun::sRun replaced = toolrun::runTool(kDemoKitTool, {out, "--wav-only"}, scratch.path() + "/run");
    ASSERT_EQ(replaced.exitCode, 0) << replaced.err;
    EXPECT_FALSE(std::filesystem::exists(out + "/wav/Samples/stale.wav"));
    EXPECT_TRUE(std::filesystem::exists(out + "/wav/Sampler.txt"));
    // With --wav-only the qesp folder is not an obstacle and stays. The exact set also shows that
    // no working folder remains.
    EXPECT_EQ(entriesOf(out), (std::set<std::string>{"wav", "qesp"}));
    // Made as any folder is, not private as a temporary one.
    std::filesystem::create_directories(scratch.path() + "/plain");
    // Compared with a folder made just now, not with a fixed mode, because the result depends on
    // the umask of the process.
    EXPECT_EQ(std::filesystem::status(out + "/wav").permissions(),
              std::filesystem::status(scratch.path() + "/plain").permissions());

    for (const char* help : {"--help", "-h"}) {
        const toolrun::sRun r = toolrun::runTool(kDemoKitTool, {help}, scratch.path() + "/run");
        EXPECT_EQ(r.exitCode, 0) << help;
        // The text has 22 characters with its final space, so this checks that the output begins
        // with it.
        EXPECT_EQ(r.out.compare(0, 22, "usage: pelmor-demokit "), 0) << r.out;
    }
    // Usage errors name what is wrong, then the usage; a shape out of range is one of them.
    const struct {
        std::vector<std::string> args;
        // Only the beginning of the error output, so that parts which may change, such as the
        // highest number of layers, need not be repeated here.
        const char* error;
    } usage[] = {
        {{}, "pelmor-demokit: no OUTDIR\n"},
        {{out, "--layers", "many"}, "pelmor-demokit: --layers wants a whole number (many)\n"},
        {{out, "--bogus"}, "pelmor-demokit: unknown option --bogus\n"},
        {{out, "--layers", "0"}, "pelmor-demokit: demo kit: layers must be 1 to "},
        {{out, "--alternates"}, "pelmor-demokit: --alternates needs a value\n"},
        {{out, "--layers", "2", "--target-gb", "1"}, "pelmor-demokit: --target-gb replaces"},
    };
    for (const auto& u : usage) {
        const toolrun::sRun r = toolrun::runTool(kDemoKitTool, u.args, scratch.path() + "/run");
        // The first case has no arguments, and back() on an empty vector is undefined, hence the
        // condition.
        EXPECT_EQ(r.exitCode, 2) << (u.args.empty() ? "" : u.args.back());
        EXPECT_EQ(r.err.compare(0, std::strlen(u.error), u.error), 0) << r.err;
        EXPECT_NE(r.err.find("usage: pelmor-demokit"), std::string::npos);
    }
}

}  // namespace
