// The sample-data and recording procs from the window's script: slots loaded and inspected,
// samples mixed (and refused where they would write outside the data or into data the audio
// side reads), files compared, transients found, sample data handed to a looper of the
// engine, and a recorder's take saved as a WAV file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "GuiGraphTestSupport.h"
#include "PelmorGUIUtils.h"
#include "UserResourceLoaders.h"

namespace {

using graphtest::floatWav;
using graphtest::rampWav;
using graphtest::wav16;

// The cached data of an app-domain file, as every slot of it sees it.
std::shared_ptr<cPelmorSampleData> cached(const std::string& path) {
    // Gives the tests the same object the slots use, so they can watch a proc's effect directly.
    // The cast yields null if the resource holds another type. The caller's pointer also shares
    // ownership and keeps the data alive until it is reset.
    std::shared_ptr<iSharedUserResource> resource =
        getUserResourceForFile(*getPelmorGlobals(), 2, "app", path, true, "");
    return std::dynamic_pointer_cast<cPelmorSampleData>(resource->getResource(false));
}

// Mono clicks: decaying bursts at the given seconds, silence between.
std::string clicksWav(int channels, const std::vector<double>& at) {
    // The file lasts one second, so the rate is also the frame count. The buffer starts at zero,
    // and whatever no burst overwrites stays silent.
    const int rate = 44100;
    std::vector<int16_t> samples(static_cast<size_t>(rate * channels), 0);
    // The fixed seed makes every call draw the same noise, so the mono and the stereo file carry
    // identical clicks. The unsigned arithmetic below wraps modulo 2^32 by definition.
    uint32_t noise = 12345;
    for (double seconds : at) {
        const int first = static_cast<int>(seconds * rate);
        // The second condition cuts off a burst that would run past the end of the second, keeping
        // the write below inside the buffer.
        for (int i = 0; i < 2000 && first + i < rate; ++i) {
            noise = noise * 1664525u + 1013904223u;
            // The upper 16 bits give 0 to 65535. Subtracting 32768 and dividing maps that to a
            // range from -1 up to just under 1.
            const double n = static_cast<double>(static_cast<int32_t>(noise >> 16) - 32768) / 32768.0;
            // The burst falls to about 37% after 300 samples and to about 0.1% at its end. The
            // peak of 28000 leaves room below the int16_t limit of 32767.
            const auto v = static_cast<int16_t>(28000.0 * n * std::exp(-i / 300.0));
            for (int c = 0; c < channels; ++c)
                samples[static_cast<size_t>((first + i) * channels + c)] = v;
        }
    }
    return wav16(channels, rate, samples);
}

// Binary mode keeps the bytes unchanged on platforms that translate line ends. A file that can't
// be opened gives an empty string rather than an error, so the caller has to check for that.
std::string readFixture(const std::string& name) {
    std::ifstream in(std::string(PELMOR_SOURCE_DIR) + "/tests/guiprocs/fixtures/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class GuiSampleProcs : public guitest::WindowTest {
protected:
    // The base set-up runs first, then the two ramps are written, so they are on disk before any
    // script of the window can load them.
    void SetUp() override {
        WindowTest::SetUp();
        writeApp("ramp.wav", rampWav(100, 100, 3));
        writeApp("ramp2.wav", rampWav(100, 7, 5));
        makeWindow("-- sample tests\n");
    }
    // Returns the latest alert for failure messages. The empty check matters because back() on an
    // empty vector is undefined.
    std::string alertText() { return fAlerts.texts.empty() ? std::string() : fAlerts.texts.back(); }
};

TEST_F(GuiSampleProcs, SlotsLoadLazilyAndShareTheirFile) {
    // A missing file gives -1 and uses up no slot: the next successful load still gets 0. Loading
    // the same path again gets a slot of its own, 1.
    EXPECT_EQ(lua("return cpp:proc('loadWavFile', 'app', 'nothing.wav', true)"), "-1");
    EXPECT_EQ(lua("return cpp:proc('loadWavFile', 'app', 'ramp.wav', true)"), "0");
    EXPECT_EQ(lua("return cpp:proc('loadWavFile', 'app', 'ramp.wav', true)"), "1");
    EXPECT_EQ(lua("return cpp:proc('getWavLength', 1)"), "100");
    EXPECT_EQ(lua("return cpp:proc('getWavRate', 0)"), "44100");
    // One resource: a change through slot 0 is seen through slot 1.
    const std::shared_ptr<cPelmorSampleData> data = cached("ramp.wav");
    // Channel c starts at channelRanges[2 * c], so index 2 is the right channel. Both values are
    // read before the call, since data points at the live buffer that the mix changes.
    const float left = data->channelRanges[0][0];
    const float right = data->channelRanges[2][0];
    // The arguments are source slot, offset, channel and count, then destination slot, offset and
    // channel: one left sample of slot 0 is added to the first right sample of slot 1.
    lua("cpp:proc('addSampleData', 0, 0, 0, 1, 1, 0, 1)");
    EXPECT_EQ(data->channelRanges[2][0], right + left);
    // A file that is not a sound fails when its data is first used.
    writeApp("text.wav", "not a sound");
    // Loading succeeds with slot 2 although the content is no WAV, because only the file's
    // presence matters here. The parser's alert comes with the first length query.
    EXPECT_EQ(lua("return cpp:proc('loadWavFile', 'app', 'text.wav', true)"), "2");
    fAlerts.texts.clear();
    lua("cpp:proc('getWavLength', 2)");
    EXPECT_TRUE(fAlerts.any("parseWav UNKNOWN FORMAT")) << alertText();
}

TEST_F(GuiSampleProcs, SlotIndexesOutsideTheListAreRefused) {
    lua("cpp:proc('loadWavFile', 'app', 'ramp.wav', true)");
    // The target rows exist, so a refusal of swapWavData in the loop can only come from the slot
    // index.
    Model::findOrCreateString(fStore, "Sampler_SampleSourcePtr", "");
    Model::findOrCreateFloat(fStore, "Sampler_SampleSourcePtrCount", 0.0f);
    // With one slot loaded, 1 is the first index past the end. In Lua 0/0 is NaN, which fails
    // every ordered comparison, so a check written only as "too small or too large" would let it
    // through.
    for (const char* index : {"-1", "1", "0/0"}) {
        for (const std::string proc : {"getWavLength", "getWavRate", "swapWavData", "addSampleData"}) {
            // Each proc gets otherwise valid arguments, leaving the index as the only thing to
            // refuse. For addSampleData it is the source slot; the destination stays slot 0.
            const std::string args = proc == "swapWavData" ? std::string(index) + ", 'Sampler_SampleSourcePtr'"
                                     : proc == "addSampleData" ? std::string(index) + ", 0, 0, 1, 0, 0, 0"
                                                               : std::string(index);
            SCOPED_TRACE(proc + "(" + args + ")");
            fAlerts.texts.clear();
            lua("cpp:proc('" + proc + "', " + args + ")");
            EXPECT_TRUE(fAlerts.any(proc + "() Bad parameters!")) << alertText();
        }
    }
    fAlerts.texts.clear();
    // The reverse case: the slot is valid and the row is missing, so the alert names the row.
    lua("cpp:proc('swapWavData', 0, 'Nothing_SampleSourcePtr')");
    EXPECT_TRUE(fAlerts.any("No such model param: Nothing_SampleSourcePtr")) << alertText();
}

TEST_F(GuiSampleProcs, AddSampleDataMixesWithGainAndFades) {
    struct sCase {
        int fade;
        float gain;
    };
    // The sign of fade picks the curve: 0 for constant gain, positive for a fade in, negative for
    // a fade out. Each is tried with two gains.
    const sCase cases[] = {{0, 1.0f}, {0, 0.5f}, {1, 1.0f}, {1, 2.0f}, {-1, 1.0f}, {-1, 0.25f}};
    const int count = 40;
    lua("cpp:proc('loadWavFile', 'app', 'ramp2.wav', true)");
    const std::shared_ptr<cPelmorSampleData> source = cached("ramp2.wav");
    int n = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.fade) + " " + std::to_string(c.gain));
        // Each case mixes into a file of its own. Slots of one file share their data, so a reused
        // name could bring in the previous case's mix.
        const std::string file = "dst" + std::to_string(n++) + ".wav";
        writeApp(file, rampWav(100, 1000, -7));
        const std::string slot = lua("return cpp:proc('loadWavFile', 'app', '" + file + "', true)");
        const std::shared_ptr<cPelmorSampleData> destination = cached(file);
        // A copy, because the call changes the samples in place. The layout is one channel after
        // the other: 0 to 99 is left, 100 to 199 is right.
        const std::vector<float> before = destination->samples;
        // Source right channel from frame 10 into destination left channel from frame 50.
        char call[160];
        // Nine significant digits are enough to bring a float back unchanged from text, so the
        // script gets exactly the gain used in the expectation.
        std::snprintf(call, sizeof call, "cpp:proc('addSampleData', 0, 10, 1, %d, %s, 50, 0, %d, %.9g)", count,
                      slot.c_str(), c.fade, static_cast<double>(c.gain));
        lua(call);
        const float* s = source->channelRanges[2] + 10;
        // The loop covers the whole channel and not just the 40 mixed frames, so a write before
        // frame 50 or after frame 89 shows up too.
        for (int i = 0; i < 100; ++i) {
            float expected = before[static_cast<size_t>(i)];
            if (i >= 50 && i < 50 + count) {
                const int k = i - 50;
                float factor = c.gain;
                // The curve is exponential over a factor of 1000. With count 40 the fade in goes
                // from about 0.0012 of the gain at k = 0 to exactly the gain at k = 39. The fade
                // out starts at about 0.84 and ends at 0.001.
                if (c.fade > 0)
                    factor = c.gain * 0.001f * powf(10.0f, 3.0f * static_cast<float>(k + 1) / count);
                else if (c.fade < 0)
                    factor = c.gain * 0.001f * powf(10.0f, 3.0f * static_cast<float>(count - 1 - k) / count);
                expected += factor * s[k];
            }
            ASSERT_FLOAT_EQ(destination->channelRanges[0][i], expected) << "frame " << i;
        }
        // The other channel is untouched.
        EXPECT_TRUE(std::equal(before.begin() + 100, before.end(), destination->samples.begin() + 100));
        // Checks the end of the fade in without the formula above: at k = 39 the exponent is 3,
        // and 0.001 * 1000 leaves just the gain.
        if (c.fade > 0) {
            EXPECT_FLOAT_EQ(destination->channelRanges[0][50 + count - 1] - before[50 + count - 1],
                            c.gain * s[count - 1]) << "full gain at the last sample";
        }
    }
    // The notice comes with every call, not once per window, so six cases leave six alerts and no
    // others.
    EXPECT_EQ(fAlerts.texts.size(), std::size(cases));
    EXPECT_TRUE(fAlerts.any("DEPRECATED, is this used? addSampleData"));
}

