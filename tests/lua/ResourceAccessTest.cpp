// Scripts reaching resources through `cpp`: reads of app and user resources in folders and in a
// content pack, the queries that answer a missing resource with a placeholder, saves that
// report their failure as a result, table resources kept as source that loads back, scans and
// listings, clearCache, and every bad call's text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "LuaTestSupport.h"

namespace {

using Diluculum::LuaValue;
using luatest::callError;
using luatest::cTraceLines;

// Only builds the path and does not check that the file is there; PackResourceAccessTest::SetUp
// tests for it before any use.
std::string demoKitPack() {
    return std::string(PELMOR_BINARY_DIR) +
           "/demo-content/Vemora Audio/Brontal 2/App/DemoKit-wav.tarnbox";
}

// Reads byte for byte: binary mode stops newline translation and the stream buffer iterators keep
// whitespace and zero bytes. A file that cannot be opened gives an empty string rather than an
// error, so a caller has to check for empty.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Fixture with one small tree for each of the two domains. The app files sit at depths zero, one
// and two, so that a lookup by flat name and a lookup by path from the root give different answers
// for all but Kick.txt.
class ResourceAccessTest : public luatest::LuaConnectionTest {
protected:
    // The files are in place before the globals scan the domains.
    void SetUp() override {
        fFolders.write("app/Kick.txt", "kick text");
        // The length is passed because the constructor from a plain literal would stop at the zero
        // byte and keep only "sn". The six bytes are s, n, zero, a, r, e.
        fFolders.write("app/Sub/Snare.txt", std::string("sn\0are", 6));
        fFolders.write("app/Sub/Deeper/Tom.lua", "return 1");
        fFolders.write("user/Presets/mine.txt", "preset");
        LuaConnectionTest::SetUp();
    }
    // Evaluates an expression and keeps its first result, or nil when there is none. Later results
    // are dropped, so a query that answers with a placeholder and an error text looks here like a
    // plain answer; tests that need both call run() themselves.
    LuaValue one(const std::string& expression) {
        const auto results = run("return " + expression);
        return results.empty() ? LuaValue() : results[0];
    }
    // asString() throws when the value is not a string, so a nil or a number fails the test
    // instead of comparing equal to some text.
    std::string text(const std::string& expression) { return one(expression).asString(); }
};

// One refused call. The method is kept apart from the text because the save methods raise a bare
// "Bad parameters!", while the others put their own name in front.
struct sMethodErrorCase {
    const char* chunk;
    const char* method;
    const char* text;
};

TEST_F(ResourceAccessTest, BadCallsRaiseTheirMethodsTexts) {
    // The rows cover too few arguments, too many, and a wrong type at various positions. An
    // explicit nil counts as an argument and is refused as a boolean. saveTableResource wants the
    // table as source text, so a real Lua table is a bad argument too.
    const sMethodErrorCase cases[] = {
        {"cpp:getRawResource('app', 'Kick.txt')", "getRawResource", "getRawResource() Bad parameters!"},
        {"cpp:getRawResource('app', 'Kick.txt', 1)", "getRawResource", "getRawResource() Bad parameters!"},
        {"cpp:getRawResource('app', 'Kick.txt', true, nil)", "getRawResource",
         "getRawResource() Bad parameters!"},
        {"cpp:getRawResource('app', 'Kick.txt', true, true, true)", "getRawResource",
         "getRawResource() Bad parameters!"},
        {"cpp:getTextResource(1, 'Kick.txt', true)", "getTextResource", "getTextResource() Bad parameters!"},
        {"cpp:getTextResource('app', 'Kick.txt', true, 'x')", "getTextResource",
         "getTextResource() Bad parameters!"},
        {"cpp:getFullPath('app', 'Kick.txt', 'no')", "getFullPath", "getFullPath() Bad parameters!"},
        {"cpp:resourceExists('app', 'Kick.txt')", "resourceExists", "resourceExists() Bad parameters!"},
        {"cpp:resourceExists('app', 'Kick.txt', true, true)", "resourceExists",
         "resourceExists() Bad parameters!"},
        {"cpp:isResourceLocked('app', 5, true)", "isResourceLocked", "isResourceLocked() Bad parameters!"},
        {"cpp:getResourceSize('app', 'Kick.txt')", "getResourceSize", "getResourceSize() Bad parameters!"},
        {"cpp:getResourceModifiedTime('app')", "getResourceModifiedTime",
         "getResourceModifiedTime() Bad parameters!"},
        {"cpp:getResourceHash('app', 'Kick.txt', nil)", "getResourceHash", "getResourceHash() Bad parameters!"},
        {"cpp:saveTextResource('user', 'a.txt', false)", "saveTextResource", "Bad parameters!"},
        {"cpp:saveTextResource('user', 'a.txt', false, 5)", "saveTextResource", "Bad parameters!"},
        {"cpp:saveTableResource('user', 't.lua', false, {1, 2})", "saveTableResource", "Bad parameters!"},
        {"cpp:saveTableResource('user', 't.lua', false, '{}', true)", "saveTableResource", "Bad parameters!"},
        {"cpp:removeResource('user', 'a.txt')", "removeResource", "removeResource() Bad parameters!"},
        {"cpp:scanDomain()", "scanDomain", "scanDomain() Bad parameters!"},
        {"cpp:scanDomain('app', 'yes')", "scanDomain", "scanDomain() Bad parameters!"},
        {"cpp:scanDomain('app', true, true, true)", "scanDomain", "scanDomain() Bad parameters!"},
        {"cpp:getFlatFileList('app')", "getFlatFileList", "getFlatFileList() Bad parameters!"},
        {"cpp:getFlatFileList('app', 'txt', 1)", "getFlatFileList", "getFlatFileList() Bad parameters!"},
        {"cpp:getFlatFileList('app', 'txt', true, true, true, true)", "getFlatFileList",
         "getFlatFileList() Bad parameters!"},
    };
    for (const sMethodErrorCase& c : cases)
        EXPECT_EQ(errorOf(c.chunk), callError(c.method, c.text)) << c.chunk;
    // The refused saves must stop before they touch the disk; these are the names the bad save
    // calls used.
    EXPECT_FALSE(fFolders.exists("user/a.txt"));
    EXPECT_FALSE(fFolders.exists("user/t.lua"));
}

// ---- Reading ----

TEST_F(ResourceAccessTest, RawReadsKeepTheTrailingZeroAndTextReadsDoNot) {
    struct sCase {
        const char* args;
        std::string content;
    };
    // The third argument picks the lookup: true finds a file by its flat name in whatever folder
    // it lies, false takes a path from the domain's root. Kick.txt lies at the root, so both find
    // it, while Snare.txt needs its folder when the flag is false. The fourth argument is
    // optional.
    const sCase cases[] = {
        {"'app', 'Kick.txt', true", "kick text"},
        {"'app', 'Kick.txt', false", "kick text"},
        {"'app', 'Snare.txt', true", std::string("sn\0are", 6)},
        {"'app', 'Sub/Snare.txt', false", std::string("sn\0are", 6)},
        {"'app', 'Sub/Snare.txt', false, false", std::string("sn\0are", 6)},
        {"'user', 'Presets/mine.txt', false, true", "preset"},
    };
    for (const sCase& c : cases) {
        const std::string args = c.args;
        EXPECT_EQ(text("cpp:getTextResource(" + args + ")"), c.content) << args;
        // A raw read is one byte longer than the text, so Snare.txt gives 7 bytes against 6. The
        // zero is built by count because appending the literal "\0" would add nothing.
        EXPECT_EQ(text("cpp:getRawResource(" + args + ")"), c.content + std::string(1, '\0')) << args;
    }
}

TEST_F(ResourceAccessTest, MissingResourcesFailReadsAndGivePlaceholdersToQueries) {
    // Reads raise a Lua error for a missing resource, and the text repeats the domain and the path
    // just as the script gave them.
    EXPECT_EQ(errorOf("cpp:getTextResource('app', 'Gone.txt', true)"),
              callError("getTextResource", "getTextResource() no such resource: app Gone.txt"));
    EXPECT_EQ(errorOf("cpp:getRawResource('user', 'Presets/gone.txt', false)"),
              callError("getRawResource", "getRawResource() no such resource: user Presets/gone.txt"));
    // A flat name is no path from the root, and the other way round.
    EXPECT_THAT(errorOf("cpp:getTextResource('app', 'Snare.txt', false)"),
                ::testing::HasSubstr("no such resource: app Snare.txt"));

    struct sCase {
        const char* method;
        LuaValue placeholder;
    };
    // The placeholder has the type of a normal answer, so a script that looks only at the first
    // result gets 0 or an empty string, not nil.
    const sCase cases[] = {
        {"getResourceSize", LuaValue(0)},
        {"getResourceModifiedTime", LuaValue("")},
        {"getResourceHash", LuaValue("")},
    };
    for (const sCase& c : cases) {
        const auto results = run(std::string("return cpp:") + c.method + "('user', 'gone.txt', false)");
        // The count is asserted, not just expected, because both results are indexed below.
        ASSERT_EQ(results.size(), 2u) << c.method;
        EXPECT_EQ(results[0], c.placeholder) << c.method;
        EXPECT_EQ(results[1].asString(), std::string(c.method) + "() no such resource: user gone.txt");
    }
}

TEST_F(ResourceAccessTest, QueriesOfExistingResources) {
    EXPECT_EQ(one("cpp:resourceExists('app', 'Snare.txt', true)"), LuaValue(true));
    EXPECT_EQ(one("cpp:resourceExists('app', 'Sub/Snare.txt', false)"), LuaValue(true));
    // The file is Kick.txt, so the lookup by flat name is case sensitive.
    EXPECT_EQ(one("cpp:resourceExists('app', 'kick.txt', true)"), LuaValue(false));
    // "kick text" is 9 bytes; the zero that a raw read appends is not counted.
    EXPECT_EQ(one("cpp:getResourceSize('app', 'Kick.txt', false)"), LuaValue(9));
    EXPECT_EQ(text("cpp:getResourceHash('user', 'Presets/mine.txt', false)"),
              fGlobals->getResourceHash("user", "Presets/mine.txt", false));
    // The comparison above would also hold if both sides came back empty, so the length is checked
    // by itself.
    EXPECT_EQ(text("cpp:getResourceHash('user', 'Presets/mine.txt', false)").size(), 32u);
    // Only the shape is checked, since the value depends on when the fixture wrote the file. The
    // time part uses dashes like the date part.
    EXPECT_THAT(text("cpp:getResourceModifiedTime('app', 'Kick.txt', false)"),
                ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} - [0-9]{2}-[0-9]{2}-[0-9]{2}"));
    // The path of a resource that does not exist is still given.
    EXPECT_EQ(text("cpp:getFullPath('user', 'Later/new.txt', false)"),
              fFolders.folder("user") + "Later/new.txt");
    // With the flat flag the bare name is resolved to its place two folders down. folder() ends in
    // a separator, so the rest of the path is appended directly.
    EXPECT_EQ(text("cpp:getFullPath('app', 'Tom.lua', true, true)"),
              fFolders.folder("app") + "Sub/Deeper/Tom.lua");
}

TEST_F(ResourceAccessTest, IsResourceLockedWhileAHolderHasTheLock) {
    EXPECT_EQ(one("cpp:isResourceLocked('user', 'Presets/mine.txt', false)"), LuaValue(false));
    {
        // The inner block bounds the life of the holder: the query says true while it exists and
        // false again once the block has ended.
        auto lock = fGlobals->lockResource("user", "Presets/mine.txt", false);
        ASSERT_TRUE(lock);
        EXPECT_EQ(one("cpp:isResourceLocked('user', 'Presets/mine.txt', false)"), LuaValue(true));
    }
    EXPECT_EQ(one("cpp:isResourceLocked('user', 'Presets/mine.txt', false)"), LuaValue(false));
}

// ---- Writing ----

TEST_F(ResourceAccessTest, SaveTextReplacesTheWholeFile) {
    // A save that succeeds returns no result at all, so an empty list means success. The Notes
    // folder does not exist yet and is made by the save.
    EXPECT_TRUE(run("return cpp:saveTextResource('user', 'Notes/a.txt', false, 'a long first text')").empty());
    // The second text is shorter than the first, 5 characters against 17, so a save that overwrote
    // in place without truncating would leave a tail behind.
    EXPECT_TRUE(run("return cpp:saveTextResource('user', 'Notes/a.txt', false, 'short')").empty());
    EXPECT_EQ(fFolders.read("user/Notes/a.txt"), "short");
    // The doubled backslash reaches Lua as the escape \0, which Lua turns into a zero byte. The
    // file must then hold three bytes, not stop at the "x".
    EXPECT_TRUE(run("return cpp:saveTextResource('user', 'Notes/a.txt', false, 'x\\0y')").empty());
    EXPECT_EQ(fFolders.read("user/Notes/a.txt"), std::string("x\0y", 3));
}

TEST_F(ResourceAccessTest, FailedSavesAndRemovalsAnswerWithTheErrorText) {
    // A file stands where a folder is needed.
    fFolders.write("user/Blocker", "file");
    // A failed save raises no Lua error: it returns one string, and the script has to look at the
    // result to notice.
    const auto saved = run("return cpp:saveTextResource('user', 'Blocker/a.txt', false, 'x')");
    ASSERT_EQ(saved.size(), 1u);
    // Only the start of the text is compared; what follows the prefix is left open.
    EXPECT_THAT(saved[0].asString(), ::testing::StartsWith("saveFile() exception: "));
    const auto table = run("return cpp:saveTableResource('user', 'Blocker/t.lua', false, '{}')");
    ASSERT_EQ(table.size(), 1u);
    EXPECT_THAT(table[0].asString(), ::testing::StartsWith("saveFile() exception: "));
    // An unknown domain makes the removal fail. Its text names moveRenameFile(), not
    // removeResource(), so a script cannot match on the name of the method it called.
    const auto removed = run("return cpp:removeResource('nodomain', 'x.txt', false)");
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_THAT(removed[0].asString(), ::testing::HasSubstr("moveRenameFile() exception: "));
    // The failed saves must not have replaced or removed the file that was in their way.
    EXPECT_EQ(fFolders.read("user/Blocker"), "file");
}

TEST_F(ResourceAccessTest, RemoveResourceDeletesIt) {
    EXPECT_TRUE(run("return cpp:removeResource('user', 'Presets/mine.txt', false)").empty());
    EXPECT_FALSE(fFolders.exists("user/Presets/mine.txt"));
    // No scan runs between the removal and this query, so a lookup by path sees the change at
    // once.
    EXPECT_EQ(one("cpp:resourceExists('user', 'Presets/mine.txt', false)"), LuaValue(false));
}

TEST_F(ResourceAccessTest, SavedTablesAreSourceThatLoadsBackEqual) {
    // The text holds single quotes only, because it is placed inside a double-quoted Lua string
    // below. It mixes named keys, a list with a fraction and a negative number, a numeric key and
    // nested tables.
    const char* kTable = "{ name = 'kit', levels = { 0.5, 1, -2 }, [3] = true, nested = { { 'a' } } }";
    EXPECT_TRUE(run(std::string("return cpp:saveTableResource('user', 'Tables/t.lua', false, \"") +
                    kTable + "\")")
                    .empty());
    // Plain source, not a compiled chunk: any build of the program loads it.
    EXPECT_EQ(fFolders.read("user/Tables/t.lua"), std::string("return ") + kTable);
    // loadstring compiles the saved text to a function, and calling that runs its "return" and
    // yields the table. The values picked from it check each kind of entry, for example levels[3]
    // as -2 and a list length of 3.
    const auto back = run(
        "local t = loadstring(cpp:getTextResource('user', 'Tables/t.lua', false))() "
        "return t.name, t.levels[1], t.levels[3], #t.levels, t[3], t.nested[1][1]");
    ASSERT_EQ(back.size(), 6u);
    EXPECT_EQ(back[0].asString(), "kit");
    EXPECT_EQ(back[1].asNumber(), 0.5);
    EXPECT_EQ(back[2].asNumber(), -2);
    EXPECT_EQ(back[3].asNumber(), 3);
    EXPECT_EQ(back[4], LuaValue(true));
    EXPECT_EQ(back[5].asString(), "a");
}

TEST_F(ResourceAccessTest, ATableTextThatDoesNotCompileIsReportedAndNotWritten) {
    // The texts are an unclosed table, a second statement after the value, the opening bytes of a
    // precompiled Lua chunk, and a dangling assignment. Lua allows nothing after a return
    // statement, so "{} os.exit()" is a syntax error and the call in it never runs.
    for (const char* bad : {"{ 1, 2", "{} os.exit()", "\\27Lua", "nil, nil ="}) {
        const auto results =
            run(std::string("return cpp:saveTableResource('user', 'bad.lua', false, '") + bad + "')");
        ASSERT_EQ(results.size(), 1u) << bad;
        EXPECT_THAT(results[0].asString(), ::testing::HasSubstr("Diluculum Lua chunk")) << bad;
        // Every round uses the same file name, so a file left by one bad text would show up here
        // in that round.
        EXPECT_FALSE(fFolders.exists("user/bad.lua")) << bad;
    }
}

// ---- Scans and listings ----

TEST_F(ResourceAccessTest, FlatFileListsGoToTheirGlobal) {
    // The method leaves its list in the global _getFlatFileListReturn, so the chunk reads it from
    // there. Sorting makes the comparison independent of the listing order, and unpack turns the
    // entries into separate results.
    const auto bare = run(
        "cpp:getFlatFileList('app', 'txt') local t = _getFlatFileListReturn "
        "table.sort(t) return unpack(t)");
    std::vector<std::string> names;
    for (const LuaValue& v : bare)
        names.push_back(v.asString());
    // Without a third argument the names come without their folders. Tom.lua is left out by the
    // extension, which is given without a dot.
    EXPECT_EQ(names, (std::vector<std::string>{"Kick.txt", "Snare.txt"}));

    // With false as the third argument each entry is a path from the domain's root, so Snare.txt
    // is listed as Sub/Snare.txt.
    const auto folders = run(
        "cpp:getFlatFileList('app', 'txt', false) local t = _getFlatFileListReturn "
        "table.sort(t) return unpack(t)");
    names.clear();
    for (const LuaValue& v : folders)
        names.push_back(v.asString());
    EXPECT_EQ(names, (std::vector<std::string>{"Kick.txt", "Sub/Snare.txt"}));

    // No match gives an empty table, not nil, on which the length operator would raise an error.
    // The function wrapper turns two statements into the single expression that one() needs.
    EXPECT_EQ(one("(function() cpp:getFlatFileList('user', 'wav', true, false, false) "
                  "return #_getFlatFileListReturn end)()"),
              LuaValue(0));
}

TEST_F(ResourceAccessTest, ScanDomainReusesTheCachedScanUnlessForced) {
    // Written after SetUp has run, so the scan made there does not know this file.
    fFolders.write("app/Late/Crash.txt", "crash");
    run("cpp:scanDomain('app')");
    // A lookup by flat name relies on the cached scan, so a file that is already on disk stays
    // unknown until a forced scan.
    EXPECT_EQ(one("cpp:resourceExists('app', 'Crash.txt', true)"), LuaValue(false));
    run("cpp:scanDomain('app', true)");
    EXPECT_EQ(one("cpp:resourceExists('app', 'Crash.txt', true)"), LuaValue(true));
    EXPECT_EQ(text("cpp:getTextResource('app', 'Crash.txt', true)"), "crash");
}

// ---- The process globals ----

TEST_F(ResourceAccessTest, ClearCacheLetsTheNextCallBuildNewGlobals) {
    // clearCache takes any arguments or none: here a string and a number, at the end nothing.
    run("cpp:clearCache('any', 1)");
    // The fixture still holds the old object; the next caller gets a new one.
    EXPECT_NE(getPelmorGlobals().get(), fGlobals.get());
    EXPECT_EQ(text("cpp:getTextResource('app', 'Snare.txt', true)"), std::string("sn\0are", 6));
    run("cpp:clearCache()");
}

// A boot that starts over (a stall) releases the reference while its instance holds the
// globals: the script's later calls use the globals they were made with, and build none.
TEST_F(ResourceAccessTest, AfterAReleasedReferenceTheCallsBuildNoGlobalsOfTheirOwn) {
    releasePelmorGlobalsReference();
    cTraceLines trace;
    // Several rounds, so that neither the first call nor a later one may build globals; building
    // them would show as a "Process globals:" line in the trace.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(one("cpp:resourceExists('app', 'Kick.txt', true)"), LuaValue(true));
        EXPECT_EQ(text("cpp:getTextResource('app', 'Kick.txt', true)"), "kick text");
    }
    for (const std::string& line : trace.lines())
        EXPECT_EQ(line.find("Process globals:"), std::string::npos) << line;
    // currentPelmorGlobals() only reports what is there and builds nothing, so the check does not
    // spoil what it measures, as getPelmorGlobals() would.
    EXPECT_EQ(currentPelmorGlobals(), nullptr);
}

