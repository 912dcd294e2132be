// Ports and the pull protocol: mixing, silence tracking and wakes, fan-out
// caches, feedback loops, MIDI merging; the filter bases.
#include <gtest/gtest.h>

#include "GraphTestSupport.h"
#include "VqException.h"

using namespace GraphTest;
using Block::kBatchFrames;

namespace {

class PullProtocol : public cGraphFixture {};

// Gives a test the connections that feed one of the root's ports, so it can read their active
// flags directly.
const std::vector<cConnection>& rootSources(Block::iBlock& root, const std::string& port)
{
    auto pm = root.getPortManager();
    return pm->getPortSources(pm->findPort(port));
}

}  // namespace

TEST_F(PullProtocol, SilentSourcesAreSkippedUntilTheyWake)
{
    auto* a = addTest<cTestSource>("A");
    auto* b = addTest<cTestSource>("B");
    // At level 0 the source still counts the pull, but returns before it writes samples.
    a->fLevel = b->fLevel = 0.0f;
    b->fValue = 3.0f;
    connect("A.out", "outAudio");
    connect("B.out", "outAudio");
    prepare();

    // Fresh connections start active, so both sources are asked once; their silent answers then
    // switch the connections off.
    EXPECT_EQ(run(0).fLevel, 0.0f);
    EXPECT_EQ(a->fPulls, 1);
    EXPECT_EQ(b->fPulls, 1);
    for (auto& r : rootSources(*fRoot, "outAudio"))
        EXPECT_FALSE(r.fActive);

    EXPECT_EQ(run(64).fLevel, 0.0f);
    EXPECT_EQ(a->fPulls + b->fPulls, 2) << "inactive connections are not pulled";

    // The wake travels through B's own output endpoint, so only B's connection turns active again
    // and A stays at one pull.
    b->sound(1.0f, 128);
    cAudioBatchBuffer& out = run(128);
    EXPECT_EQ(out.fLevel, 1.0f);
    EXPECT_EQ(a->fPulls, 1);
    EXPECT_EQ(b->fPulls, 2);
    EXPECT_FLOAT_EQ(out.fChannels[1][10], sourceSample(3.0f, 1, 10));
}

TEST_F(PullProtocol, TwoSourcesAtDifferentLevelsMixToLevelOne)
{
    auto* a = addTest<cTestSource>("A");
    auto* b = addTest<cTestSource>("B");
    a->fValue = 1.0f;
    b->fValue = 2.0f;
    b->fLevel = 0.5f;
    connect("A.out", "outAudio");
    connect("B.out", "outAudio");
    prepare();
    cAudioBatchBuffer& out = run(0);
    EXPECT_EQ(out.fLevel, 1.0f);
    // Each source is scaled by its own level before the sum, and the result is reported at level
    // 1. At channel 0, frame 0 that is 1 + 0.5 * 2 = 2.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < kBatchFrames; i += 9)
            ASSERT_FLOAT_EQ(out.fChannels[c][i], sourceSample(1.0f, c, i) + 0.5f * sourceSample(2.0f, c, i));
}

TEST_F(PullProtocol, FanOutRunsTheSourceOncePerTick)
{
    auto* s = addTest<cTestSource>("S");
    addTest<cTestFilter>("F1");
    addTest<cTestFilter>("F2");
    s->fLevel = 0.5f;
    connect("S.out", "F1.in");
    connect("S.out", "F2.in");
    connect("F1.out", "outA");
    connect("F2.out", "outB");
    prepare();

    // Two ports are pulled in the same tick, so the test keeps a buffer for each instead of using
    // run(), which pulls a single port.
    cAudioBatchBuffer a(2), b(2);
    int32_t ia = -1, ib = -1;
    Block::iProcessor* pa = rootPort("outA", &ia);
    Block::iProcessor* pb = rootPort("outB", &ib);
    for (int32_t tick = 0; tick < 256; tick += 64) {
        // Both batches must carry the same tick, as the tick is what lets the second pull reuse
        // the source's batch.
        a.fTick = b.fTick = tick;
        pa->process(ia, a);
        pb->process(ib, b);
        // One pull per tick, although two filters read the source: at tick 128 the count is 128 /
        // 64 + 1 = 3.
        EXPECT_EQ(s->fPulls, tick / 64 + 1);
        // The level reaches both consumers unchanged; it is not folded into the samples when a
        // port has one source.
        EXPECT_EQ(a.fLevel, 0.5f);
        EXPECT_EQ(b.fLevel, 0.5f);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < kBatchFrames; ++i)
                ASSERT_EQ(a.fChannels[c][i], b.fChannels[c][i]);
    }
}

