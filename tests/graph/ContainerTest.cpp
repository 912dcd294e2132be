// Containers: building by paths, container ports, optimisation, bad input.
#include <gtest/gtest.h>

#include "GraphTestSupport.h"
#include <functional>

#include "LogUtils.h"

using namespace GraphTest;

namespace {

// Gives these tests their own suite over the shared graph fixture. Each test gets a fresh fixture
// object, so blocks, ports and rows added by one test do not reach the next.
class Containers : public cGraphFixture {};

// Collects trace lines while verbose tracing is on.
class cTraceCapture {
public:
    cTraceCapture()
    {
        // The callback takes a plain function and an integer, so the object's address travels as
        // that integer. It is set before tracing starts, and the destructor undoes both in reverse
        // order, so no line can reach a destroyed object.
        setTraceCallback(&cTraceCapture::line, reinterpret_cast<intptr_t>(this));
        setTraceEnabled(true);
    }
    ~cTraceCapture()
    {
        setTraceEnabled(false);
        setTraceCallback(nullptr, 0);
    }
    bool contains(const std::string& text) const
    {
        for (auto& l : fLines)
            if (l.find(text) != std::string::npos)
                return true;
        return false;
    }

private:
    // The text is copied into a string at once, so the lines stay valid after the callback
    // returns.
    static void line(const char* text, intptr_t user) { reinterpret_cast<cTraceCapture*>(user)->fLines.push_back(text); }
    std::vector<std::string> fLines;
};

// The block must be a container, as the result of the cast is dereferenced unchecked.
Block::cContainer& asContainer(const std::shared_ptr<Block::iBlock>& b)
{
    return *dynamic_cast<Block::cContainer*>(b.get());
}

}  // namespace

TEST_F(Containers, BuildsANestedGraphByKeysAndPaths)
{
    add("Drums", "cContainer", "in,2,out,2");
    auto* src = addTest<cTestSource>("Drums/Src");
    add("Drums/Vol", "cGain", "#2:DrumVolume");
    auto* fx = addTest<cTestFilter>("FX");
    connect("Drums/Src.out", "Drums/Vol.in");
    // Connecting to a port name of the container creates that port. From inside it is written
    // "Drums/outAudio", from outside "Drums.outAudio", and both mean the same port, so the inner
    // connection comes first here.
    connect("Drums/Vol.out", "Drums/outAudio");
    connect("Drums.outAudio", "FX.in");
    connect("FX.out", "outAudio");
    fStore->setFloat(fStore->find("DrumVolume"), 0.5f);
    prepare();

    EXPECT_EQ(fRootC->getBlock("Drums/Src").get(), static_cast<Block::iBlock*>(src));
    EXPECT_EQ(fRootC->getBlock("Drums/Src")->getPath(), "Root/Drums/Src");
    EXPECT_EQ(fRootC->getBlock("Drums/Src")->getName(), "Src");
    // Only direct children are listed, in the order they were added. Src and Vol belong to Drums
    // and are not counted.
    ASSERT_EQ(fRootC->getBlocks().size(), 2u);
    EXPECT_EQ(fRootC->getBlocks()[0]->getName(), "Drums");
    EXPECT_EQ(fRootC->getBlocks()[1]->getName(), "FX");

    run(0);
    cAudioBatchBuffer& out = run(64);
    // The volume of 0.5 shows up in the samples while the level stays 1.
    EXPECT_EQ(out.fLevel, 1.0f);
    EXPECT_FLOAT_EQ(out.fChannels[0][10], 0.5f * sourceSample(1.0f, 0, 10));
    EXPECT_GT(fx->fCalls, 0);
}

TEST_F(Containers, ConfSetsChannelsOfNewPorts)
{
    struct Case {
        const char* conf;
        int in;
        int out;
    };
    // A side that is not named, or has no number after it, keeps two channels. Text that is no
    // number gives 0, and results are held within 0 to 256, so -5 becomes 0 and 100000 becomes
    // 256. Unknown words are skipped, quotes are dropped and a line break separates like a comma.
    const Case cases[] = {{"in,1,out,6", 1, 6}, {"out,3", 2, 3},       {"in", 2, 2},
                          {"in,x", 0, 2},      {"foo,in,4", 4, 2},    {"in,-5,out,100000", 0, 256},
                          {"\"in\",3", 3, 2},  {"in,1\nout,5", 1, 5}};
    for (const Case& k : cases) {
        auto c = fFactory->create(data("Sub", "cContainer", k.conf));
        EXPECT_EQ(asContainer(c).getInputChannels(), k.in) << k.conf;
        EXPECT_EQ(asContainer(c).getOutputChannels(), k.out) << k.conf;
    }

    add("Sub", "cContainer", "in,1,out,6");
    addTest<cTestFilter>("Sub/F");
    connect("Sub/inA", "Sub/F.in");
    connect("Sub/F.out", "Sub/outA");
    connect("Sub/inMidiNotes", "Sub/F.in");
    auto pm = fRootC->getBlock("Sub")->getPortManager();
    EXPECT_EQ(pm->findPort("inA"), 0);
    EXPECT_EQ(pm->getChannelCount(0), 1);
    // Inputs are numbered from 0 and outputs from 1000, so the first output is 1000 however many
    // inputs exist.
    EXPECT_EQ(pm->findPort("outA"), 1000);
    EXPECT_EQ(pm->getChannelCount(1000), 6);
    EXPECT_EQ(pm->findPort("inMidiNotes"), 1);
    // A MIDI port has no audio channels, even though the conf gives inputs one.
    EXPECT_EQ(pm->getChannelCount(1), 0);
    EXPECT_EQ(pm->getPortName(1000, true), "Root/Sub.outA");
}