TEST_F(GuiSampleProcs, AddSampleDataOutsideTheDataWritesNothing) {
    lua("cpp:proc('loadWavFile', 'app', 'ramp.wav', true) cpp:proc('loadWavFile', 'app', 'ramp2.wav', true)");
    const std::shared_ptr<cPelmorSampleData> destination = cached("ramp2.wav");
    const std::vector<float> before = destination->samples;
    // source slot, offset, channel, count, destination slot, offset, channel [, fade, gain]
    const char* cases[] = {
        "0, -1, 0, 10, 1, 0, 0",   "0, 0, 0, 10, 1, -5, 0",   "0, 91, 0, 10, 1, 0, 0",
        "0, 0, 0, 10, 1, 91, 0",   "0, 0, 0, 101, 1, 0, 0",   "0, 0, 2, 10, 1, 0, 0",
        "0, 0, 0, 10, 1, 0, 2",    "0, 0, -1, 10, 1, 0, 0",   "0, 0, 0, 10, 1, 0, -1",
        "0, 0, 0, -1, 1, 0, 0",    "0, 0, 0, 10, 1, 0, 0, 0, 0/0",
        "0, 0, 0, 10, 1, 0, 0, 0, 1/0", "0, 0, 0, 1e12, 1, 0, 0",
    };
    // The frame limits are missed by one: 91 + 10 is 101 in a channel of 100 frames. The last
    // cases use a gain of NaN, a gain of infinity and a count too large for 32 bits, which must
    // not wrap into the valid range.
    for (const char* args : cases) {
        SCOPED_TRACE(args);
        fAlerts.texts.clear();
        lua(std::string("cpp:proc('addSampleData', ") + args + ")");
        EXPECT_TRUE(fAlerts.any("addSampleData() Bad parameters!")) << alertText();
    }
    // One comparison after the loop is enough, since a write by any of the refused calls would
    // still be visible.
    EXPECT_EQ(destination->samples, before);
    // The edges themselves are inside.
    fAlerts.texts.clear();
    // 90 + 10 is exactly 100, and channel 1 is the last one, so this call touches each upper limit
    // without crossing it.
    lua("cpp:proc('addSampleData', 0, 90, 1, 10, 1, 90, 1)");
    EXPECT_FALSE(fAlerts.any("Bad parameters")) << alertText();
    EXPECT_NE(destination->samples, before);
}

