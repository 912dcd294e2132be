// The stored login over the file backend, in a fresh configuration folder per test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "CredentialBackend.h"
#include "CredentialFileFormat.h"
#include "CredentialStore.h"
#include "LogUtils.h"
#include "ProductConstants.h"
#include "TempHome.h"
#include "TraceLines.h"

namespace {

namespace fs = std::filesystem;

// Saves, loads and removes logins through the store, mostly on real files, and checks both the
// store's answers and what is left on disk. SetUp points XDG_CONFIG_HOME at a temporary folder, so
// the default backend works below it. A login is usually written by one store and loaded by a
// second one, so it has to travel through the file and not through memory. The helpers here look
// at raw bytes, modes and names without going through the store, and captured trace lines show
// which failures are reported and when.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes in place: an existing file keeps its mode, while a new one gets its mode from the umask.
// Tests that need a private file therefore set the mode afterwards.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// lstat looks at a link itself and not at its target. The mask drops the file type and keeps the
// permission and special bits.
mode_t modeOf(const std::string& path) {
    struct stat info;
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Dot files are listed too, so a forgotten side file would show up. The order is unspecified;
// callers compare a single name or just the count.
std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        fConfig = testhome::makeTempFolder("pelmor-cred");
        ::setenv("XDG_CONFIG_HOME", fConfig.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        // The overload with an error code does not throw, so a failed clean-up cannot turn into an
        // exception in the test.
        std::error_code error;
        fs::remove_all(fConfig, error);
    }

    // The target the GUI procs use.
    static std::string target() { return makeReverseDnsName(getOnlineInstallerName()); }
    // Put together by hand and not taken from the product's own function, so that the first test
    // can compare the two.
    std::string folder() const { return fConfig + "/" + getManufacturerName() + "/credentials"; }
    std::string file() const { return folder() + "/" + target(); }

    std::string fConfig;
};

TEST_F(CredentialStoreTest, TheLoginLivesInTheMakersConfigurationFolderNamedByTheTarget) {
    // The literal pins the name on purpose: the file is found by it, so a different name would
    // leave logins that are already saved unread.
    EXPECT_EQ(target(), "com.vemoraaudio.vemoraonlineinstaller");
    EXPECT_EQ(getDefaultCredentialFolder(), folder());
    // The store is gone at the end of this statement, so the file must have been written by save()
    // or the destructor at the latest.
    cCredentialStore(target(), true).save("user", "token");
    EXPECT_TRUE(fs::is_regular_file(file()));
}

TEST_F(CredentialStoreTest, SaveThenLoadInANewStoreGivesTheSameLogin) {
    std::string everyByte;
    // An int counter can reach 256 and end the loop, which an unsigned char could not. Byte 0 is
    // left to its own case below.
    for (int c = 1; c < 256; ++c)
        everyByte.push_back(static_cast<char>(c));
    // The strings with zero bytes are given their length, since a plain literal would be cut at
    // the first zero. All cases share one target, so each save also replaces the login before it.
    const std::vector<cUserCredentials> cases = {
        {"user-17", "eyJhbGciOi.payload.signature"},
        {"user", ""},                                  // empty token
        {"", "token-only"},                            // empty user id
        {"caf\xc3\xa9 \x80\xff", "t"},                 // user id bytes 0x80 and up
        {"line\nbreak", "token 1\ntoken 2\n"},         // the file's own separators
        {std::string("a\0b", 3), std::string("x\0y", 3)},  // zero bytes kept
        {everyByte, std::string(8000, 'k')},
    };
    for (const cUserCredentials& login : cases) {
        SCOPED_TRACE(login.userId.size());
        cCredentialStore writer(target(), true);
        writer.save(login.userId, login.token);
        ASSERT_NE(writer.getCredentials(), nullptr);
        EXPECT_EQ(*writer.getCredentials(), login);

        cCredentialStore reader(target(), true);
        reader.load();
        ASSERT_NE(reader.getCredentials(), nullptr);
        EXPECT_EQ(*reader.getCredentials(), login);
    }
}

TEST_F(CredentialStoreTest, TheFileIsPrivateInAPrivateFolder) {
    // A folder made earlier by someone with a looser mask is narrowed.
    fs::create_directories(folder());
    ::chmod(folder().c_str(), 0755);
    ::umask(022);
    // Under a mask of 022, default creation would give 0755 and 0644. The modes below therefore
    // show that the store sets tighter ones itself and narrows a folder that already exists.
    cCredentialStore(target(), true).save("user", "token");
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    // Missing parents are made private too.
    fs::remove_all(fConfig + "/" + getManufacturerName());
    cCredentialStore(target(), true).save("user", "token");
    EXPECT_EQ(modeOf(fConfig + "/" + getManufacturerName()), 0700u);
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
}

TEST_F(CredentialStoreTest, SavingReplacesTheFileWholeAndLeavesNoSideFile) {
    cCredentialStore(target(), true).save("old-user", "old-token");
    const std::string before = readFile(file());
    // A second name for the old file: writing in place would change what it shows.
    const std::string keep = fConfig + "/kept";
    ASSERT_EQ(::link(file().c_str(), keep.c_str()), 0);

    cCredentialStore(target(), true).save("new-user", "new-token");
    // The second name still shows the old bytes, so the save made a new file and put it in place
    // of the old one.
    EXPECT_EQ(readFile(keep), before);
    cCredentialStore reader(target(), true);
    reader.load();
    ASSERT_NE(reader.getCredentials(), nullptr);
    EXPECT_EQ(reader.getCredentials()->userId, "new-user");
    EXPECT_EQ(namesIn(folder()), std::vector<std::string>{target()});
}

TEST_F(CredentialStoreTest, LoadWithNothingStoredHoldsNoneAndTracesTheErrorCode) {
    // The flag turns verbose tracing on, which the message with the error code needs. Code 2 is
    // ENOENT, the file that is not there.
    cTraceLines trace(true);
    cCredentialStore store(target(), true);
    store.load();
    EXPECT_EQ(store.getCredentials(), nullptr);
    EXPECT_TRUE(trace.contains("Loading credentials failed with error code: 2"));
}

TEST_F(CredentialStoreTest, FailuresAreSilentWithoutVerboseTracing) {
    cTraceLines trace(false);
    cCredentialStore store(target(), true);
    store.load();
    store.remove();
    EXPECT_TRUE(trace.lines().empty());
}

TEST_F(CredentialStoreTest, AStoreThatHoldsALoginIgnoresLoad) {
    cCredentialStore(target(), true).save("stored", "stored-token");
    cCredentialStore store(target(), true);
    // The store takes over the login. With one held, load() must leave it alone, although the file
    // holds a different one.
    store.setCredentials(std::make_unique<cUserCredentials>(cUserCredentials{"held", "held-token"}));
    store.load();
    ASSERT_NE(store.getCredentials(), nullptr);
    EXPECT_EQ(store.getCredentials()->userId, "held");
}

TEST_F(CredentialStoreTest, RemoveDeletesTheLoginAndAMissingOneOnlyTraces) {
    cCredentialStore store(target(), true);
    store.save("user", "token");
    // A successful remove clears the file and the held login together. When the erase fails, as it
    // does further down with no file left, the held login has to survive.
    store.remove();
    EXPECT_EQ(store.getCredentials(), nullptr);
    EXPECT_FALSE(fs::exists(file()));
    cCredentialStore reader(target(), true);
    reader.load();
    EXPECT_EQ(reader.getCredentials(), nullptr);

    // Nothing stored: the held login stays and the failure is only traced.
    cTraceLines trace(true);
    store.setCredentials(std::make_unique<cUserCredentials>(cUserCredentials{"held", "t"}));
    store.remove();
    ASSERT_NE(store.getCredentials(), nullptr);
    EXPECT_EQ(store.getCredentials()->userId, "held");
    EXPECT_TRUE(trace.contains("Removing credentials failed with error code: 2"));
}

TEST_F(CredentialStoreTest, AFailedSaveKeepsTheHeldLoginAndThrowsNothing) {
    // A file where the folder should be: the folder cannot be made, whoever runs the test.
    fs::create_directories(fConfig + "/" + getManufacturerName());
    // A plain file stands where the folder belongs, which gives ENOTDIR for root as well; a test
    // based on permissions would pass through for root.
    writeFile(folder(), "not a folder");
    cTraceLines trace(true);
    cCredentialStore store(target(), true);
    store.setCredentials(std::make_unique<cUserCredentials>(cUserCredentials{"held", "t"}));
    store.save("user", "token");
    ASSERT_NE(store.getCredentials(), nullptr);
    EXPECT_EQ(store.getCredentials()->userId, "held");
    EXPECT_TRUE(trace.contains("Saving credentials failed with error code: 20"));  // ENOTDIR
    EXPECT_EQ(readFile(folder()), "not a folder");
}

// A login whose file the reader would refuse as too large is refused when saved: the stored
// login stays readable.
TEST_F(CredentialStoreTest, ALoginTooLargeForTheReaderIsRefusedWhenSaved) {
    // The file stores the token as hex, two characters per byte, so half of the space left beside
    // an empty token is the longest one that fits. One more byte adds two characters and goes over
    // the limit. The user id must be the same one the cases save.
    const size_t base = credentialfile::format({"user", ""}).size();
    const size_t fitting = (credentialfile::kMaxFileSize - base) / 2;
    struct sCase {
        size_t tokenSize;
        int error;
    };
    // The fitting case has to come first. It replaces the earlier login, and the two refused saves
    // must then leave exactly that token readable, which the size check below relies on.
    const sCase cases[] = {{fitting, 0}, {fitting + 1, EFBIG}, {1 << 20, EFBIG}};
    cCredentialStore(target(), true).save("earlier", "t");
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.tokenSize);
        const std::string token(c.tokenSize, 'k');
        cCredentialStore writer(target(), true);
        EXPECT_EQ(writer.save("user", token), c.error);
        // A refused save must not leave the login held in the writer either, or memory and file
        // would disagree.
        EXPECT_EQ(writer.getCredentials() != nullptr, c.error == 0);
        cCredentialStore reader(target(), true);
        reader.load();
        ASSERT_NE(reader.getCredentials(), nullptr) << "the stored login can no longer be read";
        EXPECT_EQ(reader.getCredentials()->token.size(), fitting);
        EXPECT_LE(fs::file_size(file()), credentialfile::kMaxFileSize);
    }
}

