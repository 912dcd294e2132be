// The audio recorder and the recorder with playback: takes handed out as WAV
// images, overflow, automatic takes, the playback ring, plays and their fades,
// waveform points and the store's scratch-pad registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "AudioRecorderBlocks.h"
#include "graph/GraphTestSupport.h"

using namespace GraphTest;
using Block::kBatchFrames;

namespace {

// The test signal: a wobbling sine that overshoots full scale now and then,
// different on each channel.
float testSignal(int64_t frame, int channel)
{
    // The value depends on nothing but the frame number and the channel, so a test can work out
    // any recorded frame again without having stored it. The channel shifts the sine by one
    // radian, and the factor 1.15 takes the peaks beyond full scale.
    const double t = static_cast<double>(frame);
    return static_cast<float>(1.15 * std::sin(0.0123 * t + channel) * std::cos(0.00071 * t));
}

// What the recorder must hand out, built from the frames it was given.
std::vector<uint8_t> wavImage(const std::vector<float>& interleaved, int32_t rate, float fadeSeconds)
{
    const int32_t frames = static_cast<int32_t>(interleaved.size() / 2);
    // A frame is two channels of three bytes each.
    const uint32_t dataBytes = static_cast<uint32_t>(frames) * 6;
    std::vector<uint8_t> out;
    auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
    // Writes the low n bytes of v, lowest first: le(0x1234, 2) gives 34 12.
    auto le = [&](uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    text("RIFF");
    // The RIFF size leaves out its own 8 leading bytes. The header has 44 bytes, so 36 of them are
    // counted in addition to the data.
    le(dataBytes + 36, 4);
    text("WAVE");
    text("fmt ");
    // The fmt chunk: 16 bytes, format 1 (PCM), 2 channels, the rate, bytes per second, 6 bytes per
    // frame, 24 bits per sample. Order and widths are fixed by the WAV format.
    le(16, 4);
    le(1, 2);
    le(2, 2);
    le(static_cast<uint32_t>(rate), 4);
    le(static_cast<uint32_t>(rate) * 6, 4);
    le(6, 2);
    le(24, 2);
    text("data");
    le(dataBytes, 4);
    // The product is cut to whole frames and never exceeds the take. At 44100 Hz 0.05f gives 2205
    // frames, but 0.01f is slightly below 0.01 as a float and gives 440, not 441.
    const int64_t fade = std::min<int64_t>(static_cast<int64_t>(static_cast<double>(fadeSeconds) * rate), frames);
    const int64_t total = static_cast<int64_t>(interleaved.size());
    for (int64_t k = 0; k < total; ++k) {
        float x = interleaved[static_cast<size_t>(k)];
        const int64_t after = total - 1 - k;  // samples after this one, both channels
        // The gain falls with each sample, not with each frame. With a fade of 2205 frames the
        // last left sample is scaled by 1/4410 and the last right one by 0. With no fade the
        // condition is never true, so nothing is divided by 0.
        if (after < 2 * fade)
            x *= static_cast<float>(after) / static_cast<float>(2 * fade);
        // Scaling by 8388607.5 and rounding down maps 1.0 to 8388607 and -1.0 to -8388608, the two
        // ends of the 24-bit range. Samples beyond full scale are clamped to these ends.
        double v = std::floor(static_cast<double>(x) * 8388607.5);
        v = std::max(-8388608.0, std::min(8388607.0, v));
        // The cast goes through a signed integer because converting a negative double straight to
        // unsigned is undefined. The low three bytes are then the two's complement form: -1
        // becomes FF FF FF.
        le(static_cast<uint32_t>(static_cast<int32_t>(v)), 3);
    }
    return out;
}

uint32_t readLE(const uint8_t* p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i)
        v |= static_cast<uint32_t>(p[i]) << (8 * i);
    return v;
}

class Recorder : public cGraphFixture {
protected:
    float get(const std::string& name) { return fStore->getFloat(fStore->find(name)); }
    void set(const std::string& name, float v) { fStore->setFloat(fStore->findOrCreate(name, Model::kFloatRow), v); }
    // The store keeps a plain void pointer, so this cast is valid only if the block registered
    // exactly its iAudioScratchPad part. It is null when nothing is registered.
    Model::iAudioScratchPad* pad() { return static_cast<Model::iAudioScratchPad*>(fStore->getUserData()); }

    // Source -> recorder (prefix "R_") -> the root's output.
    Block::cAudioRecorderBlock* build(const std::string& conf = "", float rate = 44100.0f)
    {
        // The signal must be in place before the first batch is run. The returned pointer does not
        // own the block; fBlock and the graph do.
        fSrc = addTest<cSignalSource>("Src");
        fSrc->fGen = testSignal;
        fBlock = add("R", "cAudioRecorder", conf, "R_");
        connect("Src.out", "R.in");
        connect("R.out", "outAudio");
        prepare(rate);
        return dynamic_cast<Block::cAudioRecorderBlock*>(fBlock.get());
    }
    // One batch per call at ticks 0, 64, 128 ...
    cAudioBatchBuffer& step()
    {
        cAudioBatchBuffer& b = run(fTick);
        fTick += kBatchFrames;
        return b;
    }
    // Appends the frames of the batch at tick as the recorder must have stored them.
    void expectTake(int32_t tick, float level, std::vector<float>& take)
    {
        // A silent batch takes up 64 frames of zeros in the take. For other levels the samples are
        // multiplied by the level, since a WAV image has no level of its own.
        for (int i = 0; i < kBatchFrames; ++i)
            for (int c = 0; c < 2; ++c)
                take.push_back(level == 0.0f ? 0.0f : testSignal(tick + i, c) * level);
    }