TEST_F(GuiSampleProcs, CompareWavFiles) {
    // 200 mono frames hold as many samples as the 100 stereo frames of the ramp, so a comparison
    // of the sample count alone would not tell the formats apart.
    writeApp("mono.wav", wav16(1, 44100, std::vector<int16_t>(200, 1000)));
    writeApp("empty.wav", wav16(2, 44100, {}));
    std::vector<int16_t> near;
    for (int f = 0; f < 100; ++f) {
        // Repeats the ramp's left channel except at frame 42, where 100 + 126 becomes 234 instead
        // of 226. That single step of 8 is the expected largest difference, 8 / 32768.
        near.push_back(static_cast<int16_t>(100 + 3 * f + (f == 42 ? 8 : 0)));
        near.push_back(static_cast<int16_t>(-(100 + 3 * f)));
    }
    writeApp("near.wav", wav16(2, 44100, near));
    struct sCase {
        const char* first;
        const char* second;
        double difference;
    };
    // 1.0 stands for files that can't be compared: different channel counts, or no samples at all,
    // which holds even for the empty file against itself.
    const sCase cases[] = {
        {"ramp.wav", "ramp.wav", 0.0},       {"ramp.wav", "near.wav", 8.0 / 32768.0},
        {"mono.wav", "ramp.wav", 1.0},       {"empty.wav", "empty.wav", 1.0},
        {"ramp.wav", "mono.wav", 1.0},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        const std::string result = lua(std::string("return cpp:proc('compareWavFiles', 'app', '") + c.first +
                                       "', true, 'app', '" + c.second + "', true)");
        EXPECT_NEAR(std::stod(result), c.difference, 1e-9);
    }
    // Samples that are no finite number differ most from anything, themselves included.
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    writeApp("nan.wav", floatWav(2, std::vector<float>(200, nan)));
    std::vector<float> oneNan(200, 0.5f);
    // One NaN among 200 equal samples must decide the result. A running maximum could pass over
    // it, because comparisons with NaN are false.
    oneNan[77] = nan;
    writeApp("onenan.wav", floatWav(2, oneNan));
    writeApp("half.wav", floatWav(2, std::vector<float>(200, 0.5f)));
    writeApp("inf.wav", floatWav(2, std::vector<float>(200, inf)));
    // Infinity is paired with itself because inf - inf is NaN, not 0. The ramp pairs put the NaN
    // on either side, so the result can't depend on the order of the files.
    const std::pair<const char*, const char*> nonFinite[] = {
        {"nan.wav", "nan.wav"}, {"nan.wav", "ramp.wav"}, {"ramp.wav", "nan.wav"},
        {"onenan.wav", "half.wav"}, {"inf.wav", "inf.wav"}, {"inf.wav", "half.wav"}};
    for (const auto& c : nonFinite) {
        SCOPED_TRACE(std::string(c.first) + " " + c.second);
        const std::string result = lua(std::string("return cpp:proc('compareWavFiles', 'app', '") + c.first +
                                       "', true, 'app', '" + c.second + "', true)");
        EXPECT_EQ(std::stod(result), std::numeric_limits<double>::infinity()) << result;
    }
    // The counterpart: finite float samples compared with themselves still give 0, so the infinity
    // above comes from the values and not from the float format.
    EXPECT_EQ(std::stod(lua("return cpp:proc('compareWavFiles', 'app', 'half.wav', true, 'app', 'half.wav', true)")), 0.0);

    fAlerts.texts.clear();
    lua("cpp:proc('compareWavFiles', 'app', 'ramp.wav', true, 'app', 'nothing.wav', true)");
    EXPECT_TRUE(fAlerts.any("no such file")) << alertText();
    EXPECT_EQ(lua("return cpp:proc('createBitmapFromWav', 1, 2, 3)"), "-1");
    fAlerts.texts.clear();
    // Text where a number is expected raises an alert, whereas three numbers just return -1.
    lua("cpp:proc('createBitmapFromWav', 1, 'x', 3)");
    EXPECT_TRUE(fAlerts.any("createBitmapFromWav")) << alertText();
}