TEST_F(CredentialStoreTest, ADamagedFileIsReportedIgnoredAndThenReplacedBySave) {
    const std::string good = credentialfile::format({"user", "token"});
    struct sCase {
        const char* what;
        std::string bytes;
    };
    // Most entries break one rule of the format: the header, whole pairs of lower-case hex digits,
    // the order of the lines, the closing newline, nothing after the token, and the size limit. In
    // the valid entries 75 is the letter u in hex and 74 the letter t.
    const std::vector<sCase> cases = {
        {"empty", ""},
        {"garbage", "\x01\x02 not a login \xff"},
        {"other header", "credentials 2\nuserid 75\ntoken 74\n"},
        {"odd hex", "credentials 1\nuserid 7\ntoken 74\n"},
        {"upper-case hex", "credentials 1\nuserid 7A\ntoken 74\n"},
        {"not hex", "credentials 1\nuserid zz\ntoken 74\n"},
        {"no token line", "credentials 1\nuserid 75\n"},
        {"cut short", good.substr(0, good.size() - 1)},
        {"lines swapped", "credentials 1\ntoken 74\nuserid 75\n"},
        {"trailing line", good + "extra\n"},
        {"oversized", "credentials 1\nuserid 75\ntoken " +
                          std::string(credentialfile::kMaxFileSize, '7') + "\n"},
    };
    for (const sCase& damage : cases) {
        SCOPED_TRACE(damage.what);
        fs::create_directories(folder());
        writeFile(file(), damage.bytes);
        // Private, as a save makes them: only the contents are wrong.
        ::chmod(folder().c_str(), 0700);
        ::chmod(file().c_str(), 0600);
        {
            cTraceLines trace(false);  // reported even without verbose tracing
            cCredentialStore store(target(), true);
            store.load();
            EXPECT_EQ(store.getCredentials(), nullptr);
            EXPECT_TRUE(trace.contains("Ignoring the damaged credential file " + file()));
        }
        // Loading must not repair or delete a damaged file; it is the next save that replaces it.
        EXPECT_EQ(readFile(file()), damage.bytes);
        cCredentialStore(target(), true).save("user", "token");
        cCredentialStore reader(target(), true);
        reader.load();
        ASSERT_NE(reader.getCredentials(), nullptr);
        EXPECT_EQ(reader.getCredentials()->token, "token");
    }
}

