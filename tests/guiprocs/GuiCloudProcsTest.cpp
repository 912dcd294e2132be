// The cloud-synced texts against a loopback HTTPS service, the stored login in a temporary
// configuration folder, and the window's named mutexes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "BeatsQuery.h"
#include "GuiCloud.h"
#include "guiprocs/ServiceTestSupport.h"

namespace {

using servicetest::formFields;

// Drives the window's script procs and checks what they leave behind: requests at a loopback
// server, files in the user folder, model texts and alerts. A cloud test scripts the server's
// answers through fRoutes, calls a proc through lua(), then compares the domain's stamp map with
// the .stamp files under SyncInfo. Whether a proc lists, downloads, uploads or stays local follows
// from those two and from the idle count, so the tests set that count by hand instead of waiting.
// The login and mutex fixtures further down need no server; they work on a temporary configuration
// folder and on a second thread.
class GuiCloudProcs : public servicetest::ServiceWindowTest {
protected:
    // The product name has to be in the model before a proc runs: it is sent as the form field
    // "product" and is a folder in the download path, /cloud/Pelmor/.
    void SetUp() override {
        ServiceWindowTest::SetUp();
        makeWindow("-- empty\n");
        Model::findOrCreateString(fStore, "StateProductName", "Pelmor");
    }
    // Null means the window does not know the domain. "Shared Presets" is known from the start,
    // which is why tests dereference the result for it without a check.
    const cCloudDomain* domain(const std::string& name) {
        const auto& domains = fWindow->getCloudDomains();
        const auto found = domains.find(name);
        return found == domains.end() ? nullptr : &found->second;
    }
    std::string userFile(const std::string& path) { return fFolders.read("user/" + path); }
};

// One answer mixes usable rows with rows to be dropped. The test follows it through the stamp map,
// the list text built for the script, and the evaluation of that text as Lua.
TEST_F(GuiCloudProcs, HostileListAnswerStaysData) {
    // Names and stamp cells that would run Lua in a long-bracket list; names that leave the
    // folder; a repeated name; a stamp with blanks and letters.
    fRoutes.answer("/cloud/index.php",
                   "12,Alpha\r\n"
                   "  42abc,Beta\n"
                   "7,Alpha\n"
                   "1,\"]], (function() pwned = true end)(), [[\"\n"
                   "(function() pwned = true end)(),Gamma\n"
                   "5,../Settings/Prefs.txt\n"
                   "6,..\n"
                   "8,C:evil\n"
                   "9,SyncInfo\n"
                   "9,syncINFO\n"
                   "9,.\n"
                   "9, Padded\n"
                   "9,Padded \n");
    lua("cpp:proc('zidorUvaz', 'Shared Presets')");
    // Fatal on failure, because the checks below read the last request and need one to exist.
    ASSERT_EQ(requestCount(), 1u);
    const nettest::sReceivedRequest request = lastRequest();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/cloud/index.php");
    const auto fields = formFields(request);
    EXPECT_EQ(fields.at("product"), "Pelmor");
    EXPECT_EQ(fields.at("domain"), "Shared Presets");
    // A listing and an upload go to the same address; the field "filename" is what makes a request
    // an upload.
    EXPECT_EQ(fields.count("filename"), 0u);

    const cCloudDomain* cloud = domain("Shared Presets");
    ASSERT_NE(cloud, nullptr);
    // The first row wins for a repeated name, so Alpha is 12 and not 7. A stamp is read as its
    // leading number: "  42abc" gives 42, and a cell that starts with no number gives 0. The
    // quoted cell loses its quotes but keeps its commas.
    const std::map<std::string, int32_t> stamps = {
        {"Alpha", 12}, {"Beta", 42}, {"]], (function() pwned = true end)(), [[", 1}, {"Gamma", 0}};
    EXPECT_EQ(cloud->fileStamps, stamps);
    EXPECT_EQ(cloud->lastUpdateTick, 0);
    // Unlike the map, the list text keeps rows in the order of the answer and repeats Alpha with
    // 7, so it has five entries where the map has four.
    EXPECT_EQ(text("SharedPresetsList"),
              "{  { \"Alpha\", 12}, { \"Beta\", 42}, { \"Alpha\", 7}, { \"]], (function() pwned = true end)(), [[\", 1}, "
              "{ \"Gamma\", 0},  }");
    // The script evaluates the list: it reads back the names and runs nothing.
    EXPECT_EQ(lua("local t = assert(loadstring('return ' .. " + luaQuotedString(text("SharedPresetsList")) +
                  "))() return #t .. ' ' .. tostring(t[4][1]) .. ' ' .. tostring(t[2][2]) .. ' ' .. tostring(pwned)"),
              "5 ]], (function() pwned = true end)(), [[ 42 nil");
    // Rows with refused names are dropped without an alert.
    EXPECT_TRUE(fAlerts.texts.empty());
}

// A listing is due when more than 3600 ticks have passed since the last one. After the first at
// tick 0, tick 3600 is still too early and 3601 is the first that sends a request.
TEST_F(GuiCloudProcs, ListingsAreRateLimitedPerDomain) {
    fRoutes.answer("/cloud/index.php", "1,One\n");
    lua("cpp:proc('zidorUvaz', 'Shared Presets')");
    EXPECT_EQ(requestCount(), 1u);  // never updated: at once
    fWindow->setIdleCountForTesting(3600);
    lua("cpp:proc('zidorUvaz', 'Shared Presets')");
    EXPECT_EQ(requestCount(), 1u);
    fWindow->setIdleCountForTesting(3601);
    lua("cpp:proc('zidorUvaz', 'Shared Presets')");
    EXPECT_EQ(requestCount(), 2u);
    // The tick of the newest listing becomes the start of the next waiting time.
    EXPECT_EQ(domain("Shared Presets")->lastUpdateTick, 3601);

    // A domain the window does not know: nothing, until a stored file makes it known.
    lua("cpp:proc('zidorUvaz', 'Other')");
    EXPECT_EQ(requestCount(), 2u);
    // Storing makes the domain known but sends nothing: the count goes from 2 to 3 only with the
    // listing that follows.
    fWindow->storeCloudFile("Other", "x.txt", "local");
    // "local file" in place of a number marks a copy that was never synced.
    EXPECT_EQ(userFile("Other/SyncInfo/x.txt.stamp"), "local file");
    lua("cpp:proc('zidorUvaz', 'Other')");
    EXPECT_EQ(requestCount(), 3u);
    EXPECT_EQ(formFields(lastRequest()).at("domain"), "Other");
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiCloudProcs, SavedTextRoundTripsIntactAndIsReadLocally) {
    // Holds the characters that form encoding, Lua quoting and line-end conversion could each
    // alter: & = + %20, quotes, a bare \n, a \r\n and ]].
    const std::string kText = "a&b=c+d%20e \"quoted\"\nline two\r\nend ]] os.execute('x')";
    // The answer to an upload is itself a listing. Only that one names My Kit with 77, so the
    // stamp checked below can come from nowhere else.
    fRoutes.route("/cloud/index.php", [](nettest::cServerConnection& c, const nettest::sReceivedRequest& r) {
        c.send(nettest::response(200, formFields(r).count("filename") ? "77,My Kit\n3,Other Kit\n" : "3,Other Kit\n"));
    });
    // The fourth argument is ignored; the text to save is the fifth.
    lua("cpp:proc('saveTextResourceInCloud', 'Shared Presets', 'My Kit', 'not read', " + luaQuotedString(kText) + ")");
    ASSERT_EQ(requestCount(), 1u);
    const auto fields = formFields(lastRequest());
    EXPECT_EQ(fields.at("filename"), "My Kit");
    EXPECT_EQ(fields.at("data"), kText);
    EXPECT_EQ(userFile("Shared Presets/My Kit"), kText);
    EXPECT_EQ(userFile("Shared Presets/SyncInfo/My Kit.stamp"), "77");

    // The listing is fresh and the stamps agree: the local copy, no request.
    EXPECT_EQ(lua("return cpp:proc('getTextResourceInCloud', 'Shared Presets', 'My Kit')"), kText);
    // Still the upload alone. Its answer counted as the domain's listing, otherwise a domain never
    // listed before would have been listed now.
    EXPECT_EQ(requestCount(), 1u);
    EXPECT_TRUE(fAlerts.texts.empty());
}

// The local stamp 5 differs from the listed 9, so one call makes two requests, the listing and
// then the download, and afterwards stores both the text and the stamp 9.
TEST_F(GuiCloudProcs, DownloadsWhenTheStampsDisagree) {
    fRoutes.answer("/cloud/index.php", "9,My Kit\n");
    fRoutes.answer("/cloud/Pelmor/Shared%20Presets/", "server text");
    fFolders.write("user/Shared Presets/My Kit", "old text");
    fFolders.write("user/Shared Presets/SyncInfo/My Kit.stamp", "5");
    EXPECT_EQ(lua("return cpp:proc('getTextResourceInCloud', 'Shared Presets', 'My Kit')"), "server text");
    ASSERT_EQ(requestCount(), 2u);
    // The names are percent-encoded in the path: a blank is sent as %20.
    EXPECT_EQ(lastRequest().target, "/cloud/Pelmor/Shared%20Presets/My%20Kit");
    EXPECT_EQ(userFile("Shared Presets/My Kit"), "server text");
    EXPECT_EQ(userFile("Shared Presets/SyncInfo/My Kit.stamp"), "9");

    // A download that fails (server error, empty answer) keeps and returns the local copy.
    fFolders.write("user/Shared Presets/SyncInfo/My Kit.stamp", "5");
    // An empty body counts as a failure even with status 200. The stamp must stay at 5: were it
    // set to 9, the old copy would pass for the current one and not be fetched again.
    for (int code : {500, 200}) {
        SCOPED_TRACE(code);
        fRoutes.answer("/cloud/Pelmor/Shared%20Presets/", "", code);
        EXPECT_EQ(lua("return cpp:proc('getTextResourceInCloud', 'Shared Presets', 'My Kit')"), "server text");
        EXPECT_EQ(userFile("Shared Presets/SyncInfo/My Kit.stamp"), "5");
    }
    // A failed download with no local copy: the resource layer's error.
    EXPECT_EQ(lua("return select('#', cpp:proc('getTextResourceInCloud', 'Shared Presets', 'Missing'))"), "0");
    // Missing is now listed but its download still answers empty, and there is no local copy to
    // fall back on. That raises an alert, while a name that is not listed just gives no result.
    fRoutes.answer("/cloud/index.php", "9,My Kit\n4,Missing\n");
    // Makes a new listing due, since the one that lacks Missing was taken at tick 0.
    fWindow->setIdleCountForTesting(10000);
    lua("return cpp:proc('getTextResourceInCloud', 'Shared Presets', 'Missing')");
    EXPECT_TRUE(fAlerts.any("getTextResourceInCloud")) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
}

// The first call on an unknown domain answers from disk without a request and makes the domain
// known. The second call lists it, and from then on the stamp decides: "local file" is served,
// while 31 says the copy was once on the service, which no longer lists it.
TEST_F(GuiCloudProcs, NewDomainAnswersOnlyNeverSyncedCopies) {
    fRoutes.answer("/cloud/index.php", "");
    fFolders.write("user/Fresh/draft.txt", "draft");
    fFolders.write("user/Fresh/SyncInfo/draft.txt.stamp", "local file");
    fFolders.write("user/Fresh/synced.txt", "synced");
    fFolders.write("user/Fresh/SyncInfo/synced.txt.stamp", "31");
    EXPECT_EQ(lua("return cpp:proc('getTextResourceInCloud', 'Fresh', 'draft.txt')"), "draft");
    EXPECT_EQ(requestCount(), 0u);
    // Known now: the next call lists it. A synced copy the server no longer lists is no answer.
    EXPECT_EQ(lua("return select('#', cpp:proc('getTextResourceInCloud', 'Fresh', 'synced.txt'))"), "0");
    EXPECT_EQ(requestCount(), 1u);
    EXPECT_EQ(lua("return cpp:proc('getTextResourceInCloud', 'Fresh', 'draft.txt')"), "draft");
    EXPECT_EQ(requestCount(), 1u);
    // Not being served does not mean being deleted; the file stays on disk.
    EXPECT_TRUE(fFolders.exists("user/Fresh/synced.txt"));
    // An empty listing still gives a Lua table, just without rows.
    EXPECT_EQ(text("SharedPresetsList"), "{   }");
    EXPECT_TRUE(fAlerts.texts.empty());
}

TEST_F(GuiCloudProcs, UnsafeNamesAreRefusedBeforeAnythingHappens) {
    fRoutes.answer("/cloud/index.php", "1,a\n");
    // These are pieces of Lua source, so the escapes are resolved by Lua and not by C++: "a\\\\b"
    // arrives as a\b, "a\\nb" holds a line feed, "tab\\there" a tab, and "\\127" is the control
    // character 127.
    const char* const names[] = {"",         "../Settings", "a/b",      "a\\\\b", "..",    "C:x",   "a\\nb",
                                 "tab\\there", "\\127",        "SyncInfo", "syncinfo", ".",     " lead", "trail "};
    for (const char* name : names) {
        // The name is tried as file and as domain, for reading, saving and listing: 14 names in 5
        // calls make 70 chunks.
        for (const char* call : {"cpp:proc('getTextResourceInCloud', 'Shared Presets', '%s')",
                                 "cpp:proc('getTextResourceInCloud', '%s', 'f.txt')",
                                 "cpp:proc('saveTextResourceInCloud', 'Shared Presets', '%s', '', 'text')",
                                 "cpp:proc('saveTextResourceInCloud', '%s', 'f.txt', '', 'text')",
                                 "cpp:proc('zidorUvaz', '%s')"}) {
            char chunk[256];
            std::snprintf(chunk, sizeof chunk, call, name);
            SCOPED_TRACE(chunk);
            // Cleared per chunk, so that an alert left by the previous one cannot satisfy the
            // check.
            fAlerts.texts.clear();
            lua(chunk);
            EXPECT_TRUE(fAlerts.any("name not allowed")) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
        }
    }
    EXPECT_EQ(requestCount(), 0u);
    // The file name "../Settings" under Shared Presets would end up exactly here.
    EXPECT_FALSE(fFolders.exists("user/Settings"));
    // A refused domain name must not be entered as a known domain either; only Shared Presets is
    // there.
    EXPECT_EQ(fWindow->getCloudDomains().size(), 1u);
}

// A first good listing sets the state that must survive. Then, for three kinds of failure, a
// listing and an upload are tried against it.
TEST_F(GuiCloudProcs, FailedRequestsChangeNothingAndLoseNothing) {
    fRoutes.answer("/cloud/index.php", "4,Kept\n");
    lua("cpp:proc('zidorUvaz', 'Shared Presets')");
    const std::string list = text("SharedPresetsList");
    struct sCase {
        const char* what;
        nettest::tResponder responder;
    };
    const sCase cases[] = {{"silent for 5 s", servicetest::silentFor5s},
                           {"cut mid-answer", servicetest::cutMidAnswer},
                           {"server error", [](nettest::cServerConnection& c, const nettest::sReceivedRequest&) {
                                // The body is a well-formed row on purpose: if the status were not
                                // looked at first, Injected would show up in the list.
                                c.send(nettest::response(503, "1,Injected\n"));
                            }}};
    int32_t tick = 0;
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        fRoutes.route("/cloud/index.php", c.responder);
        fAlerts.texts.clear();
        // Steps of 4000 exceed the 3600-tick limit, so a listing is really attempted in each
        // round.
        tick += 4000;
        fWindow->setIdleCountForTesting(tick);
        lua("cpp:proc('zidorUvaz', 'Shared Presets')");
        // The listing failed quietly: the old list stands, the next try waits its turn.
        EXPECT_TRUE(fAlerts.texts.empty());
        EXPECT_EQ(text("SharedPresetsList"), list);
        EXPECT_EQ(domain("Shared Presets")->fileStamps.count("Kept"), 1u);
        // A failed attempt also moves the tick, so an unreachable service is not asked again on
        // every call.
        EXPECT_EQ(domain("Shared Presets")->lastUpdateTick, tick);

        // The upload fails loudly; the text is kept locally.
        const std::string body = std::string("text of ") + c.what;
        lua("cpp:proc('saveTextResourceInCloud', 'Shared Presets', 'Kept', '', '" + body + "')");
        EXPECT_TRUE(fAlerts.any("Cloud upload failed")) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
        EXPECT_EQ(userFile("Shared Presets/Kept"), body);
        EXPECT_EQ(text("SharedPresetsList"), list);
    }
}