TEST_F(GuiSampleProcs, SpliceLoopFindsTheClicks) {
    const std::vector<double> at = {0.1, 0.35, 0.6, 0.85};
    writeApp("clicks.wav", clicksWav(1, at));
    writeApp("clicks2.wav", clicksWav(2, at));
    writeApp("silence.wav", clicksWav(2, {}));
    for (const char* row : {"Trans", "Env", "Curve"})
        Model::findOrCreateString(fStore, row, "");
    // The chunk runs the returned text as Lua source, which proves that it is a valid table, and
    // appends the frame count and the number of entries. The only placeholder is the file name.
    const std::string call = "local text, frames = cpp:proc('spliceLoop', 'app', '%s', true, 200, 'Trans', 'Env', "
                             "'Curve', 0.5, 0.5, 0.5)\n"
                             "local t = loadstring('return ' .. text)()\n"
                             "return text .. '|' .. frames .. '|' .. #t";
    auto splice = [&](const char* file) {
        char chunk[400];
        std::snprintf(chunk, sizeof chunk, call.c_str(), file);
        return lua(chunk);
    };
    const std::string mono = splice("clicks.wav");
    const size_t bar = mono.find('|');
    // Stops here if there is no separator, since substr would throw on npos. The first alert is
    // printed because a failed call is the likely reason.
    ASSERT_NE(bar, std::string::npos) << mono << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    const std::string tail = mono.substr(bar);
    EXPECT_EQ(tail, "|44100|" + std::to_string(at.size()));
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(mono.rfind("{[1] = { peakVal=", 0), 0u) << mono;
    // The row holds packed records of 72 bytes, one for each transient: 288 bytes for the four
    // clicks.
    EXPECT_EQ(fStore->getDataSize(fStore->find("Trans")), static_cast<int32_t>(at.size() * 72));
    EXPECT_GT(fStore->getDataSize(fStore->find("Env")), 0);
    cTransientInfo first;
    // Asking for the size of one record reads just the first transient from the row.
    ASSERT_EQ(fStore->getData(fStore->find("Trans"), &first, sizeof first), static_cast<int32_t>(sizeof first));
    // The first click starts at 0.1 * 44100 = 4410, and the detector may place it up to 200
    // samples to either side.
    EXPECT_NEAR(first.samplePos, 0.1 * 44100, 200);

    // Two equal channels analyse as one: the same text, and frames, not samples.
    EXPECT_EQ(splice("clicks2.wav"), mono);
    // Without transients the text is an empty table, and the row is emptied as well, so the
    // records of the previous call don't linger.
    EXPECT_EQ(splice("silence.wav"), "{}|44100|0");
    EXPECT_EQ(fStore->getDataSize(fStore->find("Trans")), 0);

    fAlerts.texts.clear();
    lua("cpp:proc('spliceLoop', 'app', 'clicks.wav', true, 200, 'Trans', 'NoEnv', 'Curve', 0.5, 0.5, 0.5)");
    EXPECT_TRUE(fAlerts.any("No such model param: NoEnv")) << alertText();
}