TEST_F(PullProtocol, FeedbackLoopIsCutWithZerosForTheTick)
{
    addTest<cTestFilter>("X");
    addTest<cTestFilter>("Y");
    // X and Y feed each other, so pulling X leads back to X while it is still being computed.
    connect("X.out", "Y.in");
    connect("Y.out", "X.in");
    connect("X.out", "outAudio");
    prepare();
    cAudioBatchBuffer& out = run(0);
    // The cut delivers zero samples at level 1, not level 0. A silent level would switch the
    // connections off, and the loop would then no longer be pulled in the next tick.
    EXPECT_EQ(out.fLevel, 1.0f);
    for (int i = 0; i < kBatchFrames; ++i)
        ASSERT_EQ(out.fChannels[0][i], 0.0f);
    EXPECT_EQ(run(64).fLevel, 1.0f) << "the loop is cut again in the next tick";
}

TEST_F(PullProtocol, AudioFromAPortWithoutSourcesIsSilence)
{
    addTest<cTestFilter>("F");
    connect("F.out", "outAudio");
    prepare();
    // With nothing connected to its input, the filter reports silence for audio and does not
    // throw, unlike a MIDI pull from an unconnected port.
    EXPECT_EQ(run(0).fLevel, 0.0f);
}

TEST_F(PullProtocol, MidiFromSeveralSourcesIsMergedInOrder)
{
    auto* m1 = addTest<cTestMidiSource>("M1");
    auto* m2 = addTest<cTestMidiSource>("M2");
    connect("M1.outMidi", "outMidi");
    connect("M2.outMidi", "outMidi");
    prepare();
    int32_t index = -1;
    Block::iProcessor* port = rootPort("outMidi", &index);
    auto pm = fRoot->getPortManager();
    // A MIDI port has no audio channels.
    EXPECT_EQ(pm->getChannelCount(index), 0);

    // The events are queued out of order on purpose, and send() also wakes the port, so it must
    // come before the pull.
    m1->send({midiEvent(5, 0x90, 60, 90), midiEvent(5, 0xB0, 64, 127), midiEvent(2, 0x90, 10, 10)}, 0);
    m2->send({midiEvent(5, 0x80, 60, 0), midiEvent(5, 0x90, 70, 20), midiEvent(5, 0x90, 65, 20),
              midiEvent(7, 0x90, 0x85, 0xFF)},
             0);
    cMidiBatch batch;
    batch.fTick = 0;
    port->processMidi(index, batch);
    // Time 2 leads. At time 5 come the controller, the note-off, then the note-ons by velocity: 20
    // with notes 65 and 70, then 90. The last event shows that merging keeps 7 bits of each data
    // byte: 0x85 becomes 0x05 and 0xFF becomes 0x7F.
    const std::vector<cMidiEvent> expect{midiEvent(2, 0x90, 10, 10), midiEvent(5, 0xB0, 64, 127),
                                         midiEvent(5, 0x80, 60, 0),  midiEvent(5, 0x90, 65, 20),
                                         midiEvent(5, 0x90, 70, 20), midiEvent(5, 0x90, 60, 90),
                                         midiEvent(7, 0x90, 0x05, 0x7F)};
    ASSERT_EQ(batch.fCount, static_cast<int32_t>(expect.size()));
    for (size_t i = 0; i < expect.size(); ++i) {
        EXPECT_EQ(batch.fEvents[i].time, expect[i].time) << i;
        EXPECT_EQ(batch.fEvents[i].status, expect[i].status) << i;
        EXPECT_EQ(batch.fEvents[i].data1, expect[i].data1) << i;
        EXPECT_EQ(batch.fEvents[i].data2, expect[i].data2) << i;
    }

    // A second pull in the tick hands out the same events without asking the sources.
    cMidiBatch again;
    again.fTick = 0;
    // Same tick as before, so the merged events are reused and the pull count stays at 1.
    port->processMidi(index, again);
    EXPECT_EQ(again.fCount, batch.fCount);
    EXPECT_EQ(m1->fPulls, 1);

    // Sources that did not wake since are not asked in the next tick.
    cMidiBatch next;
    next.fTick = 64;
    // Both connections went inactive after the first pull, so the new tick yields an empty batch
    // with a null event pointer.
    port->processMidi(index, next);
    EXPECT_EQ(next.fCount, 0);
    EXPECT_EQ(next.fEvents, nullptr);
    EXPECT_EQ(m1->fPulls, 1);
    EXPECT_EQ(m2->fPulls, 1);

    // Only M2 wakes, so its count rises to 2 while M1 stays at 1.
    m2->send({midiEvent(1, 0x90, 1, 1)}, 128);
    cMidiBatch woken;
    woken.fTick = 128;
    port->processMidi(index, woken);
    EXPECT_EQ(woken.fCount, 1);
    EXPECT_EQ(m1->fPulls, 1);
    EXPECT_EQ(m2->fPulls, 2);
}