TEST_F(Containers, OptimiseBypassesPassThroughPorts)
{
    auto* src = addTest<cTestSource>("Src");
    add("Sub", "cContainer");
    auto* f = addTest<cTestFilter>("Sub/F");
    connect("Sub/in", "Sub/F.in");
    connect("Sub/F.out", "Sub/out");
    connect("Src.out", "Sub.in");
    connect("Sub.out", "outAudio");
    {
        // The capture lives only for this scope, so tracing is off again before the graph runs.
        cTraceCapture trace;
        asContainer(fRoot).optimise();
        // Each of these ports has a single source and a single sink. With all three bypassed, the
        // chain from Src.out through Sub.in to F.in becomes one direct link.
        EXPECT_TRUE(trace.contains("BLOCK: optimising away port: Root/Sub.in"));
        EXPECT_TRUE(trace.contains("BLOCK: optimising away port: Root/Sub/F.in"));
        EXPECT_TRUE(trace.contains("BLOCK: optimising away port: Root/Src.out"));
    }
    // The inner block pulls the outer block directly now.
    EXPECT_EQ(f->input().fSource, static_cast<Block::iProcessor*>(src));
    // Port 1000 is the first output of Src, so the filter now asks the source block itself and not
    // a port in between.
    EXPECT_EQ(f->input().fSourcePort, 1000);
    auto subPm = fRootC->getBlock("Sub")->getPortManager();
    EXPECT_TRUE(subPm->getPortSources(0).empty()) << "the bypassed port stays registered but carries nothing";
    EXPECT_EQ(subPm->findPort("in"), 0);

    prepare();
    cAudioBatchBuffer& out = run(0);
    EXPECT_EQ(out.fLevel, 1.0f);
    EXPECT_FLOAT_EQ(out.fChannels[1][3], sourceSample(1.0f, 1, 3));
    EXPECT_EQ(f->fCalls, 1);

    // Silence and wakes still travel over the bypassed connections.
    src->fLevel = 0.0f;
    EXPECT_EQ(run(64).fLevel, 0.0f);
    EXPECT_EQ(run(128).fLevel, 0.0f);
    // The source was pulled at ticks 0 and 64. Having answered with silence at 64, it is not asked
    // again at 128.
    EXPECT_EQ(src->fPulls, 2);
    // A sleeping source has to announce itself. The wake must travel down the direct link, or the
    // pull at 192 would still be silent.
    src->sound(1.0f, 192);
    EXPECT_EQ(run(192).fLevel, 1.0f);
}

TEST_F(Containers, OptimiseKeepsFanOutAndLoopPorts)
{
    auto* src = addTest<cTestSource>("Src");
    addTest<cTestFilter>("F1");
    addTest<cTestFilter>("F2");
    connect("Src.out", "F1.in");
    connect("Src.out", "F2.in");
    connect("F1.out", "outAudio");
    connect("F2.out", "outAudio");
    addTest<cTestFilter>("X");
    addTest<cTestFilter>("Y");
    // X and Y feed each other, so bypassing every port here would leave a pull going round without
    // end.
    connect("X.out", "Y.in");
    connect("Y.out", "X.in");
    connect("X.out", "outLoop");
    asContainer(fRoot).optimise();

    auto srcPm = fRootC->getBlock("Src")->getPortManager();
    auto* port = dynamic_cast<Block::cPortData*>(srcPm->getPortProcessor(1000));
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->getSinks().size(), 2u) << "a port with two sinks is not bypassed";

    prepare();
    cAudioBatchBuffer& out = run(0);
    EXPECT_EQ(out.fLevel, 1.0f);
    // Both filters pass the source on at level 1, and equal levels add in the samples: twice the
    // sample, level still 1.
    EXPECT_FLOAT_EQ(out.fChannels[0][5], 2.0f * sourceSample(1.0f, 0, 5));
    // Two sinks ask for the source in the same batch, but its port pulls it only once. This
    // sharing is why a port with several sinks has to stay.
    EXPECT_EQ(src->fPulls, 1);

    // The loop still ends at a port: zeros at level 1, and the pull returns.
    cAudioBatchBuffer& loop = run(64, "outLoop");
    EXPECT_EQ(loop.fLevel, 1.0f);
    EXPECT_EQ(loop.fChannels[0][0], 0.0f);
}

