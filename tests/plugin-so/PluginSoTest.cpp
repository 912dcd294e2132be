// Pelmor.so as hosts meet it: loaded with dlopen and driven through its entry point and the
// record (seen through the host tool's own view of the binary interface), and rendered by the
// host tool beside the render tool over the same demo content.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <thread>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "BryAudioFiles.h"
#include "BusyCore.h"
#include "CountingAllocator.h"
#include "HostChild.h"
#include "tools/kitrender/KitRender.h"
#include "TempoSong.h"
#include "ToolRun.h"
#include "WavChannels.h"
#include "tools/host/HostAbi.h"

using namespace hostabi;

namespace {

const std::string kPlugin = PELMOR_PLUGIN_SO;
const std::string kBin = PELMOR_BIN_DIR;
const std::string kAppDir = PELMOR_DEMO_APP_DIR;
const std::string kGroove = std::string(PELMOR_SOURCE_DIR) + "/content/demo/grooves/pop.mid";

std::string scratchDir(const std::string& name)
{
    const std::string dir = std::filesystem::temp_directory_path().string() + "/pelmor-plugin-so-" +
                            std::to_string(::getpid()) + "-" + name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::vector<std::vector<float>> readWav(const std::string& path) { return toolrun::readWavChannels(path); }

std::string lineStarting(const std::string& text, const std::string& start)
{
    size_t at = text.find(start);
    if (at == std::string::npos)
        return {};
    return text.substr(at, text.find('\n', at) - at);
}

// The names of the process's threads.
std::vector<std::string> threadNames()
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') {
                std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
                std::string name;
                std::getline(comm, name);
                names.push_back(name);
            }
        ::closedir(dir);
    }
    return names;
}

int threadCount()
{
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* entry = ::readdir(dir))
            n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n;
}

// ---- the in-process host ----

struct sHostLog {
    int automations = 0, ioChanges = 0, begins = 0, ends = 0;
    TimeInfo time{};
};
sHostLog gLog;

intptr_t hostCallback(PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float)
{
    switch (opcode) {
    case hostop::version:
        return 2400;
    case hostop::automate:
        ++gLog.automations;
        return 0;
    case hostop::ioChanged:
        ++gLog.ioChanges;
        return 1;
    case hostop::beginEdit:
        ++gLog.begins;
        return 1;
    case hostop::endEdit:
        ++gLog.ends;
        return 1;
    case hostop::processLevel:
        return 4;  // offline: the renders compare bit for bit
    case hostop::timeInfo:
        return reinterpret_cast<intptr_t>(&gLog.time);
    default:
        return 0;
    }
}

class PluginSoTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The plug-in's user folders go to a home of the test's own.
        home = scratchDir("home");
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }

    void SetUp() override
    {
        if (!std::filesystem::exists(kPlugin))
            GTEST_SKIP() << "no " << kPlugin;
        gLog = sHostLog{};
        library = ::dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << ::dlerror();
        entry = reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain"));
        ASSERT_NE(entry, nullptr);
    }

    void TearDown() override
    {
        for (PluginRecord* r : records)
            r->dispatcher(r, op::close, 0, 0, nullptr, 0.0f);
        records.clear();
        if (library)
            ::dlclose(library);
    }

    PluginRecord* make()
    {
        PluginRecord* r = entry(&hostCallback);
        if (r) {
            records.push_back(r);
            r->dispatcher(r, op::open, 0, 0, nullptr, 0.0f);
        }
        return r;
    }

    static intptr_t dispatch(PluginRecord* r, int32_t opcode, int32_t index = 0, intptr_t value = 0,
                             void* ptr = nullptr, float opt = 0.0f)
    {
        return r->dispatcher(r, opcode, index, value, ptr, opt);
    }

    static void start(PluginRecord* r, int block)
    {
        dispatch(r, op::setRate, 0, 0, nullptr, 48000.0f);
        dispatch(r, op::setBlock, 0, block);
        dispatch(r, op::mains, 0, 1);
    }

    // One block with a note-on at frame 0 when asked; returns the block's peak.
    static float block(PluginRecord* r, int frames, int64_t at, bool note)
    {
        gLog.time = TimeInfo{};
        gLog.time.samplePos = static_cast<double>(at);
        gLog.time.sampleRate = 48000.0;
        gLog.time.tempo = 120.0;
        gLog.time.ppqPos = at / 48000.0 * 2.0;
        gLog.time.timeSigNumerator = gLog.time.timeSigDenominator = 4;
        gLog.time.flags = kTimePlaying | kTimePpqValid | kTimeTempoValid | kTimeSigValid;
        if (note) {
            MidiEvent e{};
            e.type = kMidiType;
            e.byteSize = sizeof(e);
            e.data[0] = 0x99;
            e.data[1] = 38;
            e.data[2] = 120;
            EventList list{};
            list.count = 1;
            list.events[0] = &e;
            dispatch(r, op::events, 0, 0, &list);
        }
        std::vector<std::vector<float>> out(static_cast<size_t>(r->outputCount), std::vector<float>(static_cast<size_t>(frames)));
        std::vector<float*> pointers;
        for (auto& c : out)
            pointers.push_back(c.data());
        r->process(r, nullptr, pointers.data(), frames);
        float peak = 0.0f;
        for (auto& c : out)
            for (float v : c) {
                EXPECT_TRUE(std::isfinite(v));
                peak = std::max(peak, std::fabs(v));
            }
        return peak;
    }

    static std::string home;
    void* library = nullptr;
    EntryPoint entry = nullptr;
    std::vector<PluginRecord*> records;
};
std::string PluginSoTest::home;

TEST_F(PluginSoTest, ExportsOnlyItsEntryPointsAndShowsTheDemoInstrument)
{
    EXPECT_NE(::dlsym(library, "main"), nullptr);
    for (const char* hidden : {"createPluginFilter", "_Z18createPluginFilterv", "_ZN11Vst2Adapter6createEPFlP15VstEffectRecordiilPvfE"})
        EXPECT_EQ(::dlsym(library, hidden), nullptr) << hidden;
    EXPECT_EQ(entry(nullptr), nullptr);  // no host, no effect
    // A host that answers no version gets no effect either.
    EXPECT_EQ(entry([](PluginRecord*, int32_t, int32_t, intptr_t, void*, float) -> intptr_t { return 0; }), nullptr);
    PluginRecord* r = make();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->magic, kMagic);
    EXPECT_EQ(r->inputCount, 0);
    EXPECT_EQ(r->outputCount, 18);
    EXPECT_EQ(r->flags & (kFlagReplacing | kFlagChunks | kFlagInstrument), kFlagReplacing | kFlagChunks | kFlagInstrument);
    EXPECT_EQ(r->id, 0x78547132);  // "xTq2"
    EXPECT_EQ(r->pluginVersion, 219);
    EXPECT_GT(r->parameterCount, 0);
    char name[64] = {};
    EXPECT_EQ(dispatch(r, op::effectName, 0, 0, name), 1);
    EXPECT_STREQ(name, "Brontal 2");
    EXPECT_EQ(dispatch(r, op::vendorName, 0, 0, name), 1);
    EXPECT_STREQ(name, "Vemora Audio");
    for (int c = 0; c < r->outputCount; ++c) {
        PinProperties pin{};
        EXPECT_EQ(dispatch(r, op::outputPin, c, 0, &pin), 1) << c;
        EXPECT_GT(std::strlen(pin.label), 0u) << c;
    }
    PinProperties pin{};
    EXPECT_EQ(dispatch(r, op::outputPin, 18, 0, &pin), 0);
}

