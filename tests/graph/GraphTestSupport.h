#pragma once
// Small blocks and a fixture for building, preparing and pulling graphs in tests.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "AllBlocks.h"
#include "BlockBase.h"
#include "Container.h"
#include "DriveManager.h"
#include "Model.h"
#include "PortManager.h"

namespace GraphTest {

using Block::cAudioBatchBuffer;
using Block::cConnection;
using Block::cConstructData;
using Block::cMidiBatch;
using PlugWrap::cMidiEvent;

inline cMidiEvent midiEvent(int32_t time, uint8_t status, uint8_t d1, uint8_t d2)
{
    cMidiEvent e{};
    e.time = time;
    e.status = status;
    e.data1 = d1;
    e.data2 = d2;
    e.spare = 0;
    return e;
}

// The sample a test source writes: value + frame / 1000 + channel / 10.
inline float sourceSample(float value, int channel, int frame) { return value + frame * 0.001f + channel * 0.1f; }

// An audio source with a settable level; counts its pulls.
class cTestSource : public Block::abcBlock {
public:
    cTestSource(const cConstructData& d, int32_t channels = 2) : abcBlock(d), fChannels(channels)
    {
        registerPort(&fOut, "out", Block::kFirstOutputPort, channels);
    }
    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer& b) override
    {
        ++fPulls;
        fLastTick = b.fTick;
        if (fLevel == 0.0f) {
            b.fLevel = 0.0f;
            return;
        }
        for (int32_t c = 0; c < std::min(fChannels, b.fCount); ++c)
            for (int i = 0; i < Block::kBatchFrames; ++i)
                b.fChannels[c][i] = sourceSample(fValue, c, i);
        b.fLevel = fLevel;
    }
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { Block::wakeEndpoint(fOut, tick); }
    // Becomes audible again and tells its consumers.
    void sound(float level, int32_t tick)
    {
        fLevel = level;
        Block::wakeEndpoint(fOut, tick);
    }

    float fValue = 1.0f;
    float fLevel = 1.0f;
    int fPulls = 0;
    int32_t fLastTick = -1;
    int32_t fChannels;
    Block::cConnection* fOut = nullptr;
};

// A stereo source whose sample is gen(frame, channel), with frame = tick + index.
class cSignalSource : public Block::abcBlock {
public:
    explicit cSignalSource(const cConstructData& d) : abcBlock(d)
    {
        registerPort(&fOut, "out", Block::kFirstOutputPort, 2);
    }
    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer& b) override
    {
        if (fLevel == 0.0f) {
            b.fLevel = 0.0f;
            return;
        }
        for (int32_t c = 0; c < std::min(2, b.fCount); ++c)
            for (int32_t i = 0; i < Block::kBatchFrames; ++i)
                b.fChannels[c][i] = fGen(static_cast<int64_t>(b.fTick) + i, c);
        b.fLevel = fLevel;
    }
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { Block::wakeEndpoint(fOut, tick); }
    void sound(float level, int32_t tick)
    {
        fLevel = level;
        Block::wakeEndpoint(fOut, tick);
    }

    std::function<float(int64_t, int)> fGen = [](int64_t, int) { return 0.0f; };
    float fLevel = 1.0f;
    Block::cConnection* fOut = nullptr;
};

// A MIDI producer: hands out the events set for the next tick after a wake.
class cTestMidiSource : public Block::abcBlock {
public:
    explicit cTestMidiSource(const cConstructData& d) : abcBlock(d)
    {
        registerPort(&fOut, "outMidi", Block::kFirstOutputPort, 0);
        fEvents.reserve(256);
    }
    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer& b) override { b.fLevel = 0.0f; }
    void processMidi(int32_t, cMidiBatch& batch) override
    {
        ++fPulls;
        if (batch.fTick != fTick) {
            fTick = batch.fTick;
            fEvents.swap(fPending);
            fPending.clear();
        }
        batch.fCount = static_cast<int32_t>(fEvents.size());
        batch.fEvents = fEvents.empty() ? nullptr : fEvents.data();
    }
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { Block::wakeEndpoint(fOut, tick); }
    // Queues events for the next tick and wakes the consumers.
    void send(const std::vector<cMidiEvent>& events, int32_t tick)
    {
        fPending.assign(events.begin(), events.end());
        Block::wakeEndpoint(fOut, tick);
    }
    void reserve(size_t n)
    {
        fEvents.reserve(n);
        fPending.reserve(n);
    }

    std::vector<cMidiEvent> fEvents;
    std::vector<cMidiEvent> fPending;
    int32_t fTick = -1;
    int fPulls = 0;
    Block::cConnection* fOut = nullptr;
};