    cSignalSource* fSrc = nullptr;
    std::shared_ptr<Block::iBlock> fBlock;
    int32_t fTick = 0;
};

}  // namespace

TEST_F(Recorder, AManualTakeIsHandedOutAsAByteExactWaveImage)
{
    build();
    // The cast to the interface matters because a base class part can have another address than
    // the whole object. This also proves that pad() may cast the stored pointer back.
    ASSERT_EQ(pad(), static_cast<Model::iAudioScratchPad*>(dynamic_cast<Block::cAudioRecorderBlock*>(fBlock.get())));
    EXPECT_FALSE(pad()->hasData());
    // Starting at -1 shows that a refused request still writes the size.
    int32_t size = -1;
    EXPECT_EQ(pad()->lockData(size, 0.0f, 0, 0, false), nullptr) << "an empty recorder hands out nothing";
    EXPECT_EQ(size, 0);

    set("R_Recording", 1.0f);
    std::vector<float> take;
    for (int b = 0; b < 100; ++b) {
        // A quieter stretch and a silent one: the level is part of what was heard.
        const float level = b >= 40 && b < 50 ? 0.5f : (b >= 60 && b < 70 ? 0.0f : 1.0f);
        fSrc->sound(level, fTick);
        const int32_t tick = fTick;
        cAudioBatchBuffer& out = step();
        ASSERT_EQ(out.fLevel, level) << "the input passes through";
        if (level != 0.0f) {
            // The passed samples are the unscaled signal even at level 0.5, as the reduction is
            // carried in the level alone.
            ASSERT_EQ(out.fChannels[1][5], testSignal(tick + 5, 1));
        }
        expectTake(tick, level, take);
    }
    set("R_Recording", 0.0f);
    // These batches run after the stop, and the length stays at 100 * 64 = 6400 frames.
    step();
    step();
    EXPECT_TRUE(pad()->hasData());
    ASSERT_EQ(pad()->getLength(), 6400);
    std::vector<float> points;
    pad()->renderWaveform(0, 6400, false, 10, points);
    EXPECT_TRUE(points.empty()) << "the plain recorder draws no waveform";

    const uint8_t* image = pad()->lockData(size, 0.05f, 0, 0, false);
    ASSERT_NE(image, nullptr);
    const std::vector<uint8_t> expected = wavImage(take, 44100, 0.05f);
    ASSERT_EQ(size, static_cast<int32_t>(expected.size()));
    // The header is read back at the fixed offsets of the WAV format: 4 for the RIFF size, 40 for
    // the data size, 24 for the rate and 28 for the bytes per second. Comparing the whole image
    // follows, but these checks say which field is off.
    EXPECT_EQ(readLE(image + 4, 4), 6400u * 6 + 36);
    EXPECT_EQ(readLE(image + 40, 4), 6400u * 6);
    EXPECT_EQ(readLE(image + 24, 4), 44100u);
    EXPECT_EQ(readLE(image + 28, 4), 44100u * 6);
    EXPECT_EQ(std::memcmp(image, expected.data(), expected.size()), 0);
    // The last frame is faded to 0, a full-scale overshoot is clamped.
    EXPECT_EQ(readLE(image + size - 3, 3), 0u);

    int32_t again = -1;
    // One hand-out at a time: until unlockData() is called, further requests get null and size 0.
    EXPECT_EQ(pad()->lockData(again, 0.0f, 0, 0, false), nullptr) << "a take still handed out";
    EXPECT_EQ(again, 0);
    pad()->unlockData(image);
    // Handing it out again gives the same image, without a second conversion.
    const uint8_t* second = pad()->lockData(again, 0.5f, 0, 0, false);
    // The fade asked for here is 0.5 s, yet the image still carries the 0.05 s fade of the first
    // request. A caller who wants another fade for the same take does not get one.
    ASSERT_EQ(second, image);
    EXPECT_EQ(again, size);
    EXPECT_EQ(std::memcmp(second, expected.data(), expected.size()), 0);
    pad()->unlockData(second);
}