TEST_F(CredentialStoreTest, ALinkOrFolderInPlaceOfTheFileIsIgnored) {
    fs::create_directories(folder());
    const std::string elsewhere = fConfig + "/elsewhere";
    // The target of the link is a well-formed login, so a load that followed the link would
    // succeed and be noticed.
    writeFile(elsewhere, credentialfile::format({"planted", "planted"}));
    fs::create_symlink(elsewhere, file());
    cTraceLines trace(false);
    cCredentialStore linked(target(), true);
    linked.load();
    EXPECT_EQ(linked.getCredentials(), nullptr);
    EXPECT_TRUE(trace.contains("it is a link"));
    // Saving replaces the link itself, not the file it points at.
    linked.save("user", "token");
    EXPECT_FALSE(fs::is_symlink(file()));
    EXPECT_EQ(readFile(elsewhere), credentialfile::format({"planted", "planted"}));

    fs::remove(file());
    // A folder now takes the file's name. It is reported with the same message as damaged
    // contents.
    fs::create_directory(file());
    cCredentialStore folderInPlace(target(), true);
    folderInPlace.load();
    EXPECT_EQ(folderInPlace.getCredentials(), nullptr);
    EXPECT_TRUE(trace.contains("Ignoring the damaged credential file " + file()));
}

