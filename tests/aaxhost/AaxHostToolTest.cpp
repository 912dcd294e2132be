// The AAX host tool as a user runs it, over modules of the tests' own and over PelmorAAX.so
// beside the render tool; and the host's objects in this process, registering the probe module.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AaxHost.h"
#include "BusyCore.h"
#include "TempoSong.h"
#include "ToolRun.h"
#include "WavChannels.h"

namespace fs = std::filesystem;

namespace {

const std::string kModules = AAXHOST_MODULE_DIR;
const std::string kProbe = kModules + "/libpelmor-test-aax-probe.so";
const std::string kLeak = kModules + "/libpelmor-test-aax-leak.so";
const std::string kNoEntry = kModules + "/libpelmor-test-aax-noentry.so";
const std::string kPlugin = PELMOR_AAX_SO;
const std::string kBin = PELMOR_BIN_DIR;
const std::string kAppDir = PELMOR_DEMO_APP_DIR;
const std::string kGrooves = std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves";
const std::string kGroove = kGrooves + "/pop.mid";

std::string lineStarting(const std::string& text, const std::string& start)
{
    const size_t at = text.find(start);
    if (at == std::string::npos)
        return {};
    return text.substr(at, text.find('\n', at) - at);
}

// The number after "key " on the line starting with start; -1 when absent.
int numberAfter(const std::string& text, const std::string& start, const std::string& key)
{
    const std::string line = lineStarting(text, start);
    const size_t at = line.find(key + " ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 1);
}

// A standard MIDI file of a few notes over two seconds at 120 bpm, on ticks that fall
// inside blocks of every size the tests use.
std::string shortGroove()
{
    const unsigned char track[] = {
        0x00, 0x90, 36, 100,  // tick 0
        0x83, 0x01, 0x90, 38, 90,  // +385
        0x81, 0x6F, 0x80, 36, 0,  // +239
        0x86, 0x0B, 0x90, 42, 127,  // +779
        0x82, 0x00, 0x80, 38, 0,  // +256
        0x00, 0xFF, 0x2F, 0x00};
    std::string bytes = "MThd";
    bytes += std::string("\0\0\0\x06\0\0\0\x01\x01\xE0", 10);  // format 0, one track, 480 per quarter
    bytes += "MTrk";
    bytes += std::string("\0\0\0", 3) + static_cast<char>(sizeof track);
    bytes.append(reinterpret_cast<const char*>(track), sizeof track);
    return bytes;
}

class AaxHostTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = (fs::temp_directory_path() / ("pelmor-aaxhost-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name()))
                  .string();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(dir);
    }
    toolrun::sRun host(const std::string& module, std::vector<std::string> args)
    {
        args.insert(args.begin(), module);
        return toolrun::runTool(kBin + "/pelmor-aaxhost", args, dir + "/host");
    }
    std::string file(const std::string& name, const std::string& bytes)
    {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string dir;
};

// ---- bad input ----

// A failed work exits 1 with a clear text and leaves no output.
TEST_F(AaxHostTool, BadInputExitsOneWithAClearText)
{
    const std::string notAModule = file("text.so", "not a shared library\n");
    const std::string notMidi = file("bad.mid", "MThd but not really");
    const std::string shortState = file("short.state", std::string(10, 'x'));
    // A chunk header that claims more data than the file holds.
    std::string longClaim(56, '\0');
    longClaim[0] = '\x40';
    const std::string wrongSize = file("wrong.state", longClaim);
    const std::string out = dir + "/out.wav";
    struct sCase {
        std::string module;
        std::vector<std::string> args;
        std::string text;
    };
    const sCase cases[] = {
        {dir + "/missing.so", {kGroove, out}, "Could not load the plug-in module"},
        {kProbe, {kGroove, dir}, "pelmor-aaxhost: Could not write file (" + dir + "): Is a directory\n"},
        {kProbe, {kGroove, out, "--save-state", "/nonexistent-folder/x"},
         "pelmor-aaxhost: Could not write file (/nonexistent-folder/x): No such file or directory\n"},
        {notAModule, {kGroove, out}, "Could not load the plug-in module"},
        {kNoEntry, {kGroove, out}, "Not an AAX plug-in module"},
        {kProbe, {notMidi, out}, "pelmor-aaxhost: "},
        {kProbe, {dir + "/missing.mid", out}, "pelmor-aaxhost: "},
        {kProbe, {kGroove, out, "--load-state", shortState, "--settle", "0"}, "Not a state file of this host"},
        {kProbe, {kGroove, out, "--load-state", wrongSize, "--settle", "0"}, "Not a state file of this host"},
        // Refused before dlopen, whose loader would touch the pages past the file's end.
        {toolrun::cutCopy(kProbe, dir + "/cut.so"), {kGroove, out},
         "pelmor-aaxhost: " + dir + "/cut.so: not a loadable plug-in (cut short)\n"},
        {kLeak, {kGroove, out, "--settle", "0"}, "live objects and cannot unload"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.module + " " + (c.args.size() > 2 ? c.args[2] : std::string()));
        const toolrun::sRun r = host(c.module, c.args);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        // A module that cannot unload is found out after the render, which is complete.
        if (c.module != kLeak) {
            EXPECT_FALSE(fs::exists(out));
        }
    }
}

// Usage errors exit 2 with the usage on stderr; --help and -h print it on stdout and exit 0.
TEST_F(AaxHostTool, UsageErrorsExitTwoAndHelpExitsZero)
{
    const std::string out = dir + "/out.wav";
    struct sCase {
        std::vector<std::string> args;  // after the module
        int exitCode;
        std::string text;  // in stderr, or stdout for exit 0
    };
    const sCase cases[] = {
        {{"--help"}, 0, "usage: pelmor-aaxhost PLUGIN.so IN.mid OUT.wav"},
        {{kGroove, out, "-h"}, 0, "exit codes: 0 done"},
        {{kGroove}, 2, "usage: pelmor-aaxhost"},
        {{kGroove, out, "--loud"}, 2, "pelmor-aaxhost: Unknown option --loud\nusage: pelmor-aaxhost"},
        {{kGroove, out, "--block", "0"}, 2, "--block must be"},
        {{kGroove, out, "--rate", "nan"}, 2, "--rate must be"},
        {{kGroove, out, "--param", "1=1.5"}, 2, "--param wants NAME=VALUE (or ID=VALUE) with VALUE in 0..1 (1=1.5)"},
        {{kGroove, out, "--stopped-at", "-5"}, 2, "--stopped-at wants"},
        {{kGroove, out, "--param", "Gian=0.5", "--settle", "0"}, 2,
         "pelmor-aaxhost: No such parameter (Gian); the nearest: \"Gain\" (--list-params lists them all)\n"},
        {{"--list-params", kGroove}, 2, "usage: pelmor-aaxhost"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.args.back());
        const toolrun::sRun r = host(kProbe, c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
        EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.text), std::string::npos) << r.out << r.err;
        EXPECT_FALSE(fs::exists(out));
    }
}

// ---- the probe module: description, block sizes, state ----

TEST_F(AaxHostTool, TheProbeRendersTheSameAtEveryBlockSizeAndLeavesNothingAlive)
{
    const std::string groove = file("short.mid", shortGroove());
    std::vector<std::vector<float>> first;
    for (const char* block : {"64", "441", "512", "1024"}) {
        SCOPED_TRACE(std::string("block ") + block);
        const std::string out = dir + "/probe-" + block + ".wav";
        const toolrun::sRun r = host(kProbe, {groove, out, "--block", block, "--settle", "0"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        // What the plug-in described, as the host recorded it.
        EXPECT_NE(r.out.find("manufacturer: Vemora Audio"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("component: 2 inputs, 18 outputs (2 main + 13 aux stems)"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("native id 0x6a636162"), std::string::npos) << r.out;
        EXPECT_NE(lineStarting(r.out, "output channels:").find("17 Bus L, 18 Bus R"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("real-time multiple: "), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("live plug-in objects at the end: 0, host objects: 0"), std::string::npos) << r.out;
        const auto got = toolrun::readWavChannels(out);
        ASSERT_EQ(got.size(), 18u);
        if (first.empty()) {
            first = got;
            float peak = 0;
            for (float v : got[0])
                peak = std::max(peak, std::fabs(v));
            EXPECT_GT(peak, 0.05f) << "the notes reached the plug-in";
        } else {
            EXPECT_TRUE(got == first) << "notes land on the same frames whatever the block";
        }
    }
}

// --list-params shows what --param takes: the identifier, or the name in any case.
TEST_F(AaxHostTool, AParameterGoesByItsIdentifierOrItsNameAndTheListShowsBoth)
{
    const toolrun::sRun list = host(kProbe, {"--list-params"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(list.err, "");
    EXPECT_EQ(list.out, "ID  name  default     at 0  at 1\n"
                        "1   Gain  0.5 (0.50)  0.00  1.00\n");
    const std::string groove = file("short.mid", shortGroove());
    const toolrun::sRun byID = host(kProbe, {groove, dir + "/id.wav", "--param", "1=0.2", "--settle", "0"});
    const toolrun::sRun byName = host(kProbe, {groove, dir + "/name.wav", "--param", "GAIN=0.2", "--settle", "0"});
    ASSERT_EQ(byID.exitCode, 0) << byID.err;
    ASSERT_EQ(byName.exitCode, 0) << byName.err;
    EXPECT_NE(byName.out.find("param 1 Gain = 0.20"), std::string::npos) << byName.out;
    EXPECT_TRUE(toolrun::readWavChannels(dir + "/name.wav") == toolrun::readWavChannels(dir + "/id.wav"));
}

// A WAV file's header is completed last, so a pipe cannot take one: it is refused before the
// module is loaded, not once the whole song has gone into the pipe.
TEST_F(AaxHostTool, APipeAsTheOutputIsRefusedBeforeTheModuleLoads)
{
    const std::string pipe = dir + "/out.pipe";
    const toolrun::sRun r = toolrun::runToolIntoPipe(kBin + "/pelmor-aaxhost", {kProbe, kGroove, pipe, "--settle", "0"},
                                                     dir + "/host", pipe, 60.0);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "pelmor-aaxhost: Could not write file (" + pipe +
                         "): a WAV file goes to a file, not a pipe or a terminal (its header is completed last)\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(AaxHostTool, ChunksSavedByOneInstanceRestoreAnotherToTheSameRender)
{
    const std::string groove = file("short.mid", shortGroove());
    const std::string state = dir + "/probe.state";
    const toolrun::sRun quiet =
        host(kProbe, {groove, dir + "/quiet.wav", "--param", "1=0.2", "--save-state", state, "--settle", "0"});
    ASSERT_EQ(quiet.exitCode, 0) << quiet.out << quiet.err;
    EXPECT_NE(quiet.out.find("param 1 Gain = 0.20"), std::string::npos) << quiet.out;
    const toolrun::sRun plain = host(kProbe, {groove, dir + "/plain.wav", "--settle", "0"});
    ASSERT_EQ(plain.exitCode, 0) << plain.err;
    const toolrun::sRun restored =
        host(kProbe, {groove, dir + "/restored.wav", "--load-state", state, "--settle", "0"});
    ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
    const auto q = toolrun::readWavChannels(dir + "/quiet.wav");
    const auto p = toolrun::readWavChannels(dir + "/plain.wav");
    ASSERT_EQ(q.size(), 18u);
    EXPECT_TRUE(toolrun::readWavChannels(dir + "/restored.wav") == q);
    EXPECT_FALSE(p == q);
}

// ---- the host objects in this process ----

TEST(AaxHostObjects, RegistrationRecordsTheDescriptionAndEveryObjectGoesAway)
{
    void* module = ::dlopen(kProbe.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    {
        aaxhost::cModule m(kProbe);
        // Start-up without a host, and shut-down after it, are harmless.
        EXPECT_EQ(m.startup(nullptr), 0);
        EXPECT_EQ(m.shutdown(nullptr), 0);
        EXPECT_EQ(m.canUnloadNow(), 0);
        IACFUnknown* definition = reinterpret_cast<IACFUnknown*>(1);
        EXPECT_NE(m.registerPlugin(nullptr, &definition), 0);
        EXPECT_EQ(definition, nullptr);

        auto root = aaxhost::tRef<aaxhost::cHostRoot>::share(new aaxhost::cHostRoot);
        IACFUnknown* rootFace = static_cast<IACFComponentFactory*>(root.get());
        ASSERT_EQ(m.startup(rootFace), 0);
        ASSERT_EQ(m.registerPlugin(rootFace, &definition), 0);
        ASSERT_NE(definition, nullptr);
        ASSERT_EQ(root->collections.size(), 1u);
        const aaxhost::cCollection& collection = *root->collections.front().get();
        EXPECT_EQ(collection.manufacturer, "Vemora Audio");
        EXPECT_EQ(collection.packageNames, (std::vector<std::string>{"Brontal 2", "Brontal 2"}));
        EXPECT_EQ(collection.packageVersion, 0x20109u);
        ASSERT_EQ(collection.effects.size(), 1u);
        const aaxhost::cEffectDescriptor& effect = *collection.effects.front().descriptor.get();
        EXPECT_EQ(effect.category, 0x800u);
        EXPECT_EQ(effect.procs.size(), 2u);
        ASSERT_EQ(effect.components.size(), 1u);
        const aaxhost::cComponentDescriptor& component = *effect.components.front().get();
        ASSERT_TRUE(component.processProperties);
        EXPECT_EQ(component.processProperties->value(51, 0), aaxhost::kStemStereo);
        EXPECT_EQ(component.processProperties->value(52, 0), aaxhost::kStemStereo);
        EXPECT_EQ(component.processProperties->value(13, 0), 0x6A636162);
        ASSERT_EQ(component.auxStems.size(), 13u);
        int auxChannels = 0;
        for (const auto& stem : component.auxStems)
            auxChannels += aaxhost::channelsOfStem(stem.format);
        EXPECT_EQ(auxChannels, 16);
        EXPECT_EQ(component.auxStems.front().name, "Kick");
        EXPECT_EQ(component.auxStems.back().name, "Bus");
        ASSERT_EQ(component.midiNodes.size(), 1u);
        EXPECT_EQ(component.midiNodes.front().channelMask, 0xFFFFu);

        AAX_ReleaseInterface(&definition);
        root->collections.clear();
        EXPECT_EQ(m.shutdown(rootFace), 0);
        EXPECT_EQ(m.canUnloadNow(), 0);
    }
    EXPECT_EQ(aaxhost::liveHostObjects(), 0);
    ::dlclose(module);
}

TEST(AaxHostObjects, TheFactoryRefusesUnknownClassesAndInterfacesWithoutLeaking)
{
    auto root = aaxhost::tRef<aaxhost::cHostRoot>::share(new aaxhost::cHostRoot);
    const int before = aaxhost::liveHostObjects();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(root->CreateComponent(IID_IACFUnknown, nullptr, IID_IACFUnknown, &out), aaxhost::kNoInterface);
    EXPECT_EQ(out, nullptr);
    // A known class asked for an interface it lacks: refused, and the object freed.
    EXPECT_EQ(root->CreateComponent(CLSID_AAXHostPropertyMap, nullptr, IID_IACFHostCollection, &out),
              aaxhost::kNoInterface);
    EXPECT_EQ(aaxhost::liveHostObjects(), before);
    EXPECT_EQ(root->CreateComponent(CLSID_AAXHostPropertyMap, nullptr, IID_IACFPropertyMap, nullptr),
              aaxhost::kBadPointer);
}

// ---- PelmorAAX.so beside the render tool ----

class AaxHostPlugin : public AaxHostTool {
protected:
    void SetUp() override
    {
        if (!fs::exists(kPlugin) || !fs::exists(kAppDir + "/Params.csv") || !fs::exists(kBin + "/pelmor-render"))
            GTEST_SKIP() << "needs PelmorAAX.so, the render tool and the demo content";
        AaxHostTool::SetUp();
    }
    toolrun::sRun render(std::vector<std::string> args)
    {
        args.insert(args.begin(), kAppDir);
        return toolrun::runTool(kBin + "/pelmor-render", args, dir + "/render");
    }
};

TEST_F(AaxHostPlugin, TheDemoGroovesRenderAsTheRenderToolsAtEveryBlockSize)
{
    std::vector<std::string> grooves;
    for (const auto& entry : fs::directory_iterator(kGrooves))
        if (entry.path().extension() == ".mid")
            grooves.push_back(entry.path().string());
    std::sort(grooves.begin(), grooves.end());
    ASSERT_FALSE(grooves.empty());
    for (const std::string& groove : grooves) {
        // The render tool's output does not depend on its block size: one reference per groove.
        const std::string want = dir + "/render.wav", got = dir + "/host.wav";
        const toolrun::sRun r = render({groove, want, "--block", "512", "--rate", "48000"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto a = toolrun::readWavChannels(want);
        ASSERT_EQ(a.size(), 18u);
        for (const char* block : {"64", "512", "1024"}) {
            SCOPED_TRACE(groove + " block " + block);
            const toolrun::sRun h = host(kPlugin, {groove, got, "--block", block, "--rate", "48000", "--settle", "0"});
            ASSERT_EQ(h.exitCode, 0) << h.out << h.err;
            EXPECT_NE(h.out.find("live plug-in objects at the end: 0, host objects: 0"), std::string::npos) << h.out;
            const int latency = numberAfter(h.out, "parameters:", "latency");
            ASSERT_GE(latency, 0) << h.out;
            const auto b = toolrun::readWavChannels(got);
            ASSERT_EQ(b.size(), 18u);
            // The plug-in's output lags by its latency; the render tool drops that much.
            ASSERT_GE(b[0].size(), static_cast<size_t>(latency));
            const size_t frames = std::min(a[0].size(), b[0].size() - static_cast<size_t>(latency));
            ASSERT_GT(frames, 48000u);
            float peak = 0;
            for (size_t c = 0; c < 18; ++c)
                for (size_t i = 0; i < frames; ++i) {
                    ASSERT_EQ(b[c][i + static_cast<size_t>(latency)], a[c][i]) << "channel " << c << " frame " << i;
                    peak = std::max(peak, std::fabs(a[c][i]));
                }
            EXPECT_GT(peak, 0.01f);
        }
    }
}

// A batch renderer plays as soon as it has loaded the plug-in. Told that the host renders
// offline, the plug-in waits for its kit itself, so the render is exact from its first block,
// also when the host has one processor and a busy thread shares it. The plug-in's sample loads
// are slowed for this, so that the kit is still loading when the host starts playing.
TEST_F(AaxHostPlugin, AHostThatPlaysAtOnceGetsTheRenderToolsOutputOnAQuietAndABusyCore)
{
    const std::string groove = kGrooves + "/pop.mid", want = dir + "/render.wav", got = dir + "/host.wav";
    const toolrun::sRun r = render({groove, want, "--block", "512", "--rate", "48000"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto a = toolrun::readWavChannels(want);
    ASSERT_EQ(a.size(), 18u);
    busycore::expectTheSameRenderOnAQuietAndABusyCore(
        a, got, {"64", "1024"},
        [&](const char* block) {
            return host(kPlugin, {groove, got, "--block", block, "--rate", "48000", "--settle", "0"});
        },
        [](const std::string& out) { return numberAfter(out, "parameters:", "latency"); });
}

TEST_F(AaxHostPlugin, ChunksSavedByOneInstanceRestoreAnotherToTheSameRender)
{
    const std::string state = dir + "/plugin.state";
    const toolrun::sRun first = host(kPlugin, {kGroove, dir + "/first.wav", "--param", "0=0.2", "--save-state", state});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const toolrun::sRun plain = host(kPlugin, {kGroove, dir + "/plain.wav"});
    ASSERT_EQ(plain.exitCode, 0) << plain.out << plain.err;
    const toolrun::sRun restored = host(kPlugin, {kGroove, dir + "/restored.wav", "--load-state", state});
    ASSERT_EQ(restored.exitCode, 0) << restored.out << restored.err;
    const auto a = toolrun::readWavChannels(dir + "/first.wav");
    ASSERT_EQ(a.size(), 18u);
    EXPECT_TRUE(toolrun::readWavChannels(dir + "/restored.wav") == a);
    EXPECT_FALSE(toolrun::readWavChannels(dir + "/plain.wav") == a);
}

// The demo's parameters by name, as the render tool takes them: the same render as by identifier.
TEST_F(AaxHostPlugin, TheKickVolumeGoesByItsName)
{
    const toolrun::sRun list = host(kPlugin, {"--list-params"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(toolrun::listRow(list.out, "1").find(" Kick Volume "), std::string::npos) << list.out;
    const std::string song = dir + "/tempo.mid";
    temposong::write(song, temposong::tempoChangeSong(1));
    const toolrun::sRun byID = host(kPlugin, {song, dir + "/id.wav", "--param", "1=0.5"});
    const toolrun::sRun byName = host(kPlugin, {song, dir + "/name.wav", "--param", "Kick Volume=0.5"});
    ASSERT_EQ(byID.exitCode, 0) << byID.err;
    ASSERT_EQ(byName.exitCode, 0) << byName.err;
    EXPECT_EQ(lineStarting(byName.out, "param "), lineStarting(byID.out, "param "));
    EXPECT_NE(lineStarting(byName.out, "param ").find("param 1 Kick Volume = "), std::string::npos) << byName.out;
    EXPECT_TRUE(toolrun::readWavChannels(dir + "/name.wav") == toolrun::readWavChannels(dir + "/id.wav"));
}

// A state chunk cut short inside a key is refused by the plug-in (the host's SetChunk fails)
// and the host says so and fails before it renders.
TEST_F(AaxHostPlugin, AStateChunkCutShortIsRefused)
{
    const std::string state = dir + "/plugin.state";
    const toolrun::sRun first = host(kPlugin, {kGroove, dir + "/first.wav", "--param", "0=0.2", "--save-state", state});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    std::ifstream in(state, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The chunks as the host keeps them: a 56-byte header (the data's size first), then the data.
    // The plug-in's state chunk (its blob starts "PELM") is cut where a key goes on (an even
    // count of texts ended before), the others are kept.
    std::string damaged;
    bool cutOne = false;
    for (size_t at = 0; at + 56 <= bytes.size();) {
        int32_t size = 0;
        std::memcpy(&size, bytes.data() + at, 4);
        ASSERT_GE(size, 0);
        ASSERT_LE(at + 56 + static_cast<size_t>(size), bytes.size());
        const std::string data = bytes.substr(at + 56, static_cast<size_t>(size));
        std::string header = bytes.substr(at, 56);
        at += 56 + static_cast<size_t>(size);
        size_t cut = 0, texts = 0;
        if (data.compare(0, 4, "PELM") == 0)
            for (size_t n = 5; n < data.size() && !cut; ++n) {
                texts += data[n - 1] == '\0';
                if (n >= 300 && data[n - 1] != '\0' && data[n] != '\0' && texts % 2 == 0)
                    cut = n;
            }
        if (cut == 0) {
            damaged += header + data;
            continue;
        }
        const int32_t cutSize = static_cast<int32_t>(cut);
        std::memcpy(header.data(), &cutSize, 4);
        damaged += header + data.substr(0, cut);
        cutOne = true;
    }
    ASSERT_TRUE(cutOne);
    const std::string path = file("cut.state", damaged);
    const toolrun::sRun r = host(kPlugin, {kGroove, dir + "/out.wav", "--load-state", path, "--settle", "0"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("pelmor-aaxhost: SetChunk("), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("rendered"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(dir + "/out.wav"));
}

// The module copied alone, without the app beside it: the host names the folders the plug-in
// looked in and fails before it renders.
TEST_F(AaxHostPlugin, AModuleWithoutItsAppIsRefusedNamingTheFolderItLookedIn)
{
    fs::create_directories(dir + "/alone");
    fs::copy_file(kPlugin, dir + "/alone/PelmorAAX.so");
    // No display: the plug-in's alert goes to its log, not to a box that waits for a click.
    const toolrun::sRun r = toolrun::runTool(
        "/usr/bin/env", {"-u", "DISPLAY", kBin + "/pelmor-aaxhost", dir + "/alone/PelmorAAX.so", kGroove, dir + "/out.wav"},
        dir + "/host");
    EXPECT_EQ(r.exitCode, 1);
    const std::string expected = ": The plug-in's app is missing: it was looked for in " + dir +
                                 "/alone/installData/installData_app (beside the plug-in) and in ";
    // With no display the plug-in says its alert itself, under its caption; the host adds no second line.
    EXPECT_NE(r.err.find(expected), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(fs::exists(dir + "/out.wav"));
}

// A song whose tempo changes (120, then 60 quarter notes a minute from beat 4) plays its hits
// where its tempo map puts them, as through the render tool.
TEST_F(AaxHostPlugin, ASongWhoseTempoChangesRendersAsTheRenderToolRendersIt)
{
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        const std::string song = dir + "/tempo.mid", want = dir + "/render.wav", got = dir + "/host.wav";
        temposong::write(song, temposong::tempoChangeSong(type));
        const toolrun::sRun r = render({song, want});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const toolrun::sRun h = host(kPlugin, {song, got, "--settle", "0"});
        ASSERT_EQ(h.exitCode, 0) << h.out << h.err;
        const int latency = numberAfter(h.out, "parameters:", "latency");
        ASSERT_GE(latency, 0) << h.out;
        const auto a = toolrun::readWavChannels(want);
        const auto b = toolrun::readWavChannels(got);
        ASSERT_EQ(a.size(), 18u);
        ASSERT_EQ(b.size(), 18u);
        ASSERT_EQ(a[0].size(), static_cast<size_t>(std::llround(temposong::kLastEventSeconds * 48000.0)) + 96000u);
        // The host's file holds the latency ahead of the same end.
        ASSERT_EQ(b[0].size(), a[0].size() + static_cast<size_t>(latency));
        for (size_t c = 0; c < 18; ++c)
            for (size_t i = 0; i + static_cast<size_t>(latency) < a[c].size(); ++i)
                ASSERT_EQ(b[c][i + static_cast<size_t>(latency)], a[c][i]) << "channel " << c << " frame " << i;
    }
}

// The plug-in tells the host which notes reached no kit piece, and the host says it once.
TEST_F(AaxHostPlugin, TheHostNamesTheNotesThatReachedNoPiece)
{
    temposong::write(dir + "/stray.mid", temposong::strayNotesSong());
    const toolrun::sRun h = host(kPlugin, {dir + "/stray.mid", dir + "/stray.wav", "--settle", "0"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.err, std::string("pelmor-aaxhost: ") + temposong::kStrayNotesLine + "\n");
    EXPECT_NE(h.out.find("live plug-in objects at the end: 0"), std::string::npos) << h.out;
}

// The master bypass travels as a packet on the component's data port, which the host must
// hand to the process procedure.
TEST_F(AaxHostPlugin, TheMasterBypassReachesTheProcessingSideThroughItsPort)
{
    const std::string groove = file("short.mid", shortGroove());
    auto peakOf = [](const std::vector<std::vector<float>>& channels) {
        float peak = 0;
        for (const auto& channel : channels)
            for (float v : channel)
                peak = std::max(peak, std::fabs(v));
        return peak;
    };
    const toolrun::sRun playing = host(kPlugin, {groove, dir + "/playing.wav"});
    ASSERT_EQ(playing.exitCode, 0) << playing.out << playing.err;
    const toolrun::sRun bypassed = host(kPlugin, {groove, dir + "/bypassed.wav", "--param", "MasterBypassID=1"});
    ASSERT_EQ(bypassed.exitCode, 0) << bypassed.out << bypassed.err;
    EXPECT_NE(bypassed.out.find(", 1 packets"), std::string::npos) << bypassed.out;
    EXPECT_GT(peakOf(toolrun::readWavChannels(dir + "/playing.wav")), 0.01f);
    EXPECT_EQ(peakOf(toolrun::readWavChannels(dir + "/bypassed.wav")), 0.0f);
}

}  // namespace