TEST_F(Recorder, AHandedOutTakeEndsItsRecordingAndIsNeverTouchedWhileOut)
{
    build();
    set("R_Recording", 1.0f);
    for (int b = 0; b < 10; ++b)
        step();
    int32_t size = 0;
    const uint8_t* image = pad()->lockData(size, 0.0f, 0, 0, false);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(get("R_Recording"), 0.0f) << "handing a take out ends it";
    // A copy made at the hand-out, to be compared with the image after more batches have run.
    const std::vector<uint8_t> held(image, image + size);
    // Even a stop and a new request to record leave the take alone while it is out.
    step();
    set("R_Recording", 1.0f);
    for (int b = 0; b < 5; ++b)
        step();
    // Still the 10 batches recorded before the hand-out; the 5 batches that asked to record were
    // ignored.
    EXPECT_EQ(pad()->getLength(), 640);
    EXPECT_EQ(std::memcmp(image, held.data(), held.size()), 0);
    // Unlocking counts only with the very pointer that was handed out, so a stray pointer cannot
    // release the take early.
    pad()->unlockData(image + 1);  // not the image: still out
    step();
    EXPECT_EQ(pad()->getLength(), 640);
    pad()->unlockData(image);
    // The take was made into a file: the next batch ends it for good.
    step();
    EXPECT_EQ(pad()->getLength(), 640);
    // The request made while the take was out is dropped too: the row goes back to 0 and must be
    // set again for a new take. The stop is counted once.
    EXPECT_EQ(get("R_Recording"), 0.0f);
    EXPECT_EQ(get("R_RecordingStoppedCount"), 1.0f);
    // A later request starts a fresh take.
    step();
    set("R_Recording", 1.0f);
    step();
    // 64 frames and not 704: the new take replaces the old one and is not added to it.
    EXPECT_EQ(pad()->getLength(), 64);
    EXPECT_EQ(get("R_Recording"), 1.0f);
}

TEST_F(Recorder, AHandOutDuringRecordingNeverSeesAHalfWrittenBatch)
{
    // The user interface takes the image while the audio thread keeps
    // appending: the image must match the frames its header counts.
    for (int round = 0; round < 20; ++round) {
        // Each round needs a graph of its own, so the fixture's set-up is run again by hand, and
        // the tick goes back to 0 to match the signal's frame numbers.
        SetUp();
        fTick = 0;
        build();
        set("R_Recording", 1.0f);
        std::atomic<bool> stop{false};
        // Until join() this thread alone runs batches and changes fTick. The main thread meanwhile
        // stays with the scratch pad interface.
        std::thread audio([&] {
            while (!stop.load())
                step();
        });
        // The wait grows from 200 to 3050 microseconds over the rounds, so the hand-out falls at
        // different points of the take.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + 150 * round));
        int32_t size = 0;
        const uint8_t* image = nullptr;
        while (!image && !stop.load()) {
            // Null is a normal answer here, for example while no batch has been recorded yet, so
            // the request is repeated.
            image = pad()->lockData(size, 0.0f, 0, 0, false);
            if (!image)
                std::this_thread::yield();
        }
        // The length is taken from the image itself, since no one else knows how many batches the
        // audio thread had finished at that moment.
        const int32_t frames = static_cast<int32_t>(readLE(image + 40, 4) / 6);
        // Copied while the audio thread is still running, so a write into the handed-out image
        // would show up in the comparison.
        std::vector<uint8_t> copy(image, image + size);
        stop = true;
        audio.join();
        std::vector<float> take;
        for (int32_t t = 0; t < frames; t += kBatchFrames)
            expectTake(t, 1.0f, take);
        // expectTake() adds whole batches, so the surplus is cut off if the count is not a
        // multiple of 64.
        take.resize(static_cast<size_t>(frames) * 2);
        EXPECT_EQ(copy, wavImage(take, 44100, 0.0f)) << "round " << round;
        pad()->unlockData(image);
        // The graph goes before the next SetUp() builds a new one. A recorder removes its
        // registration from the store when destroyed, so it should go while that store is still in
        // use.
        fRoot.reset();
        fBlock.reset();
    }
}

TEST_F(Recorder, AFullBufferOverflowsAtFifteenSeconds)
{
    auto* rec = build();
    // 15 s at 44100 Hz.
    EXPECT_EQ(rec->getCapacityFrames(), 661500);
    set("R_Recording", 1.0f);
    // 10335 batches are 661440 frames, 60 short of the capacity. The next batch therefore fits
    // only in part: 60 frames are kept and 4 are lost.
    for (int b = 0; b < 10335; ++b)
        step();
    EXPECT_EQ(pad()->getLength(), 661440);
    EXPECT_EQ(get("R_BufferOverflow"), 0.0f);
    step();
    EXPECT_EQ(pad()->getLength(), 661500);
    EXPECT_EQ(get("R_BufferOverflow"), 1.0f);
    for (int b = 0; b < 5; ++b)
        step();
    EXPECT_EQ(pad()->getLength(), 661500) << "nothing more is recorded";
    // The overflow does not end the take by itself. The row stays at 1 until someone clears it.
    EXPECT_EQ(get("R_Recording"), 1.0f);
    int32_t size = 0;
    const uint8_t* image = pad()->lockData(size, 0.0f, 0, 0, false);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(size, 661500 * 6 + 44);
    // The last frame kept is the 60th of the batch that overflowed.
    std::vector<float> last = {testSignal(661499, 0), testSignal(661499, 1)};
    const std::vector<uint8_t> tail = wavImage(last, 44100, 0.0f);
    // The expected image has a single frame, so its data starts right after the 44 header bytes
    // and is 6 bytes long. It is compared with the last 6 bytes of the real image.
    EXPECT_EQ(std::memcmp(image + size - 6, tail.data() + 44, 6), 0);
    pad()->unlockData(image);
    // A new take starts empty and clears the overflow.
    set("R_Recording", 0.0f);
    // This batch lets the recorder see the stop. Both row changes without a batch in between would
    // look like a recording that never ended.
    step();
    set("R_Recording", 1.0f);
    step();
    EXPECT_EQ(pad()->getLength(), 64);
    EXPECT_EQ(get("R_BufferOverflow"), 0.0f);
}