// Reading keeps to what writing makes: a real folder of ours closed to others holding a plain
// file of ours closed to others. Anything else reads as no login, with a trace, and is left
// as it was.
TEST_F(CredentialStoreTest, ALoginIsOnlyReadFromAPrivateFileInAPrivateFolder) {
    const std::string login = credentialfile::format({"user", "token"});
    const std::string elsewhere = fConfig + "/elsewhere";
    // A private folder holding a private login file.
    auto privateLogin = [&](const std::string& in) {
        // Modes are set explicitly after each step because those given at creation depend on the
        // umask. With both parts valid, a case that spoils one of them tests just that one.
        fs::create_directories(in);
        ::chmod(in.c_str(), 0700);
        writeFile(in + "/" + target(), login);
        ::chmod((in + "/" + target()).c_str(), 0600);
    };
    struct sCase {
        const char* what;
        std::function<void()> make;
        // The last two flags say whether the login must be read and whether the case can be set up
        // by root alone.
        bool accepted;
        bool rootOnly;
    };
    const sCase cases[] = {
        {"0600 file in a 0700 folder", [&] { privateLogin(folder()); }, true, false},
        {"folder is a link",
         [&] {
             // The folder behind the link is fully private, so the link is the sole reason to
             // refuse. The parent has to be made first, as a symlink does not create it.
             privateLogin(elsewhere);
             fs::create_directories(fs::path(folder()).parent_path());
             fs::create_directory_symlink(elsewhere, folder());
         },
         false, false},
        {"0755 folder", [&] { privateLogin(folder()); ::chmod(folder().c_str(), 0755); }, false, false},
        {"0644 file", [&] { privateLogin(folder()); ::chmod(file().c_str(), 0644); }, false, false},
        {"0620 file", [&] { privateLogin(folder()); ::chmod(file().c_str(), 0620); }, false, false},
        {"file is a link",
         [&] {
             privateLogin(elsewhere);
             fs::create_directories(folder());
             ::chmod(folder().c_str(), 0700);
             fs::create_symlink(elsewhere + "/" + target(), file());
         },
         false, false},
        {"file of another user",
         [&] {
             privateLogin(folder());
             (void)!::chown(file().c_str(), 65534, 65534);
         },
         false, true},
        {"folder of another user",
         [&] {
             privateLogin(folder());
             (void)!::chown(folder().c_str(), 65534, 65534);
         },
         false, true},
    };
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.rootOnly && ::geteuid() != 0)
            continue;  // only root can give a file away
        std::error_code ignored;
        // Both places are emptied, because removing a link leaves its target behind and the next
        // case would start with leftovers.
        fs::remove_all(fConfig + "/" + getManufacturerName(), ignored);
        fs::remove_all(elsewhere, ignored);
        c.make();
        // Taken after make() has spoiled the setup, so the comparison at the end is with the state
        // the load found.
        const mode_t folderMode = modeOf(folder());
        const mode_t fileMode = modeOf(file());
        {
            cTraceLines trace(false);  // reported even without verbose tracing
            cCredentialStore store(target(), true);
            store.load();
            EXPECT_EQ(store.getCredentials() != nullptr, c.accepted);
            if (c.accepted)
                EXPECT_EQ(store.getCredentials()->token, "token");
            else
                EXPECT_TRUE(trace.contains("Ignoring the credential")) << c.what;
        }
        // Nothing was deleted, loosened or narrowed.
        EXPECT_EQ(readFile(file()), login);
        EXPECT_EQ(modeOf(folder()), folderMode);
        EXPECT_EQ(modeOf(file()), fileMode);
    }
}