// A note-driven audio source: pulls its "inMidi" port once per tick (when
// woken), counts the notes it got and sounds while it has seen any.
class cTestSynth : public Block::abcBlock {
public:
    explicit cTestSynth(const cConstructData& d) : abcBlock(d)
    {
        registerPort(&fInEndpoint, "inMidi", 0, 0);
        registerPort(&fOut, "out", Block::kFirstOutputPort, 2);
    }
    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer& b) override
    {
        if (b.fTick != fTick) {
            fTick = b.fTick;
            if (fIn.fActive && fIn.fSource) {
                cMidiBatch m;
                m.fTick = b.fTick;
                fIn.fSource->processMidi(fIn.fSourcePort, m);
                fIn.fActive = false;
                for (int32_t i = 0; i < m.fCount; ++i)
                    if ((m.fEvents[i].status & 0xF0) == 0x90)
                        ++fNotes;
            }
        }
        if (fNotes == 0) {
            b.fLevel = 0.0f;
            return;
        }
        for (int32_t c = 0; c < std::min(2, b.fCount); ++c)
            for (int i = 0; i < Block::kBatchFrames; ++i)
                b.fChannels[c][i] = 0.25f;
        b.fLevel = 1.0f;
    }
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override {}
    void wake(int32_t, int32_t tick) override { Block::wakeEndpoint(fOut, tick); }

    Block::cConnection fIn;
    Block::cConnection* fInEndpoint = &fIn;
    Block::cConnection* fOut = nullptr;
    int32_t fTick = -1;
    int fNotes = 0;
};

// An in-place effect that adds a constant and counts its calls.
class cTestFilter : public Block::abcFilter {
public:
    explicit cTestFilter(const cConstructData& d) : abcFilter(d) {}
    void reset() override { ++fResets; }
    void processInPlace(cAudioBatchBuffer& b) override
    {
        ++fCalls;
        if (fRecord)
            fLevels.push_back(b.fLevel);
    }
    bool fRecord = true;
    int fResets = 0;
    int fCalls = 0;
    std::vector<float> fLevels;
    int32_t channels() const { return fChannels; }
    bool hasSidechain() const { return fHasSidechain; }
    cConnection& input() { return fInConnection; }
};

// A MIDI filter that passes its input on.
class cTestMidiThrough : public Block::abcMidiFilter {
public:
    explicit cTestMidiThrough(const cConstructData& d) : abcMidiFilter(d) {}
    void processEvents(cMidiBatch& in) override
    {
        ++fCalls;
        for (int32_t i = 0; i < in.fCount; ++i)
            fOutEvents.push_back(in.fEvents[i]);
    }
    int fCalls = 0;
};

// A processor that records the ticks it is driven with.
class cDriveProbe : public Block::iProcessor {
public:
    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer&) override {}
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t tick) override { fTicks.push_back(tick); }
    void wake(int32_t, int32_t) override {}
    Block::iBlock* asBlock() override { return nullptr; }
    Block::iPortManager* getOwnerPortManager() override { return nullptr; }
    std::vector<int32_t> fTicks;
};

// A driven block that counts its drives in a shared counter (so the count can
// be read after the block is gone).
class cDrivenProbeBlock : public Block::abcBlock {
public:
    cDrivenProbeBlock(const cConstructData& d, std::shared_ptr<int> counter) : abcBlock(d), fCounter(counter)
    {
        fDrive = Block::registerDriven(fConstructData, this, 50);
    }
    void prepare(float) override {}
    void process(int32_t, cAudioBatchBuffer& b) override { b.fLevel = 0.0f; }
    void processMidi(int32_t, cMidiBatch&) override {}
    void drive(int32_t) override { ++*fCounter; }
    void wake(int32_t, int32_t) override {}
    std::shared_ptr<int> fCounter;
    std::shared_ptr<Block::cDriveRegistration> fDrive;
};

// A store, the two queued handles, a drive manager, the program's factory and a root.
class cGraphFixture : public ::testing::Test {
protected:
    void SetUp() override { makeRoot("in,0,out,2"); }

