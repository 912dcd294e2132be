// The user-resource cache: spec texts, one entry per spec, byte accounting, the least recently
// used purge, the file lookup of loaded specs, concurrent loads, bad specs and the sample-data
// loader.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GlobalsTestSupport.h"
#include "samples/SampleTestUtils.h"
#include "LogUtils.h"
#include "UserResourceCache.h"
#include "UserResourceLoaders.h"

namespace {

using globalstest::cGlobalsFolders;

// A loaded object of the test loaders; remembers what the loader was given.
class cTestObject : public iUserResourceBase {
public:
    // The byte count that the loader was given, 0 for a file that was not found.
    int32_t count = 0;
    // Kept apart from the count, so that a null pointer can be told from bytes that were passed
    // along.
    bool hadBytes = false;
    std::string path;
    std::string params;
};

// What the test loaders and processors saw; the loaders are plain functions, so they report
// through process-wide state that each test resets.
struct sCalls {
    // The counters are atomic because the concurrency tests run loaders and processors on several
    // threads at once.
    std::atomic<int32_t> loads{0};
    std::atomic<int32_t> processed{0};
    // The size that the next load reports to the cache. The cache counts this number and not the
    // real memory, so the tests can predict its usage in round steps of 400.
    std::atomic<int32_t> size{400};
    std::atomic<int32_t> delayMs{0};
    // Guards the two members below, which are too large to be atomic. SetUp resets the numbers but
    // not these, so they hold the values of the last processor run, even one from an earlier test.
    std::mutex mutex;
    std::string lastSourceSpec;
    std::vector<std::string> lastWords;
};
sCalls& calls() {
    // A static local is made on first use, and the language makes that safe when several threads
    // arrive together.
    static sCalls c;
    return c;
}

std::shared_ptr<iUserResourceBase> testLoader(int32_t count, const uint8_t* bytes,
                                              const std::string& path, const std::string& params,
                                              int32_t& size) {
    calls().loads.fetch_add(1);
    // The optional pause stretches a load, so that other threads reach the same entry while it is
    // still loading.
    if (const int ms = calls().delayMs.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    auto object = std::make_shared<cTestObject>();
    object->count = count;
    object->hadBytes = bytes != nullptr;
    object->path = path;
    object->params = params;
    size = calls().size.load();
    return object;
}

// Derives an object from its source (loading the source), as the bitmap processor does.
std::shared_ptr<iUserResourceBase> testProcessor(iPelmorGlobals& globals, const std::string& spec,
                                                 int32_t /*kind*/, int32_t& size) {
    // Runs while the cache is loading the derived entry, and loads the source entry from inside
    // that load. The cache therefore has to allow one load within another.
    calls().processed.fetch_add(1);
    std::shared_ptr<iSharedUserResource> source;
    std::vector<std::string> words;
    splitProcessedResourceSpec(globals, spec, source, words);
    if (source)
        source->getResource(false);
    {
        // The lock is taken after the source has been loaded, so it is not held during a nested
        // load that may pause or start a purge.
        std::lock_guard<std::mutex> lock(calls().mutex);
        calls().lastSourceSpec = source ? source->getSpec() : std::string();
        calls().lastWords = words;
    }
    // Differs from the 400 of a plain load, so a usage figure shows which kinds of entry are in
    // it: one source plus one derived object makes 500.
    size = 100;
    return std::make_shared<cTestObject>();
}

// Lines traced while it lives (verbose on).
class cVerboseTraceLines {
public:
    // The trace callback receives this object's address as an integer, so the object has to stay
    // where it is while it listens. The callback is set before tracing is enabled, so the first
    // line already has a receiver.
    cVerboseTraceLines() {
        setTraceCallback(&cVerboseTraceLines::add, reinterpret_cast<intptr_t>(this));
        setTraceEnabled(true);
    }
    // Undone in reverse order: tracing stops first, then the callback is removed, and after that
    // the members go.
    ~cVerboseTraceLines() {
        setTraceEnabled(false);
        setTraceCallback(nullptr, 0);
    }
    bool contains(const std::string& text) const {
        std::lock_guard<std::mutex> lock(fMutex);
        for (const std::string& line : fLines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The lines that contain the text.
    int count(const std::string& text) const {
        std::lock_guard<std::mutex> lock(fMutex);
        int n = 0;
        for (const std::string& line : fLines)
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // The last line without its line end.
    std::string last() const {
        // An empty list gives an empty string, and line ends of either style are cut off so that a
        // test can compare how the line ends.
        std::lock_guard<std::mutex> lock(fMutex);
        std::string line = fLines.empty() ? std::string() : fLines.back();
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        return line;
    }

private:
    // Static because the trace hook takes a plain function; the integer passed along is turned
    // back into the object. The line is copied into the list, so the caller's buffer is not needed
    // afterwards.
    static void add(const char* line, intptr_t user) {
        auto* self = reinterpret_cast<cVerboseTraceLines*>(user);
        std::lock_guard<std::mutex> lock(self->fMutex);
        self->fLines.emplace_back(line);
    }
    mutable std::mutex fMutex;
    std::vector<std::string> fLines;
};

// Globals over a temporary tree. With test loaders, every loader and processor slot is the
// counting test function; the registered ones come back afterwards.
class UserResourceCache : public ::testing::Test {
protected:
    // The call counters live as long as the process, so what an earlier test left in them has to
    // be cleared.
    void SetUp() override {
        calls().loads = 0;
        calls().processed = 0;
        calls().size = 400;
        calls().delayMs = 0;
    }
    // The globals go first, while the loader tables they worked with are still in place. Then the
    // registered loaders return for the next test.
    void TearDown() override {
        fGlobals.reset();
        // Without this check, a test that did not swap the loaders would overwrite the registered
        // tables with the empty saved ones, and later tests would find no loaders.
        if (fSwapped) {
            cPelmorGlobals::loaders() = fSavedLoaders;
            cPelmorGlobals::processors() = fSavedProcessors;
        }
    }
    // Files are written before: the globals' scans find them.
    cPelmorGlobals& globals() {
        // Made on first use, so a test can write its files beforehand. A test that resets fGlobals
        // and then calls this again would get a second, new object.
        if (!fGlobals) {
            fGlobals = fFolders.makeGlobalsWithEmptyCache();
        }
        return *fGlobals;
    }
    // The tables are static and shared by the whole process, so they are saved for TearDown.
    // Calling this twice in a test would save the test functions as if they were the registered
    // ones.
    void useTestLoaders() {
        globals();
        fSavedLoaders = cPelmorGlobals::loaders();
        fSavedProcessors = cPelmorGlobals::processors();
        fSwapped = true;
        // Three loaders and six processors match the letters a spec can carry, A to C and a to f.
        // Keeping these sizes lets the test of bad specs probe "D" and "g" as the first letters
        // out of range.
        cPelmorGlobals::loaders().assign(3, &testLoader);
        cPelmorGlobals::processors().assign(6, &testProcessor);
    }
    // Gives the entry without loading it. Repeated calls with one path build the same spec text
    // and so return the same entry.
    std::shared_ptr<iSharedUserResource> entry(const std::string& path) {
        return globals().getUserResource(globals().makeUserResourceSpec(2, "app", path, true, ""));
    }

    cGlobalsFolders fFolders;
    std::unique_ptr<cPelmorGlobals> fGlobals;
    std::vector<tUserResourceLoader> fSavedLoaders;
    std::vector<tUserResourceProcessor> fSavedProcessors;
    bool fSwapped = false;
};

TEST_F(UserResourceCache, SpecTexts) {
    cPelmorGlobals& g = globals();
    // The loader number becomes a capital letter (0 is A, 2 is C) with the parameters right behind
    // it. After "@@@" comes F for a flat name or an underscore otherwise, then domain and path.
    EXPECT_EQ(g.makeUserResourceSpec(0, "app", "Kick.png", true, ""), "|||A@@@Fapp:Kick.png");
    EXPECT_EQ(g.makeUserResourceSpec(2, "user", "Loops/a.wav", false, "p=1"),
              "|||Cp=1@@@_user:Loops/a.wav");
    const std::string source = g.makeUserResourceSpec(0, "app", "Kick.png", true, "");
    const std::string resized = g.makeProcessedResourceSpec(0, "200 50", source);
    // A processing step is appended to the complete source spec, with the processor number as a
    // small letter (0 is a, 5 is f). Steps can be chained, and the text ahead of the last bars is
    // then the spec of the source.
    EXPECT_EQ(resized, "|||A@@@Fapp:Kick.png|||a200 50");
    EXPECT_EQ(g.makeProcessedResourceSpec(5, "255 128", resized),
              "|||A@@@Fapp:Kick.png|||a200 50|||f255 128");
    EXPECT_EQ(g.setResourceCacheMaxUsage(5000), 5000);
    // The limit is a static member, so it applies to the process and not to one globals object.
    EXPECT_EQ(cPelmorGlobals::sLimit.load(), 5000);
    const int32_t tick = g.nextResourceAccessTick();
    EXPECT_EQ(g.nextResourceAccessTick(), tick + 1);
}

TEST_F(UserResourceCache, SplitsProcessedSpecs) {
    cPelmorGlobals& g = globals();
    struct sCase {
        std::string spec;
        std::string source;  // empty: no source
        std::vector<std::string> words;
    };
    // The last "|||" divides source from step, so a chain gives up one step at a time. Words are
    // split at each single blank: "7  8" gives three words with an empty one in the middle, and a
    // step without parameters gives one empty word. Text from "@@@" onwards in the step is
    // dropped.
    const std::vector<sCase> cases = {
        {"|||A@@@Fapp:Kick.png|||a200 50", "|||A@@@Fapp:Kick.png", {"200", "50"}},
        {"|||A@@@Fapp:K.png|||a10|||d3", "|||A@@@Fapp:K.png|||a10", {"3"}},
        {"|||a7  8", "", {"7", "", "8"}},        // no source; empty words kept
        {"|||A@@@Fapp:K.png|||c", "|||A@@@Fapp:K.png", {""}},
        {"|||A@@@Fapp:K.png|||b1 2@@@rest", "|||A@@@Fapp:K.png", {"1", "2"}},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.spec);
        std::shared_ptr<iSharedUserResource> source;
        // The vector starts with a word in it to show that the split appends its words and does
        // not clear what the caller had.
        std::vector<std::string> words = {"kept"};
        splitProcessedResourceSpec(g, c.spec, source, words);
        if (c.source.empty()) {
            EXPECT_FALSE(source);
        } else {
            ASSERT_TRUE(source);
            EXPECT_EQ(source->getSpec(), c.source);
            // The source is the cache's own entry and not a second object with the same spec, so
            // loading it through a processor also serves those who ask for it directly.
            EXPECT_EQ(source, g.getUserResource(c.source));
        }
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.words.begin(), c.words.end());
        EXPECT_EQ(words, expected);
    }
}

TEST_F(UserResourceCache, OneEntryPerSpecLoadedOnce) {
    fFolders.write("app/Kick.wav", "12345");
    useTestLoaders();
    auto first = entry("Kick.wav");
    auto second = entry("Kick.wav");
    EXPECT_EQ(first, second);
    // There is no Snare.wav in the tree, yet its entry is made. A missing file matters when an
    // entry is loaded, not when it is created.
    EXPECT_NE(first, entry("Snare.wav"));
    EXPECT_EQ(calls().loads.load(), 0);  // created unloaded

    auto object = first->getResource(false);
    ASSERT_TRUE(object);
    EXPECT_EQ(second->getResource(false), object);
    EXPECT_EQ(calls().loads.load(), 1);
    EXPECT_EQ(globals().getResourceCacheUsage(), 400);

    // A reload loads anew without counting the old object twice.
    auto reloaded = first->getResource(true);
    EXPECT_NE(reloaded, object);
    EXPECT_EQ(calls().loads.load(), 2);
    EXPECT_EQ(globals().getResourceCacheUsage(), 400);

    // Unloading keeps the object alive for its holders; the next request loads again.
    first->unload();
    EXPECT_EQ(globals().getResourceCacheUsage(), 0);
    // The cache has let go of the object, but the test's own pointer keeps it alive. Usage counts
    // what the cache holds, not what callers still hold.
    EXPECT_TRUE(dynamic_cast<cTestObject*>(reloaded.get()));
    first->getResource(false);
    EXPECT_EQ(calls().loads.load(), 3);
}

TEST_F(UserResourceCache, LoaderGetsPathParamsAndBytes) {
    fFolders.write("app/Sub/Deep.wav", "abcdef");
    useTestLoaders();
    cPelmorGlobals& g = globals();
    struct sCase {
        std::string spec;
        int32_t count;
        std::string path;
        std::string params;
    };
    const std::vector<sCase> cases = {
        // A non-flat key naming the domain's root still finds the bare name in a subfolder.
        {g.makeUserResourceSpec(1, "app", "Deep.wav", false, "x y"), 6, "Deep.wav", "x y"},
        {g.makeUserResourceSpec(2, "app", "Deep.wav", true, ""), 6, "Deep.wav", ""},
        // A missing file still calls the loader, with no bytes.
        {g.makeUserResourceSpec(2, "app", "Missing.wav", true, "q"), 0, "Missing.wav", "q"},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.spec);
        auto object = std::dynamic_pointer_cast<cTestObject>(
            g.getUserResource(c.spec)->getResource(false));
        ASSERT_TRUE(object);
        EXPECT_EQ(object->count, c.count);
        // The loader is called in each case. What tells a missing file from a found one is the
        // null byte pointer together with a count of 0.
        EXPECT_EQ(object->hadBytes, c.count > 0);
        EXPECT_EQ(object->path, c.path);
        EXPECT_EQ(object->params, c.params);
    }
}

TEST_F(UserResourceCache, PurgeUnloadsLeastRecentlyUsedFirst) {
    useTestLoaders();
    cPelmorGlobals& g = globals();
    g.setResourceCacheMaxUsage(1000);
    // Loaded in the order B, A, C at ticks 1..3: the oldest is B although A sorts first.
    auto b = entry("B.wav");
    auto a = entry("A.wav");
    auto c = entry("C.wav");
    // A new tick ahead of each load gives every entry its own access time. The limit of 1000 does
    // not stop the third load: usage is 800 when it starts, and it rises to 1200 afterwards.
    for (auto& e : {b, a, c}) {
        g.nextResourceAccessTick();
        e->getResource(false);
    }
    EXPECT_EQ(g.getResourceCacheUsage(), 1200);
    EXPECT_EQ(calls().loads.load(), 3);

    // The fourth load finds usage at the limit: the purge's target is 900, so only B goes.
    cVerboseTraceLines lines;
    g.nextResourceAccessTick();
    auto d = entry("D.wav");
    // Usage is 1200 when this load begins. Removing B leaves 800, which is below the target of
    // 900, so the purge ends there, and D brings usage back to 1200. Usage may thus stand above
    // the limit after a load.
    d->getResource(false);
    EXPECT_TRUE(lines.contains("resource purge start 0 (max:0)"));
    // B was loaded after the first tick and the purge runs after the fourth, hence the difference
    // of 3.
    EXPECT_TRUE(lines.contains("  resource purge |||C@@@Fapp:B.wav  0 kb, tickdiff: 3"));
    EXPECT_TRUE(lines.contains("resource purge complete"));
    EXPECT_EQ(g.getResourceCacheUsage(), 1200);
    auto* bEntry = dynamic_cast<cPelmorGlobalsCachedUserResource*>(b.get());
    ASSERT_TRUE(bEntry);
    EXPECT_EQ(bEntry->getSize(), 0);
    // An unloaded entry has size 0 and the highest possible tick, so in an order from oldest to
    // newest it comes after the loaded entries.
    EXPECT_EQ(bEntry->getLastAccess(), INT_MAX);
    // A, C and D stay loaded: asking again loads nothing.
    const int32_t loads = calls().loads.load();
    a->getResource(false);
    c->getResource(false);
    d->getResource(false);
    EXPECT_EQ(calls().loads.load(), loads);

    // Percent 100: target 0, everything goes, and the list runs out.
    g.purgeResources(100);
    EXPECT_EQ(g.getResourceCacheUsage(), 0);
    EXPECT_TRUE(lines.contains("resource purge zararodi2 0 (max:0)"));
    // Asking for A again runs the loader once more, which proves that the full purge really
    // unloaded it.
    a->getResource(false);
    EXPECT_EQ(calls().loads.load(), loads + 1);
}

TEST_F(UserResourceCache, EqualTicksPurgeInSpecOrder) {
    useTestLoaders();
    cPelmorGlobals& g = globals();
    auto z = entry("Z.wav");
    auto y = entry("Y.wav");
    // No tick passes between the two loads, so both entries have the same access time. Z is loaded
    // first, yet Y goes first, so load order does not break the tie.
    z->getResource(false);
    y->getResource(false);
    // The limit is set after the loads, so neither of them purges and usage is a known 800.
    // Dropping one entry leaves 400, which is below 450, so the second one stays.
    g.setResourceCacheMaxUsage(500);
    g.purgeResources(10);  // target 450, usage 800: one entry goes, the first by spec text
    EXPECT_EQ(dynamic_cast<cPelmorGlobalsCachedUserResource&>(*y).getSize(), 0);
    EXPECT_EQ(dynamic_cast<cPelmorGlobalsCachedUserResource&>(*z).getSize(), 400);
    EXPECT_EQ(g.getResourceCacheUsage(), 400);
}

TEST_F(UserResourceCache, ProcessedSpecDerivesFromItsSource) {
    useTestLoaders();
    cPelmorGlobals& g = globals();
    const std::string source = g.makeUserResourceSpec(0, "app", "Knob.png", true, "");
    const std::string spec = g.makeProcessedResourceSpec(3, "2", source);
    ASSERT_TRUE(g.getUserResource(spec)->getResource(false));
    EXPECT_EQ(calls().processed.load(), 1);
    EXPECT_EQ(calls().loads.load(), 1);  // the source, loaded for the processing
    EXPECT_EQ(calls().lastSourceSpec, source);
    EXPECT_EQ(calls().lastWords, std::vector<std::string>{"2"});
    // The source stays loaded as an entry of its own after the processing, so usage is its 400
    // plus the 100 of the derived object.
    EXPECT_EQ(g.getResourceCacheUsage(), 500);
}

TEST_F(UserResourceCache, BadSpecsGiveNothing) {
    useTestLoaders();
    cPelmorGlobals& g = globals();
    const std::vector<std::string> specs = {
        "Kick.png",                 // no bars
        "|||",                      // no kind
        "|||A@@@Fapp:K.png|||g1",   // processor past the sixth
        "|||A@@@Fapp",              // no ":" in the key
        "|||A@@@",                  // no key
        "|||A:app:K.png",           // no "@@@"
        "|||D@@@Fapp:K.png",        // loader past the third
        "|||#@@@Fapp:K.png",        // not a letter
    };
    cVerboseTraceLines lines;
    int traced = 0;
    for (const std::string& spec : specs) {
        SCOPED_TRACE(spec);
        // Even a malformed spec gets an entry, since the result is used here without a null check.
        // The fault shows as a null resource and a traced line, not as an exception.
        EXPECT_NO_THROW(EXPECT_FALSE(g.getUserResource(spec)->getResource(false)));
        // The count runs on over the cases, so each spec must add exactly one line: a missing line
        // or a second one breaks the sequence.
        EXPECT_EQ(lines.count("Invalid user resource spec"), ++traced);
        const std::string line = lines.last();
        const std::string tail = ": " + spec;
        // Sizes are unsigned, so for a line shorter than the tail the subtraction below would wrap
        // round to a huge position. The assert ends the test before that.
        ASSERT_GE(line.size(), tail.size());
        EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
    }
    EXPECT_EQ(calls().loads.load(), 0);
    EXPECT_EQ(calls().processed.load(), 0);
    EXPECT_EQ(g.getResourceCacheUsage(), 0);
}

// Two threads asking for an entry that is not loaded must not both load it, and loads,
// unloads and purges running at once must leave the byte count exact.
TEST_F(UserResourceCache, ConcurrentFirstLoadsCallTheLoaderOnce) {
    useTestLoaders();
    // Twenty milliseconds keep the first load busy long enough for the other threads to ask for
    // the entry while it is still loading.
    calls().delayMs = 20;
    auto shared = entry("Shared.wav");
    std::atomic<int32_t> ready{0};
    // Sized before the threads start, so the vector does not move, and each thread writes its own
    // element. No lock is needed for that.
    std::vector<std::shared_ptr<iUserResourceBase>> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            // A starting gate: the threads spin until all eight are running, so their requests
            // arrive close together.
            while (ready.load() < 8)
                std::this_thread::yield();
            seen[t] = shared->getResource(false);
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(calls().loads.load(), 1);
    // Counting one load is not enough. The threads that waited must also get the object that the
    // first one loaded, not null.
    for (const auto& object : seen)
        EXPECT_EQ(object, seen[0]);
    EXPECT_EQ(globals().getResourceCacheUsage(), 400);
}

TEST_F(UserResourceCache, LoadsPurgesAndProcessorsAtOnceKeepTheCountExact) {
    useTestLoaders();
    cPelmorGlobals& g = globals();
    // Small limit: nearly every load purges, while processors load their sources.
    g.setResourceCacheMaxUsage(1500);
    std::vector<std::string> specs;
    for (int i = 0; i < 6; ++i) {
        const std::string source = g.makeUserResourceSpec(2, "app", std::to_string(i), true, "");
        specs.push_back(source);
        specs.push_back(g.makeProcessedResourceSpec(i % 6, "1", source));
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                // The step 7 shares no factor with the 12 specs, so each thread visits them all,
                // starting from a different one.
                auto e = g.getUserResource(specs[(i * 7 + t) % specs.size()]);
                // Of five steps one unloads, one reloads, one purges and two just ask. The thread
                // number shifts the pattern, so different actions meet at the same time.
                switch ((i + t) % 5) {
                case 0: e->unload(); break;
                case 1: e->getResource(true); break;
                case 2: g.purgeResources(50); break;
                default: e->getResource(false); break;
                }
                if (i % 10 == 0)
                    g.nextResourceAccessTick();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    // With everything unloaded the count has to be exactly 0. A size added twice or taken off
    // twice during the run would remain here as a difference.
    g.purgeResources(100);
    EXPECT_EQ(g.getResourceCacheUsage(), 0);
}

TEST_F(UserResourceCache, UnaccessedEntriesAreTracedWhenTheGlobalsGo) {
    useTestLoaders();
    auto spec = globals().makeUserResourceSpec(2, "app", "Never.wav", true, "");
    // The returned pointer is dropped at once. The entry stays known to the cache, which is why
    // its spec can be traced at the end.
    globals().getUserResource(spec);
    entry("Used.wav")->getResource(false);
    cVerboseTraceLines lines;
    // Destroying the globals writes the lines, so the listener is made before and outlives them.
    fGlobals.reset();
    EXPECT_TRUE(lines.contains("Unaccessed resource " + spec));
    EXPECT_FALSE(lines.contains("Unaccessed resource |||C@@@Fapp:Used.wav"));
}

TEST_F(UserResourceCache, EntryOutlivingItsGlobalsLoadsNothing) {
    useTestLoaders();
    auto kept = entry("Kept.wav");
    auto loaded = kept->getResource(false);
    auto unloaded = entry("Other.wav");
    fGlobals.reset();
    // The entry has its object already and needs no globals to return it. The other entry would
    // have to load and finds no globals to load through, so it gives null, and the loader count
    // stays at 1.
    EXPECT_EQ(kept->getResource(false), loaded);  // still held
    EXPECT_FALSE(unloaded->getResource(false));
    EXPECT_EQ(calls().loads.load(), 1);
}

// ---- The registered loaders ----

std::string wav16(int channels, int rate, const std::vector<int16_t>& samples) {
    const std::vector<uint8_t> bytes = sampletest::makeWav16(channels, rate, samples);
    return std::string(bytes.begin(), bytes.end());
}

// Calls the registered loader directly, without cache or files, so the size it reports can be
// seen.
std::shared_ptr<cPelmorSampleData> loadSample(const std::string& file, int32_t& size) {
    return std::dynamic_pointer_cast<cPelmorSampleData>(loadSampleDataUserResource(
        static_cast<int32_t>(file.size()), reinterpret_cast<const uint8_t*>(file.data()), "x.wav",
        "", size));
}

TEST(UserResourceLoaders, SampleDataIsSplitByChannelAndScaledByItsPeak) {
    struct sCase {
        const char* name;
        std::vector<int16_t> interleaved;  // stereo
        float gain;
    };
    // 16384 is 0.5, -29491 about -0.9.
    const std::vector<sCase> cases = {
        {"peak 0.5", {16384, -8192, 8192, 0, -16384, 4096}, 1.516f},
        {"largest value, not magnitude", {8192, -29491, 16384, 0}, 1.516f},
        {"silence", {0, 0, 0, 0}, 1.0f},
        {"only negative", {-8192, -16384, -4096, -29491}, 1.0f},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value that no load can report, so the check below proves that the loader set
        // it.
        int32_t size = -1;
        auto data = loadSample(wav16(2, 44100, c.interleaved), size);
        ASSERT_TRUE(data);
        const int32_t frames = static_cast<int32_t>(c.interleaved.size() / 2);
        EXPECT_EQ(data->frames, frames);
        EXPECT_EQ(data->channels, 2);
        EXPECT_EQ(data->sampleRate, 44100);
        // Frames times two channels times four bytes for a float: the first case has 3 frames and
        // gives 24.
        EXPECT_EQ(size, frames * 2 * 4);
        ASSERT_EQ(data->samples.size(), static_cast<size_t>(frames * 2));
        ASSERT_EQ(data->channelRanges.size(), 4u);
        const float* base = data->samples.data();
        // The ranges are pairs of start and end pointers, one pair per channel, into one block
        // that holds the channels one after the other. The end of the first channel is the start
        // of the second. The pointers reach into the samples vector, so they hold as long as its
        // storage stays in place.
        EXPECT_EQ(data->channelRanges[0], base);
        EXPECT_EQ(data->channelRanges[1], base + frames);
        EXPECT_EQ(data->channelRanges[2], base + frames);
        EXPECT_EQ(data->channelRanges[3], base + 2 * frames);
        // The file stores frames interleaved, so channel ch of frame f is at 2 * f + ch there and
        // at position f within its own range here.
        for (int32_t ch = 0; ch < 2; ++ch)
            for (int32_t f = 0; f < frames; ++f)
                EXPECT_NEAR(data->channelRanges[2 * ch][f],
                            c.interleaved[2 * f + ch] / 32768.0f * c.gain, 1e-6f);
    }
}

TEST_F(UserResourceCache, RegisteredLoadersThroughTheCache) {
    // 300 values in three channels make 100 frames, which at four bytes a float gives the usage of
    // 1200 checked below.
    std::vector<int16_t> pcm(300);
    for (size_t i = 0; i < pcm.size(); ++i)
        pcm[i] = static_cast<int16_t>((i % 10) * 1000);
    fFolders.write("app/Samples/Hit.wav", wav16(3, 44100, pcm));
    cPelmorGlobals& g = globals();
    // This test does not call useTestLoaders, so it works with the registered tables. It also
    // depends on the earlier tests having put them back.
    ASSERT_EQ(cPelmorGlobals::loaders().size(), 3u);
    ASSERT_EQ(cPelmorGlobals::processors().size(), 6u);

    auto sample = std::dynamic_pointer_cast<cPelmorSampleData>(
        g.getUserResource(g.makeUserResourceSpec(2, "app", "Hit.wav", true, ""))
            ->getResource(false));
    ASSERT_TRUE(sample);
    EXPECT_EQ(sample->frames, 100);
    EXPECT_EQ(sample->channels, 3);
    EXPECT_EQ(g.getResourceCacheUsage(), 100 * 3 * 4);

    // Decoding errors reach the caller; the entry stays unloaded.
    auto missing = g.getUserResource(g.makeUserResourceSpec(2, "app", "None.wav", true, ""));
    // The loader is called even without a file and throws when it has no bytes to decode. The
    // cache lets the exception through, and usage still shows just the first sample.
    EXPECT_THROW(missing->getResource(false), std::runtime_error);
    EXPECT_EQ(g.getResourceCacheUsage(), 100 * 3 * 4);

}

}  // namespace