// ---- Trace ----

TEST_F(ResourceAccessTest, VerboseTraceLinesNameTheDomainThenThePath) {
    struct sCase {
        const char* chunk;
        const char* line;
    };
    // resourceExists has rows for two kinds of line, one naming the call and one with its answer.
    // The order matters for n.txt: the save row creates the file that the remove row deletes.
    const sCase cases[] = {
        {"cpp:getRawResource('app', 'Kick.txt', true)", "lua getRawResource(app,Kick.txt)"},
        {"cpp:getTextResource('app', 'Kick.txt', true)", "lua getTextResource(app,Kick.txt)"},
        {"cpp:getFullPath('app', 'Kick.txt', true)", "lua getFullPath(app,Kick.txt)"},
        {"cpp:resourceExists('app', 'Kick.txt', true)", "lua resourceExists(app,Kick.txt)"},
        {"cpp:resourceExists('app', 'Kick.txt', true)", "lua resourceExists(app,Kick.txt): true"},
        {"cpp:resourceExists('app', 'No.txt', true)", "lua resourceExists(app,No.txt): false"},
        {"cpp:isResourceLocked('app', 'Kick.txt', true)", "lua isResourceLocked(app,Kick.txt)"},
        {"cpp:getResourceSize('app', 'Kick.txt', true)", "lua getResourceSize(app,Kick.txt)"},
        {"cpp:getResourceModifiedTime('app', 'Kick.txt', true)", "lua getResourceModifiedTime(app,Kick.txt)"},
        {"cpp:getResourceHash('app', 'Kick.txt', true)", "lua getResourceHash(app,Kick.txt)"},
        {"cpp:saveTextResource('user', 'n.txt', false, 'x')", "lua saveTextResource(user,n.txt)"},
        {"cpp:saveTableResource('user', 't.lua', false, '{}')", "lua saveTableResource(user,t.lua)"},
        {"cpp:removeResource('user', 'n.txt', false)", "lua removeResource(user,n.txt)"},
    };
    for (const sCase& c : cases) {
        // A new trace for each row, so a line left by an earlier row cannot satisfy a later one;
        // the same resourceExists call appears twice.
        cTraceLines trace(true);
        run(c.chunk);
        EXPECT_TRUE(trace.contains(c.line)) << c.chunk;
    }
}

