/*
 * Exercises the file operations of a resource instance on real files in temporary folders: saving,
 * loading, copying, moving, deleting, permissions and zip extraction. An operation takes a domain
 * and a relative path, while the tests prepare and inspect the disk directly, so an error in one
 * operation is not hidden by another. Failures arrive as exceptions whose text begins with the
 * operation and ends with the resource, and errorOf turns them into strings to compare. Many tests
 * also check what a failed call leaves behind. Cases that could block or need process limits run
 * under a time limit or in a child process.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>

#include "BoundedWork.h"
#include "IOResourceTestUtils.h"
#include "ProductConstants.h"

using namespace iotest;

namespace {

class ResourceFilesTest : public ::testing::Test, protected IOFixtureBase {
protected:
    cIOResourceInstance io{folders, launcher};

    // The disk path of what io calls "user" plus the same relative path. The two agree as long as
    // a test does not redirect that domain.
    std::string user(const std::string& relative) const { return userFolder() + relative; }
    // The size is passed separately, so zero bytes in the content are written like any others.
    // Without append, the file is replaced as a whole.
    void save(const char* path, const std::string& bytes, bool append = false) {
        io.saveFile("user", path, bytes.data(), static_cast<int32_t>(bytes.size()), append);
    }
    // A loaded file carries one extra zero byte at the end, so even an empty file yields one byte.
    // The helper checks that byte and strips it; a failing load throws before either check.
    std::string load(const char* path) {
        std::vector<uint8_t> bytes;
        io.loadTextFile("user", path, bytes);
        EXPECT_FALSE(bytes.empty());
        EXPECT_EQ(bytes.back(), 0);
        return std::string(bytes.begin(), bytes.end() - 1);
    }
    // Directory order is unspecified, so the names are sorted before comparing. Hidden names are
    // listed too, which lets a leftover side file show up.
    std::vector<std::string> namesIn(const std::string& dir) {
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Other exception types pass through and fail the test. "(no error)" matches none of the
    // expected texts, so a call that wrongly succeeds fails the comparison as well.
    template <typename F>
    std::string errorOf(F&& f) {
        try {
            f();
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return "(no error)";
    }
};

TEST_F(ResourceFilesTest, SaveAndLoadWholeFiles) {
    // The explicit length 3 keeps the zero byte; built from the literal alone, the string would
    // end after "x". Saving also has to create the folders Kits and New.
    save("Kits/New/a.txt", std::string("x\0y", 3));
    EXPECT_EQ(readFile(user("Kits/New/a.txt")), std::string("x\0y", 3));
    EXPECT_EQ(load("Kits/New/a.txt"), std::string("x\0y", 3));
    save("Kits/New/a.txt", "second");
    EXPECT_EQ(load("Kits/New/a.txt"), "second");
    // No side file is left beside the target.
    EXPECT_EQ(namesIn(user("Kits/New")), std::vector<std::string>{"a.txt"});
    save("empty.txt", "");
    EXPECT_EQ(load("empty.txt"), "");
}

TEST_F(ResourceFilesTest, AppendWritesAtTheEndOrCreatesTheFile) {
    // The file does not exist yet, so appending creates it; the second call then has to leave
    // "abc" in place.
    save("log.txt", "abc", true);
    EXPECT_EQ(load("log.txt"), "abc");
    save("log.txt", "de", true);
    EXPECT_EQ(load("log.txt"), "abcde");
}

TEST_F(ResourceFilesTest, FailedSaveLeavesTheOldFileWhole) {
    save("state.bin", "old contents");
    // A child process whose file-size limit stops the write half way (like a full disk).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The write may reach 4096 of the 100000 bytes. With SIGXFSZ ignored, going past the limit
        // makes the write fail with an error instead of killing the child.
        struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const std::string big(100000, 'n');
        try {
            io.saveFile("user", "state.bin", big.data(), static_cast<int32_t>(big.size()), false);
        } catch (const std::runtime_error& e) {
            // The child reports through its exit code: 0 for the expected error, 2 for a different
            // text, 1 if saving succeeded. It leaves with _exit, so no destructor runs there and
            // removes the temporary folder the parent still uses.
            const bool named = std::string(e.what()).find("saveFile() exception: ") == 0 &&
                               std::string(e.what()).find("| resource: user:state.bin") !=
                                   std::string::npos;
            ::_exit(named ? 0 : 2);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code, so this is checked before the code is read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(load("state.bin"), "old contents");
    // The aborted write must not leave its partial file beside the old one.
    EXPECT_EQ(namesIn(userFolder()), std::vector<std::string>{"state.bin"});
}

TEST_F(ResourceFilesTest, ErrorsNameOperationCauseAndResource) {
    const std::string missing = errorOf([&] { load("none.txt"); });
    // A find result of 0 means the text starts with this part, so the operation and its cause come
    // first in the message.
    EXPECT_EQ(missing.find("loadTextFile() exception: Error opening file"), 0u) << missing;
    EXPECT_NE(missing.find(" | resource: user:none.txt"), std::string::npos) << missing;

    writeFile(user("blocker"), "file");
    // "blocker" is a file, so the folder "blocker/inner" cannot be made. The message names the
    // path in the way as well as the resource asked for.
    const std::string collision = errorOf([&] { save("blocker/inner/x.txt", "x"); });
    EXPECT_EQ(collision,
              "saveFile() exception: createDirPath: A file exists which collides with the desired "
              "path: " + user("blocker") + ". Please rename or remove this file and retry. | "
              "resource: user:blocker/inner/x.txt");
    EXPECT_EQ(resourceAsString("user", nullptr), "user:NULL");
    // With no domain the path is dropped as well, so the result is "NULL" and not "NULL:x".
    EXPECT_EQ(resourceAsString(nullptr, "x"), "NULL");
}

TEST_F(ResourceFilesTest, FactsAboutFilesAndFolders) {
    writeFile(user("dir/f.bin"), std::string(1234, 'z'));
    fs::create_directories(user("empty"));
    EXPECT_TRUE(io.fileExists("user", "dir/f.bin"));
    // A folder counts as existing too; isFolder tells the two apart.
    EXPECT_TRUE(io.fileExists("user", "dir"));
    EXPECT_FALSE(io.fileExists("user", "nothing"));
    EXPECT_FALSE(io.fileExists("user", "Dir/f.bin"));  // names are case-sensitive here
    EXPECT_TRUE(io.isFolder("user", "dir"));
    EXPECT_FALSE(io.isFolder("user", "dir/f.bin"));
    EXPECT_FALSE(io.isFolder("user", "nothing"));
    EXPECT_FALSE(io.fileExists("", nullptr));
    EXPECT_EQ(io.getFileSize("user", "dir/f.bin"), 1234);
    EXPECT_TRUE(io.isFolderEmpty("user", "empty"));
    EXPECT_FALSE(io.isFolderEmpty("user", "dir"));
    // A folder that is not there is an error, not an empty folder, so a caller cannot mistake one
    // for the other.
    EXPECT_NE(errorOf([&] { io.isFolderEmpty("user", "nothing"); })
                  .find("isFolderEmpty() exception: Error listing file directory"),
              std::string::npos);

    // The first entry is the access time and the second the modification time. The expected text
    // is made from the same seconds, so the check does not depend on the local time zone.
    struct timeval times[2] = {{1709312709, 0}, {1709312709, 0}};
    ASSERT_EQ(::utimes(user("dir/f.bin").c_str(), times), 0);
    EXPECT_EQ(io.getModificationDate("user", "dir/f.bin"), formatDateTime(1709312709));
    EXPECT_THROW(io.getFileSize("user", "nothing"), std::exception);
    EXPECT_THROW(io.getModificationDate("user", "nothing"), std::exception);
    // Domain errors come through unchanged.
    EXPECT_EQ(errorOf([&] { io.fileExists("au", "x"); }), "getSystemPath: Unknown domain: au");
}

TEST_F(ResourceFilesTest, CreateFolderWholeOrParentOnly) {
    // With true, only the parent of the path is made: "a/b" exists afterwards and "a/b/c" does
    // not, as wanted before writing a file named c.
    io.createFolder("user", "a/b/c", true);
    EXPECT_TRUE(fs::is_directory(user("a/b")));
    EXPECT_FALSE(fs::exists(user("a/b/c")));
    io.createFolder("user", "a/b/c", false);
    EXPECT_TRUE(fs::is_directory(user("a/b/c")));
    writeFile(user("a/file"), "x");
    EXPECT_EQ(errorOf([&] { io.createFolder("user", "a/file", false); }).find("createFolder() exception: createDirPath: A file exists"),
              0u);
}

TEST_F(ResourceFilesTest, CopyFilesAndTrees) {
    writeFile(user("src/one.txt"), "1");
    writeFile(user("src/sub/two.txt"), "2");
    writeFile(user("src/.hidden"), "h");
    // The missing folders deep and new are created, even without the recursive flag.
    io.copyFile("user", "src/one.txt", "app", "deep/new/one.txt", false);
    EXPECT_EQ(readFile(appFolder() + "deep/new/one.txt"), "1");

    // Onto an existing file: refused without recursive, replaced with it.
    writeFile(user("dst.txt"), "old");
    const std::string refused = errorOf([&] { io.copyFile("user", "src/one.txt", "user", "dst.txt", false); });
    EXPECT_EQ(refused.find("copyFile() exception: Error copying"), 0u) << refused;
    EXPECT_NE(refused.find("source: user:src/one.txt | destination: user:dst.txt"), std::string::npos);
    // The refusal must come before the target is touched, so the old text is still whole.
    EXPECT_EQ(readFile(user("dst.txt")), "old");
    io.copyFile("user", "src/one.txt", "user", "dst.txt", true);
    EXPECT_EQ(readFile(user("dst.txt")), "1");

    io.copyFile("user", "src", "user", "copy/of/src", true);
    EXPECT_EQ(readFile(user("copy/of/src/sub/two.txt")), "2");
    EXPECT_EQ(readFile(user("copy/of/src/.hidden")), "h");

    fs::create_directories(user("afolder"));
    // A file copied onto a folder is not placed inside it; the different kinds are an error even
    // with the recursive flag.
    const std::string mismatch = errorOf([&] { io.copyFile("user", "src/one.txt", "user", "afolder", true); });
    EXPECT_EQ(mismatch.find("copyFile() copyRecursive: exception: copyRecursive() mismatching file vs dirs? " +
                            user("src/one.txt") + "  " + user("afolder")),
              0u)
        << mismatch;
    const std::string absent = errorOf([&] { io.copyFile("user", "none", "user", "x", true); });
    EXPECT_NE(absent.find("copyRecursive() iSrcPath is not there : " + user("none")), std::string::npos)
        << absent;
}

TEST_F(ResourceFilesTest, MoveRenameAndDelete) {
    writeFile(user("a.txt"), "A");
    // Source and destination are in different domains, and the missing folders x and y are made on
    // the way.
    EXPECT_TRUE(io.moveRenameFile("user", "a.txt", "cache", "x/y/b.txt", false));
    EXPECT_FALSE(fs::exists(user("a.txt")));
    const std::string moved = folder(eSystemFolder::kLocalAppData) + "Vemora Audio/Caches/Brontal 2/x/y/b.txt";
    EXPECT_EQ(readFile(moved), "A");

    // Without destination: delete; a missing path is fine.
    EXPECT_TRUE(io.moveRenameFile("user", "not-there", nullptr, nullptr, false));
    writeFile(user("tree/ro.txt"), "r");
    writeFile(user("tree/sub/deeper/f"), "f");
    fs::permissions(user("tree/ro.txt"), fs::perms::owner_read);
    // Removing an entry needs write permission on its folder, which "sub" now lacks. Deleting the
    // tree therefore has to restore that permission first, unless the process may ignore modes.
    fs::permissions(user("tree/sub"), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_TRUE(io.moveRenameFile("user", "tree", nullptr, nullptr, false));
    EXPECT_FALSE(fs::exists(user("tree")));

    const std::string failed = errorOf([&] { io.moveRenameFile("user", "gone", "user", "x", false); });
    EXPECT_EQ(failed.find("moveRenameFile() exception: Error renaming or moving"), 0u) << failed;
    EXPECT_NE(failed.find("source: user:gone | destination: user:x"), std::string::npos);
    // The last argument turns failures into a false result. This covers even the unknown domain
    // below, which is found before any file is touched.
    EXPECT_FALSE(io.moveRenameFile("user", "gone", "user", "x", true));
    EXPECT_FALSE(io.moveRenameFile("nonsense", "gone", nullptr, nullptr, true));
}

TEST_F(ResourceFilesTest, DeletingATreeNeverFollowsLinksOutOfIt) {
    writeFile(temp.at("outside/keep.txt"), "keep");
    writeFile(user("tree/f"), "f");
    // Following this link would delete keep.txt in the other folder; only the link itself may go.
    fs::create_directory_symlink(temp.at("outside"), user("tree/link"));
    EXPECT_TRUE(io.moveRenameFile("user", "tree", nullptr, nullptr, false));
    EXPECT_FALSE(fs::exists(user("tree")));
    EXPECT_EQ(readFile(temp.at("outside/keep.txt")), "keep");
}

TEST_F(ResourceFilesTest, PermissionsForEveryoneOnATree) {
    writeFile(user("p/f.txt"), "x");
    fs::create_directories(user("p/d"));
    ::chmod(user("p/f.txt").c_str(), 0600);
    ::chmod(user("p/d").c_str(), 0700);
    io.setPermissionsRecursive("user", "p");
    struct stat st;
    ASSERT_EQ(::stat(user("p/f.txt").c_str(), &st), 0);
    // The file goes from 0600 to 0644 and the folder from 0700 to 0755: everyone may read, and the
    // folder needs its execute bits to be entered.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    ASSERT_EQ(::stat(user("p/d").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    io.setPermissionsRecursive("user", "missing");  // nothing to do
}

// A link inside the tree to a file or folder outside it: the targets keep their modes.
TEST_F(ResourceFilesTest, PermissionsNeverFollowLinksOutOfTheTree) {
    writeFile(temp.at("outside/secret.txt"), "s");
    writeFile(temp.at("outside/dir/inner.txt"), "i");
    writeFile(user("p/f.txt"), "x");
    ::chmod(temp.at("outside/secret.txt").c_str(), 0600);
    ::chmod(temp.at("outside/dir/inner.txt").c_str(), 0600);
    ::chmod(temp.at("outside/dir").c_str(), 0700);
    ::chmod(user("p/f.txt").c_str(), 0600);
    fs::create_symlink(temp.at("outside/secret.txt"), user("p/file-link"));
    // Changing the mode through a link normally acts on its target, so a simple walk over the tree
    // would open up these outside files.
    fs::create_directory_symlink(temp.at("outside/dir"), user("p/dir-link"));
    // The start itself may be a link too.
    fs::create_symlink(temp.at("outside/secret.txt"), user("top-link"));
    io.setPermissionsRecursive("user", "p");
    io.setPermissionsRecursive("user", "top-link");
    struct sCase {
        std::string path;
        unsigned mode;
    };
    // The first case shows that the call did its work inside the tree; the other three must keep
    // the modes set above.
    const sCase cases[] = {{user("p/f.txt"), 0644u},
                           {temp.at("outside/secret.txt"), 0600u},
                           {temp.at("outside/dir"), 0700u},
                           {temp.at("outside/dir/inner.txt"), 0600u}};
    for (const sCase& c : cases) {
        SCOPED_TRACE(c.path);
        struct stat st;
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
}

TEST_F(ResourceFilesTest, FreeDiskSpace) {
    EXPECT_GT(io.getFreeDiskSpace(temp.path()), 0);
    // -1 means the space could not be determined, which keeps it apart from 0 on a full volume.
    EXPECT_EQ(io.getFreeDiskSpace("/no/such/volume/here"), -1);
    EXPECT_EQ(io.getFreeDiskSpace(""), -1);
}

TEST_F(ResourceFilesTest, ExtractZipIntoAFolder) {
    // A third value carries the Unix mode in its upper 16 bits, so "bin/tool" is marked 0755. The
    // backslash in "win\\style.txt" must act as a folder separator.
    writeFile(user("pkg.zip"), makeZip({{"top.txt", "top"},
                                        {"dir/", ""},
                                        {"dir/inner.txt", "inner"},
                                        {"bin/tool", "#!/bin/sh\n", 0100755u << 16},
                                        {"win\\style.txt", "w"}}));
    writeFile(user("out/top.txt"), "overwritten");
    io.extractFile("user", "pkg.zip", "user", "out");
    EXPECT_EQ(readFile(user("out/top.txt")), "top");
    EXPECT_EQ(readFile(user("out/dir/inner.txt")), "inner");
    EXPECT_EQ(readFile(user("out/win/style.txt")), "w");
    struct stat st;
    ASSERT_EQ(::stat(user("out/bin/tool").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    ASSERT_EQ(::stat(user("out/top.txt").c_str(), &st), 0);
    // "top.txt" was given no mode, so it must not become executable.
    EXPECT_FALSE(st.st_mode & S_IXUSR);
}

TEST_F(ResourceFilesTest, ExtractRefusesEntriesLandingOutsideAndWritesNothing) {
    // In each archive a harmless entry comes first, so extracting in order would write ok.txt
    // before reaching the bad name. The mode 0120777 marks a symbolic link whose content is its
    // target.
    const std::vector<ZipMember> hostile[] = {
        {{"ok.txt", "x"}, {"../evil.txt", "e"}},
        {{"ok.txt", "x"}, {"a/../../evil.txt", "e"}},
        {{"ok.txt", "x"}, {"/abs/evil.txt", "e"}},
        {{"ok.txt", "x"}, {"..\\evil.txt", "e"}},
        {{"ok.txt", "x"}, {"C:/evil.txt", "e"}},
        {{"ok.txt", "x"}, {"link", "/etc/passwd", 0120777u << 16}},
    };
    for (const auto& entries : hostile) {
        SCOPED_TRACE(entries[1].name);
        writeFile(user("bad.zip"), makeZip(entries));
        const std::string error = errorOf([&] { io.extractFile("user", "bad.zip", "user", "out/in"); });
        EXPECT_EQ(error.find("extractFile() failed: "), 0u) << error;
        EXPECT_NE(error.find(" | source: user:bad.zip | destination: user:out/in"), std::string::npos);
        // From "out/in", the name "../evil.txt" would land in "out". That this folder does not
        // exist shows both that nothing was written and that the names were checked before the
        // destination was made.
        EXPECT_FALSE(fs::exists(user("out")));
        EXPECT_FALSE(fs::exists(user("evil.txt")));
        EXPECT_FALSE(fs::exists(userFolder() + "../evil.txt"));
    }
}

TEST_F(ResourceFilesTest, ExtractDoesNotFollowLinksAlreadyInTheDestination) {
    fs::create_directories(temp.at("elsewhere"));
    fs::create_directories(user("out"));
    fs::create_directory_symlink(temp.at("elsewhere"), user("out/link"));
    // The name itself is harmless, with no ".." and no leading slash. Only the link already on
    // disk leads outside, so checking names alone would not catch it.
    writeFile(user("via.zip"), makeZip({{"link/planted.txt", "p"}}));
    EXPECT_THROW(io.extractFile("user", "via.zip", "user", "out"), std::runtime_error);
    EXPECT_FALSE(fs::exists(temp.at("elsewhere/planted.txt")));
}

// Entries that reach a folder outside through a link already inside the destination, alone or
// after good entries, as files, folder entries or deeper paths: the extraction fails and not
// one file or folder appears outside.
TEST_F(ResourceFilesTest, ExtractCreatesNothingOutsideThroughLinksOrHostileNames) {
    const std::vector<ZipMember> archives[] = {
        {{"link/planted.txt", "p"}},
        {{"link/made/", ""}},
        {{"link/made/deeper/", ""}},
        {{"link/made/planted.txt", "p"}},
        {{"ok.txt", "x"}, {"sub/", ""}, {"link/made/", ""}, {"link/made/planted.txt", "p"}},
        {{"inner/../link/made/", ""}},
        {{"./link/made/planted.txt", "p"}},
        {{"fileLink", "p"}},
        {{"../made/", ""}},
        {{"../made/planted.txt", "p"}},
        {{"/abs/made/", ""}},
        {{"sub/../../made/", ""}},
    };
    const std::string outside = temp.at("elsewhere");
    for (const auto& entries : archives) {
        SCOPED_TRACE(entries.back().name);
        // Both folders are rebuilt for each archive, since good entries such as ok.txt may remain
        // from the round before. Removing "out" deletes the links in it, not what they point to.
        fs::remove_all(user("out"));
        fs::remove_all(outside);
        fs::create_directories(outside);
        writeFile(outside + "/target.txt", "untouched");
        fs::create_directories(user("out"));
        fs::create_directory_symlink(outside, user("out/link"));
        // Writing to the entry "fileLink" in place would go through this link and change
        // target.txt.
        fs::create_symlink(outside + "/target.txt", user("out/fileLink"));
        writeFile(user("bad.zip"), makeZip(entries));
        try {
            io.extractFile("user", "bad.zip", "user", "out");
        } catch (const std::runtime_error&) {
        }
        // The exception is swallowed above because this test judges only what is on disk outside:
        // the same single file with the same text.
        EXPECT_EQ(namesIn(outside), std::vector<std::string>{"target.txt"});
        EXPECT_EQ(readFile(outside + "/target.txt"), "untouched");
        EXPECT_FALSE(fs::exists(temp.at("made")));
        EXPECT_FALSE(fs::exists(userFolder() + "made"));
    }
}

TEST_F(ResourceFilesTest, LoadRefusesFilesTooLargeForOneBuffer) {
    // A sparse file: no disk space, and the load must fail before allocating.
    writeFile(user("huge.bin"), "");
    // 5 << 30 is 5368709120 bytes. Cut down to 32 bits it would read as 1073741824, a size that
    // looks acceptable, so the check must be made on the full value.
    fs::resize_file(user("huge.bin"), 5ull << 30);
    const std::string error = errorOf([&] { load("huge.bin"); });
    EXPECT_EQ(error.find("loadTextFile() exception: resource too large"), 0u) << error;
}

TEST_F(ResourceFilesTest, ExtractFailsClearlyForMissingOrDamagedArchives) {
    writeFile(user("text.zip"), "this is not an archive at all, not even close to one");
    // The first 40 bytes keep the start of the entry but lose the central directory at the end of
    // the archive, without which the entries cannot be listed.
    const std::string truncated = makeZip({{"a.txt", "0123456789"}}).substr(0, 40);
    writeFile(user("short.zip"), truncated);
    for (const char* archive : {"missing.zip", "text.zip", "short.zip"}) {
        const std::string error = errorOf([&] { io.extractFile("user", archive, "user", "out"); });
        EXPECT_EQ(error.find("extractFile() failed: "), 0u) << archive << ": " << error;
    }
    // An empty archive is a valid one.
    writeFile(user("empty.zip"), makeZip({}));
    // There is no expectation around the call: an exception would fail the test.
    io.extractFile("user", "empty.zip", "user", "out");
}

// A pipe where a file is read, unpacked or copied from fails at once with the file layer's
// reason, rather than waiting for a writer that never comes.
TEST_F(ResourceFilesTest, APipeInPlaceOfAFileFailsAtOnce) {
    // The pipes are made directly in the user folder, and mkfifo does not create missing parents.
    fs::create_directories(user(""));
    for (const char* name : {"pipe.txt", "pipe.zip"})
        ASSERT_EQ(::mkfifo(user(name).c_str(), 0600), 0);
    const std::vector<std::string> pipes = {user("pipe.txt"), user("pipe.zip")};
    struct Case {
        const char* name;
        // A std::function lets three different calls share one table.
        std::function<void()> call;
        const char* start;
    };
    const Case cases[] = {
        {"load", [&] { load("pipe.txt"); }, "loadTextFile() exception: "},
        {"extract", [&] { io.extractFile("user", "pipe.zip", "user", "out"); }, "extractFile() failed: "},
        {"copy", [&] { io.copyFile("user", "pipe.txt", "user", "copy.txt", true); }, "copyFile() "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Filled by reference from the timed call. It starts empty, so if the call produced no
        // error text, the checks below fail too.
        std::string error;
        EXPECT_TRUE(boundedwork::finishesWithin(std::chrono::seconds(10), pipes,
                                                [&] { error = errorOf(c.call); }))
            << "blocked";
        EXPECT_EQ(error.find(c.start), 0u) << error;
        EXPECT_NE(error.find("Not a regular file"), std::string::npos) << error;
    }
    // The source is refused before the destination is prepared, so neither the folder nor the copy
    // appears.
    EXPECT_FALSE(fs::exists(user("out")));
    EXPECT_FALSE(fs::exists(user("copy.txt")));
}

}  // namespace