TEST_F(Recorder, AutomaticTakesFollowTheNotesAndHoldFiftyMillisecondsAfterTheLastSound)
{
    auto* rec = build();
    set("R_AutoRecord", 1.0f);
    const int32_t hold = static_cast<int32_t>(44100 * 0.05);  // 2205 frames
    ASSERT_EQ(rec->getHoldFrames(), hold);
    // Quiet batches appended after the last sound before the hold runs out.
    const int32_t quietKept = (hold - kBatchFrames + kBatchFrames - 1) / kBatchFrames;
    for (int b = 0; b < 5; ++b)
        step();
    EXPECT_FALSE(pad()->hasData()) << "no note, no take";

    set("NoteOnCount", 1.0f);
    for (int b = 0; b < 10; ++b)
        step();
    EXPECT_EQ(get("R_Recording"), 1.0f);
    EXPECT_EQ(pad()->getLength(), 640);
    // The note is released; the tail is below 10^-4.8 except one batch.
    set("NoteOnCount", 0.0f);
    // 10^-4.8 is about 1.58e-5, so 1e-5 counts as quiet and the 2e-5 used below counts as sound,
    // although both are inaudible.
    fSrc->fGen = [](int64_t, int) { return 1.0e-5f; };
    // 20 quiet batches are fewer than the 34 of the hold, so the take is still open when the
    // louder batch comes.
    for (int b = 0; b < 20; ++b)
        step();
    fSrc->fGen = [](int64_t, int) { return 2.0e-5f; };  // above the threshold: the hold starts again
    step();
    fSrc->fGen = [](int64_t, int) { return 1.0e-5f; };
    // The 5 extra batches come after the hold has run out and must not be in the take.
    for (int b = 0; b < quietKept + 5; ++b)
        step();
    // 10 + 20 + 1 + 34 = 65 batches, or 4160 frames.
    EXPECT_EQ(pad()->getLength(), 64 * (10 + 20 + 1 + quietKept));
    EXPECT_EQ(get("R_Recording"), 0.0f);
    EXPECT_EQ(get("R_RecordingStoppedCount"), 1.0f);

    // The next note starts a new take; the global play state holds it open
    // through silence-level input; a silent batch ends it but is kept.
    set("NoteOnCount", 2.0f);
    step();
    set("NoteOnCount", 0.0f);
    set("Layer1/GlobalPlayState", 1.0f);
    // 44 batches are more than the hold allows, so without the play state the take would have
    // ended in here.
    for (int b = 0; b < quietKept + 10; ++b)
        step();
    set("Layer1/GlobalPlayState", 0.0f);
    fSrc->fLevel = 0.0f;
    step();
    step();
    // One batch with the note, 44 with the play state and the silent one that ends the take: 46
    // batches, or 2944 frames. The second silent batch is no longer recorded.
    EXPECT_EQ(pad()->getLength(), 64 * (1 + quietKept + 10 + 1));
    EXPECT_EQ(get("R_Recording"), 0.0f);
    EXPECT_EQ(get("R_RecordingStoppedCount"), 2.0f);
}

TEST_F(Recorder, BadRowsAndAMonoConfNeverBreakTheRecorder)
{
    // The "mono" conf changes nothing in the format: the sizes below still count 6 bytes per
    // frame.
    build("mono");
    set("R_Recording", 1.0f);
    set("NoteOnCount", std::nanf(""));
    set("R_AutoRecord", 1.0f);
    for (int b = 0; b < 4; ++b)
        step();
    EXPECT_EQ(pad()->getLength(), 256);
    for (float fade : {std::nanf(""), -3.0f, 1.0e9f}) {
        int32_t size = 0;
        // The range -7 to 1 << 30 has no effect on the plain recorder, which hands out its whole
        // take of 256 frames.
        const uint8_t* image = pad()->lockData(size, fade, -7, 1 << 30, true);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(size, 256 * 6 + 44);
        pad()->unlockData(image);
    }
}

TEST_F(Recorder, TheScratchPadRegistrationLeavesWithItsBlock)
{
    // These blocks are made without a graph, since the registration depends only on creating,
    // preparing and destroying them.
    auto first = fFactory->create(data("A", "cAudioRecorder", "", "A_"));
    void* firstPad = fStore->getUserData();
    ASSERT_NE(firstPad, nullptr);
    {
        auto second = fFactory->create(data("B", "cAudioRecorder", "", "B_"));
        EXPECT_NE(fStore->getUserData(), firstPad) << "the last registration wins";
    }
    // The first recorder still exists but its registration is not brought back; the store simply
    // ends up with none. That is why the test sets the pointer again by hand.
    EXPECT_EQ(fStore->getUserData(), nullptr) << "no pointer to a destroyed recorder";
    fStore->setUserData(firstPad);
    {
        // Creating the block is not enough here. With export enabled it registers in prepare(),
        // unlike the plain recorder, which registers when it is made.
        auto playback = fFactory->create(data("P", "cAudioRecorderAndPlayback", "enablewaveexport,1", "P_"));
        EXPECT_EQ(fStore->getUserData(), firstPad) << "the playback ring registers when prepared";
        playback->prepare(44100.0f);
        EXPECT_NE(fStore->getUserData(), firstPad);
    }
    EXPECT_EQ(fStore->getUserData(), nullptr);
    fStore->setUserData(firstPad);
    {
        auto other = fFactory->create(data("C", "cAudioRecorderAndPlayback", "size,100", "C_"));
        other->prepare(44100.0f);
        auto third = fFactory->create(data("D", "cAudioRecorder", "", "D_"));
        // By now the third block's own registration has been overwritten. On destruction a
        // recorder clears the pointer only if it is its own, so this one survives both blocks.
        fStore->setUserData(firstPad);
    }
    EXPECT_EQ(fStore->getUserData(), firstPad) << "another block's registration stays";
}