// Offline, a list that never came is no list: every local copy is served, synced or not.
// Once the service answers, a synced copy it no longer lists is gone.
TEST_F(GuiCloudProcs, UnansweredDomainServesItsLocalCopies) {
    // Covers listings and downloads alike, again with a body that would parse as a row if the 503
    // were ignored.
    fRoutes.answer("/cloud/", "1,Injected\n", 503);
    fFolders.write("user/Shared Presets/Synced Kit", "synced text");
    fFolders.write("user/Shared Presets/SyncInfo/Synced Kit.stamp", "31");
    fFolders.write("user/Shared Presets/Draft", "draft text");
    fFolders.write("user/Shared Presets/SyncInfo/Draft.stamp", "local file");
    struct sCase {
        const char* file;
        const char* result;  // null: no result
    };
    const sCase cases[] = {{"Synced Kit", "synced text"}, {"Draft", "draft text"}, {"Missing", nullptr}};
    // Nine calls make two listings: one at tick 0, none at 100, and one at 3700, which is more
    // than 3600 later. The first file in a round triggers the listing and the others find it
    // already tried.
    for (int32_t tick : {0, 100, 3700}) {
        fWindow->setIdleCountForTesting(tick);
        for (const sCase& c : cases) {
            SCOPED_TRACE(std::string(c.file) + " at tick " + std::to_string(tick));
            const std::string call = std::string("cpp:proc('getTextResourceInCloud', 'Shared Presets', '") + c.file + "')";
            if (c.result)
                EXPECT_EQ(lua("return " + call), c.result);
            else
                EXPECT_EQ(lua("return select('#', " + call + ")"), "0");
        }
    }
    EXPECT_EQ(requestCount(), 2u) << "one listing at once, the next after 3600 ticks";
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];

    // Answered: the list says what is on the service.
    fRoutes.answer("/cloud/index.php", "");
    // 4300 ticks after the last attempt at 3700, so the now empty answer is fetched. An empty
    // answer with status 200 is a real list, and Synced Kit with its stamp 31 is therefore gone.
    fWindow->setIdleCountForTesting(8000);
    EXPECT_EQ(lua("return select('#', cpp:proc('getTextResourceInCloud', 'Shared Presets', 'Synced Kit'))"), "0");
    EXPECT_EQ(lua("return cpp:proc('getTextResourceInCloud', 'Shared Presets', 'Draft')"), "draft text");
    EXPECT_EQ(requestCount(), 3u);
}