TEST_F(Containers, LookupsOfMissingPathsChangeNothing)
{
    addTest<cTestSource>("Src");
    add("Sub", "cContainer");
    // A lookup answers null for a missing name, for a missing container and for a path through a
    // block that is no container. It neither throws nor creates anything.
    EXPECT_EQ(fRootC->getBlock("Nope"), nullptr);
    EXPECT_EQ(fRootC->getBlock("Sub/Nope"), nullptr);
    EXPECT_EQ(fRootC->getBlock("Src/x"), nullptr);
    EXPECT_EQ(fRootC->getBlock("Nope/x"), nullptr);
    EXPECT_EQ(fRootC->getBlocks().size(), 2u);
    connect("Src.out", "outAudio");
    prepare();
    EXPECT_EQ(run(0).fLevel, 1.0f);
}

TEST_F(Containers, BadPathsFailAndLeaveTheGraphUsable)
{
    addTest<cTestSource>("Src");
    addTest<cTestFilter>("F");
    add("Sub", "cContainer");
    addTest<cTestFilter>("Sub/G");
    // Built but never added by hand. Every add below must fail, so the same block can serve all of
    // them.
    auto spare = Block::makeBlock<cTestSource>(data("Spare", "test"));

    struct Case {
        const char* what;
        std::function<void()> call;
        const char* text;
    };
    // The message names the part that was not found and then the path as seen by the container
    // that failed. Nested containers get the path without their own name, so "Sub/H.in" is
    // reported as "H,H.in" and the duplicate in Sub as "G".
    const std::vector<Case> cases = {
        {"add through a missing container", [&] { fRootC->addBlock("Nope/Delay", spare); },
         "Unknown block: Nope,Nope/Delay"},
        {"add through a block that is no container", [&] { fRootC->addBlock("Src/Delay", spare); },
         "Unknown block: Src,Src/Delay"},
        {"add a second child of one name", [&] { fRootC->addBlock("Src", spare); }, "Duplicate block: Src"},
        {"add a second child in a nested container", [&] { fRootC->addBlock("Sub/G", spare); },
         "Duplicate block: G"},
        {"connect from an unknown block", [&] { connect("Nope.out", "outAudio"); }, "Unknown block: Nope,Nope.out"},
        {"connect to an unknown block", [&] { connect("Src.out", "Nope.in"); }, "Unknown block: Nope,Nope.in"},
        {"connect from an unknown port", [&] { connect("Src.nope", "outAudio"); }, "Unknown port: Root/Src.nope"},
        {"connect to an unknown port", [&] { connect("Src.out", "F.nope"); }, "Unknown port: Root/F.nope"},
        {"connect inside a missing container", [&] { connect("Nope/x.out", "Nope/y.in"); },
         "Unknown block: Nope,Nope/x.out"},
        {"connect inside a block that is no container", [&] { connect("Src/x.out", "Src/y.in"); },
         "Unknown block: Src,Src/x.out"},
        {"connect across containers", [&] { connect("Sub/G.out", "Other/G.in"); }, "Unknown block: Other,Other/G.in"},
        {"connect to an unknown block in a nested container", [&] { connect("Sub/G.out", "Sub/H.in"); },
         "Unknown block: H,H.in"},
    };
    // All cases run on one graph without a reset, so anything a failed call left behind would show
    // up in the checks after the loop.
    for (const Case& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const Block::cConnectException& e) {
            EXPECT_EQ(std::string(e.what()), c.text) << c.what;
        }
    }
    // Nothing was added or connected, and no container port was created by a failed connect.
    EXPECT_EQ(fRootC->getBlocks().size(), 3u);
    // Several failed connects name "outAudio" as their target. A container port is created on
    // demand, so the source end has to be resolved before the port is made.
    EXPECT_TRUE(fRoot->getPortManager()->getPortIndexes().empty());
    EXPECT_TRUE(fRootC->getBlock("Sub")->getPortManager()->getPortIndexes().empty());

    // The same graph must still connect, prepare and sound after all the failures.
    connect("Src.out", "F.in");
    connect("F.out", "outAudio");
    prepare();
    EXPECT_EQ(run(0).fLevel, 1.0f);
}
