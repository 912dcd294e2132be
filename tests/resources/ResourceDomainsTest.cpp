/*
 * Checks how keys such as "user" or "Brontal 2/NOOVERRIDEcache" turn into folder paths. Most tests
 * resolve a key with a null path on an instance built over the fixture's system folders and
 * compare the result with a folder taken from that same fixture. What changes an answer arrives as
 * files: a redirect table, the installer's user file, an install registry or a configuration. An
 * instance keeps the domains it has resolved, so these files must be written before the first
 * lookup they should affect. The configuration tests also depend on state held per process, and
 * the last group uses the real POSIX folders below a temporary HOME.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "Alert.h"
#include "BoundedWork.h"
#include "IOResourceTestUtils.h"
#include "ScanForResources.h"

using namespace iotest;

namespace {

// The fixture base is constructed before the member io, so folders and launcher are ready when
// io's initializer uses them.
class ResourceDomainsTest : public ::testing::Test, protected IOFixtureBase {
protected:
    // GoogleTest builds a new fixture object for each test, so resolved domains and the user id do
    // not carry over from one test to the next.
    cIOResourceInstance io{folders, launcher};

    // A null path asks for the domain folder alone, exactly as it is kept, including whether it
    // ends in a slash.
    std::string resolve(const std::string& key) { return U(io.getResourcePath(key, nullptr)); }
    // Rows have the form "domain,folder". Write them before the first resolve of the domain,
    // because a later row is not seen by an instance that already holds the answer.
    void writeConfig(const std::string& text) { writeFile(appFolder() + "config.txt", text); }
};

// Nothing is redirected, installed or set here, so each key falls to its built-in default. The
// "-1" in "Other/-1/" stands where a user id would go when none is known; "Brontal" and "Vemora
// Online Installer" get no such subfolder.
TEST_F(ResourceDomainsTest, EveryDomainResolvesToItsDefaultFolder) {
    const std::string maker = "Vemora Audio/";
    const struct {
        // The part before the slash is the product folder name, and a NOREDIRECT or NOOVERRIDE
        // prefix stands directly before the domain: "Brontal 2/NOOVERRIDEcache" is the domain
        // "cache" of product "Brontal 2".
        const char* key;
        std::string folder;
    } cases[] = {
        {"app", appFolder()},
        {"sound", folder(eSystemFolder::kCommonAppData) + maker + "Brontal 2/Sound Data/"},
        {"user", userFolder()},
        {"extmidi", folder(eSystemFolder::kDocuments) + "Brontal 2/External MIDI Files/"},
        {"logs", folder(eSystemFolder::kDocuments) + "Brontal 2 Logs/"},
        {"cache", folder(eSystemFolder::kLocalAppData) + maker + "Caches/Brontal 2/"},
        {"prg", folder(eSystemFolder::kProgramFiles) + maker + "Brontal 2/"},
        {"prg_x86", folder(eSystemFolder::kProgramFiles) + maker + "Brontal 2/"},
        {"app_tq", folder(eSystemFolder::kProgramFiles) + maker + "Brontal/"},
        {"temp", folder(eSystemFolder::kTemp)},
        {"binary", folder(eSystemFolder::kBinary)},
        {"desktop", folder(eSystemFolder::kDesktop)},
        {"root", folder(eSystemFolder::kDesktop)},
        {"startmenu_prg", folder(eSystemFolder::kCommonPrograms)},
        {"vst", folder(eSystemFolder::kPluginFolder)},
        {"vst_x86", folder(eSystemFolder::kPluginFolder)},
        {"aax", folder(eSystemFolder::kCommonProgramFiles) + "aax/"},
        {"aax_x86", folder(eSystemFolder::kCommonProgramFiles) + "aax/"},
        {"rtas", folder(eSystemFolder::kCommonProgramFiles) + "rtas/"},
        // A product folder name replaces the default one.
        {"Other/app", folder(eSystemFolder::kCommonAppData) + maker + "Other/App/"},
        {"Other/user", folder(eSystemFolder::kDocuments) + "Other/-1/"},
        {"Brontal/user", folder(eSystemFolder::kDocuments) + "Brontal/"},
        {"Vemora Online Installer/user", folder(eSystemFolder::kDocuments) + "Vemora Online Installer/"},
        {"NOREDIRECTlogs", folder(eSystemFolder::kDocuments) + "Brontal 2 Logs/"},
        {"Brontal 2/NOOVERRIDEcache", folder(eSystemFolder::kLocalAppData) + maker + "Caches/Brontal 2/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve(c.key), c.folder) << c.key;
}

TEST_F(ResourceDomainsTest, PathsJoinTheDomainFolderAndRawPassesThrough) {
    EXPECT_EQ(U(io.getResourcePath("user", "Kits/My Kit/a.txt")), userFolder() + "Kits/My Kit/a.txt");
    // Both "raw" and the empty key add no folder, so absolute and relative paths come back as they
    // were given.
    EXPECT_EQ(U(io.getResourcePath("raw", "/some/where/x.wav")), "/some/where/x.wav");
    EXPECT_EQ(U(io.getResourcePath("raw", "rel/x")), "rel/x");
    EXPECT_EQ(U(io.getResourcePath("", "x")), "x");
}

TEST_F(ResourceDomainsTest, UnknownDomainsFailAndAreNotCached) {
    for (const char* key : {"au", "gbi", "config", "nonsense"}) {
        // The second attempt must throw just like the first. If a failed lookup left an entry
        // behind, the repeat would return a path instead.
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                io.getResourcePath(key, "x");
                ADD_FAILURE() << key;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()), std::string("getSystemPath: Unknown domain: ") + key);
            }
        }
    }
    // An explicit setting gives such a domain its folder.
    io.setDomainPath("au", u"/plugins/au/");
    EXPECT_EQ(resolve("au"), "/plugins/au/");
}

TEST_F(ResourceDomainsTest, UserIdFromTheInstallersFileNamesTheUserSubFolder) {
    // Only the text before the first comma is the id: "4711,x\r\n9" gives 4711, and the rest of
    // that line and the second line are ignored.
    writeFile(folder(eSystemFolder::kDocuments) + "Vemora Online Installer/user.csv", "4711,x\r\n9");
    EXPECT_EQ(resolve("user"), folder(eSystemFolder::kDocuments) + "Brontal 2/4711/");
    // Computed once, then used for every product.
    writeFile(folder(eSystemFolder::kDocuments) + "Vemora Online Installer/user.csv", "5");
    // "Other/user" was not resolved before, so its folder cannot come from the domain cache.
    // Getting 4711 rather than 5 shows that the id itself is kept.
    EXPECT_EQ(resolve("Other/user"), folder(eSystemFolder::kDocuments) + "Other/4711/");
}

TEST_F(ResourceDomainsTest, UserIdsThatAreNoPlainFolderNameKeepTheDefault) {
    // The id becomes one folder name, so content with a slash or backslash, "..", or nothing at
    // all is rejected; "../../etc" would otherwise lead out of the documents folder.
    for (const char* content : {"../../etc", "a/b", "", "..", "x\\y"}) {
        // A fresh instance per content is needed because the id is computed once; the shared io
        // would repeat its first answer. The file may be written after construction, since it is
        // read at the first lookup.
        cIOResourceInstance fresh(folders, launcher);
        writeFile(folder(eSystemFolder::kDocuments) + "Vemora Online Installer/user.csv", content);
        EXPECT_EQ(U(fresh.getResourcePath("user", nullptr)), userFolder()) << content;
    }
}

TEST_F(ResourceDomainsTest, RedirectTableRows) {
    // The rows cover CRLF line ends, a quoted folder containing a comma, an empty folder, a
    // repeated domain and a name in different case.
    writeConfig("logs,/var/logs-here\r\n"
                "user,\"/home/with,comma/\"\r\n"
                "extmidi,\r\n"
                "extmidi,/midi/second\r\n"
                "extmidi,/midi/third\r\n"
                "Sound,/wrong/case\r\n");
    // The row has no trailing slash; resolving adds it, so a file name can be appended directly.
    EXPECT_EQ(resolve("logs"), "/var/logs-here/");
    // Redirecting "user" replaces the documents folder and the product folder, but the user id
    // level is still added below the new folder.
    EXPECT_EQ(resolve("user"), "/home/with,comma/-1/");
    // A row without a folder is skipped; the first row with one wins.
    EXPECT_EQ(resolve("extmidi"), "/midi/second/");
    // Domain names compare exactly.
    EXPECT_EQ(resolve("sound"),
              folder(eSystemFolder::kCommonAppData) + "Vemora Audio/Brontal 2/Sound Data/");
    // NOREDIRECT ignores the table.
    EXPECT_EQ(resolve("NOREDIRECTlogs"), folder(eSystemFolder::kDocuments) + "Brontal 2 Logs/");
}

TEST_F(ResourceDomainsTest, RedirectTableWithAByteOrderMarkStillMatches) {
    // The first three bytes are a UTF-8 byte order mark. Read as part of the name, they would keep
    // the row from matching "logs". The hex escape ends at "l" because that is no hex digit; a
    // name starting with a to f would be swallowed by it.
    writeConfig("\xEF\xBB\xBFlogs,/bom/logs");
    EXPECT_EQ(resolve("logs"), "/bom/logs/");
}

TEST_F(ResourceDomainsTest, InstallDataBesideTheModuleOverridesKeysWithoutProduct) {
    // The override folder is named after the domain, "installData_" plus "app", and only has to
    // exist. The redirect row below competes with it, so the next checks show which one wins.
    const std::string installData = folder(eSystemFolder::kBinary) + "installData/installData_app";
    fs::create_directories(installData);
    writeConfig("app,/redirected/app\n");
    EXPECT_EQ(resolve("app"), installData + "/");
    // A product folder name or NOOVERRIDE skips the override but follows the table.
    EXPECT_EQ(resolve("Brontal 2/app"), "/redirected/app/");
    EXPECT_EQ(resolve("NOOVERRIDEapp"), "/redirected/app/");
    // NOREDIRECT passes over the install-data folder as well as the table, though both exist here,
    // and ends at the default.
    EXPECT_EQ(resolve("NOREDIRECTapp"), appFolder());
    // A file of that name is not an install-data folder.
    writeFile(folder(eSystemFolder::kBinary) + "installData/installData_logs", "x");
    EXPECT_EQ(resolve("logs"), folder(eSystemFolder::kDocuments) + "Brontal 2 Logs/");
}

TEST_F(ResourceDomainsTest, ResolvedDomainsAreCachedUntilSetExplicitly) {
    EXPECT_EQ(resolve("logs"), folder(eSystemFolder::kDocuments) + "Brontal 2 Logs/");
    // This row comes after "logs" was resolved, so the kept answer stands and the table has no
    // effect.
    writeConfig("logs,/later\n");
    EXPECT_EQ(resolve("logs"), folder(eSystemFolder::kDocuments) + "Brontal 2 Logs/");
    io.setDomainPath("logs", u"/explicit");  // stored unchanged
    EXPECT_EQ(resolve("logs"), "/explicit");
    // The path is appended to the stored text without a separator: "/explicit" and "a" give
    // "/explicita". Whoever sets a domain must supply the trailing slash.
    EXPECT_EQ(U(io.getResourcePath("logs", "a")), "/explicita");
    // Setting "user" leaves the keys with a product or a prefix alone.
    const std::string productUser = resolve("Brontal 2/user");
    io.setDomainPath("user", u"/u/");
    EXPECT_EQ(resolve("user"), "/u/");
    // "user" and "Brontal 2/user" name the same folder by default but are cached under separate
    // keys, so setting one must not change the other.
    EXPECT_EQ(resolve("Brontal 2/user"), productUser);
}

TEST_F(ResourceDomainsTest, SettingTheInstallPathClearsVariantsAndStoresIt) {
    const std::string installed = temp.at("installed/Brontal");
    // The folder has to exist, because a registry value naming no existing folder is passed over.
    fs::create_directories(installed);
    // Resolving this variant and the NOOVERRIDE one now puts the default folder in the cache.
    // Without that, the checks after the setting could not show that stale variants are dropped.
    const std::string before = resolve("Brontal/NOREDIRECTapp_tq");
    EXPECT_EQ(before, folder(eSystemFolder::kProgramFiles) + "Vemora Audio/Brontal/");
    resolve("Brontal/NOOVERRIDEapp_tq");

    io.setDomainPath("Brontal/app_tq", W(installed + "/"));
    EXPECT_EQ(resolve("Brontal/app_tq"), installed + "/");
    // The cached variants are resolved again, now through the stored install path.
    EXPECT_EQ(resolve("Brontal/NOREDIRECTapp_tq"), installed + "/");
    // Neither prefix turns off the registry: they skip the redirect table and the install-data
    // folder, while the stored path takes the place of the default.
    EXPECT_EQ(resolve("Brontal/NOOVERRIDEapp_tq"), installed + "/");
    EXPECT_EQ(readFile(folder(eSystemFolder::kConfig) + "Vemora Audio/install-registry.txt"),
              "Vemora Audio\\Brontal\\InstallPath=" + installed + "\n");

    // A new instance (a new process) finds it too.
    cIOResourceInstance next(folders, launcher);
    // The key has no product here, yet it finds the path stored for "Brontal", which is the
    // default product of "app_tq".
    EXPECT_EQ(U(next.getResourcePath("app_tq", nullptr)), installed + "/");
}

TEST_F(ResourceDomainsTest, InstallRegistryValuesAreTakenOnlyForExistingFolders) {
    const std::string plugins = temp.at("my plugins");
    fs::create_directories(plugins);
    io.writeInstallRegistryPath("VST\\VSTPluginsPath", false, W(plugins));
    // This value names a folder that was never created, which forces the lookup on to the other
    // source.
    io.writeInstallRegistryPath("Vemora Audio\\Brontal\\VSTPath", false, W(temp.at("gone")));
    // The first value names no folder, so the second source is taken.
    EXPECT_EQ(resolve("vst"), plugins + "/");
    // The line is in the registry file, but reading gives an empty string because the folder does
    // not exist.
    EXPECT_EQ(U(io.readInstallRegistryPath("Vemora Audio\\Brontal\\VSTPath", true)), "");
    // Rewriting a value replaces its line and keeps the others.
    io.writeInstallRegistryPath("VST\\VSTPluginsPath", false, W(plugins + "/"));
    // The whole file is compared, so the test fixes the order of the lines as well as the single
    // entry per name.
    EXPECT_EQ(readFile(folder(eSystemFolder::kConfig) + "Vemora Audio/install-registry.txt"),
              "Vemora Audio\\Brontal\\VSTPath=" + temp.at("gone") + "\n" +
                  "VST\\VSTPluginsPath=" + plugins + "/\n");
    // Each entry is one "name=value" line. An "=" in the name would move the split, and a newline
    // in the value would start a second entry "y=/z", so both are refused.
    EXPECT_THROW(io.writeInstallRegistryPath("a=b", false, u"/x"), std::runtime_error);
    EXPECT_THROW(io.writeInstallRegistryPath("a", false, u"/x\ny=/z"), std::runtime_error);
}

TEST_F(ResourceDomainsTest, ConcurrentResolutionAndSettingIsSafe) {
    // The threads spin on this flag until all six exist, so their first lookups overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) {
            }
            for (int i = 0; i < 200; ++i) {
                // The offset by t lets threads meet on the same 40 keys at different times, mixing
                // first resolutions with cached answers.
                const std::string key = "P" + std::to_string((i + t) % 40) + "/user";
                EXPECT_FALSE(io.getResourcePath(key, "x").empty());
                // Each thread sets a domain four times: thread 3 does so at i = 3, 53, 103 and
                // 153, for P3, P13, P23 and P33. These writes run against the lookups of the other
                // threads.
                if (i % 50 == t)
                    io.setDomainPath("P" + std::to_string(i % 40) + "/logs", u"/l/");
            }
        });
    }
    go = true;
    for (auto& thread : threads)
        thread.join();
}

// A development build, which may choose its redirect table.
class DevelopmentInstance : public cIOResourceInstance {
public:
    using cIOResourceInstance::cIOResourceInstance;

protected:
    // The base class takes its answer from this virtual call, so overriding it is enough to open
    // the configuration choice.
    bool isDevelopmentBuild() override { return true; }
};

// Reports code 4 as held and every other code as released.
bool altHeld(int code) { return code == 4; }
// A global, because chooseLast is a plain function and has no object to store the offered names
// in. Tests clear it before checking whether a choice was offered.
std::vector<std::string> gOffered;
// Returns an index into the names: with three of them it picks 2, the last.
int chooseLast(const std::vector<std::string>& names) {
    gOffered = names;
    return static_cast<int>(names.size()) - 1;
}

class ConfigChoiceTest : public ResourceDomainsTest {
protected:
    // Runs before each test because the scan results, the chosen configuration and the alert state
    // outlive the instances that produced them.
    void SetUp() override {
        // The user domain's walk is cached per process; each test has its own folders.
        clearScanCache();
        resetConfigChoiceForTesting();
        resetAlertStateForTesting();
        gOffered.clear();
    }
    // The hooks are global too. A key query left in place would make the Alt key look held in the
    // next test.
    void TearDown() override {
        setKeyStateQuery(nullptr);
        setConfigChooser(nullptr);
        resetConfigChoiceForTesting();
    }
    // The user domain of the product, without redirection.
    std::string userConfig() const { return userFolder(); }
};

TEST_F(ConfigChoiceTest, ReleaseBuildsNeverReadTheUsersConfiguration) {
    // Alt is held and a configuration exists, so the build type is the only thing that keeps the
    // file from being used.
    setKeyStateQuery(&altHeld);
    writeFile(userConfig() + "Settings/default.config", "logs,/from/user/config\n");
    EXPECT_EQ(resolve("logs"), folder(eSystemFolder::kDocuments) + "Brontal 2 Logs/");
}

TEST_F(ConfigChoiceTest, ChosenConfigurationBecomesTheRedirectTableOncePerProcess) {
    writeFile(userConfig() + "a.config", "logs,/from/a\n");
    writeFile(userConfig() + "sub/b.config", "logs,/from/b\n");
    writeFile(userConfig() + "notes.txt", "logs,/never\n");
    writeFile(userConfig() + "Settings/default.config", "logs,/old/default\n");
    setKeyStateQuery(&altHeld);
    setConfigChooser(&chooseLast);
    DevelopmentInstance dev(folders, launcher);
    EXPECT_EQ(U(dev.getResourcePath("logs", nullptr)), "/from/b/");
    // Names are relative to the user folder, and notes.txt is left out for its extension.
    // "a.config" stands before "Settings", which plain byte order would reverse.
    EXPECT_EQ(gOffered,
              (std::vector<std::string>{"a.config", "Settings/default.config", "sub/b.config"}));
    // The chosen file's text replaces the old default configuration, so the choice is also on
    // disk.
    EXPECT_EQ(readFile(userConfig() + "Settings/default.config"), "logs,/from/b\n");

    // Offered once per process; the chosen table stays in use.
    gOffered.clear();
    // This instance has an empty domain cache of its own, so its answer must come from the table
    // kept for the process.
    DevelopmentInstance later(folders, launcher);
    EXPECT_EQ(U(later.getResourcePath("logs", nullptr)), "/from/b/");
    EXPECT_TRUE(gOffered.empty());
}

TEST_F(ConfigChoiceTest, WithoutAltTheExistingDefaultConfigIsUsed) {
    writeFile(userConfig() + "Settings/default.config", "logs,/dev/default\n");
    DevelopmentInstance dev(folders, launcher);
    EXPECT_EQ(U(dev.getResourcePath("logs", nullptr)), "/dev/default/");
}

// The real system folders, with HOME pointed at a temporary folder.
class PosixFoldersTest : public ::testing::Test {
protected:
    // The four variables are cleared so that the developer's own environment cannot change the
    // results. HOME is set only after the loop, which would otherwise save and remove the new
    // value.
    void SetUp() override {
        for (const char* name : kVariables) {
            const char* value = std::getenv(name);
            // The value is copied at once, since changing the environment may invalidate the
            // pointer. The flag keeps an unset variable apart from one set to an empty string.
            saved.push_back({name, value ? std::string(value) : std::string(), value != nullptr});
            ::unsetenv(name);
        }
        ::setenv("HOME", home.path().c_str(), 1);
    }
    void TearDown() override {
        for (const auto& v : saved) {
            if (v.had)
                ::setenv(v.name, v.value.c_str(), 1);
            else
                ::unsetenv(v.name);
        }
    }
    static constexpr const char* kVariables[] = {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME",
                                                 "TMPDIR"};
    struct Saved {
        const char* name;
        std::string value;
        bool had;
    };
    std::vector<Saved> saved;
    IOTempDir home;
    // Created before SetUp changes the environment. The tests still see the new values, because
    // the variables are read on each getFolder call.
    std::shared_ptr<iSystemFolders> folders = createPosixSystemFolders();
    std::string get(eSystemFolder which) { return U(folders->getFolder(which)); }
};

TEST_F(PosixFoldersTest, FoldersFollowHomeAndXdg) {
    const std::string h = home.path();
    EXPECT_EQ(get(eSystemFolder::kDocuments), h + "/Documents/");
    EXPECT_EQ(get(eSystemFolder::kDesktop), h + "/Desktop/");
    EXPECT_EQ(get(eSystemFolder::kLocalAppData), h + "/.local/share/");
    EXPECT_EQ(get(eSystemFolder::kConfig), h + "/.config/");
    EXPECT_EQ(get(eSystemFolder::kTemp), "/tmp/");
    EXPECT_EQ(get(eSystemFolder::kLocks), U(getDefaultLockFolder()));

    writeFile(h + "/.config/user-dirs.dirs",
              "# comment\nXDG_DESKTOP_DIR=\"$HOME/\"\nXDG_DOCUMENTS_DIR=\"$HOME/Meine Dokumente\"\n");
    EXPECT_EQ(get(eSystemFolder::kDocuments), h + "/Meine Dokumente/");
    // A user folder set to home itself means "none" there.
    EXPECT_EQ(get(eSystemFolder::kDesktop), h + "/Desktop/");

    ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", "relative/is/ignored", 1);
    ::setenv("TMPDIR", (h + "/tmp").c_str(), 1);
    // The absolute XDG_DATA_HOME is taken and gets a trailing slash, while the relative
    // XDG_CONFIG_HOME falls back to "/.config/" below home.
    EXPECT_EQ(get(eSystemFolder::kLocalAppData), h + "/data/");
    EXPECT_EQ(get(eSystemFolder::kConfig), h + "/.config/");
    EXPECT_EQ(get(eSystemFolder::kTemp), h + "/tmp/");
}

// The user's folder list and the install registry read at load: a pipe in their place reads
// as no file, at once.
TEST_F(PosixFoldersTest, SettingsFilesThatArePipesReadAsMissing) {
    const std::string h = home.path();
    const std::string dirs = h + "/.config/user-dirs.dirs";
    const std::string registry = h + "/.config/Vemora Audio/install-registry.txt";
    fs::create_directories(h + "/.config/Vemora Audio");
    ASSERT_EQ(::mkfifo(dirs.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(registry.c_str(), 0600), 0);
    std::string documents;
    // Starts with a text no read would give, so the empty result below proves that the registry
    // was really asked.
    WideString value = u"unread";
    // Opening a pipe for reading normally blocks until a writer appears, so the work runs under a
    // time limit instead of hanging the test program.
    EXPECT_TRUE(boundedwork::finishesWithin(std::chrono::seconds(10), {dirs, registry}, [&] {
        documents = get(eSystemFolder::kDocuments);
        cIOResourceInstance io;
        value = io.readInstallRegistryPath("Vemora Audio\\Brontal\\InstallPath", true);
    }));
    EXPECT_EQ(documents, h + "/Documents/");
    EXPECT_EQ(U(value), "");
}

TEST_F(PosixFoldersTest, BinaryFolderIsTheFolderOfTheModuleFile) {
    // This test program links the library statically, so the module is the program itself.
    char self[4096];
    // readlink writes no terminating zero and returns the length, so the string is built from that
    // count.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    const std::string exe(self, static_cast<size_t>(n));
    // The last slash is kept: "/a/b/test" gives "/a/b/".
    EXPECT_EQ(get(eSystemFolder::kBinary), exe.substr(0, exe.rfind('/') + 1));
}

TEST_F(PosixFoldersTest, DefaultInstanceKeepsUserFilesBelowHome) {
    // Built without arguments, the instance uses the real system folders, so the temporary HOME
    // must already be set.
    cIOResourceInstance io;
    EXPECT_EQ(U(io.getResourcePath("user", "a.txt")), home.path() + "/Documents/Brontal 2/-1/a.txt");
    EXPECT_EQ(U(io.getResourcePath("cache", nullptr)),
              home.path() + "/.local/share/Vemora Audio/Caches/Brontal 2/");
}

}  // namespace