// ---- With the engine: sample data handed to a looper, and the recorder's take ----

class GuiSampleHandOver : public graphtest::GraphWindowTest {
protected:
    // Loop (a looper, rows "Loop_") -> [Rec, a recorder "Rec_"] -> the root's output, taken by
    // the engine; slot 0 holds the ramp.
    void build(bool recorder) {
        // 1000 frames are more than the tests play after a note, and the values keep changing, so
        // a stretch of 64 frames identifies its position.
        writeApp("ramp.wav", rampWav(1000, 100, 3));
        boot();
        const std::string chain = recorder ? "cpp:proc('createBlock', 'Rec', 'cAudioRecorder', '', 'Rec_')\n"
                                             "cpp:proc('connect', 'Loop.out', 'Rec.in')\n"
                                             "cpp:proc('connect', 'Rec.out', 'outAudio')\n"
                                           : "cpp:proc('connect', 'Loop.out', 'outAudio')\n";
        // The looper starts on the first MIDI it hears.
        lua("cpp:proc('createBlock', 'Loop', 'cLooper', '', 'Loop_')\n"
            "cpp:proc('connect', 'inMidi', 'Loop.inMidi')\n" + chain +
            "cpp:proc('swapAudioRoot')\n"
            "cpp:proc('loadWavFile', 'app', 'ramp.wav', true)");
        prepare();
        flush();
        // A failed ASSERT leaves only this function, not the calling test, and it requires a void
        // return type.
        ASSERT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
    }
    // The pointer row's bytes.
    // Where the channel's first 64 frames show up in a played buffer (-1: nowhere); the
    // engine's output runs up to one batch late.
    static int playedAt(const std::vector<float>& out, const float* channel) {
        // Tries each offset at which 64 frames still fit; a buffer of 192 frames allows 0 to 128.
        // The match is exact, so the signal has to arrive without any gain or rounding.
        for (int at = 0; at + 64 <= static_cast<int>(out.size()); ++at)
            if (std::equal(channel, channel + 64, out.begin() + at))
                return at;
        return -1;
    }
    // Returns the raw bytes so that two publications can be compared without following the
    // pointers. The row must exist.
    std::string pointerRow() {
        const int32_t row = fStore->find("Loop_SampleSourcePtr");
        std::string bytes(static_cast<size_t>(fStore->getDataSize(row)), '\0');
        fStore->getData(row, bytes.data(), static_cast<int32_t>(bytes.size()));
        return bytes;
    }
};