TEST_F(PullProtocol, MidiPulledFromAnUnconnectedPortFails)
{
    addTest<cTestSynth>("Synth");
    connect("Synth.out", "outAudio");
    prepare();
    // Written out instead of using EXPECT_THROW_TEXT because the kind and detail of the exception
    // are checked too.
    try {
        run(0);
        FAIL() << "expected an exception";
    } catch (const Block::cConnectException& e) {
        // The text joins kind and detail with a colon and a space; this kind already ends in them,
        // hence the doubled separator.
        EXPECT_EQ(std::string(e.what()), "Port not connected: : inMidi");
        EXPECT_EQ(e.getKind(), "Port not connected: ");
        EXPECT_EQ(e.getDetail(), "inMidi");
    }
    // The ports are not left busy: the next tick pulls (and fails) the same way.
    EXPECT_THROW(run(64), Block::cConnectException);
}

TEST_F(PullProtocol, NotesReachABlockThroughItsMidiPortOnlyAfterAWake)
{
    auto* m = addTest<cTestMidiSource>("M");
    auto* synth = addTest<cTestSynth>("Synth");
    connect("M.outMidi", "Synth.inMidi");
    connect("Synth.out", "outAudio");
    prepare();
    // The start-up pull finds no events. With no notes counted the synth reports silence, and its
    // output connection goes inactive.
    EXPECT_EQ(run(0).fLevel, 0.0f);
    EXPECT_EQ(synth->fNotes, 0);
    // The note wakes the synth's input record and its output connection.
    m->send({midiEvent(0, 0x90, 36, 100)}, 64);
    EXPECT_EQ(run(64).fLevel, 1.0f);
    EXPECT_EQ(synth->fNotes, 1);
    // The synth keeps sounding because its note count stays at 1. It cleared its input's active
    // flag after the last pull, so the MIDI source is not asked again.
    EXPECT_EQ(run(128).fLevel, 1.0f);
    EXPECT_EQ(m->fPulls, 2) << "one pull at start-up, one after the wake";
}