// ---- recorder with playback ----

namespace {

// fRing and fWrite are the test's own model of the playback ring. record() keeps them in step with
// the block, and the tests compare what is played or handed out with this model.
class Playback : public Recorder {
protected:
    Block::cAudioRecorderAndPlaybackBlock* buildPlayback(const std::string& conf, float rate = 44100.0f)
    {
        fSrc = addTest<cSignalSource>("Src");
        fSrc->fGen = testSignal;
        fBlock = add("P", "cAudioRecorderAndPlayback", conf, "P_");
        connect("Src.out", "P.in");
        connect("P.out", "outAudio");
        prepare(rate);
        fPlay = dynamic_cast<Block::cAudioRecorderAndPlaybackBlock*>(fBlock.get());
        return fPlay;
    }
    // Records batches of testSignal() and keeps the ring as it must then be.
    void record(int batches)
    {
        const int32_t frames = fPlay->getBufferFrames();
        // The size is known only after prepare(), so the model is laid out at the first call.
        // Later calls go on where the last one stopped.
        if (fRing[0].empty()) {
            fRing[0].assign(static_cast<size_t>(frames), 0.0f);
            fRing[1].assign(static_cast<size_t>(frames), 0.0f);
        }
        fSrc->sound(1.0f, fTick);
        for (int b = 0; b < batches; ++b) {
            const int32_t tick = fTick;
            cAudioBatchBuffer& out = step();
            EXPECT_TRUE(out.isSilent()) << "mute while recording";
            for (int i = 0; i < kBatchFrames; ++i)
                for (int c = 0; c < 2; ++c)
                    fRing[c][static_cast<size_t>(fWrite + i)] = testSignal(tick + i, c);
            fWrite = (fWrite + kBatchFrames) % frames;
        }
        fSrc->fLevel = 0.0f;
        // The write position stays where it is, so fWrite remains valid for the tests that follow.
        step();  // silent input: the take ends, nothing is written
    }
    // Frames of the ring from the oldest one on, interleaved.
    std::vector<float> ringFrames(int32_t start, int32_t count)
    {
        const int32_t frames = fPlay->getBufferFrames();
        std::vector<float> out;
        for (int32_t k = 0; k < count; ++k) {
            // fWrite is the place to be written next, so it holds the oldest frame. Before the
            // ring has wrapped, the first frames returned are zeros that were never recorded.
            const size_t i = static_cast<size_t>((fWrite + start + k) % frames);
            out.push_back(fRing[0][i]);
            out.push_back(fRing[1][i]);
        }
        return out;
    }

    Block::cAudioRecorderAndPlaybackBlock* fPlay = nullptr;
    std::vector<float> fRing[2];
    int32_t fWrite = 0;
};

}  // namespace

TEST_F(Playback, ARingOfOneSecondHolds690BatchesAndSizesItsFades)
{
    auto* p = buildPlayback("size,1000,delay,0");
    // 44100 / 64 is 689.06, rounded up to 690 whole batches, or 44160 frames. The fades are whole
    // batches as well: 4 to come in and 25 to go out.
    EXPECT_EQ(p->getBufferBatches(), 690);
    EXPECT_EQ(p->getBufferFrames(), 44160);
    EXPECT_EQ(p->getFadeInFrames(), 256);
    EXPECT_EQ(p->getFadeOutFrames(), 1600);
    EXPECT_FALSE(p->isWaveExportEnabled());
    EXPECT_EQ(fStore->getUserData(), nullptr) << "no export, no scratch pad";
    EXPECT_EQ(get("P_PlayOffset"), 0.5f);
    EXPECT_EQ(get("P_PlayLengthMs"), 300.0f);
    EXPECT_EQ(get("P_PlayCurrPos.AudioToGui"), 1.0f);
    EXPECT_NE(fStore->find("P_ManualRecMode"), -1);
    // The plain row exists but has no ".AudioToGui" companion, unlike the play position above.
    EXPECT_EQ(fStore->find("P_ManualRecMode.AudioToGui"), -1);
}