TEST_F(GuiSampleHandOver, TheLooperPlaysWhatWasSwappedInAndTheSameBufferGoesOnce) {
    build(false);
    lua("cpp:proc('swapWavData', 0, 'Loop_SampleSourcePtr')");
    std::shared_ptr<cPelmorSampleData> data = cached("ramp.wav");
    const std::string published = pointerRow();
    // Two pointers for each of the two channels.
    ASSERT_EQ(published.size(), 4 * sizeof(float*));
    // The note starts the looper, which is silent without it. out[0] is the left and out[1] the
    // right channel, and both must show the ramp at the same offset.
    std::vector<std::vector<float>> out = play(192, {graphtest::noteOn(0, 60)});
    const int at = playedAt(out[0], data->channelRanges[0]);
    EXPECT_GE(at, 0);
    EXPECT_EQ(playedAt(out[1], data->channelRanges[2]), at);
    EXPECT_EQ(value("Loop_SampleSourcePtrCount"), 1.0f);
    flush();

    // The buffer the looper plays already: nothing is published.
    lua("cpp:proc('swapWavData', 0, 'Loop_SampleSourcePtr', false)");
    // Gives the engine time to take a second publication, so that the unchanged count really means
    // there was none.
    play(64);
    EXPECT_EQ(value("Loop_SampleSourcePtrCount"), 1.0f);

    // Mixing into the data the looper reads is refused.
    const std::vector<float> before = data->samples;
    fAlerts.texts.clear();
    // The second load gets slot 1 but shares the data of slot 0. The destination is therefore the
    // buffer the looper is reading.
    lua("cpp:proc('loadWavFile', 'app', 'ramp.wav', true) cpp:proc('addSampleData', 1, 0, 0, 10, 0, 0, 0)");
    EXPECT_TRUE(fAlerts.any("addSampleData() the destination is playing")) << fAlerts.texts.back();
    EXPECT_EQ(data->samples, before);

    // A changed file reloaded: a new buffer goes out, and the old one lives until the looper let it go.
    writeApp("ramp.wav", rampWav(1000, -500, 2));
    // The weak pointer watches the first buffer without owning it. The test's own reference has to
    // go as well, or the buffer could never expire.
    std::weak_ptr<cPelmorSampleData> old = data;
    data.reset();
    lua("cpp:proc('swapWavData', 0, 'Loop_SampleSourcePtr', true)");
    // The old buffer is still alive at this point, so the new one can't have been allocated at the
    // same address and the bytes must differ.
    EXPECT_NE(pointerRow(), published);
    EXPECT_FALSE(old.expired());
    out = play(128);
    // Fetched again because the reload put a new object behind the path. Its ramp starts at -500
    // where the first began at 100, so the sign check below tells them apart.
    data = cached("ramp.wav");
    EXPECT_GE(playedAt(out[0], data->channelRanges[0]), 0) << "the new buffer plays from its start";
    EXPECT_LT(data->channelRanges[0][0], 0.0f);
    EXPECT_EQ(value("Loop_SampleSourcePtrCount"), 2.0f);
    // The release needs both steps in this order: the engine plays and raises the count to 2, then
    // the flush lets the window act on it.
    flush();
    EXPECT_TRUE(old.expired()) << "the acknowledgement released the first buffer";
    // Counted since the clear before the mix, so the swaps and the reload added no alerts of their
    // own.
    EXPECT_EQ(fAlerts.texts.size(), 2u) << "the deprecation notice and the refusal";
}

