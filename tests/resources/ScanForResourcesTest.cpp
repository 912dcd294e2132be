// The resource scan over folders and packs of a domain, its extension filters, and the
// process-wide cache that answers later scans of a domain without the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "IOResourceTestUtils.h"
#include "ScanForResources.h"
#include "TarnboxWriter.h"
#include "VqException.h"

using namespace iotest;

namespace {

// Every call as folder + name, optionally tagged, in call order.
class ScanRecorder : public iScanForResourcesAction {
public:
    explicit ScanRecorder(std::string tag = std::string()) : fTag(std::move(tag)) {}
    void onResourceFound(const std::string& folder, const std::string& name,
                         const sResourceEntryRef& entry) override {
        // The failure text names the entry, as this runs once per found entry and a bare failure
        // wouldn't tell which.
        EXPECT_TRUE(entry.hasCatalog()) << folder << name;
        seen.push_back(fTag + folder + name);
        // Copies are kept so that tests can open the entries after the scan, and even after the
        // cache is cleared.
        entries.push_back(entry);
    }
    std::vector<std::string> seen;
    std::vector<sResourceEntryRef> entries;

private:
    std::string fTag;
};

using Names = std::vector<std::string>;

std::vector<uint8_t> bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

class ScanTest : public ::testing::Test, protected IOFixtureBase {
protected:
    // The cache belongs to the process and outlives the fixture, and nearly all tests use the
    // domain "sound". Without clearing, a test would be answered with the files of the one before
    // it.
    void SetUp() override { clearScanCache(); }
    void TearDown() override { clearScanCache(); }

    cIOResourceInstance io{folders, launcher};
    // The "sound" domain is pointed at this folder.
    std::string domainFolder() const { return temp.at("domain/"); }

    void point(const std::string& domain, const std::string& folder) {
        io.setDomainPath(domain, W(folder));
    }
    void file(const std::string& relative, const std::string& content = "x") {
        writeFile(domainFolder() + relative, content);
    }
    void dir(const std::string& relative) { fs::create_directories(domainFolder() + relative); }

    // Scans "sound" with one action per filter text.
    Names scan(const char* filter, bool skipInstallData = false, bool force = false,
               bool doNotCache = false) {
        ScanRecorder recorder;
        // A new scanner each time, so that what a later call still knows of an earlier one comes
        // from the process-wide cache and not from the scanner.
        auto scanner = createScanForResources();
        scanner->addAction(&recorder, filter);
        scanner->scan(io, "sound", skipInstallData, force, doNotCache);
        return recorder.seen;
    }