TEST_F(Playback, APlayStartsMidRingFadesInAndOutAndResetsPlaying)
{
    buildPlayback("size,1000,delay,0");
    record(700);  // more than the ring holds: it has wrapped
    ASSERT_EQ(fPlay->getWritePosition(), fWrite);
    set("P_Playing", 1.0f);
    // 44100 / 64 is an integer division and gives 689. 300 ms are then 206.7 batches, cut to 206.
    const int32_t batches = static_cast<int32_t>(300 * 0.001 * (44100 / 64));
    ASSERT_EQ(batches, 206);
    const int32_t frames = fPlay->getBufferFrames();
    // The offset counts in batches from the oldest one: half of 690 is 345.
    const int32_t start = static_cast<int32_t>(0.5 * 690);
    const int32_t total = batches * kBatchFrames;
    double maxError = 0.0;
    for (int32_t b = 0; b < batches; ++b) {
        cAudioBatchBuffer& out = step();
        ASSERT_EQ(out.fLevel, 1.0f) << "batch " << b;
        const int32_t position = (start + b) % 690;
        // The position is turned into a place in the ring, starting from the oldest frame. Batch
        // 345 gives 22080 + 640 = 22720. The modulus is one batch shorter than the ring, so r is
        // at most 44095 and r + 63 stays inside its 44160 frames.
        const int32_t r = (64 * position + fWrite) % (frames - 64);
        for (int i = 0; i < kBatchFrames; ++i) {
            const int32_t f = b * kBatchFrames + i;
            // The play has 206 * 64 = 13184 frames. The gain rises over the first 256, and from
            // frame 11584 on it falls, reaching 1/1600 at the last frame.
            double gain = f < 256 ? f / 256.0 : 1.0;
            if (f >= total - 1600)
                gain *= 1.0 - (f - (total - 1600)) / 1600.0;
            for (int c = 0; c < 2; ++c)
                maxError = std::max(maxError, std::fabs(out.fChannels[c][i] -
                                                        gain * fRing[c][static_cast<size_t>(r + i)]));
        }
        if (b + 1 < batches) {
            // After a batch the row already shows the position of the next one, as a fraction of
            // the ring. It is not checked after the last batch, where the play is over.
            EXPECT_FLOAT_EQ(get("P_PlayCurrPos"), static_cast<float>((start + b + 1) % 690) / 690.0f);
        }
    }
    EXPECT_LT(maxError, 2e-5);
    EXPECT_EQ(get("P_Playing"), 0.0f) << "the play ended";
    EXPECT_EQ(fPlay->getPlayPosition(), -1);
    EXPECT_TRUE(step().isSilent()) << "back to passing the silent input";
}

TEST_F(Playback, PlayTriggersRestartAndPlayingStopsAtOnce)
{
    buildPlayback("size,500,delay,10");
    record(100);
    set("P_PlayOffset", 0.0f);
    set("P_PlayTrig", 1.0f);
    for (int b = 0; b < 3; ++b)
        EXPECT_FALSE(step().isSilent());
    // Offset 0 plus three batches played. The position is the batch to be read next.
    EXPECT_EQ(fPlay->getPlayPosition(), 3);
    // The delay moves the read position back by its frames.
    const int32_t frames = fPlay->getBufferFrames();
    const int32_t delay = static_cast<int32_t>(10 * 0.001 * 44100);
    ASSERT_EQ(fPlay->getDelayFrames(), delay);
    set("P_PlayTrig", 2.0f);  // any change restarts from the offset
    cAudioBatchBuffer& out = step();
    // In C++ the remainder of a negative number is negative, so the modulus is added once and the
    // remainder taken again. Here 6400 - 441 = 5959 is used as it is, but a write position smaller
    // than the delay would need it.
    const int32_t r = (((fWrite - delay) % (frames - 64)) + (frames - 64)) % (frames - 64);
    // Frame 10 is in the fade-in again with gain 10/256, which shows that the restart also
    // restarts the fade.
    EXPECT_FLOAT_EQ(out.fChannels[0][10], (10.0f / 256.0f) * fRing[0][static_cast<size_t>(r + 10)]);
    set("P_Playing", 0.5f);  // anything but 1 stops the play
    // The stop has no fade-out. The very next batch passes the input through, which is silent
    // here.
    EXPECT_TRUE(step().isSilent());
    EXPECT_EQ(fPlay->getPlayPosition(), -1);
}