TEST_F(GuiSampleHandOver, TheRecordersTakeIsSavedAsAWaveFile) {
    build(true);
    Model::findOrCreateString(fStore, "Points", "");
    // An empty string is returned with and without a take, so only the file's existence tells the
    // two apart.
    EXPECT_EQ(lua("return cpp:proc('saveWaveFileFromAudioRecorder', 'Takes/take.wav')"), "");
    EXPECT_FALSE(fFolders.exists("user/Takes/take.wav")) << "nothing recorded, nothing written";

    lua("cpp:proc('swapWavData', 0, 'Loop_SampleSourcePtr')");
    set("Rec_Recording", 1.0f);
    // Recording is on for just these 640 frames. The 128 frames after it run with the switch off,
    // before the take is read.
    play(640, {graphtest::noteOn(0, 60)});
    set("Rec_Recording", 0.0f);
    play(128);
    lua("cpp:proc('getWavePointsFromAudioRecorder', 'Points', 16)");
    EXPECT_EQ(fStore->getDataSize(fStore->find("Points")), 0) << "the plain recorder draws no waveform";

    EXPECT_EQ(lua("return cpp:proc('saveWaveFileFromAudioRecorder', 'Takes/take.wav', 0.001)"), "");
    const std::string saved = fFolders.read("user/Takes/take.wav");
    const std::string expected = readFixture("recorder-take.wav");
    // readFixture gives an empty string for a missing file, so this separates a missing fixture
    // from a wrong take.
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(saved.size(), expected.size());
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print two binary files into the log;
    // the size check before it gives the first hint.
    EXPECT_TRUE(saved == expected) << "the take differs from the fixture";
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

}  // namespace