    cConstructData data(const std::string& path, const std::string& type, const std::string& conf = "",
                        const std::string& prefix = "")
    {
        cConstructData d;
        d.fPath = "Root/" + path;
        d.fType = type;
        d.fStore = fStore;
        d.fListenerHandle = fListener;
        d.fParameterHandle = fParams;
        d.fModelPrefix = prefix;
        d.fConf = conf;
        d.fAddToStateSet = true;
        d.fAddToBlockSet = true;
        d.fDriveManager = fDrives;
        return d;
    }

    // A new store, handles, drive manager and root, for the next case of a table (the old
    // root goes first: its blocks are bound to the old store).
    void freshGraph(const std::string& rootConf = "in,0,out,2")
    {
        fRoot.reset();
        fRootC = nullptr;
        fStore = Model::createStore(4096);
        fListener = fStore->createObserverHandle(nullptr, false);
        fParams = fStore->createObserverHandle(nullptr, false);
        fDrives = std::make_shared<Block::cDriveManager>();
        makeRoot(rootConf);
    }

    void makeRoot(const std::string& conf)
    {
        cConstructData d = data("", "cContainer", conf);
        d.fPath = "Root";
        fRoot = fFactory->create(d);
        fRootC = fRoot->asConstruct();
    }

    std::shared_ptr<Block::iBlock> add(const std::string& path, const std::string& type,
                                       const std::string& conf = "", const std::string& prefix = "")
    {
        auto b = fFactory->create(data(path, type, conf, prefix));
        fRootC->addBlock(path, b);
        return b;
    }

    template <class T, class... A>
    T* addTest(const std::string& path, A&&... args)
    {
        auto b = Block::makeBlock<T>(data(path, "test"), std::forward<A>(args)...);
        fRootC->addBlock(path, b);
        return static_cast<T*>(b.get());
    }

    void connect(const std::string& from, const std::string& to) { fRootC->connect(from, to); }

    void prepare(float rate = 44100.0f)
    {
        fRoot->prepare(rate);
        fDrives->rebuildList();
    }

    // The root's port of that name as the engine pulls it.
    Block::iProcessor* rootPort(const std::string& name, int32_t* index)
    {
        auto pm = fRoot->getPortManager();
        *index = pm->findPort(name);
        return *index < 0 ? nullptr : pm->getPortProcessor(*index);
    }

    // One batch as the engine runs it: queued notifications, drives, then the pull.
    cAudioBatchBuffer& run(int32_t tick, const std::string& port = "outAudio")
    {
        fStore->setFloat(fStore->findOrCreate("TimeStamp", Model::kFloatRow), static_cast<float>(tick));
        fStore->flushObserver(fParams);
        fStore->flushObserver(fListener);
        fDrives->driveAll(tick);
        int32_t index = -1;
        Block::iProcessor* p = rootPort(port, &index);
        if (fOut.fCount < 2)
            fOut.setChannelCount(2);
        fOut.fTick = tick;
        fOut.fLevel = 0.0f;
        if (p)
            p->process(index, fOut);
        return fOut;
    }

    Model::tStorePtr fStore = Model::createStore(4096);
    Model::tHandlePtr fListener = fStore->createObserverHandle(nullptr, false);
    Model::tHandlePtr fParams = fStore->createObserverHandle(nullptr, false);
    std::shared_ptr<Block::cDriveManager> fDrives = std::make_shared<Block::cDriveManager>();
    std::shared_ptr<Block::iBlockFactory> fFactory = Block::createBlockFactory();
    cAudioBatchBuffer fOut{2};
    std::shared_ptr<Block::iBlock> fRoot;
    Block::iConstruct* fRootC = nullptr;
};

// Expects the call to throw a std::exception whose text is exactly `text`.
#define EXPECT_THROW_TEXT(stmt, text)                                      \
    do {                                                                    \
        bool thrown_ = false;                                               \
        try {                                                               \
            stmt;                                                           \
        } catch (const std::exception& e_) {                                \
            thrown_ = true;                                                 \
            EXPECT_EQ(std::string(e_.what()), std::string(text));           \
        }                                                                   \
        EXPECT_TRUE(thrown_) << "no exception from " #stmt;                 \
    } while (0)

}  // namespace GraphTest