TEST_F(PluginSoTest, ParametersRoundTripThroughTheRecord)
{
    PluginRecord* r = make();
    ASSERT_NE(r, nullptr);
    for (int i = 0; i < r->parameterCount; ++i) {
        char name[128] = {}, display[128] = {}, label[128] = {};
        dispatch(r, op::paramName, i, 0, name);
        EXPECT_GT(std::strlen(name), 0u) << i;
        EXPECT_LE(std::strlen(name), 32u) << i;
        dispatch(r, op::paramDisplay, i, 0, display);
        EXPECT_LE(std::strlen(display), 24u) << i;
        dispatch(r, op::paramLabel, i, 0, label);
        EXPECT_LE(std::strlen(label), 24u) << i;
        const float before = r->getParameter(r, i);
        EXPECT_TRUE(before >= 0.0f && before <= 1.0f) << i;
        r->setParameter(r, i, before);
        EXPECT_EQ(r->getParameter(r, i), before) << i;
    }
    // Indexes out of range: no change, reads of 0, empty texts.
    for (int32_t i : {-1, r->parameterCount, INT_MAX, INT_MIN}) {
        r->setParameter(r, i, 0.5f);
        EXPECT_EQ(r->getParameter(r, i), 0.0f) << i;
        char text[64];
        std::memset(text, 'x', sizeof(text));
        dispatch(r, op::paramName, i, 0, text);
        EXPECT_EQ(text[0], 0) << i;
    }
}

TEST_F(PluginSoTest, AStateChunkOfOneInstanceRestoresAnother)
{
    PluginRecord* a = make();
    PluginRecord* b = make();
    ASSERT_TRUE(a && b);
    const int index = 0;
    const float changed = a->getParameter(a, index) > 0.5f ? 0.0f : 1.0f;
    a->setParameter(a, index, changed);
    void* data = nullptr;
    const intptr_t size = dispatch(a, op::getChunk, 0, 0, &data);
    ASSERT_GT(size, 4);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(data), 4), "PELM");
    const std::vector<uint8_t> chunk(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    EXPECT_NE(b->getParameter(b, index), a->getParameter(a, index));
    EXPECT_EQ(dispatch(b, op::setChunk, 0, size, const_cast<uint8_t*>(chunk.data())), 1);
    EXPECT_EQ(b->getParameter(b, index), a->getParameter(a, index));
}

// Damaged chunks (random bytes, a state cut short inside a key or a value or after one, a
// number that is letters) are refused: the host hears of it (setChunk answers 0) and the
// instance keeps the state it had.
TEST_F(PluginSoTest, ADamagedChunkIsRefusedAndChangesNothing)
{
    PluginRecord* a = make();
    PluginRecord* b = make();
    ASSERT_TRUE(a && b);
    a->setParameter(a, 0, 0.2f);
    auto chunkOf = [](PluginRecord* r) {
        void* data = nullptr;
        const intptr_t size = dispatch(r, op::getChunk, 0, 0, &data);
        return size > 0 && data ? std::vector<uint8_t>(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size)
                                : std::vector<uint8_t>();
    };
    const std::vector<uint8_t> saved = chunkOf(a);
    ASSERT_GT(saved.size(), 600u);
    // Where a cut falls: inside a key (an even count of texts ended before it) or a value.
    auto cutInside = [&saved](bool key) {
        size_t texts = 0;
        for (size_t n = 5; n < saved.size(); ++n) {
            texts += saved[n - 1] == 0;
            if (n >= 300 && saved[n - 1] != 0 && saved[n] != 0 && (texts % 2 == 0) == key)
                return std::vector<uint8_t>(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(n));
        }
        return std::vector<uint8_t>();
    };
    std::vector<uint8_t> random(2000);
    uint32_t seed = 12345;
    for (uint8_t& byte : random)
        byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    const std::vector<uint8_t> first300(saved.begin(), saved.begin() + 300);
    // Cut right after a value: it ends as a whole state would, and only its pair count tells.
    std::vector<uint8_t> afterAValue;
    for (size_t n = 4, texts = 0; n < saved.size() && afterAValue.empty(); ++n)
        if (saved[n] == 0 && ++texts % 2 == 0 && n >= 300)
            afterAValue.assign(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(n + 1));
    // The master volume's number replaced by letters.
    std::vector<uint8_t> letters;
    const std::string key("Master Volume", 14);  // with its zero byte
    const auto at = std::search(saved.begin(), saved.end(), key.begin(), key.end());
    if (at != saved.end()) {
        const auto value = at + static_cast<std::ptrdiff_t>(key.size());
        letters.assign(saved.begin(), value);
        letters.insert(letters.end(), 11, 'x');
        letters.insert(letters.end(), std::find(value, saved.end(), uint8_t(0)), saved.end());
    }
    struct sCase {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const sCase cases[] = {
        {"2000 random bytes", random},
        {"the first 300 bytes", first300},
        {"cut inside a key", cutInside(true)},
        {"cut inside a value", cutInside(false)},
        {"the magic alone and a key", {'P', 'E', 'L', 'M', 'K', 'i', 't'}},
        {"cut right after a value", afterAValue},
        {"a volume that is no number", letters},
    };
    const std::vector<uint8_t> before = chunkOf(b);
    ASSERT_FALSE(before.empty());
    ASSERT_NE(before, saved);
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty());
        std::vector<uint8_t> bytes = c.bytes;
        EXPECT_EQ(dispatch(b, op::setChunk, 0, static_cast<intptr_t>(bytes.size()), bytes.data()), 0);
        EXPECT_TRUE(chunkOf(b) == before);
        EXPECT_NE(b->getParameter(b, 0), 0.2f);
    }
    std::vector<uint8_t> whole = saved;
    EXPECT_EQ(dispatch(b, op::setChunk, 0, static_cast<intptr_t>(whole.size()), whole.data()), 1);
    EXPECT_EQ(b->getParameter(b, 0), 0.2f);
}