TEST_F(Playback, TheRingIsHandedOutOverRangesAsWaveImagesAndWaveformPoints)
{
    buildPlayback("size,1000,enablewaveexport,1");
    record(700);
    Model::iAudioScratchPad* ring = pad();
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(ring->hasData());
    EXPECT_EQ(ring->getLength(), 44160);
    const int32_t F = 44160;
    // 700 batches in a ring of 690 wrap by 10, and 10 * 64 is 640.
    ASSERT_EQ(fWrite, 640);

    // With ring false, from and to count from the oldest frame, and a to of 0 means the end. With
    // ring true they are positions in the ring and -1 leaves that end open; the write position 640
    // is subtracted, so 1000 becomes start 360. start and count are the expected results, counted
    // from the oldest frame.
    struct Case {
        int32_t from, to;
        bool ring;
        int32_t start, count;
    };
    const Case cases[] = {
        {0, 0, false, 0, F},
        {100, 1100, false, 100, 1000},
        {100, 0, false, 100, F - 100},
        {-1, -1, true, 0, F},
        {1000, -1, true, 360, F - 360},
        {1000, 2000, true, 360, 1000},
        {-1, 2000, true, 0, 2000 - 641},
        {100, 50, true, F - 540, 540},    // never past the newest frame
        {-5, 99999, false, 0, F},         // out of range: kept inside the ring
        {50000, 0, false, F - 1, 1},
        {-70000, -3, true, (((-70000 - 640) % F) + F) % F, 0},
        {1100, 100, false, 1100, 0},
    };
    auto& helper = fPlay->getWaveFile();
    for (const Case& k : cases) {
        int32_t start = -1, count = -1;
        helper.getRange(k.from, k.to, k.ring, start, count);
        // For this far-off position the start is wrapped into the ring: -70640 becomes 17680. For
        // the length only the bounds are checked, so the 0 in the table is not compared.
        if (k.from == -70000) {
            EXPECT_EQ(start, k.start);
            EXPECT_GE(count, 0);
            EXPECT_LE(count, F - start);
            continue;
        }
        EXPECT_EQ(start, k.start) << k.from << " " << k.to << " " << k.ring;
        EXPECT_EQ(count, k.count) << k.from << " " << k.to << " " << k.ring;
    }

    // The whole ring, a range given in ring positions, and a reversed range. The last has no
    // frames, and its image is the bare 44-byte header, not null. Each image must be given back
    // before the next request.
    for (const Case& k : {cases[0], cases[5], cases[11]}) {
        int32_t size = 0;
        const uint8_t* image = ring->lockData(size, 0.01f, k.from, k.to, k.ring);
        ASSERT_NE(image, nullptr);
        const std::vector<uint8_t> expected = wavImage(ringFrames(k.start, k.count), 44100, 0.01f);
        ASSERT_EQ(size, static_cast<int32_t>(expected.size()));
        EXPECT_EQ(std::memcmp(image, expected.data(), expected.size()), 0) << k.from << " " << k.to;
        ring->unlockData(image);
    }

    // 100 points over the whole ring: the peak of |(left + right) / 2| over
    // each hundredth (in whole frames, rounded up at the ends).
    std::vector<float> points = {7.0f};
    ring->renderWaveform(0, 0, false, 100, points);
    ASSERT_EQ(points.size(), 101u);
    EXPECT_EQ(points[0], 7.0f) << "points are appended";
    const std::vector<float> frames = ringFrames(0, F);
    for (int j = 0; j < 100; ++j) {
        // Both ends are rounded up, so neighbouring points share no frame and leave none out. A
        // point covers 441.6 frames on average: point 0 takes frames 0 to 441 and point 1 takes
        // 442 to 883.
        const int64_t lo = (static_cast<int64_t>(j) * F + 99) / 100, hi = (static_cast<int64_t>(j + 1) * F + 99) / 100;
        float peak = 0.0f;
        for (int64_t k = lo; k < hi; ++k)
            peak = std::max(peak, std::fabs((frames[2 * k] + frames[2 * k + 1]) * 0.5f));
        ASSERT_EQ(points[static_cast<size_t>(j) + 1], peak) << "point " << j;
    }
    // Bad requests: nothing for no points, exactly as many as asked otherwise.
    for (int32_t n : {0, -4}) {
        std::vector<float> none;
        ring->renderWaveform(0, 0, false, n, none);
        EXPECT_TRUE(none.empty());
    }
    std::vector<float> many;
    // 50 points over just 10 frames, so there are more points than frames to fill them. The count
    // must still be right and the values finite.
    ring->renderWaveform(10, 20, false, 50, many);
    EXPECT_EQ(many.size(), 50u);
    for (float v : many)
        EXPECT_TRUE(std::isfinite(v));
}

TEST_F(Playback, RecordingFollowsTheManualAndHostSettings)
{
    buildPlayback("size,100");
    struct Case {
        float mode, active, sync, host, level;
        bool records;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 1, true},   // automatic: while the input sounds
        {0, 0, 0, 0, 0, false},
        {0, 0, 1, 1, 0, true},   // synced: exactly while the host plays
        {0, 0, 1, 0, 1, false},
        {1, 1, 0, 0, 1, true},   // manual
        {1, 0, 0, 0, 1, false},
        {2, 1, 0, 0, 1, false},  // any other setting
    };
    for (const Case& k : cases) {
        set("P_ManualRecMode", k.mode);
        set("P_ManualRecActive", k.active);
        set("P_SyncRecToHostPlay", k.sync);
        set("HostIsPlaying", k.host);
        fSrc->sound(k.level, fTick);
        // Recording is recognised by the write position moving. All four rows are written for each
        // case, so no setting is left over from the one before.
        const int32_t before = fPlay->getWritePosition();
        cAudioBatchBuffer& out = step();
        const bool moved = fPlay->getWritePosition() != before;
        EXPECT_EQ(moved, k.records) << k.mode << " " << k.active << " " << k.sync << " " << k.host;
        // Mute while recording, the input passed through otherwise.
        EXPECT_EQ(out.isSilent(), k.records || k.level == 0.0f);
        if (!out.isSilent()) {
            // step() has already moved fTick on, so the batch just heard began 64 frames earlier.
            EXPECT_EQ(out.fChannels[0][3], testSignal(fTick - 64 + 3, 0));
        }
    }
}