// An edit the service did not take stays the user's: marked unsent, never replaced by the
// service's copy, and sent again with the next listing.
TEST_F(GuiCloudProcs, AnUnsentEditIsKeptAndSentWithTheNextListing) {
    bool uploadsFail = true;
    int32_t serverStamp = 4;
    std::string received;
    // Guards the three variables above: the responder runs on the server's side while the test
    // changes and reads them.
    std::mutex lock;
    fRoutes.route("/cloud/index.php", [&](nettest::cServerConnection& c, const nettest::sReceivedRequest& r) {
        std::lock_guard<std::mutex> guard(lock);
        const auto fields = formFields(r);
        if (fields.count("filename")) {
            if (uploadsFail) {
                c.send(nettest::response(503, "busy"));
                return;
            }
            received = fields.at("data");
            // A stamp not used before shows that the local stamp was taken from the upload's
            // answer.
            serverStamp = 6;
        }
        c.send(nettest::response(200, std::to_string(serverStamp) + ",Kept\n"));
    });
    // Downloads would succeed, so an edit wrongly fetched over would turn into "server text" and
    // be noticed.
    fRoutes.answer("/cloud/Pelmor/", "server text");
    lua("cpp:proc('zidorUvaz', 'Shared Presets')");
    ASSERT_EQ(domain("Shared Presets")->fileStamps.at("Kept"), 4);

    lua("cpp:proc('saveTextResourceInCloud', 'Shared Presets', 'Kept', '', 'my edit')");
    EXPECT_TRUE(fAlerts.any("Cloud upload failed")) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    EXPECT_EQ(userFile("Shared Presets/Kept"), "my edit");
    // With stamp 4 the edit would look like an unchanged synced copy, and the service's next
    // stamp, 5, would cause a download over it.
    EXPECT_NE(userFile("Shared Presets/SyncInfo/Kept.stamp"), "4") << "an unsent edit is stamped as synced";

    // The service moved on and still takes no upload: the edit is served, never downloaded over.
    {
        std::lock_guard<std::mutex> guard(lock);
        serverStamp = 5;
    }
    fAlerts.texts.clear();
    fWindow->setIdleCountForTesting(4000);
    EXPECT_EQ(lua("return cpp:proc('getTextResourceInCloud', 'Shared Presets', 'Kept')"), "my edit");
    EXPECT_EQ(userFile("Shared Presets/Kept"), "my edit");
    // Listings and uploads share this target, so a request to another one can only be a download.
    for (const nettest::sReceivedRequest& r : fServer->requests())
        EXPECT_EQ(r.target, "/cloud/index.php") << "a download replaced the unsent edit";
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];

    // The service takes uploads again: the next listing sends the edit, and the copy is synced.
    {
        std::lock_guard<std::mutex> guard(lock);
        uploadsFail = false;
    }
    // The listing is due again and still reports 5. The edit is then uploaded, and the answer to
    // that upload brings the 6 checked below.
    fWindow->setIdleCountForTesting(8000);
    EXPECT_EQ(lua("return cpp:proc('getTextResourceInCloud', 'Shared Presets', 'Kept')"), "my edit");
    {
        std::lock_guard<std::mutex> guard(lock);
        EXPECT_EQ(received, "my edit");
    }
    EXPECT_EQ(userFile("Shared Presets/SyncInfo/Kept.stamp"), "6");
    EXPECT_EQ(domain("Shared Presets")->fileStamps.at("Kept"), 6);
    // Sent once: later listings only list.
    const size_t before = requestCount();
    fWindow->setIdleCountForTesting(12000);
    lua("cpp:proc('zidorUvaz', 'Shared Presets')");
    // Exactly one more request, and without a filename: the copy now has a number as its stamp and
    // is no longer waiting to be sent.
    ASSERT_EQ(requestCount(), before + 1);
    EXPECT_EQ(formFields(lastRequest()).count("filename"), 0u);
    EXPECT_TRUE(fAlerts.texts.empty()) << fAlerts.texts[0];
}