TEST_F(PluginSoTest, TwoInstancesPlayBesideEachOtherAndLeaveNoThreadBehind)
{
    const int threadsBefore = threadCount();
    {
        PluginRecord* a = make();
        PluginRecord* b = make();
        ASSERT_TRUE(a && b);
        start(a, 256);
        start(b, 512);
        float peakA = 0.0f, peakB = 0.0f;
        for (int i = 0; i < 400; ++i) {
            peakA = std::max(peakA, block(a, 256, int64_t(i) * 256, i % 50 == 0));
            if (i % 2 == 0)
                peakB = std::max(peakB, block(b, 512, int64_t(i / 2) * 512, i % 100 == 0));
            if (i % 20 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));  // idle ticks swap the kit in
        }
        EXPECT_GT(peakA, 0.0f);
        EXPECT_GT(peakB, 0.0f);
        EXPECT_GT(threadCount(), threadsBefore);
    }
    for (PluginRecord* r : records)
        dispatch(r, op::close);
    records.clear();
    ::dlclose(library);
    library = nullptr;
    // Threads that end are reaped a little after they join.
    for (int i = 0; i < 100 && threadCount() > threadsBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadCount(), threadsBefore);
}

// Crash reports and profilers name the plug-in's own threads, never the host's.
TEST_F(PluginSoTest, ThePluginsOwnThreadsCarryItsNames)
{
    PluginRecord* r = make();
    ASSERT_NE(r, nullptr);
    start(r, 256);
    // The idle tick names its thread at its first tick, which a loaded machine may hold back.
    const char* const wanted[] = {"pelmor-message", "pelmor-idletick", "pelmor-samples"};
    std::vector<std::string> names;
    auto allNamed = [&] {
        names = threadNames();
        for (const char* name : wanted)
            if (std::find(names.begin(), names.end(), name) == names.end())
                return false;
        return true;
    };
    for (int i = 0; i < 40 || (i < 2000 && !allNamed()); ++i) {
        block(r, 256, int64_t(i) * 256, i == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    allNamed();
    std::string all;
    for (const std::string& n : names)
        all += n + ",";
    for (const char* name : wanted)
        EXPECT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name << " not among " << all;
}

// A program the host starts inherits nothing the plug-in opened: not its log, not the message
// thread's sockets.
TEST_F(PluginSoTest, WhatThePluginOpensIsClosedOnExec)
{
    auto openFds = [] {
        std::vector<int> fds;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != ::dirfd(dir))
                    fds.push_back(std::atoi(entry->d_name));
            ::closedir(dir);
        }
        return fds;
    };
    const std::vector<int> before = openFds();
    PluginRecord* r = make();
    ASSERT_NE(r, nullptr);
    start(r, 256);
    for (int i = 0; i < 40; ++i) {
        block(r, 256, int64_t(i) * 256, i == 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    int opened = 0;
    for (int fd : openFds()) {
        if (std::find(before.begin(), before.end(), fd) != before.end())
            continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0)
            continue;  // closed meanwhile
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        (void)!::readlink(link.c_str(), target, sizeof target - 1);
        // A sanitizer's runtime talks to its symbolizer through pipes of its own.
        if (hostchild::kSanitizerExitSeconds > 0 && std::string(target).rfind("pipe:", 0) == 0)
            continue;
        ++opened;
        EXPECT_NE(flags & FD_CLOEXEC, 0) << "descriptor " << fd << " (" << target << ") is inherited";
    }
    EXPECT_GT(opened, 0);
}

TEST_F(PluginSoTest, BadInputThroughTheRecordIsSafe)
{
    PluginRecord* r = make();
    ASSERT_NE(r, nullptr);
    // Processing before resume, then bad process calls after it.
    block(r, 64, 0, true);
    start(r, 128);
    std::vector<std::vector<float>> out(18, std::vector<float>(128 * 9 + 7));
    std::vector<float*> pointers;
    for (auto& c : out)
        pointers.push_back(c.data());
    r->process(r, nullptr, pointers.data(), 0);
    r->process(r, nullptr, pointers.data(), -1);
    r->process(r, nullptr, nullptr, 128);
    r->process(r, nullptr, pointers.data(), 128 * 9 + 7);
    pointers[3] = nullptr;
    r->process(r, nullptr, pointers.data(), 128);

    // Events outside the block, system-exclusive ones, nonsense counts.
    std::vector<MidiEvent> events(4);
    const int32_t frames[] = {-100, 100000, 5, INT_MAX};
    for (size_t i = 0; i < events.size(); ++i) {
        events[i].type = i == 2 ? 6 : kMidiType;
        events[i].byteSize = sizeof(MidiEvent);
        events[i].deltaFrames = frames[i];
        events[i].data[0] = 0x99;
        events[i].data[1] = 0xFF;  // a data byte with its top bit set
        events[i].data[2] = 0x80;
    }
    std::vector<uint8_t> listBytes(offsetof(EventList, events) + sizeof(MidiEvent*) * 8000, 0);
    auto* list = reinterpret_cast<EventList*>(listBytes.data());
    MidiEvent** entries = list->events;  // room for 8000 was allocated above
    for (size_t i = 0; i < events.size(); ++i)
        entries[i] = &events[i];
    for (int32_t count : {4, -1, INT_MIN, INT_MAX}) {
        list->count = count;
        dispatch(r, op::events, 0, 0, list);
        block(r, 128, 0, false);
    }
    dispatch(r, op::events, 0, 0, nullptr);

    // Chunks of bad sizes and damaged bytes.
    std::vector<uint8_t> junk(4096);
    for (size_t i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<uint8_t>(i * 131 + 7);
    std::memcpy(junk.data(), "PELM", 4);
    const float before = r->getParameter(r, 0);
    for (intptr_t size : {intptr_t(0), intptr_t(-1), intptr_t(-4096), intptr_t(1) << 40, intptr_t(4), intptr_t(12),
                          intptr_t(4096)})
        dispatch(r, op::setChunk, 0, size, junk.data());
    dispatch(r, op::setChunk, 0, 16, nullptr);
    EXPECT_EQ(r->getParameter(r, 0), before);

    // Opcodes out of range, with and without room for an answer.
    char text[512] = {};
    for (int32_t opcode : {-1, INT_MIN, 80, 99, 1000, INT_MAX}) {
        EXPECT_EQ(dispatch(r, opcode, 0, 0, nullptr), 0) << opcode;
        EXPECT_EQ(dispatch(r, opcode, -1, -1, text, 1e30f), 0) << opcode;
    }
    EXPECT_GE(block(r, 128, 128, true), 0.0f);
}

// The process's resident memory in kB, once the allocator has given back the free memory it
// keeps (it varies by several MB between rounds otherwise).
long residentKb()
{
    ::malloc_trim(0);
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

// The allocator's bytes in use: what the process holds, apart from the free memory the allocator
// keeps and from pages that were never touched (a buffer that no one writes hardly moves the
// resident memory).
size_t heapInUse()
{
    return ::mallinfo2().uordblks;
}

// The process's open file descriptors.
int openDescriptors()
{
    int n = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (dirent* entry = ::readdir(dir))
            n += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return n - 1;  // the directory's own
}

// Hosts unload a VST2 library with its last instance (Ardour does) and load it again for the
// next one: what the library's statics held (the log's buffer and file, the store list, the
// globals' state, the idle timers, the display connection) goes with it each time, and a library
// loaded again plays. The first rounds settle the allocator; after them, 120 rounds may not add
// 8 MB of heap in use (a round that kept the log's buffer alone would add 120 MB), 16
// descriptors (a round that kept the log's file and its lock would add 240), nor 30 MB of
// resident memory. The C library's per-thread arenas (one more now and then as each round's
// threads start, up to eight per core) keep pages that no object holds: two arenas keep the
// resident figure to what is held, as the heap figure is.
TEST_F(PluginSoTest, AHostThatLoadsAndUnloadsThePluginInRoundsDoesNotGrow)
{
    ::mallopt(M_ARENA_MAX, 2);
    ::dlclose(library);
    library = nullptr;
    // A host that plays live: its blocks never wait for the kit.
    const HostCallback live = [](PluginRecord*, int32_t opcode, int32_t, intptr_t, void*, float) -> intptr_t {
        return opcode == hostop::version ? 2400 : 0;
    };
    constexpr int kRounds = 150, kSettled = 30;
    long settled = 0;
    size_t heapSettled = 0;
    int descriptorsSettled = 0;
    for (int round = 1; round <= kRounds; ++round) {
        void* lib = ::dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib, nullptr) << "round " << round << ": " << ::dlerror();
        const auto mainEntry = reinterpret_cast<EntryPoint>(::dlsym(lib, "VSTPluginMain"));
        ASSERT_NE(mainEntry, nullptr);
        PluginRecord* r = mainEntry(live);
        ASSERT_NE(r, nullptr) << "round " << round;
        dispatch(r, op::open);
        start(r, 256);
        float peak = 0.0f;
        if (round < kRounds) {
            for (int i = 0; i < 4; ++i)
                block(r, 256, int64_t(i) * 256, i == 0);
        } else {
            // The library loaded once more plays its kit (the idle ticks swap it in).
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int i = 0; peak == 0.0f && std::chrono::steady_clock::now() < end; ++i) {
                peak = std::max(peak, block(r, 256, int64_t(i) * 256, i % 50 == 0));
                if (i % 20 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        dispatch(r, op::mains, 0, 0);
        dispatch(r, op::close);
        ::dlclose(lib);
        if (round == kSettled) {
            settled = residentKb();
            heapSettled = heapInUse();
            descriptorsSettled = openDescriptors();
        }
        if (round == kRounds) {
            EXPECT_GT(peak, 0.0f) << "the library loaded again played nothing";
        }
    }
    const long grown = residentKb() - settled;
    const double heapGrown = (static_cast<double>(heapInUse()) - static_cast<double>(heapSettled)) / 1024.0;
    const int descriptorsGrown = openDescriptors() - descriptorsSettled;
    ASSERT_GT(settled, 0);
    ASSERT_GT(heapSettled, 0u);
    std::printf("resident memory: %+.1f MB over rounds %d to %d (%.3f MB a round)\n", grown / 1024.0, kSettled, kRounds,
                grown / 1024.0 / (kRounds - kSettled));
    std::printf("heap in use: %+.1f kB (%.1f kB a round); open descriptors: %d, %+d\n", heapGrown,
                heapGrown / (kRounds - kSettled), descriptorsSettled, descriptorsGrown);
    EXPECT_LE(heapGrown, 8.0 * 1024) << "kB of heap in use added over " << kRounds - kSettled << " rounds";
    EXPECT_LE(descriptorsGrown, 16) << "descriptors opened over " << kRounds - kSettled << " rounds";
    EXPECT_LE(grown, 30L * 1024) << "kB added over " << kRounds - kSettled << " rounds";
}

// ---- the host tool beside the render tool ----

class PluginSoRenderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        const std::string home = scratchDir("render-home");
        ::setenv("HOME", home.c_str(), 1);
    }
    void SetUp() override
    {
        if (!std::filesystem::exists(kPlugin) || !std::filesystem::exists(kAppDir + "/Params.csv"))
            GTEST_SKIP() << "needs Pelmor.so and the demo content";
        dir = scratchDir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
    void TearDown() override
    {
        if (!HasFailure() && !dir.empty())
            std::filesystem::remove_all(dir);
    }
    toolrun::sRun host(std::vector<std::string> args)
    {
        args.insert(args.begin(), kPlugin);
        return toolrun::runTool(kBin + "/pelmor-host", args, dir + "/host");
    }
    toolrun::sRun render(std::vector<std::string> args)
    {
        args.insert(args.begin(), kAppDir);
        return toolrun::runTool(kBin + "/pelmor-render", args, dir + "/render");
    }
    static int latencyOf(const std::string& out)
    {
        const std::string line = lineStarting(out, "product:");
        const size_t at = line.find("latency ");
        return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 8);
    }

    std::string dir;
};

// The host tool's loop, in this process: the same events per block at their frames and the
// same running transport, played at once after resume (the host renders offline, so the
// plug-in waits for its kit itself).
struct sInProcessRender {
    std::vector<std::vector<float>> out;
    int latency = -1;
    long allocations = -1;
    std::string channelNames;
};

// Two renders the same bit for bit. memcmp reads each channel as one range, which
// ThreadSanitizer checks once: checked sample by sample, a comparison there took over 15 minutes
// when a reset of its runtime had left stale entries over a render, each one re-checked and
// dropped as spurious.
bool sameSamples(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t c = 0; c < a.size(); ++c)
        if (a[c].size() != b[c].size() || std::memcmp(a[c].data(), b[c].data(), a[c].size() * sizeof(float)) != 0)
            return false;
    return true;
}

// setup runs on the opened record before resume (to set parameters or load a state).
sInProcessRender renderInProcess(EntryPoint entry, const std::string& midiPath, int blockFrames,
                                 const std::function<void(PluginRecord*)>& setup = nullptr,
                                 std::vector<uint8_t>* savedState = nullptr)
{
    sInProcessRender result;
    double bpm = 120.0;
    const std::vector<kitrender::sTimedEvent> events = kitrender::midiFileToFrames(midiPath, 48000.0, &bpm);
    PluginRecord* r = entry(&hostCallback);
    if (!r)
        return result;
    auto dispatch = [r](int32_t opcode, int32_t index = 0, intptr_t value = 0, void* ptr = nullptr, float opt = 0.0f) {
        return r->dispatcher(r, opcode, index, value, ptr, opt);
    };
    dispatch(op::open);
    dispatch(op::setRate, 0, 0, nullptr, 48000.0f);
    dispatch(op::setBlock, 0, blockFrames);
    result.channelNames = "output channels:";
    for (int c = 0; c < r->outputCount; ++c) {
        PinProperties pin{};
        dispatch(op::outputPin, c, 0, &pin);
        result.channelNames += std::string(c ? "," : "") + " " + std::to_string(c + 1) + " " + pin.label;
    }
    if (setup)
        setup(r);
    dispatch(op::mains, 0, 1);
    result.latency = r->latency;

    const int64_t frames = events.empty() ? 48000 : events.back().frame + 96000;
    const size_t outputs = static_cast<size_t>(r->outputCount);
    result.out.assign(outputs, std::vector<float>(static_cast<size_t>(frames)));
    std::vector<std::vector<float>> buffers(outputs, std::vector<float>(static_cast<size_t>(blockFrames)));
    std::vector<float*> pointers;
    for (auto& b : buffers)
        pointers.push_back(b.data());
    std::vector<MidiEvent> slots(events.size() + 1);
    std::vector<uint8_t> listBytes(offsetof(EventList, events) + sizeof(MidiEvent*) * (events.size() + 1));
    auto* list = reinterpret_cast<EventList*>(listBytes.data());
    size_t next = 0;
    testalloc::gOnlyThread = std::this_thread::get_id();
    testalloc::gAllocations = 0;
    testalloc::gCounting = true;
    for (int64_t start = 0; start < frames; start += blockFrames) {
        const int n = static_cast<int>(std::min<int64_t>(blockFrames, frames - start));
        TimeInfo& t = gLog.time;
        t = TimeInfo{};
        t.samplePos = static_cast<double>(start);
        t.sampleRate = 48000.0;
        t.tempo = bpm;
        t.ppqPos = t.samplePos / 48000.0f * bpm / 60.0;
        t.barStartPos = std::floor(t.ppqPos / 4.0) * 4.0;
        t.timeSigNumerator = t.timeSigDenominator = 4;
        t.flags = kTimePlaying | kTimePpqValid | kTimeTempoValid | kTimeBarsValid | kTimeSigValid |
                  (start == 0 ? kTimeChanged : 0);
        int32_t count = 0;
        for (; next < events.size() && events[next].frame < start + n; ++next, ++count) {
            MidiEvent& e = slots[static_cast<size_t>(count)];
            e = MidiEvent{};
            e.type = kMidiType;
            e.byteSize = sizeof(MidiEvent);
            e.deltaFrames = static_cast<int32_t>(std::max<int64_t>(0, events[next].frame - start));
            e.data[0] = events[next].event.status;
            e.data[1] = events[next].event.data1;
            e.data[2] = events[next].event.data2;
            list->events[count] = &e;
        }
        list->count = count;
        if (count > 0)
            dispatch(op::events, 0, 0, list);
        r->process(r, nullptr, pointers.data(), n);
        for (size_t c = 0; c < outputs; ++c)
            std::copy(buffers[c].begin(), buffers[c].begin() + n, result.out[c].begin() + start);
    }
    testalloc::gCounting = false;
    testalloc::gOnlyThread = std::thread::id();
    result.allocations = testalloc::gAllocations;
    if (savedState) {
        void* data = nullptr;
        const intptr_t size = dispatch(op::getChunk, 0, 0, &data);
        if (size > 0 && data)
            savedState->assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }
    dispatch(op::mains, 0, 0);
    dispatch(op::close);
    return result;
}

TEST_F(PluginSoRenderTest, TheDemoGrooveThroughTheRecordAndTheHostToolIsTheRenderToolsAtEveryBlockSizeWithoutAllocating)
{
    void* library = ::dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto entry = reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain"));
    ASSERT_NE(entry, nullptr);
    for (int blockFrames : {32, 441, 512, 4096}) {
        SCOPED_TRACE("block " + std::to_string(blockFrames));
        const std::string blockText = std::to_string(blockFrames);
        const std::string renderWav = dir + "/render-" + blockText + ".wav";
        const toolrun::sRun r = render({kGroove, renderWav, "--block", blockText, "--rate", "48000"});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const std::string hostWav = dir + "/host-" + blockText + ".wav";
        const toolrun::sRun h = host({kGroove, hostWav, "--block", blockText, "--rate", "48000", "--settle", "0"});
        ASSERT_EQ(h.exitCode, 0) << h.out << h.err;
        const sInProcessRender got = renderInProcess(entry, kGroove, blockFrames);
        EXPECT_EQ(got.channelNames, lineStarting(r.out, "output channels:"));
        EXPECT_EQ(got.allocations, 0);
        ASSERT_GE(got.latency, 0);
        const auto want = readWav(renderWav);
        ASSERT_EQ(got.out.size(), 18u);
        ASSERT_EQ(want.size(), 18u);
        // The plug-in's output lags by its latency; the render tool drops that much.
        const size_t frames = std::min(got.out[0].size() - static_cast<size_t>(got.latency), want[0].size());
        ASSERT_GT(frames, 48000u);
        float peak = 0.0f;
        for (size_t c = 0; c < 18; ++c)
            for (size_t i = 0; i < frames; ++i) {
                ASSERT_EQ(got.out[c][i + static_cast<size_t>(got.latency)], want[c][i]) << "channel " << c << " frame " << i;
                peak = std::max(peak, std::fabs(want[c][i]));
            }
        EXPECT_GT(peak, 0.01f);
        // And the host tool, which writes what the plug-in gives, latency and all.
        EXPECT_EQ(latencyOf(h.out), got.latency);
        const auto hosted = readWav(hostWav);
        ASSERT_EQ(hosted.size(), 18u);
        ASSERT_GE(hosted[0].size(), frames + static_cast<size_t>(got.latency));
        for (size_t c = 0; c < 18; ++c)
            for (size_t i = 0; i < frames; ++i)
                ASSERT_EQ(hosted[c][i + static_cast<size_t>(got.latency)], want[c][i]) << "channel " << c << " frame " << i;
    }
    ::dlclose(library);
}

// A batch renderer plays as soon as it has loaded the plug-in. Told that the host renders
// offline, the plug-in waits for its kit itself, so the render is exact from its first block,
// also when the host has one processor and a busy thread shares it. The plug-in's sample loads
// are slowed for this, so that the kit is still loading when the host starts playing.
TEST_F(PluginSoRenderTest, AHostThatPlaysAtOnceGetsTheRenderToolsOutputOnAQuietAndABusyCore)
{
    const std::string renderWav = dir + "/render.wav", hostWav = dir + "/host.wav";
    const toolrun::sRun r = render({kGroove, renderWav, "--block", "512", "--rate", "48000"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto want = readWav(renderWav);
    ASSERT_EQ(want.size(), 18u);
    busycore::expectTheSameRenderOnAQuietAndABusyCore(
        want, hostWav, {"64", "1024"},
        [&](const char* block) {
            return host({kGroove, hostWav, "--block", block, "--rate", "48000", "--settle", "0"});
        },
        latencyOf);
}

TEST_F(PluginSoRenderTest, AHostThatAsksForTheStereoMixAloneGetsTheMixChannels)
{
    void* library = ::dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto entry = reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain"));
    ASSERT_NE(entry, nullptr);
    const sInProcessRender all = renderInProcess(entry, kGroove, 512);
    intptr_t accepted = -1;
    const sInProcessRender stereo = renderInProcess(entry, kGroove, 512, [&accepted](PluginRecord* r) {
        std::vector<int32_t> in(2, 0), out(2 + 2 * 28, 0);  // layout heads and two channel entries
        out[1] = 2;
        accepted = r->dispatcher(r, 42, 0, reinterpret_cast<intptr_t>(in.data()), out.data(), 0.0f);
    });
    EXPECT_EQ(accepted, 1);
    ASSERT_EQ(all.out.size(), 18u);
    ASSERT_EQ(stereo.out.size(), 2u);
    EXPECT_TRUE(sameSamples(stereo.out, {all.out[0], all.out[1]}));
    ::dlclose(library);
}

// Hosts often quit with instances still open: the plug-in's own threads must let the process
// exit as the host asks, never abort it.
TEST_F(PluginSoRenderTest, AHostThatExitsWithAnInstanceAliveExitsAsItAsks)
{
    const toolrun::sRun h = host({kGroove, dir + "/host.wav", "--block", "512", "--settle", "0", "--exit-with-instance"});
    EXPECT_EQ(h.exitCode, 0) << h.out << h.err;
    EXPECT_NE(h.out.find("rendered"), std::string::npos) << h.out;
}

// The whole-process measure of an open: one open plays its first block with the kit in, a pair
// of libraries runs in turn, and what is wrong is said with its exit code.
TEST_F(PluginSoRenderTest, TheOpenOnceToolOpensTheInstrumentAndPairsTwoLibraries)
{
    struct sCase {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const std::string missing = dir + "/none/Pelmor.so";
    const sCase cases[] = {
        {{kPlugin, "--memory"}, 0, "Threads:"},
        {{"--pair", kPlugin, kPlugin, "--pairs", "1", "--home", dir}, 0, "median of per-pair ratios B/A over 1 pairs"},
        {{missing}, 1, "could not load"},
        {{"--pair", kPlugin}, 2, "--pair needs two plug-in libraries"},
        {{kPlugin, "--block", "5"}, 2, "--block must be"},
        {{kPlugin, "--pairs"}, 2, "--pairs needs a value"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0]);
        const toolrun::sRun run = toolrun::runTool(kBin + "/pelmor-open-once", c.args, dir + "/open-once");
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    }
}

TEST_F(PluginSoRenderTest, TheHostToolNamesTheDemoChannelsAsTheRenderToolDoes)
{
    const toolrun::sRun h = host({kGroove, dir + "/host.wav", "--block", "512"});
    ASSERT_EQ(h.exitCode, 0) << h.out << h.err;
    const toolrun::sRun r = render({kGroove, dir + "/render.wav", "--block", "512"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(lineStarting(h.out, "output channels:"), lineStarting(r.out, "output channels:"));
    EXPECT_NE(lineStarting(h.out, "output channels:").find("Kick"), std::string::npos) << h.out;
    EXPECT_NE(h.out.find("0 inputs, 18 outputs"), std::string::npos) << h.out;
    EXPECT_EQ(readWav(dir + "/host.wav").size(), 18u);
}

// The demo's parameters go by name, in any case, as in the render tool, and both tools list
// them alike; a name that is not there is refused with the nearest ones.
TEST_F(PluginSoRenderTest, TheHostToolTakesTheKickVolumeByItsName)
{
    const toolrun::sRun list = host({"--list-params"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    EXPECT_NE(toolrun::listRow(list.out, "1").find(" Kick Volume "), std::string::npos) << list.out;
    EXPECT_NE(toolrun::listRow(list.out, "31").find(" Groove Play "), std::string::npos) << list.out;
    const toolrun::sRun renderList = render({"--list-params"});
    ASSERT_EQ(renderList.exitCode, 0) << renderList.err;
    EXPECT_EQ(list.out, renderList.out);

    const std::string song = dir + "/tempo.mid";
    temposong::write(song, temposong::tempoChangeSong(1));
    const toolrun::sRun byIndex = host({song, dir + "/index.wav", "--param", "1=0.5"});
    ASSERT_EQ(byIndex.exitCode, 0) << byIndex.err;
    EXPECT_NE(lineStarting(byIndex.out, "param ").find("param 1 Kick Volume = "), std::string::npos) << byIndex.out;
    for (const char* name : {"Kick Volume", "kick volume"}) {
        SCOPED_TRACE(name);
        const toolrun::sRun byName = host({song, dir + "/name.wav", "--param", std::string(name) + "=0.5"});
        ASSERT_EQ(byName.exitCode, 0) << byName.err;
        EXPECT_EQ(lineStarting(byName.out, "param "), lineStarting(byIndex.out, "param "));
        EXPECT_TRUE(sameSamples(readWav(dir + "/name.wav"), readWav(dir + "/index.wav")));
    }
    const toolrun::sRun unknown = host({song, dir + "/out.wav", "--param", "Kick Volum=0.5"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_EQ(unknown.err.rfind("pelmor-host: No such parameter (Kick Volum); the nearest: \"Kick Volume\", ", 0), 0u)
        << unknown.err;
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.wav"));
}

TEST_F(PluginSoRenderTest, AStateSavedByOneInstanceRestoresAnotherToTheSameRender)
{
    void* library = ::dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    const auto entry = reinterpret_cast<EntryPoint>(::dlsym(library, "VSTPluginMain"));
    ASSERT_NE(entry, nullptr);
    std::vector<uint8_t> state;
    // Master volume down: a render of its own.
    const sInProcessRender first = renderInProcess(entry, kGroove, 512, [](PluginRecord* r) { r->setParameter(r, 0, 0.2f); },
                                                   &state);
    ASSERT_GT(state.size(), 4u);
    EXPECT_EQ(std::string(state.begin(), state.begin() + 4), "PELM");
    const sInProcessRender plain = renderInProcess(entry, kGroove, 512);
    const sInProcessRender restored = renderInProcess(entry, kGroove, 512, [&state](PluginRecord* r) {
        r->dispatcher(r, op::setChunk, 0, static_cast<intptr_t>(state.size()), state.data(), 0.0f);
    });
    ASSERT_EQ(first.out.size(), 18u);
    EXPECT_TRUE(sameSamples(first.out, restored.out));
    EXPECT_FALSE(sameSamples(first.out, plain.out));
    ::dlclose(library);
}

// Random bytes and a state cut short are refused by the plug-in, and the host tool says so and
// fails before it renders.
TEST_F(PluginSoRenderTest, TheHostToolFailsOnAStateThePluginRefuses)
{
    const std::string saved = dir + "/saved.state";
    const toolrun::sRun first = host({kGroove, dir + "/first.wav", "--param", "0=0.2", "--save-state", saved});
    ASSERT_EQ(first.exitCode, 0) << first.out << first.err;
    const std::string text = toolrun::readText(saved);
    const std::vector<uint8_t> state(text.begin(), text.end());
    ASSERT_GT(state.size(), 300u);
    std::vector<uint8_t> random(2000);
    uint32_t seed = 777;
    for (uint8_t& byte : random)
        byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    temposong::write(dir + "/random.state", random);
    temposong::write(dir + "/cut.state", std::vector<uint8_t>(state.begin(), state.begin() + 300));
    for (const char* name : {"random.state", "cut.state"}) {
        SCOPED_TRACE(name);
        const std::string path = dir + "/" + name;
        const toolrun::sRun h = host({kGroove, dir + "/out.wav", "--load-state", path});
        EXPECT_EQ(h.exitCode, 1);
        EXPECT_EQ(h.err, "pelmor-host: The plug-in refused the state (" + path + ")\n");
        EXPECT_EQ(h.out.find("rendered"), std::string::npos) << h.out;
        EXPECT_FALSE(std::filesystem::exists(dir + "/out.wav"));
    }
}

// A song whose tempo changes (120, then 60 quarter notes a minute from beat 4) plays its hits
// where its tempo map puts them, through the render tool and the host tool alike: as the same
// hits written at one tempo, 5.02 s and the ring-out long.
// The plug-in tells the host which notes reached no kit piece, and the host says it once.
TEST_F(PluginSoRenderTest, TheHostToolNamesTheNotesThatReachedNoPiece)
{
    temposong::write(dir + "/stray.mid", temposong::strayNotesSong());
    const toolrun::sRun h = host({dir + "/stray.mid", dir + "/stray.wav", "--settle", "0"});
    EXPECT_EQ(h.exitCode, 0);
    EXPECT_EQ(h.err, std::string("pelmor-host: ") + temposong::kStrayNotesLine + "\n");
    EXPECT_NE(h.out.find("rendered "), std::string::npos) << h.out;
}

TEST_F(PluginSoRenderTest, ASongWhoseTempoChangesPlaysItsHitsWhereItsTempoMapPutsThem)
{
    temposong::write(dir + "/one.mid", temposong::oneTempoSong());
    const toolrun::sRun r = render({dir + "/one.mid", dir + "/one.wav"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto want = readWav(dir + "/one.wav");
    ASSERT_EQ(want.size(), 18u);
    ASSERT_EQ(want[0].size(), static_cast<size_t>(std::llround(temposong::kLastEventSeconds * 48000.0)) + 96000u);
    // The kick (channel 3) starts at every hit: near silence just before 3, 4 and 5 s, sound after.
    for (double at : {3.0, 4.0, 5.0}) {
        const size_t frame = static_cast<size_t>(at * 48000.0);
        float before = 0, after = 0;
        for (size_t i = frame - 480; i < frame; ++i)
            before = std::max(before, std::fabs(want[2][i]));
        for (size_t i = frame; i < frame + 960; ++i)
            after = std::max(after, std::fabs(want[2][i]));
        EXPECT_GT(after, 10.0f * before + 0.01f) << at;
    }
    for (int type : {1, 0}) {
        SCOPED_TRACE(type);
        temposong::write(dir + "/tempo.mid", temposong::tempoChangeSong(type));
        const toolrun::sRun t = render({dir + "/tempo.mid", dir + "/tempo.wav"});
        ASSERT_EQ(t.exitCode, 0) << t.out << t.err;
        EXPECT_TRUE(readWav(dir + "/tempo.wav") == want);
        const toolrun::sRun h = host({dir + "/tempo.mid", dir + "/host.wav", "--settle", "0"});
        ASSERT_EQ(h.exitCode, 0) << h.out << h.err;
        const int latency = latencyOf(h.out);
        ASSERT_GE(latency, 0);
        const auto hosted = readWav(dir + "/host.wav");
        ASSERT_EQ(hosted.size(), 18u);
        // The host's file holds the latency ahead of the same end.
        ASSERT_EQ(hosted[0].size(), want[0].size() + static_cast<size_t>(latency));
        for (size_t c = 0; c < 18; ++c)
            for (size_t i = 0; i + static_cast<size_t>(latency) < want[c].size(); ++i)
                ASSERT_EQ(hosted[c][i + static_cast<size_t>(latency)], want[c][i]) << "channel " << c << " frame " << i;
    }
}

// Hosts may carry a Lua of their own and export its names; the plug-in must bind to none of
// them. The test host exports every Lua API name as a function that aborts.
TEST_F(PluginSoRenderTest, AHostThatExportsItsOwnLuaGetsTheSameRender)
{
    const toolrun::sRun imports = toolrun::runTool("/usr/bin/nm", {"-D", "--undefined-only", kPlugin}, dir + "/nm");
    ASSERT_EQ(imports.exitCode, 0) << imports.err;
    ASSERT_NE(imports.out.find("dlopen"), std::string::npos) << "nm listed nothing: " << imports.out;
    // These libraries' names carry no symbol version that would keep them from a host's copy.
    for (const char* prefix : {" lua_", " luaL_", " luaopen_", " inflate", " deflate", " crc32", " FT_", " Brotli"})
        EXPECT_EQ(imports.out.find(prefix), std::string::npos) << "Pelmor.so imports" << prefix << "...:\n" << imports.out;

    const std::vector<std::string> args = {kPlugin, kGroove, "", "--block", "512", "--rate", "48000"};
    std::vector<std::string> plain = args, luaHost = args;
    plain[2] = dir + "/plain.wav";
    luaHost[2] = dir + "/lua-host.wav";
    const toolrun::sRun h = toolrun::runTool(kBin + "/pelmor-host", plain, dir + "/host");
    ASSERT_EQ(h.exitCode, 0) << h.out << h.err;
    const toolrun::sRun l = toolrun::runTool(kBin + "/pelmor-test-luahost", luaHost, dir + "/luahost");
    ASSERT_EQ(l.exitCode, 0) << l.out << l.err;
    const std::string want = toolrun::readText(plain[2]), got = toolrun::readText(luaHost[2]);
    ASSERT_GT(want.size(), 48000u);
    EXPECT_TRUE(got == want) << "the render in the Lua-exporting host differs";
}

// A real host: Debian's ardour, headless. Its Lua tool makes a session with the plug-in on a
// MIDI track fed by a beat of its own, then, twice, opens a fresh copy of that session and
// exports it to WAV. That host does not say that it renders offline, so the plug-in never waits
// for its kit there: as the README tells users, each export waits until the plug-in's log says
// that the kit is in. The two exports then match, and a change that made the plug-in's output
// depend on anything but the session shows as two exports that differ.
// Skipped where ardour is not installed (scripts/setup installs it). The headless tools
// themselves die or hang now and then on their own (seen with none of our code loaded), so a
// step that was killed by a signal or ran past its time limit is tried again, a few times; a
// step that ends with an error of its own is not, and a plug-in that crashes the host every
// time fails them all.
TEST_F(PluginSoRenderTest, ArdourLoadsThePluginAndRendersABeat)
{
    const std::string lua = "/usr/bin/ardour7-lua", scanner = "/usr/lib/ardour7/ardour-vst-scanner";
    for (const std::string& tool : {lua, scanner})
        if (!std::filesystem::exists(tool))
            GTEST_SKIP() << "ardour is not installed";
    const std::string scripts = std::string(PELMOR_SOURCE_DIR) + "/tests/plugin-so/ardour";
    const std::string session = dir + "/session", wav = dir + "/ardour.wav", scratch = dir + "/ardour";
    // The host's plug-in folder holds the plug-in and its content, as installed.
    const std::string folder = std::filesystem::path(kPlugin).parent_path().string();
    ::setenv("LXVST_PATH", folder.c_str(), 1);
    ::setenv("PELMOR_ARDOUR_DIR", session.c_str(), 1);
    // The beat is a script of the host's own kind, found in the user's script folder.
    const std::string userScripts = scratch + "/home/.config/ardour7/scripts";
    std::filesystem::create_directories(userScripts);
    std::filesystem::copy_file(scripts + "/pelmor_test_beat.lua", userScripts + "/pelmor_test_beat.lua");
    // The export's format (32-bit float WAV), as a preset of the user's.
    const std::string userExport = scratch + "/home/.config/ardour7/export";
    std::filesystem::create_directories(userExport);
    for (const char* file : {"pelmor.preset", "pelmor-float.format"})
        std::filesystem::copy_file(scripts + "/" + file, userExport + "/" + file);
    // The host indexes plug-ins with its scanner (in a process of its own) before it loads one.
    ::setenv("LD_LIBRARY_PATH", "/usr/lib/ardour7", 1);
    const toolrun::sRun scan = toolrun::runTool(scanner, {"-f", kPlugin}, scratch);
    ::unsetenv("LD_LIBRARY_PATH");
    ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;

    // timeout(1) ends with 124 for a step past its limit (137 when it had to kill it), and with
    // 128 + N for one that signal N killed. The host's export dies on its own heap now and then
    // (a plug-in that only writes zeros meets it too), more often on a busy machine: up to 6 tries.
    auto tries = [](const char* name, const std::function<toolrun::sRun()>& step) {
        toolrun::sRun run;
        const auto start = std::chrono::steady_clock::now();
        int attempt = 1;
        for (;; ++attempt) {
            run = step();
            if (run.exitCode < 124)
                break;
            const std::string why = run.exitCode == 124 || run.exitCode == 137
                                        ? "hung (stopped at its time limit)"
                                        : "killed by signal " + std::to_string(run.exitCode - 128) + " (" +
                                              ::strsignal(run.exitCode - 128) + ")";
            std::printf("ardour %s: try %d %s; last words: %s\n", name, attempt, why.c_str(),
                        run.err.substr(run.err.size() > 300 ? run.err.size() - 300 : 0).c_str());
            if (attempt == 6)
                break;
        }
        std::printf("ardour %s: %d %s, %.1f s\n", name, attempt, attempt == 1 ? "try" : "tries",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        return run;
    };
    const toolrun::sRun made = tries("session", [&] {
        std::filesystem::remove_all(session);
        return toolrun::runTool("/usr/bin/timeout", {"-k", "10", "120", lua, scripts + "/session.lua"}, scratch);
    });
    ASSERT_EQ(made.exitCode, 0) << made.out << made.err;
    EXPECT_NE(made.out.find("instrument: Brontal 2"), std::string::npos) << made.out;
    // Twenty seconds of session to export.
    const std::string sessionFile = session + "/pelmor.ardour";
    std::string text = toolrun::readText(sessionFile);
    const size_t at = text.find("<Locations/>");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, std::strlen("<Locations/>"),
                 "<Locations><Location id=\"1\" name=\"session\" start=\"a0\" end=\"a5644800000\" "
                 "flags=\"IsSessionRange\" locked=\"0\" timestamp=\"0\" cue=\"0\"/></Locations>");
    std::ofstream(sessionFile, std::ios::binary) << text;
    // Each try exports a fresh copy of the session, so that what a stopped try left in its
    // folder never reaches the next, and starts with an empty log folder, so that the log that
    // says the kit is in is that try's own. export.lua waits up to 120 s for the kit; the export
    // itself takes seconds; a hung try is stopped well before the test's own limit.
    const std::string logs = scratch + "/home/Documents/Brontal 2 Logs";
    auto exportTo = [&](const std::string& path) {
        return tries("export", [&] {
            const std::string copy = dir + "/export", out = copy + "/out";
            std::filesystem::remove_all(copy);
            std::filesystem::create_directories(out);
            std::filesystem::copy(session, copy + "/session", std::filesystem::copy_options::recursive);
            std::filesystem::remove_all(logs);
            ::setenv("PELMOR_ARDOUR_DIR", (copy + "/session").c_str(), 1);
            ::setenv("PELMOR_ARDOUR_OUT", out.c_str(), 1);
            ::setenv("PELMOR_ARDOUR_LOGS", logs.c_str(), 1);
            ::setenv("PELMOR_ARDOUR_PRESET", "0b7e5c52-8f3d-4a8e-b1c6-5d2a9e4f7c31", 1);
            toolrun::sRun run =
                toolrun::runTool("/usr/bin/timeout", {"-k", "10", "200", lua, scripts + "/export.lua"}, scratch);
            std::printf("%s\n", lineStarting(run.out, "kit in after").c_str());
            if (run.exitCode != 0)
                std::printf("export stopped with %d: %s%s\n", run.exitCode, lineStarting(run.out, "Error").c_str(),
                            lineStarting(run.err, "Error").c_str());
            std::filesystem::remove(path);
            if (run.exitCode == 0) {
                std::error_code error;
                std::filesystem::rename(out + "/ardour.wav", path, error);
                if (error) {
                    run.exitCode = -1;
                    run.err += "no " + out + "/ardour.wav: " + error.message();
                }
            }
            return run;
        });
    };
    const toolrun::sRun rendered = exportTo(wav);
    ASSERT_EQ(rendered.exitCode, 0) << rendered.out << rendered.err;

    const auto out = readWav(wav);
    ASSERT_EQ(out.size(), 2u);
    ASSERT_GE(out[0].size(), 19u * 48000u);
    // The kit was in before the export: every second of it sounds.
    for (size_t second = 0; second < 19; ++second) {
        float peak = 0.0f;
        for (const auto& channel : out)
            for (size_t i = second * 48000u; i < (second + 1) * 48000u; ++i) {
                ASSERT_TRUE(std::isfinite(channel[i])) << i;
                peak = std::max(peak, std::fabs(channel[i]));
            }
        EXPECT_GT(peak, 0.05f) << "second " << second;
        EXPECT_LT(peak, 4.0f) << "second " << second;
    }

    // The same session exported again, by a new process, is the same sound (the files differ in
    // the time stamp of their peak chunk only).
    const std::string again = dir + "/ardour-again.wav";
    const toolrun::sRun second = exportTo(again);
    ASSERT_EQ(second.exitCode, 0) << second.out << second.err;
    const toolrun::sFrameComparison c = toolrun::compareLagging(out, readWav(again), 0);
    EXPECT_EQ(c.frames, out[0].size());
    EXPECT_EQ(c.differing, 0u) << "of " << c.frames << " frames, from frame " << c.first;
}

}  // namespace
