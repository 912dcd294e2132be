// Resources by (domain, path, flat): flat names found in any folder of a domain or inside a
// content pack, paths from the domain's root, whole-content reads, saves and removals on the
// resolved path, locks, sizes, dates, hashes and listings, and the trace of every call.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "GlobalsTestSupport.h"
#include "LogUtils.h"
#include "ResourceLock.h"
#include "VqResources.h"

using globalstest::cGlobalsFolders;

namespace {

// Collects trace lines while alive, with verbose tracing on.
class cTraceCapture {
public:
    // The flag is needed as well as the callback, because the resource call traces checked here
    // appear only with verbose tracing on.
    cTraceCapture() {
        setTraceEnabled(true);
        setTraceCallback(&cTraceCapture::callback, reinterpret_cast<intptr_t>(this));
    }
    // The callback goes first, so no line can arrive while the members are being destroyed.
    ~cTraceCapture() {
        setTraceCallback(nullptr, 0);
        setTraceEnabled(false);
    }
    bool contains(const std::string& text) {
        // Lines may come from other threads, so each access to the list takes the lock.
        std::lock_guard<std::mutex> lock(fMutex);
        for (const std::string& line : fLines)
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(fMutex);
        fLines.clear();
    }

private:
    static void callback(const char* line, intptr_t user) {
        auto* self = reinterpret_cast<cTraceCapture*>(user);
        std::lock_guard<std::mutex> lock(self->fMutex);
        self->fLines.push_back(line);
    }
    std::mutex fMutex;
    std::vector<std::string> fLines;
};

// The pack is made by the build and may be absent, so a test has to check for it before use.
std::string demoKitPack() {
    return std::string(PELMOR_BINARY_DIR) +
           "/demo-content/Vemora Audio/Brontal 2/App/DemoKit-wav.tarnbox";
}

class ResourceAccessTest : public ::testing::Test {
protected:
    // The two ten.bin files have 10 and 20 bytes, so content or size tells which one a lookup
    // found. The globals are made last because flat names come from a cached walk of the folders,
    // which may miss files written later.
    void SetUp() override {
        fFolders.write("app/Kick.png", "root kick");
        fFolders.write("app/Sub/Snare.png", "sub snare");
        fFolders.write("app/Sub/Deeper/Tom.png", "deep tom");
        fFolders.write("app/ten.bin", "0123456789");
        fFolders.write("app/Sub/ten.bin", "01234567890123456789");
        fFolders.write("user/Presets/mine.txt", "preset");
        fGlobals = fFolders.makeGlobals();
    }
    std::string text(const std::string& domain, const std::string& path, bool flat) {
        // Filled beforehand, so a read that appended to its output instead of replacing it would
        // fail the comparisons.
        std::string out = "old content";
        return fGlobals->getTextResource(domain, path, flat, out);
    }
    // Declared before the globals and so destroyed after them: the folders outlive the object that
    // works on them.
    cGlobalsFolders fFolders;
    std::unique_ptr<cPelmorGlobals> fGlobals;
};

}  // namespace

TEST(ResourceKeys, FlagDomainColonPath) {
    // The key starts with F for a flat name and with an underscore for a path, so the same text
    // looked up in both ways gives two different keys.
    EXPECT_EQ(makeResourceKey("app", "Kick.png", true), "Fapp:Kick.png");
    EXPECT_EQ(makeResourceKey("user", "Settings/do_trace.txt", false),
              "_user:Settings/do_trace.txt");
}

TEST_F(ResourceAccessTest, FlatNamesAreFoundInAnyFolderAndPathsFromTheRoot) {
    struct Case {
        const char* domain;
        const char* path;
        bool flat;
        const char* content;  // null: missing
    } cases[] = {
        {"app", "Kick.png", true, "root kick"},
        {"app", "Kick.png", false, "root kick"},
        {"app", "Snare.png", true, "sub snare"},
        {"app", "Snare.png", false, nullptr},
        {"app", "Sub/Snare.png", false, "sub snare"},
        {"app", "Tom.png", true, "deep tom"},
        // The later folder of the scan wins the flat name.
        {"app", "ten.bin", true, "01234567890123456789"},
        {"app", "ten.bin", false, "0123456789"},
        // Names are case-sensitive.
        {"app", "kick.png", true, nullptr},
        {"app", "snare.png", true, nullptr},
        {"user", "mine.txt", true, "preset"},
        {"user", "Kick.png", true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.domain) + ":" + c.path + (c.flat ? " flat" : ""));
        // Existence and opening are checked together for each case; the two must agree on what is
        // missing.
        EXPECT_EQ(fGlobals->resourceExists(c.domain, c.path, c.flat), c.content != nullptr);
        if (c.content) {
            EXPECT_EQ(text(c.domain, c.path, c.flat), c.content);
        } else {
            // Opening a missing resource gives null, unlike the whole-content reads, which throw.
            EXPECT_EQ(fGlobals->openResource(c.domain, c.path, c.flat), nullptr);
        }
    }
    // A domain that names no folder is an error, not a missing file.
    EXPECT_THROW(fGlobals->resourceExists("nowhere", "Kick.png", false), std::runtime_error);
}