// ---- A content pack ----

class PackResourceAccessTest : public ResourceAccessTest {
protected:
    // The pack must be in the app folder before the base SetUp builds the globals, or their scan
    // would miss it. Skipping returns from here at once, so the base SetUp and the test body do
    // not run when the demo content is absent.
    void SetUp() override {
        if (access(demoKitPack().c_str(), R_OK) != 0)
            GTEST_SKIP() << "demo content not generated in this build";
        // The tests work on a copy, so cutting it short leaves the generated pack intact for the
        // others.
        std::filesystem::copy_file(demoKitPack(), fFolders.folder("app") + "DemoKit.tarnbox");
        ResourceAccessTest::SetUp();
    }
};

TEST_F(PackResourceAccessTest, PackMembersReadLikeFilesByFlatName) {
    // The loose file from the build tree is the expected content of the pack's member. readFile
    // gives an empty string on failure, hence the assertion that follows.
    const std::string plain = readFile(std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav/Sampler.txt");
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(one("cpp:resourceExists('app', 'Sampler.txt', true)"), LuaValue(true));
    EXPECT_EQ(text("cpp:getTextResource('app', 'Sampler.txt', true)"), plain);
    EXPECT_EQ(text("cpp:getRawResource('app', 'Sampler.txt', true)"), plain + std::string(1, '\0'));
    // The same bytes as a loose file in the other domain show that the hash depends on the
    // content, not on where it is stored. The file is newer than the scan, so it is asked for by
    // path, not by flat name.
    fFolders.write("user/Sampler.txt", plain);
    EXPECT_EQ(text("cpp:getResourceHash('app', 'Sampler.txt', true)"),
              text("cpp:getResourceHash('user', 'Sampler.txt', false)"));
    // The pack may hold other text files, so the loop looks for the one name instead of comparing
    // the whole list.
    const auto listed = run(
        "cpp:getFlatFileList('app', 'txt') "
        "for _, name in ipairs(_getFlatFileListReturn) do if name == 'Sampler.txt' then return true end end "
        "return false");
    EXPECT_EQ(listed[0], LuaValue(true));
    // Folder files still resolve beside the pack.
    EXPECT_EQ(text("cpp:getTextResource('app', 'Kick.txt', true)"), "kick text");
}

// A pack that does not read whole is named in the errors of its own domain's missing files
// (not in another domain's), and no longer once it reads again.
TEST_F(PackResourceAccessTest, APackCutShortIsNamedInItsDomainsMissingFilesUntilItIsWhole) {
    const std::string pack = fFolders.folder("app") + "DemoKit.tarnbox";
    // The path is normalized to match the form used in the message. The text stops at the opening
    // bracket, which leaves the details inside it unchecked.
    const std::string named = "the content pack " + std::filesystem::path(pack).lexically_normal().string() +
                              " is damaged or cut short (";
    std::filesystem::resize_file(pack, std::filesystem::file_size(pack) / 2);
    // The scan is forced because an unforced one would keep the result from when the pack was
    // whole.
    run("cpp:scanDomain('app', true)");
    EXPECT_THAT(errorOf("cpp:getTextResource('app', 'Gone.txt', true)"),
                ::testing::HasSubstr("getTextResource() no such resource: app Gone.txt; " + named));
    // Sampler.txt is a member of the app pack, but this asks the user domain. Full equality, not a
    // substring, proves that no note about the pack is appended.
    EXPECT_EQ(errorOf("cpp:getTextResource('user', 'Sampler.txt', true)"),
              callError("getTextResource", "getTextResource() no such resource: user Sampler.txt"));

    // copy_file reports an error when the target exists unless overwriting is asked for, and the
    // shortened pack is still there.
    std::filesystem::copy_file(demoKitPack(), pack, std::filesystem::copy_options::overwrite_existing);
    run("cpp:scanDomain('app', true)");
    EXPECT_EQ(one("cpp:resourceExists('app', 'Sampler.txt', true)"), LuaValue(true));
    // Gone.txt is still missing, so the call still fails, but the exact text shows that the note
    // on the pack has gone.
    EXPECT_EQ(errorOf("cpp:getTextResource('app', 'Gone.txt', true)"),
              callError("getTextResource", "getTextResource() no such resource: app Gone.txt"));
}

}  // namespace
