// The block factory: keys, unknown keys, errors of block constructors.
#include <gtest/gtest.h>

#include <set>

#include "GraphTestSupport.h"
#include "LogUtils.h"
#include "Model.h"

using namespace GraphTest;

namespace {

// Checks how the factory turns a type key into a block, and what it does with a key it does not
// know or a constructor that throws. Most tests go through the fixture's factory, with construct
// data from data(), so the blocks share its store and drive manager. The last one starts from an
// empty factory and registers the creators itself, since a key has to be registered before create
// can use it.
class Factory : public cGraphFixture {};

const char* const kAllKeys[] = {
    "cContainer",        "cPlugChain",          "cTremolo",         "cBitColor",          "cDelay",
    "cChorus",           "cPhaser",             "cWobbler",         "cFlutter",           "cStereoWidth",
    "cPitchShifter",     "cLimiter",            "cReso12",          "cResoX",             "cReso1",
    "cNoise",            "cNoiseFX",            "cTransientShaper", "cTransientShaperFX", "cShaperFXAutomation",
    "cTransientTrig",    "cSampleDegrader",     "cAudioWaveViz",    "cSimpleComp",        "cSimpleReverb",
    "cSelector",         "cMonoToStereo",       "cMerge",           "cGain",              "cPeakMeasure",
    "cClickFix",         "cAudioRecorder",      "cAudioRecorderAndPlayback",              "cCrossover",
    "cTqSampler",        "cSimpleSynth",        "cGranularSampler", "cBasicSampler",      "cAudioPlayer",
    "cLooper",           "cMidiSustain",        "cMidiChordTransform",                    "cMidiPlayer",
    "cMidiRecorder",     "cLuaMidiProcessor",   "cMidiTool",        "cMidiXMod",          "cMidiNoteCount",
    "cMidiFilterMap",    "cMidiTrig",           "cMidiToParam"};

}  // namespace

TEST_F(Factory, KnowsOnlyTheDocumentedKeysAndTheCoreOnes)
{
    auto* factory = dynamic_cast<Block::cBlockFactory*>(fFactory.get());
    ASSERT_NE(factory, nullptr);
    const std::set<std::string> all(std::begin(kAllKeys), std::end(kAllKeys));
    // The set merges duplicates, so a key typed twice in the table would give fewer than 51.
    EXPECT_EQ(all.size(), 51u);
    // This goes one way only: a registered key outside the table fails, while a table key nobody
    // registered passes. The loop below demands just the five core keys.
    for (const std::string& key : factory->getBlockTypes())
        EXPECT_TRUE(all.count(key)) << key;
    for (const char* key : {"cContainer", "cSelector", "cMonoToStereo", "cMerge", "cGain"})
        EXPECT_TRUE(factory->hasBlockType(key)) << key;
}

TEST_F(Factory, OnlyContainersAreConstructs)
{
    // The cGain case with an empty conf looks up this row by its prefix and would throw without
    // it.
    fStore->findOrCreate("G_Gain", Model::kFloatRow);
    struct Case {
        const char* key;
        const char* conf;
        const char* prefix;
        bool construct;
    };
    const Case cases[] = {{"cContainer", "", "", true},
                          {"cGain", "", "G_", false},
                          {"cGain", "#2:Vol", "", false},
                          {"cMerge", "2,1", "", false},
                          {"cSelector", "in,2", "S_", false},
                          {"cMonoToStereo", "", "", false}};
    for (const Case& c : cases) {
        auto b = fFactory->create(data("X", c.key, c.conf, c.prefix));
        ASSERT_NE(b, nullptr) << c.key;
        EXPECT_EQ(b->asConstruct() != nullptr, c.construct) << c.key;
        EXPECT_EQ(b->getType(), c.key);
        EXPECT_EQ(b->getPath(), "Root/X");
        EXPECT_EQ(b->getName(), "X");
        EXPECT_EQ(b->getModelPrefix(), c.prefix);
        EXPECT_EQ(b->getStore(), fStore);
    }
}

TEST_F(Factory, UnknownKeysFail)
{
    // Lookup is exact: a change of case, a trailing space or an empty key must all miss.
    for (const char* key : {"cMidiIn", "cAudioIn", "cgain", "CGain", "cGain ", "", "cNoSuchBlock"}) {
        try {
            fFactory->create(data("X", key));
            // Reached only when create returns; an exception of another type escapes the handler
            // and fails the test as well.
            ADD_FAILURE() << "no exception for " << key;
        } catch (const Block::cConnectException& e) {
            EXPECT_EQ(e.getKind(), "Unknown block");
            EXPECT_EQ(e.getDetail(), key);
            EXPECT_EQ(std::string(e.what()), std::string("Unknown block: ") + key);
        }
    }
}

TEST_F(Factory, ConstructorErrorsPassThroughAndLeaveNothingBehind)
{
    // An empty-conf gain block asks for set membership of a row that does not exist.
    const size_t entries = fDrives->getEntryCount();
    EXPECT_THROW_TEXT(fFactory->create(data("G1", "cGain", "", "G1_")), "No such model param: G1_Gain");
    EXPECT_EQ(fDrives->getEntryCount(), entries);
    // Without set membership it builds, and the row is made on the way.
    cConstructData d = data("G1", "cGain", "", "G1_");
    d.fAddToBlockSet = false;
    EXPECT_NE(fFactory->create(d), nullptr);
    // The block above was a temporary, gone with its statement, yet its row is still in the store.
    EXPECT_NE(fStore->find("G1_Gain"), -1);
}

TEST_F(Factory, TracesTheKeyWhenVerbose)
{
    struct Lines {
        // The callback is a plain function that can't capture, so the address of the vector
        // travels through the user argument.
        static void add(const char* line, intptr_t user) { reinterpret_cast<std::vector<std::string>*>(user)->push_back(line); }
    };
    std::vector<std::string> lines;
    setTraceCallback(&Lines::add, reinterpret_cast<intptr_t>(&lines));
    setTraceEnabled(true);
    fFactory->create(data("M", "cMerge", "1"));
    // Tracing has to end before lines goes out of scope, or a later trace would push into a
    // destroyed vector.
    setTraceEnabled(false);
    setTraceCallback(nullptr, 0);
    bool found = false;
    for (auto& l : lines)
        found = found || l.find("Creating block: cMerge") != std::string::npos;
    EXPECT_TRUE(found);
}

TEST(FactoryRegistry, LibrariesAddTheirKeys)
{
    Block::cBlockFactory factory;
    cConstructData d;
    d.fType = "cGain";
    // A new factory knows no keys, not even the core ones, until registerCoreBlockTypes has run.
    EXPECT_THROW(factory.create(d), Block::cConnectException);
    Block::registerCoreBlockTypes(factory);
    factory.registerBlockType("cTest", [](const cConstructData& data) {
        return Block::makeBlock<cTestSource>(data);
    });
    d.fType = "cTest";
    d.fPath = "Root/T";
    auto b = factory.create(d);
    EXPECT_EQ(b->getPortManager()->findPort("out"), 1000);
}