TEST_F(GuiCloudProcs, NoHttpsServiceNoRequest) {
    // Replacing the first five characters turns "https" into "http" and leaves the rest of the
    // address alone.
    fFolders.write("app/Services.csv", "CloudServer," + fServer->url("/cloud/").replace(0, 5, "http") + "\n");
    // A new window is made after the service address is changed, and the product name is set for
    // it again.
    makeWindow();
    Model::findOrCreateString(fStore, "StateProductName", "Pelmor");
    lua("cpp:proc('saveTextResourceInCloud', 'Shared Presets', 'a.txt', '', 'kept')");
    // A plain http address is treated like none at all. The text is still written locally, and
    // nothing is sent.
    EXPECT_TRUE(fAlerts.any("no CloudServer address")) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    EXPECT_EQ(userFile("Shared Presets/a.txt"), "kept");
    EXPECT_EQ(requestCount(), 0u);
}

// ---- The stored login ----

class GuiCredentialProcs : public guitest::WindowTest {
protected:
    // The variable is set before the window is made, so the login is looked for in a fresh folder
    // and the tests do not touch the one of the person running them.
    void SetUp() override {
        WindowTest::SetUp();
        fConfig = testhome::makeTempFolder("pelmor-config");
        ::setenv("XDG_CONFIG_HOME", fConfig.c_str(), 1);
        makeWindow("-- empty\n");
    }
    // The base class is torn down first, while the folder still exists. The error code keeps a
    // failed removal from throwing.
    void TearDown() override {
        WindowTest::TearDown();
        ::unsetenv("XDG_CONFIG_HOME");
        std::error_code error;
        std::filesystem::remove_all(fConfig, error);
    }
    std::string fConfig;
};