TEST(Ports, RegisteringANameTwiceFails)
{
    cConstructData d;
    d.fPath = "Root/Twice";
    auto block = Block::makeBlock<cTestSource>(d);
    auto pm = block->getPortManager();
    try {
        // Index 1001 is free, so the clash can only come from the name, which the constructor has
        // already registered at 1000.
        pm->registerPort(nullptr, "out", 1001, 2);
        FAIL() << "expected an exception";
    } catch (const Block::cConnectException& e) {
        EXPECT_EQ(e.getKind(), "Port already registred");
        EXPECT_EQ(e.getDetail(), "out");
        EXPECT_EQ(std::string(e.what()), "Port already registred: out");
    }
    // The failed call leaves the port list as it was.
    EXPECT_EQ(pm->getPortIndexes().size(), 1u);
    EXPECT_EQ(pm->findPort("out"), 1000);
    EXPECT_EQ(pm->getPortName(1000, true), "Root/Twice.out");
    EXPECT_EQ(pm->getPortName(1000, false), "out");
    // An index without a port gives an empty name, a null processor or an empty source list, not
    // an exception.
    EXPECT_EQ(pm->getPortName(5, false), "");
    EXPECT_EQ(pm->getPortProcessor(5), nullptr);
    EXPECT_TRUE(pm->getPortSources(5).empty());
}

TEST(Ports, ConnectionByNameChecksBothEnds)
{
    cConstructData d;
    d.fPath = "Root/A";
    auto a = Block::makeBlock<cTestSource>(d);
    d.fPath = "Root/F";
    auto f = Block::makeBlock<cTestFilter>(d);
    // With the last argument true, an unknown name at either end throws and the text names the
    // full path of the missing port.
    EXPECT_THROW_TEXT(cConnection(a.get(), "nope", f.get(), "in", true), "Unknown port: Root/A.nope");
    EXPECT_THROW_TEXT(cConnection(a.get(), "out", f.get(), "nope", true), "Unknown port: Root/F.nope");
    // Unchecked, the bad source end becomes null and -1 while the sink end still resolves to port
    // 0.
    cConnection unchecked(a.get(), "nope", f.get(), "in", false);
    EXPECT_EQ(unchecked.fSource, nullptr);
    EXPECT_EQ(unchecked.fSourcePort, -1);
    EXPECT_EQ(unchecked.fSinkPort, 0);

    cConnection c(a.get(), "out", f.get(), "in", true);
    // Constructing the connection only resolves its ends; attaching is the separate step needed
    // before the filter can pull through it.
    cConnection::attach(c);
    auto* filter = static_cast<cTestFilter*>(f.get());
    // There is no container here to prepare the ports, so the test does it before pulling.
    Block::prepareAllPorts(f->getPortManager(), 44100.0f);
    cAudioBatchBuffer b(2);
    b.fTick = 0;
    f->process(1000, b);
    EXPECT_EQ(b.fLevel, 1.0f);
    EXPECT_EQ(filter->fCalls, 1);
}

TEST(FilterBase, ConfChoosesMonoOrSidechain)
{
    struct Case {
        const char* conf;
        int channels;
        bool sidechain;
        std::vector<std::string> ports;
    };
    // The start of the conf decides: "monosidechain" is mono without a sidechain, and
    // "sidechainmono" is stereo with one.
    const Case cases[] = {
        {"", 2, false, {"in", "out"}},
        {"mono", 1, false, {"in", "out"}},
        {"monosidechain", 1, false, {"in", "out"}},
        {"sidechain", 2, true, {"in", "insidechain", "out"}},
        {"sidechainmono", 2, true, {"in", "insidechain", "out"}},
    };
    for (const Case& k : cases) {
        cConstructData d;
        d.fPath = "Root/F";
        d.fConf = k.conf;
        auto b = Block::makeBlock<cTestFilter>(d);
        auto* f = static_cast<cTestFilter*>(b.get());
        EXPECT_EQ(f->channels(), k.channels) << k.conf;
        EXPECT_EQ(f->hasSidechain(), k.sidechain) << k.conf;
        auto pm = b->getPortManager();
        ASSERT_EQ(pm->getPortIndexes().size(), k.ports.size()) << k.conf;
        for (size_t i = 0; i < k.ports.size(); ++i) {
            // Indexes are matched by position, so the order of the ports is checked along with
            // their names.
            const int32_t index = pm->getPortIndexes()[i];
            EXPECT_EQ(pm->getPortName(index, false), k.ports[i]) << k.conf;
            EXPECT_EQ(pm->getChannelCount(index), k.channels) << k.conf;
        }
    }
}