TEST_F(ResourceAccessTest, WholeReadsAddOneZeroToRawBytesAndNameTheMissingFile) {
    // The three old bytes must disappear: 10 bytes of content and one zero make 11, where
    // appending would give 14.
    std::vector<uint8_t> raw = {7, 7, 7};
    fGlobals->getRawResource("app", "ten.bin", false, raw);
    ASSERT_EQ(raw.size(), 11u);
    EXPECT_EQ(raw[0], '0');
    EXPECT_EQ(raw[10], 0);
    // The added zero belongs to raw reads only; the text keeps its 10 characters.
    EXPECT_EQ(text("app", "ten.bin", false), "0123456789");
    try {
        std::vector<uint8_t> out;
        fGlobals->getRawResource("app", "kick.png", true, out);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        // The name differs from Kick.png only in case, the mistake the message hints at.
        EXPECT_STREQ(e.what(), "no such file app,kick.png (note CASE SENSITIVE!)");
    }
    EXPECT_THROW(text("app", "missing.txt", false), std::runtime_error);
    EXPECT_THROW(fGlobals->getResourceHash("app", "missing.txt", false), std::runtime_error);
}

TEST_F(ResourceAccessTest, EveryCallIsTracedAndOnlyOpeningTracesAMissingResource) {
    cTraceCapture trace;
    EXPECT_FALSE(fGlobals->resourceExists("app", "gone.png", true));
    EXPECT_TRUE(trace.contains("RESOURCETRACE: resourceExists(app, gone.png, flat)"));
    // Asking whether something exists is a normal question, so only the call itself is traced.
    EXPECT_FALSE(trace.contains("Resource missing"));
    EXPECT_EQ(fGlobals->openResource("app", "gone.png", false), nullptr);
    EXPECT_TRUE(trace.contains("RESOURCETRACE: openResource(app, gone.png, non-flat)"));
    // The missing resource is named by its key, here with the underscore of a path lookup.
    EXPECT_TRUE(trace.contains("getResourceSpec() Resource missing _app:gone.png"));
    fGlobals->getResourceSize("app", "ten.bin", true);
    EXPECT_TRUE(trace.contains("RESOURCETRACE: getResourceSize(app, ten.bin, flat)"));
    // The returned lock is not kept, so it is released again at the end of this statement.
    fGlobals->lockResource("user", "lock.txt", false);
    EXPECT_TRUE(trace.contains("RESOURCETRACE: lockResource(user, lock.txt, non-flat)"));
    std::vector<std::string> names;
    fGlobals->getFlatFileList("app", "png", true, false, false, names);
    EXPECT_TRUE(trace.contains("RESOURCETRACE: getFlatFileList(app, png, flat)"));
    EXPECT_TRUE(trace.contains("iForceRescan: false"));
    // The earlier lines would still match the last check, so they are dropped before tracing is
    // switched off.
    trace.clear();
    setTraceEnabled(false);
    fGlobals->resourceExists("app", "Kick.png", true);
    EXPECT_FALSE(trace.contains("RESOURCETRACE"));
}

TEST_F(ResourceAccessTest, SizesDatesAndLocksUseThePathAsGiven) {
    // Flat shows only in the trace: the bare name is looked up at the root.
    EXPECT_EQ(fGlobals->getResourceSize("app", "ten.bin", true), 10);
    EXPECT_EQ(fGlobals->getResourceSize("app", "Sub/ten.bin", false), 20);
    // Only the shape is checked, since the time depends on when the test runs; regex_match needs
    // the whole text to fit.
    EXPECT_TRUE(std::regex_match(fGlobals->getResourceModifiedTime("app", "ten.bin", false),
                                 std::regex(R"(\d{4}-\d\d-\d\d - \d\d-\d\d-\d\d)")));

    std::shared_ptr<cResourceLock> lock = fGlobals->lockResource("user", "Presets/mine.txt", false);
    ASSERT_NE(lock, nullptr);
    // The flat flag is no part of a lock's identity: the same path is refused. The refusal is an
    // immediate null, not a wait.
    EXPECT_EQ(fGlobals->lockResource("user", "Presets/mine.txt", true), nullptr);
    EXPECT_TRUE(fGlobals->isResourceLocked("user", "Presets/mine.txt", false));
    // Dropping the last reference releases the lock; no separate unlock call is needed.
    lock.reset();
    EXPECT_FALSE(fGlobals->isResourceLocked("user", "Presets/mine.txt", false));
}