TEST_F(CredentialStoreTest, EveryTargetStaysAPlainFileInsideTheFolder) {
    cFileCredentialBackend backend(folder());
    // The first name would end up directly in the configuration folder if it were joined to the
    // path as it stands; the others try separators, a hidden name and the parent folder.
    const std::vector<std::string> targets = {"../../outside", "a/b", ".hidden", "..", "Vemora Audio\\Vemora Online Installer"};
    for (const std::string& name : targets) {
        SCOPED_TRACE(name);
        // The parent check rules out separators left in the name, and the check on the first
        // character rules out hidden files and the name of the parent folder.
        const std::string path = backend.fileFor(name);
        EXPECT_EQ(fs::path(path).parent_path().string(), folder());
        EXPECT_NE(fs::path(path).filename().string()[0], '.');
        cCredentialStore store(name, true);
        store.save("user", name);
        cCredentialStore reader(name, true);
        reader.load();
        ASSERT_NE(reader.getCredentials(), nullptr);
        EXPECT_EQ(reader.getCredentials()->token, name);
    }
    // Two targets that shared one file would still pass the loop, since each is read back right
    // after it is saved. The count is what shows that they stay apart.
    EXPECT_EQ(namesIn(folder()).size(), targets.size());
    EXPECT_EQ(namesIn(fConfig).size(), 1u);  // only the maker's folder
}

TEST_F(CredentialStoreTest, AnEmptyTargetStoresNothing) {
    cTraceLines trace(true);
    cCredentialStore store("", true);
    // EINVAL comes back before anything is created, so not even the maker's folder appears.
    store.save("user", "token");
    EXPECT_EQ(store.getCredentials(), nullptr);
    EXPECT_TRUE(trace.contains("Saving credentials failed with error code: 22"));  // EINVAL
    EXPECT_FALSE(fs::exists(fConfig + "/" + getManufacturerName()));
}