TEST_F(Playback, HistoriesFoldRecordedBatchesAndMarkersCarryRingPositions)
{
    // 16 ms per point at 32 kHz: one point per 512 frames.
    buildPlayback("size,1000,audiovizconf,10,160,audiomarkerconf,4,400", 32000.0f);
    // One history for the waveform and one for the markers, in the order of the conf. The marker
    // spreads 400 ms over 4 points, so a point is 100 ms or 3200 frames.
    ASSERT_EQ(fPlay->getHistoryCount(), 2u);
    EXPECT_EQ(fPlay->getHistory(0).getSamplesPerPoint(), 512);
    EXPECT_TRUE(fPlay->getHistory(1).isMarker());
    EXPECT_EQ(fPlay->getHistory(1).getSamplesPerPoint(), 3200);
    EXPECT_EQ(get("P_AudioVizNonSilenceTick_1"), 1.0f);

    record(16);
    // Points 1 and 2 are the peaks of batches 0-7 and 8-15.
    for (int point = 0; point < 2; ++point) {
        float peak = 0.0f;
        for (int f = point * 512; f < (point + 1) * 512; ++f)
            for (int c = 0; c < 2; ++c)
                peak = std::max(peak, std::fabs(testSignal(f, c)));
        // The first finished point lands in row 2, not row 1. The row without a point number tells
        // how far the history has got.
        EXPECT_EQ(get("P_AudioVizHistory_1_" + std::to_string(point + 2)), peak);
    }
    EXPECT_EQ(get("P_AudioVizHistory_1"), 2.0f);
    EXPECT_EQ(get("P_AudioVizNonSilenceTick_1"), 16.0f);
    EXPECT_EQ(get("P_AudioVizNonSilenceTick_2"), 16.0f);
    // The marker keeps the position where the take ended, 16 * 64, until its own point is due.
    EXPECT_EQ(fPlay->getHistory(1).getPendingValue(), 1024.0f) << "the take ended at ring position 1024";
    record(34);  // the marker's first point falls due after 50 batches
    // 16 + 34 batches are 3200 frames, exactly one marker point. The value is still 1024, the end
    // of the first take, not of the second.
    EXPECT_EQ(get("P_AudioVizHistory_2_2"), 1024.0f);
    EXPECT_EQ(get("P_AudioVizHistory_2"), 1.0f);

    // Clearing empties the ring and the drawn waveform, and resets the trigger.
    set("P_ClearRecTrig", 1.0f);
    step();
    // The block sets the trigger back itself, so a caller can write 1 again for the next clearing.
    EXPECT_EQ(get("P_ClearRecTrig"), 0.0f);
    EXPECT_EQ(get("P_AudioVizNonSilenceTick_1"), 51.0f);
    for (int i = 1; i <= 10; ++i)
        EXPECT_EQ(get("P_AudioVizHistory_1_" + std::to_string(i)), 0.0f);
    for (float v : fPlay->getLeftRing())
        ASSERT_EQ(v, 0.0f);
}

TEST_F(Playback, BadConfsAndRowsGiveSafeDefaultsAndNoNaN)
{
    struct Case {
        const char* conf;
        int32_t batches;
    };
    const Case cases[] = {
        {"", 690},                               // one second by default
        {"size,-5", 690},
        {"size,nan", 690},
        {"size,abc", 690},
        {"size,0.01", 2},                        // never below two batches
        {"size,1e12", (2646000 + 63) / 64},      // at most a minute
        {"delay,-100,size,50", 35},
        {"delay,99999,size,50", 35},
        {"audiovizconf,0,100,audiovizconf,-3,5", 690},
        {"audiovizconf,100000000,5", 690},
        {"audiomarkerconf", 690},
        {"size", 690},
    };
    int n = 0;
    for (const Case& k : cases) {
        // Each block gets its own name and row prefix, so rows made for one conf cannot influence
        // the next.
        auto b = fFactory->create(data("X" + std::to_string(n), "cAudioRecorderAndPlayback", k.conf,
                                       "X" + std::to_string(n) + "_"));
        b->prepare(44100.0f);
        auto* p = dynamic_cast<Block::cAudioRecorderAndPlaybackBlock*>(b.get());
        EXPECT_EQ(p->getBufferBatches(), k.batches) << k.conf;
        // This matters for a delay of 99999 ms with a ring of 50 ms: it is limited to the length
        // of the ring.
        EXPECT_LE(p->getDelayFrames(), p->getBufferFrames()) << k.conf;
        ++n;
    }
    buildPlayback("size,200");
    record(40);
    // Offset and length each take these five values, which gives 25 combinations.
    const float bad[] = {std::nanf(""), -1.0f, 7.0f, 1.0e30f, -1.0e30f};
    for (float offset : bad)
        for (float length : bad) {
            set("P_PlayOffset", offset);
            set("P_PlayLengthMs", length);
            set("P_PlayTrig", get("P_PlayTrig") + 1.0f);
            // Adding 1 to the trigger row gives a new value for each combination, so each starts a
            // play of its own and is followed for three batches.
            for (int b = 0; b < 3; ++b) {
                cAudioBatchBuffer& out = step();
                // The sum of the first left and the last right sample is not finite if either of
                // them is NaN or infinite, so one check covers both.
                ASSERT_TRUE(out.isSilent() || std::isfinite(out.fChannels[0][0] + out.fChannels[1][63]));
                ASSERT_LT(fPlay->getPlayPosition(), fPlay->getBufferBatches());
            }
        }
    set("P_Playing", 0.0f);
    step();
}