TEST_F(ResourceAccessTest, SavesAndRemovalsGoToTheResolvedPath) {
    // The last argument chooses appending: false starts the file anew and true adds to it, which
    // gives "abcdef".
    fGlobals->saveTextResource("user", "Settings/notes.txt", false, "abc", false);
    fGlobals->saveTextResource("user", "Settings/notes.txt", false, "def", true);
    EXPECT_EQ(fFolders.read("user/Settings/notes.txt"), "abcdef");
    // A flat name is saved where the scan saw it.
    fGlobals->saveTextResource("user", "mine.txt", true, "changed", false);
    EXPECT_EQ(fFolders.read("user/Presets/mine.txt"), "changed");
    EXPECT_FALSE(fFolders.exists("user/mine.txt"));
    const uint8_t bytes[] = {1, 2, 3, 0, 5};
    // The length is passed separately, so the zero among the bytes does not end the content.
    fGlobals->saveRawResource("user", "data.bin", false, bytes, 5);
    EXPECT_EQ(fFolders.read("user/data.bin"), std::string("\1\2\3\0\5", 5));
    EXPECT_EQ(fGlobals->getFullPath("user", "mine.txt", true),
              fFolders.folder("user") + "Presets/mine.txt");
    // A path is simply joined to the domain's folder. No file needs to be there; the check above
    // has just shown that there is none.
    EXPECT_EQ(fGlobals->getFullPath("user", "mine.txt", false), fFolders.folder("user") + "mine.txt");

    fGlobals->removeResource("user", "mine.txt", true);
    EXPECT_FALSE(fFolders.exists("user/Presets/mine.txt"));
    // The flat name is gone right after the removal, without a forced scan.
    EXPECT_FALSE(fGlobals->resourceExists("user", "mine.txt", true));
    // A null pointer is refused when bytes are announced.
    EXPECT_THROW(fGlobals->saveRawResource("user", "x.bin", false, nullptr, 4), std::runtime_error);
}

TEST_F(ResourceAccessTest, HashesAreTheMd5OfTheWholeContent) {
    // Written after the globals were made, yet found without a scan: a path from the root does not
    // depend on the cached walk.
    fFolders.write("user/abc.txt", "abc");
    EXPECT_EQ(fGlobals->getResourceHash("user", "abc.txt", false),
              "900150983cd24fb0d6963f7d28e17f72");
    // An empty file is valid content with a hash of its own, not an error like a missing one. The
    // extra zero of raw reads must not enter the hash either.
    fFolders.write("user/empty.txt", "");
    EXPECT_EQ(fGlobals->getResourceHash("user", "empty.txt", false),
              "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(ResourceAccessTest, ListsAndRescansSeeNewFiles) {
    // The entry already in the list shows that results are appended, so callers who want a fresh
    // list clear it first.
    std::vector<std::string> names = {"kept"};
    fGlobals->getFlatFileList("app", "png", true, false, false, names);
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "Kick.png", "Snare.png", "Tom.png"}));
    names.clear();
    fGlobals->getFlatFileList("app", "png", false, false, false, names);
    // Without the flat flag the entries are paths from the domain's root, and files of a folder
    // come before those of its subfolders.
    EXPECT_EQ(names, (std::vector<std::string>{"Kick.png", "Sub/Snare.png", "Sub/Deeper/Tom.png"}));

    fFolders.write("app/Later/Crash.png", "crash");
    EXPECT_FALSE(fGlobals->resourceExists("app", "Crash.png", true));
    // The second argument forces a new walk of the disk; without it the earlier result is used
    // again.
    fGlobals->scanDomain("app", false, false);
    // The cached walk does not know the new file ...
    EXPECT_FALSE(fGlobals->resourceExists("app", "Crash.png", true));
    // ... a forced one does.
    fGlobals->scanDomain("app", true, false);
    EXPECT_EQ(text("app", "Crash.png", true), "crash");
}

TEST_F(ResourceAccessTest, PackMembersAreReachedByFlatNameOnly) {
    if (access(demoKitPack().c_str(), R_OK) != 0)
        GTEST_SKIP() << "demo content not generated in this build";
    std::filesystem::copy_file(demoKitPack(), fFolders.folder("app") + "DemoKit.tarnbox");
    // New globals are needed because the fixture made its own before the pack was copied in.
    auto globals = fFolders.makeGlobals();
    const std::string kitFolder = std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav/";
    std::string fromPack, fromFolder;
    globals->getTextResource("app", "Sampler.txt", true, fromPack);
    {
        // Read in binary mode, so the comparison with the pack member covers the exact bytes.
        std::ifstream in(kitFolder + "Sampler.txt", std::ios::binary);
        fromFolder.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_EQ(fromPack, fromFolder);
    // A member has no path of its own: it is neither at the domain's root nor reachable by
    // treating the pack as a folder.
    EXPECT_FALSE(globals->resourceExists("app", "Sampler.txt", false));
    EXPECT_FALSE(globals->resourceExists("app", "DemoKit.tarnbox/Sampler.txt", false));
    // The pack member (checked and scrambled in the pack) hashes like the plain file.
    fFolders.write("user/Sampler.txt", fromFolder);
    EXPECT_EQ(globals->getResourceHash("app", "Sampler.txt", true),
              globals->getResourceHash("user", "Sampler.txt", false));
    // Folder files still resolve beside the pack.
    EXPECT_EQ(text("app", "Kick.png", true), "root kick");
}