    // Sets the path without making the folder, which appears with the first file() call. A test
    // can therefore scan the domain while its folder is missing.
    void SetUpDomain() { point("sound", domainFolder()); }
};

// A filter is split at semicolons, and each record goes over the complete result in turn, so
// "txt;lua" gives the text file before the scripts. An empty record matches everything: ";txt"
// lists notes.txt twice, once among all entries and once for txt. An empty record at the end is
// dropped, so "txt;" equals "txt".
TEST_F(ScanTest, FilterTextsSplitIntoRecordsThatEachGoOverTheWholeResult) {
    SetUpDomain();
    file("Boot.lua");
    file("BOOT.LUA");
    file("Boot.lua.bak");
    // Has no dot and therefore no extension, so the filter "lua" must not find it. Boot.lua.bak is
    // likewise found by its last extension, bak.
    file("lua");
    file("notes.txt");
    file("sub/k.lua");
    // Capitals sort before small letters by byte value. Folder entries such as "sub/" show up
    // without a filter but match no extension.
    const Names all = {"BOOT.LUA", "Boot.lua", "Boot.lua.bak", "lua", "notes.txt", "sub/", "sub/k.lua"};
    const Names lua = {"BOOT.LUA", "Boot.lua", "sub/k.lua"};
    const Names txt = {"notes.txt"};
    auto join = [](std::initializer_list<Names> parts) {
        Names out;
        for (const Names& p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const struct {
        const char* filter;
        Names expected;
    } cases[] = {
        {nullptr, all},
        {"", all},
        {"lua", lua},
        {"LuA", lua},
        {"lua;txt", join({lua, txt})},
        {"txt;lua", join({txt, lua})},
        {"txt;", txt},
        {";txt", join({all, txt})},
        {"lua;;txt", join({lua, all, txt})},
        {"bak", {"Boot.lua.bak"}},
        {"wav", {}},
    };
    // The first case walks the folder and fills the cache; the later ones filter that same cached
    // result.
    for (const auto& c : cases)
        EXPECT_EQ(scan(c.filter), c.expected) << (c.filter ? c.filter : "(null)");
}

TEST_F(ScanTest, ActionsAreCalledInTheOrderAddedEachOverEveryEntry) {
    SetUpDomain();
    file("a.kpinfo");
    file("b/c.stackv3");
    file("b/d.kpinfo");
    ScanRecorder first("1:"), second("2:");
    auto scanner = createScanForResources();
    scanner->addAction(&first, "kpinfo");
    // A null action is accepted and skipped, and must not disturb the actions around it.
    scanner->addAction(nullptr, "");
    scanner->addAction(&second, "stackv3;kpinfo");
    scanner->scan(io, "sound", false, false, false);
    EXPECT_EQ(first.seen, (Names{"1:a.kpinfo", "1:b/d.kpinfo"}));
    // The first record, stackv3, finishes its pass before kpinfo starts, so b/c.stackv3 comes
    // ahead of a.kpinfo although it sorts after it.
    EXPECT_EQ(second.seen, (Names{"2:b/c.stackv3", "2:a.kpinfo", "2:b/d.kpinfo"}));
}

TEST_F(ScanTest, WalkEntersFoldersAndPacksAndSkipsOnlyTheIgnoredNames) {
    SetUpDomain();
    file("top.txt");
    // The ignored names are matched with their exact case: .svn and IGNORE are left out entirely,
    // while .SVN, ignore and Ignore are walked like other folders.
    file(".svn/entries");
    file("IGNORE/hidden.txt");
    file(".SVN/seen.txt");
    file("ignore/seen.txt");
    file("Ignore/seen.txt");
    // A file with a pack's extension but no valid content must not end the scan.
    file("broken.tarnbox", "not a pack at all");
    // A pack with a nested folder member; the extension is matched ignoring case.
    tarnbox::sMember inner{"inner", true, "", {}, {{"deep.wav", false, "c", bytes("deep")}}};
    const std::vector<uint8_t> pack = tarnbox::buildPack(
        {{"kit.txt", false, "", bytes("kit")}, {"Loud.WAV", false, "Cx", bytes("loud")}, inner});
    // A valid pack appears twice in the result: as the file packs/Kit.TARNBOX and, with a slash at
    // the end, as the folder that holds its members. A folder's own entry has an empty name, so it
    // sorts directly before its contents. Files at the top have an empty folder, which puts
    // top.txt before .SVN/ although a dot is less than a 't'.
    writeFile(domainFolder() + "packs/Kit.TARNBOX",
              std::string(pack.begin(), pack.end()));

    // Folder first, then name, byte by byte.
    EXPECT_EQ(scan(nullptr), (Names{
                                 "broken.tarnbox",  // recorded as a file, not entered
                                 "top.txt",
                                 ".SVN/",
                                 ".SVN/seen.txt",
                                 "Ignore/",
                                 "Ignore/seen.txt",
                                 "ignore/",
                                 "ignore/seen.txt",
                                 "packs/",
                                 "packs/Kit.TARNBOX",
                                 "packs/Kit.TARNBOX/",
                                 "packs/Kit.TARNBOX/Loud.WAV",
                                 "packs/Kit.TARNBOX/kit.txt",
                                 "packs/Kit.TARNBOX/inner/",
                                 "packs/Kit.TARNBOX/inner/deep.wav",
                             }));

    // The entries read what they name, through every level.
    ScanRecorder wav;
    auto scanner = createScanForResources();
    scanner->addAction(&wav, "wav");
    scanner->scan(io, "sound", false, false, false);
    ASSERT_EQ(wav.seen, (Names{"packs/Kit.TARNBOX/Loud.WAV", "packs/Kit.TARNBOX/inner/deep.wav"}));
    // Reads one member directly in the pack and one in a folder inside it, so a wrong position at
    // either level would show as wrong text.
    EXPECT_EQ(readWholeResourceAsString(*wav.entries[0].openStream()), "loud");
    EXPECT_EQ(readWholeResourceAsString(*wav.entries[1].openStream()), "deep");
}

TEST_F(ScanTest, InstallDataIsSkippedOnRequestButACachedWalkKeepsIt) {
    SetUpDomain();
    file("installData/inside.txt");
    // Differs from the skipped name by one capital, so it stays in the result even when install
    // data is skipped.
    file("installdata/other.txt");
    const Names withIt = {"installData/", "installData/inside.txt", "installdata/",
                          "installdata/other.txt"};
    const Names withoutIt = {"installdata/", "installdata/other.txt"};
    // The order of these four calls matters. This one has to stay out of the cache, or the next
    // would be answered without installData. The second fills the cache, and the third shows that
    // the skip is applied while walking and not to a cached result.
    EXPECT_EQ(scan(nullptr, true, false, true), withoutIt);  // not cached
    EXPECT_EQ(scan(nullptr, false), withIt);                 // cached with it
    EXPECT_EQ(scan(nullptr, true), withIt);                  // the cache wins
    EXPECT_EQ(scan(nullptr, true, true), withoutIt);         // a forced walk skips it
}

TEST_F(ScanTest, WalkRecordsContentsDownToTheNinthNestedFolder) {
    SetUpDomain();
    std::string path;
    // Goes deeper than the limit, so that the walk has something to leave out at levels 10 to 12.
    for (int level = 1; level <= 12; ++level) {
        path += "d" + std::to_string(level) + "/";
        file(path + "f.txt");
    }
    const Names found = scan(nullptr);
    Names expected;
    std::string prefix;
    // Ten folder entries and nine files make 19 names. The tenth folder is recorded while its
    // parent is listed, but it is not entered, so d10's f.txt is missing. Each f.txt comes before
    // the next deeper folder because the folder part is compared first: "d1/" is less than
    // "d1/d2/".
    for (int level = 1; level <= 10; ++level) {
        prefix += "d" + std::to_string(level) + "/";
        expected.push_back(prefix);  // the folder entry, up to the tenth
        if (level <= 9)
            expected.push_back(prefix + "f.txt");
    }
    EXPECT_EQ(found, expected);
}

TEST_F(ScanTest, ASecondScanOfADomainNeverTouchesTheDisk) {
    SetUpDomain();
    file("a.wav");
    file("sub/b.wav");
    const Names first = scan("wav");
    ASSERT_EQ(first, (Names{"a.wav", "sub/b.wav"}));

    // With the folder gone, the cache still answers, for any scanner of the process.
    fs::rename(domainFolder(), temp.at("moved"));
    // A walk would find no folder now, so an unchanged answer can come from the cache alone.
    EXPECT_EQ(scan("wav"), first);
    std::thread other([&] { EXPECT_EQ(scan("wav"), first); });
    other.join();

    // A forced rescan looks again: now nothing is there, and nothing is cached.
    EXPECT_TRUE(scan("wav", false, true).empty());
    fs::rename(temp.at("moved"), domainFolder());
    file("c.wav");
    // If the empty result had been cached, this scan would return nothing. It walks again and
    // finds the new c.wav too.
    EXPECT_EQ(scan("wav"), (Names{"a.wav", "c.wav", "sub/b.wav"}));
}

TEST_F(ScanTest, AWalkKeptOutOfTheCacheIsWalkedAgainNextTime) {
    SetUpDomain();
    file("a.wav");
    EXPECT_EQ(scan("wav", false, false, true), (Names{"a.wav"}));
    file("b.wav");
    // Seeing b.wav proves that the first walk wasn't kept. This scan does fill the cache, which
    // the next step relies on.
    EXPECT_EQ(scan("wav"), (Names{"a.wav", "b.wav"}));
    // A forced walk kept out of the cache drops the cached one too.
    file("c.wav");
    EXPECT_EQ(scan("wav", false, true, true), (Names{"a.wav", "b.wav", "c.wav"}));
    fs::remove(domainFolder() + "a.wav");
    // The cached list was a.wav and b.wav. Had the forced walk left it in place, a.wav would still
    // be reported here and c.wav would be missing.
    EXPECT_EQ(scan("wav"), (Names{"b.wav", "c.wav"}));
}

TEST_F(ScanTest, ClearingTheCacheLeavesHandedOutEntriesUsable) {
    SetUpDomain();
    const std::vector<uint8_t> pack = tarnbox::buildPack({{"m.txt", false, "C", bytes("member")}});
    writeFile(domainFolder() + "p.tarnbox", std::string(pack.begin(), pack.end()));
    ScanRecorder recorder;
    auto scanner = createScanForResources();
    scanner->addAction(&recorder, "txt");
    scanner->scan(io, "sound", false, false, false);
    ASSERT_EQ(recorder.seen, (Names{"p.tarnbox/m.txt"}));
    clearScanCache();
    // On Linux a deleted file stays readable through a descriptor that is already open, so the
    // entry can still read its member.
    fs::remove_all(domainFolder());
    // The entry keeps its pack open.
    EXPECT_EQ(readWholeResourceAsString(*recorder.entries[0].openStream()), "member");
    // With the cache cleared and the folder gone, nothing is left to answer from.
    EXPECT_TRUE(scan(nullptr).empty());
}

TEST_F(ScanTest, ADomainWithoutAFolderCallsNothingAndIsLookedUpAgain) {
    SetUpDomain();
    // A missing folder gives an empty result and no exception. That result isn't cached, or
    // late.txt would stay unseen below.
    EXPECT_TRUE(scan(nullptr).empty());
    file("late.txt");
    EXPECT_EQ(scan(nullptr), (Names{"late.txt"}));
}

TEST_F(ScanTest, ADomainWhosePathIsAPackListsItsMembers) {
    // The members go in as b, a and must come out sorted. The pack is the domain's root here, so
    // their names carry no pack prefix.
    const std::vector<uint8_t> pack =
        tarnbox::buildPack({{"b.txt", false, "", bytes("b")}, {"a.txt", false, "x", bytes("a")}});
    writeFile(temp.at("whole.tarnbox"), std::string(pack.begin(), pack.end()));
    point("sound", temp.at("whole.tarnbox"));
    EXPECT_EQ(scan(nullptr), (Names{"a.txt", "b.txt"}));
}

TEST_F(ScanTest, DomainsThatCannotBeOpenedOrNamedThrow) {
    writeFile(temp.at("plain.bin"), "not a pack");
    point("sound", temp.at("plain.bin"));
    // This domain and the long one point at a folder that exists, so their failure comes from the
    // key and not from the path.
    point("Caf\xC3\xA9/logs", temp.at(""));
    point("long", temp.at(""));
    // 1 + 600 + 5 = 606 characters, a length at which the domain is reported as not found. The
    // message must still contain the whole key.
    const std::string longKey = "P" + std::string(600, 'x') + "/logs";
    point(longKey, temp.at(""));
    const struct {
        std::string domain;
        std::string message;
    } cases[] = {
        {"sound", "Could not open catalog (sound)"},
        {"Caf\xC3\xA9/logs", "Could not find catalog (Caf\xC3\xA9/logs)"},
        {longKey, "Could not find catalog (" + longKey + ")"},
    };
    for (const auto& c : cases) {
        ScanRecorder recorder;
        auto scanner = createScanForResources();
        scanner->addAction(&recorder, nullptr);
        // Caught by hand because the message matters: a path that is neither a folder nor a pack
        // says "open", a key that can't be used says "find".
        try {
            scanner->scan(io, c.domain, false, false, false);
            ADD_FAILURE() << "no exception for " << c.domain.substr(0, 20);
        } catch (const xVqException& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
        // The exception has to come before an action is called, so the caller never gets half a
        // result.
        EXPECT_TRUE(recorder.seen.empty());
    }
    // A folder reached by a plain ASCII key is fine.
    ScanRecorder recorder;
    auto scanner = createScanForResources();
    scanner->addAction(&recorder, nullptr);
    scanner->scan(io, "long", false, false, false);
    // The same folder as in the failing cases, so its content was not what made them throw.
    EXPECT_FALSE(recorder.seen.empty());
}

TEST_F(ScanTest, AnActionThatThrowsEndsTheScanAndFreesTheCache) {
    SetUpDomain();
    file("a.txt");
    file("b.txt");
    struct Thrower : iScanForResourcesAction {
        int calls = 0;
        void onResourceFound(const std::string&, const std::string&,
                             const sResourceEntryRef&) override {
            ++calls;
            throw std::runtime_error("refused");
        }
    } thrower;
    ScanRecorder after;
    auto scanner = createScanForResources();
    scanner->addAction(&thrower, nullptr);
    scanner->addAction(&after, nullptr);
    // The action's own exception reaches the caller unchanged.
    EXPECT_THROW(scanner->scan(io, "sound", false, false, false), std::runtime_error);
    // Two files match, but the first throw ends the scan: neither the second entry nor the second
    // action gets its turn.
    EXPECT_EQ(thrower.calls, 1);
    EXPECT_TRUE(after.seen.empty());
    // The cache lock was released: another thread gets through, from the cache.
    auto other = std::async(std::launch::async, [&] { return scan(nullptr); });
    // The scan runs on another thread because one on this thread could pass even with the lock
    // still held, if the lock were recursive. The time limit turns a blocked scan into a failed
    // check.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(other.get(), (Names{"a.txt", "b.txt"}));
}

TEST_F(ScanTest, ConcurrentScansOfOneDomainAllSeeTheWholeResult) {
    SetUpDomain();
    Names expected;
    for (int i = 0; i < 40; ++i) {
        // Starting at 100 keeps the numbers at three digits, f100 to f139, so the order of
        // creation is also the byte order of the result. With plain numbers f10 would sort before
        // f2.
        const std::string name = "f" + std::to_string(100 + i) + ".wav";
        file(name);
        expected.push_back(name);
    }
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                // Clearing the cache in the middle, and the forced walk of thread 1 in its round
                // 3, make scans meet a cache that is being dropped and filled again. The files
                // don't change, so the expected list stays the same throughout.
                if (t == 0 && round == 2)
                    clearScanCache();
                if (scan("wav", false, t == 1 && round == 3) == expected)
                    ++good;
            }
        });
    for (auto& thread : threads)
        thread.join();
    // 6 threads with 5 rounds each make 30 scans; a lower count means that a thread saw a partial
    // or empty result.
    EXPECT_EQ(good.load(), 30);
}

}  // namespace