// Both settings of the form flag keep the login in the same place here.
TEST_F(CredentialStoreTest, TheFormFlagIsKeptAndUsesTheSameBackend) {
    cCredentialStore registryForm(target(), false);
    EXPECT_FALSE(registryForm.usesCredentialManager());
    registryForm.save("user", "token");
    // Saved with the flag off and read with it on: the login is found only if both settings lead
    // to the same file.
    cCredentialStore reader(target(), true);
    EXPECT_TRUE(reader.usesCredentialManager());
    reader.load();
    ASSERT_NE(reader.getCredentials(), nullptr);
    EXPECT_EQ(reader.getCredentials()->userId, "user");
}

TEST_F(CredentialStoreTest, TheTokenNeverReachesTheTraceLog) {
    const std::string token = "tok-5f3a9c-never-in-the-log";
    const std::string log = fConfig + "/Trace Plugin Log.txt";
    // This test reads the real log file and not captured lines. The path and the verbose setting
    // outlive the stores, so both are set back before the log is read.
    setLogFilePath(log);
    const bool wasVerbose = isTraceEnabled();
    setTraceEnabled(true);
    {
        cCredentialStore store(target(), true);
        store.save("user", token);
        cCredentialStore reader(target(), true);
        reader.load();
        // A damaged copy that still carries the token in clear.
        writeFile(file(), "credentials 1\nuserid 75\ntoken " + token + "\n");
        // The file now carries the token unencoded where hex is expected, so a message that quoted
        // the bad contents would give it away.
        cCredentialStore damaged(target(), true);
        damaged.load();
        // The first call deletes the file; the second finds none and so takes the failing path,
        // which writes a trace as well.
        store.remove();
        store.remove();
        // A failing save of the same token.
        fs::remove_all(folder());
        writeFile(folder(), "x");
        store.save("user", token);
    }
    setTraceEnabled(wasVerbose);
    setLogFilePath(std::string());
    const std::string text = readFile(log);
    // These two come first to show that the failures were logged at all. With an empty log the
    // searches for the token would prove nothing.
    EXPECT_NE(text.find("Saving credentials failed"), std::string::npos) << text;
    EXPECT_NE(text.find("Ignoring the damaged credential file"), std::string::npos) << text;
    EXPECT_EQ(text.find(token), std::string::npos) << text;
    // The file holds the token in hex, so a log that copied a line of the file would contain this
    // form and not the plain one.
    std::string hexToken;
    credentialfile::appendHex(hexToken, token);
    EXPECT_EQ(text.find(hexToken), std::string::npos) << text;
}

// A backend that fails, to show that the store only passes the error code on.
class cFailingBackend : public CredentialBackend {
public:
    // read and erase return different codes, so the traces can be told apart by number; write
    // throws and has no code of its own to give.
    int read(const std::string&, cUserCredentials&) override { return EIO; }
    int write(const std::string&, const cUserCredentials&) override { throw std::runtime_error("x"); }
    int erase(const std::string&) override { return EACCES; }
};

TEST_F(CredentialStoreTest, ABackendFailureOrThrowIsOnlyTraced) {
    cTraceLines trace(true);
    cCredentialStore store(target(), true, std::make_shared<cFailingBackend>());
    // The load comes while the store is still empty, since a store that holds a login would skip
    // the backend. The login is set further down for the same kind of reason: remove() needs one
    // to keep.
    EXPECT_NO_THROW(store.load());
    EXPECT_NO_THROW(store.save("user", "token"));
    EXPECT_EQ(store.getCredentials(), nullptr);
    store.setCredentials(std::make_unique<cUserCredentials>(cUserCredentials{"held", "t"}));
    EXPECT_NO_THROW(store.remove());
    EXPECT_NE(store.getCredentials(), nullptr);
    EXPECT_TRUE(trace.contains("Loading credentials failed with error code: 5"));
    // The thrown exception is traced as code 5, the value of EIO, although the backend never
    // returned a code for the save.
    EXPECT_TRUE(trace.contains("Saving credentials failed with error code: 5"));
    EXPECT_TRUE(trace.contains("Removing credentials failed with error code: 13"));
}

}  // namespace