TEST_F(GuiCredentialProcs, SaveLoadRemove) {
    // No stored login means no results at all, rather than nil or empty strings.
    EXPECT_EQ(lua("return select('#', cpp:proc('loadCredentials'))"), "0");
    // Quotes, a comma and a line feed would break a simple line- or comma-separated file; both
    // values must come back unchanged.
    lua("cpp:proc('saveCredentials', 'user&1 \"x\"', 'tok,en\\nline')");
    EXPECT_EQ(lua("local u, t = cpp:proc('loadCredentials') return u .. '|' .. t"), "user&1 \"x\"|tok,en\nline");
    // Kept in a file of the user's own.
    bool found = false;
    // Searches the whole folder, so the test does not depend on the file's name or place.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fConfig)) {
        if (!entry.is_regular_file())
            continue;
        found = true;
        struct stat info {};
        ASSERT_EQ(::stat(entry.path().c_str(), &info), 0);
        // The mask leaves only the permission bits: read and write for the owner, nothing for
        // group and others.
        EXPECT_EQ(info.st_mode & 0777, 0600u) << entry.path();
    }
    // Without this the permission check would pass when no file was written at all.
    EXPECT_TRUE(found);
    lua("cpp:proc('removeCredentials')");
    EXPECT_EQ(lua("return select('#', cpp:proc('loadCredentials'))"), "0");
    // Removing nothing is no error either.
    lua("cpp:proc('removeCredentials')");
    EXPECT_TRUE(fAlerts.texts.empty());
}