TEST_F(PullProtocol, FilterResetsAfterSkippedBatchesAndRunsOnSilence)
{
    auto* s = addTest<cTestSource>("S");
    auto* f = addTest<cTestFilter>("F");
    connect("S.out", "F.in");
    connect("F.out", "outAudio");
    prepare();
    run(0);
    run(64);
    EXPECT_EQ(f->fResets, 0);
    // The step from 64 to 192 leaves out the batch at 128, and the gap makes the filter reset
    // before it runs.
    run(192);
    EXPECT_EQ(f->fResets, 1);

    // Pulled directly (as a consumer that keeps pulling would), a filter with a
    // silent input still runs on every batch.
    s->fLevel = 0.0f;
    cAudioBatchBuffer b(2);
    // These ticks follow 192 without a gap. Only the pull at 256 reaches the source; its silent
    // answer switches the input off.
    for (int32_t tick : {256, 320, 384}) {
        b.fTick = tick;
        f->process(1000, b);
        EXPECT_EQ(b.fLevel, 0.0f);
    }
    // Three batches through the root plus three direct ones make 6 calls, against 3 + 1 = 4 pulls
    // of the source.
    EXPECT_EQ(f->fCalls, 6) << "processInPlace runs every pulled batch, silent or not";
    EXPECT_EQ(f->fLevels.back(), 0.0f);
    EXPECT_FALSE(f->input().fActive);
    EXPECT_EQ(s->fPulls, 4) << "the silent input is not asked again";
}

TEST_F(PullProtocol, MidiFilterPulledTwiceInATickPullsOnce)
{
    auto* m = addTest<cTestMidiSource>("M");
    auto* t = addTest<cTestMidiThrough>("T");
    connect("M.outMidi", "T.inMidi");
    connect("T.outMidi", "outMidi1");
    connect("T.outMidi", "outMidi2");
    prepare();
    m->send({midiEvent(3, 0x90, 40, 50), midiEvent(1, 0x80, 41, 0)}, 0);
    int32_t i1 = -1, i2 = -1;
    Block::iProcessor* p1 = rootPort("outMidi1", &i1);
    Block::iProcessor* p2 = rootPort("outMidi2", &i2);
    cMidiBatch b1, b2;
    b1.fTick = b2.fTick = 0;
    p1->processMidi(i1, b1);
    p2->processMidi(i2, b2);
    EXPECT_EQ(b1.fCount, 2);
    EXPECT_EQ(b2.fCount, 2);
    // The events were sent with times 3 and 1 and arrive in that order, so a single source is
    // passed on unsorted.
    EXPECT_EQ(b1.fEvents[1].time, 1);
    EXPECT_EQ(b2.fEvents[1].time, 1);
    EXPECT_EQ(m->fPulls, 1);
    EXPECT_EQ(t->fCalls, 1);

    // The filter itself, asked again for the tick, hands out the same events.
    cMidiBatch direct;
    direct.fTick = 0;
    // Index 1000 is the filter's output port; asking it directly bypasses the root's ports and
    // tests the filter's own per-tick reuse.
    t->processMidi(1000, direct);
    EXPECT_EQ(direct.fCount, 2);
    EXPECT_EQ(t->fCalls, 1);
    EXPECT_EQ(m->fPulls, 1);
}