// A login the reader would not take back is refused when saved, and the stored one stays.
TEST_F(GuiCredentialProcs, ALoginTooLargeToReadBackIsRefused) {
    lua("cpp:proc('saveCredentials', 'user', 'short')");
    lua("cpp:proc('saveCredentials', 'user', string.rep('t', 40000))");
    EXPECT_TRUE(fAlerts.any("saveCredentials() the login is too long to store")) << (fAlerts.texts.empty() ? "" : fAlerts.texts[0]);
    // tostring turns a missing value into the text "nil", so a lost login shows as a plain
    // mismatch instead of a Lua error.
    EXPECT_EQ(lua("local u, t = cpp:proc('loadCredentials') return tostring(u) .. '|' .. tostring(t)"), "user|short");
}

// ---- Named mutexes ----

class GuiMutexProcs : public guitest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        makeWindow("-- empty\n");
    }
};

// The window locks the name twice without blocking itself. A second thread then shows from outside
// whether the name is held: it must wait after two locks and get through after one unlock.
TEST_F(GuiMutexProcs, HeldUntilUnlockedAcrossRepeatedLocks) {
    lua("cpp:proc('lockMutex', 'SetState7') cpp:proc('lockMutex', 'SetState7')");
    std::atomic<bool> taken{false};
    std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
    // The lock object ends with the lambda, so the name is free again once the task is done. The
    // future's destructor waits for the task, so the name has to be unlocked before the test
    // returns.
    auto other = std::async(std::launch::async, [&] {
        auto lock = globals->lockMutex("SetState7");
        taken = true;
    });
    // Another thread waits while the window holds the name (a wrong release shows here).
    EXPECT_EQ(other.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_FALSE(taken.load());
    // One unlock releases both holds.
    lua("cpp:proc('unlockMutex', 'SetState7')");
    // The long limit allows for a slow machine; normally the wait ends as soon as the other thread
    // has the lock.
    const bool released = other.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(released);
    EXPECT_TRUE(taken.load());
    // Unlocking a name the window does not hold does nothing.
    lua("cpp:proc('unlockMutex', 'Nothing')");
    // A call without a name is an error and is reported, unlike the unlock of a name that is not
    // held.
    lua("cpp:proc('lockMutex')");
    EXPECT_TRUE(fAlerts.any("lockMutex() Bad parameters!"));
}

}  // namespace
