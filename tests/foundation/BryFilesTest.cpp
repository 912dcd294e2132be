/*
 * Checks path handling and file operations of BryFiles against a real folder on disk. The first
 * tests work on path text and small helpers alone; the others use a fixture that gives each test
 * an empty folder and removes it afterwards. Files are prepared and inspected with the standard
 * library or system calls, so that the code under test is not its own witness. Failures are caught
 * as exceptions and compared by message, code and path. The last part covers replacing a file
 * through a side file that is renamed on commit, including a reader running at the same time.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "BoundedWork.h"
#include "BryFiles.h"

using namespace BryFiles;
namespace fs = std::filesystem;

namespace {

// W and U convert between the byte strings used by the system and the library's wide strings. They
// let the tests write paths and expectations as ordinary text.
WideString W(const std::string& utf8) { return fromSystemPath(utf8); }
std::string U(const WideString& wide) { return toSystemPath(wide); }

// A file that cannot be opened gives an empty string, just like an empty file. Where that matters,
// existence has to be checked separately.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces earlier content. The stream is closed when the function returns, so the text is visible
// to whatever opens the file next.
void writeAll(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Sorted because directory iteration has no fixed order. Hidden files are included, which is how
// leftover side files are noticed.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Each test works in a folder of its own, so tests can use the same short names without meeting
// each other's files.
class BryFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel runs apart, the counter keeps the tests within one run
        // apart. The folder is removed first in case an earlier process with the same id left one
        // behind.
        static int counter = 0;
        dir = (fs::temp_directory_path() /
               ("pelmor-files-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
                  .string();
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Joins plain text without tidying it, so name may contain further folders or end in a slash.
    std::string at(const std::string& name) const { return dir + "/" + name; }
    Path pathAt(const std::string& name) const { return Path(W(at(name))); }

    // Held without a trailing separator; the tests add "/" where the library reports a folder with
    // one.
    std::string dir;
};

std::string cwd() { return fs::current_path().string(); }

// Runs f and returns a copy of the exception, so that several of its parts can be checked
// afterwards. If nothing is thrown, the failure is recorded and a dummy with code 0 lets the test
// go on. Other exception types are not caught.
template <typename F>
BryFiles::Exception catchFiles(F f) {
    try {
        f();
    } catch (const BryFiles::Exception& e) {
        return e;
    }
    ADD_FAILURE() << "no BryFiles::Exception";
    return BryFiles::Exception("none", 0, Path());
}

}  // namespace

// Canonical text is absolute, uses single forward slashes and has its dot parts resolved. A
// trailing separator is kept, because it marks a folder.
TEST(BryFilesPath, CanonicalForms) {
    struct Case {
        std::string input, expected;
    };
    // Relative inputs are resolved against the current folder, so their expected text has to be
    // built at run time.
    const std::string here = cwd();
    // "/a/b/.." becomes "/a/" with a separator, since what remains is a folder, and ".." at the
    // root stays at the root. A single trailing dot belongs to the name, as in "file.", but a name
    // made only of dots, as in "/a/...", gets a trailing separator.
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b/c.txt"},
        {"\\\\?\\/a/b/c.txt", "/a/b/c.txt"},           // long-path prefix accepted and dropped
        {"\\\\?\\UNC\\server\\share\\f", "/server/share/f"},  // no shares here: a plain path
        {"\\a\\b", "/a/b"},
        {"/a//b///c", "/a/b/c"},
        {"/a/./b/../c", "/a/c"},
        {"/a/b/", "/a/b/"},
        {"/a/b/.", "/a/b/"},
        {"/a/b/..", "/a/"},
        {"/..", "/"},
        {"/../../x", "/x"},
        {"/", "/"},
        {"rel/x", here + "/rel/x"},
        {".", here + "/"},
        {"..", fs::path(here).parent_path().string() == "/" ? "/"
                                                            : fs::path(here).parent_path().string() + "/"},
        {"/a/file.", "/a/file."},
        {"/a/...", "/a/.../"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(U(Path(W(c.input)).toString()), c.expected) << c.input;

    EXPECT_EQ(Path(W("\\\\?\\/q/r")).toString(), Path(W("/q/r")).toString());
    // Canonical text is a fixed point.
    for (const Case& c : cases) {
        // Parsing the canonical text again must change nothing. Otherwise a path would alter each
        // time it went through text.
        WideString once = Path(W(c.input)).toString();
        EXPECT_EQ(Path(once).toString(), once);
    }
}

TEST(BryFilesPath, TextsThatDoNotResolveThrow) {
    // The length 4 is needed to get the zero character into the string; without it the text would
    // end there and be the valid path "/a".
    for (WideString bad : {WideString(), WideString(u"/a\0b", 4)}) {
        BryFiles::Exception e = catchFiles([&] { Path p(bad); });
        // Finding the text at position 0 is a prefix test. What follows it depends on the input.
        EXPECT_EQ(e.getMessage().rfind("Error interpreting path : ", 0), 0u) << e.what();
        EXPECT_TRUE(e.getPath().isEmpty());
    }
    // An empty path exists through the default constructor, although empty text is refused when a
    // path is built from it.
    EXPECT_TRUE(Path().isEmpty());
    EXPECT_EQ(Path().toString(), WideString());
}

// The extension is what follows the last dot of the last name, so "file.tar.gz" gives "gz" and
// ".hidden" has an empty base name. A trailing separator is ignored when the name is taken, and
// the parent ends with one.
TEST(BryFilesPath, NameParts) {
    struct Case {
        std::string path, fileName, baseName, extension, parent;
    };
    const Case cases[] = {
        {"/x/file.tar.gz", "file.tar.gz", "file.tar", "gz", "/x/"},
        {"/x.d/file", "file", "file", "", "/x.d/"},
        {"/x/dir.d/", "dir.d", "dir", "d", "/x/"},
        {"/x/dir/", "dir", "dir", "", "/x/"},
        {"/x/.hidden", ".hidden", "", "hidden", "/x/"},
        {"/x/trailing.", "trailing.", "trailing", "", "/x/"},
        {"/top", "top", "top", "", "/"},
        {"/top/", "top", "top", "", "/"},
    };
    for (const Case& c : cases) {
        Path p(W(c.path));
        EXPECT_EQ(U(p.getFileName()), c.fileName) << c.path;
        EXPECT_EQ(U(p.getBaseName()), c.baseName) << c.path;
        EXPECT_EQ(U(p.getExtension()), c.extension) << c.path;
        EXPECT_EQ(U(p.getParent().toString()), c.parent) << c.path;
    }
    // The root has no parent (a walk up the tree ends).
    Path root(u"/");
    // The root has an empty name and asking for its parent throws. It does not return itself, so a
    // loop that climbs upwards cannot run forever.
    EXPECT_EQ(root.getFileName(), WideString());
    BryFiles::Exception e = catchFiles([&] { root.getParent(); });
    EXPECT_EQ(e.getMessage().rfind("Error interpreting path : ", 0), 0u);

    // Long paths keep their parts.
    std::string longDir = "/" + std::string(280, 'd') + "/sub.dir";
    Path longPath(W(longDir + "/name.part.ext"));
    EXPECT_EQ(U(longPath.toString()), longDir + "/name.part.ext");
    EXPECT_EQ(U(longPath.getFileName()), "name.part.ext");
    EXPECT_EQ(U(longPath.getBaseName()), "name.part");
    EXPECT_EQ(U(longPath.getExtension()), "ext");
    EXPECT_EQ(U(longPath.getParent().toString()), longDir + "/");
}

// The parent counts as a folder with or without a trailing separator: "b" below "/a/" and below
// "/a" gives the same path. An absolute child replaces the parent, and "../c" below "/a" leads to
// "/c".
TEST(BryFilesPath, ChildrenAndCopies) {
    Path folder(u"/a/");
    Path plain(u"/a");
    EXPECT_EQ(folder.getChild(u"b").toString(), u"/a/b");
    EXPECT_EQ(plain.getChild(u"b").toString(), u"/a/b");
    EXPECT_EQ(plain.getChild(u"sub/").toString(), u"/a/sub/");
    EXPECT_EQ(plain.getChild(u"../c").toString(), u"/c");
    EXPECT_EQ(plain.getChild(u"/abs/x").toString(), u"/abs/x");
    EXPECT_EQ(plain.getChild(u"\\abs\\x").toString(), u"/abs/x");

    // Assigning to the copy must leave the path it was copied from untouched.
    Path copy = plain;
    copy = folder.getChild(u"z.wav");
    EXPECT_EQ(plain.toString(), u"/a");
    EXPECT_EQ(copy.getExtension(), u"wav");
    Path moved(std::move(copy));
    EXPECT_EQ(moved.toString(), u"/a/z.wav");
}

TEST(BryFilesHelpers, SeparatorsNarrowAndFileTimes) {
    EXPECT_EQ(getSeparator(), u"/");
    EXPECT_TRUE(endsWithSeparator(u"a/"));
    EXPECT_TRUE(endsWithSeparator(u"a\\"));
    EXPECT_FALSE(endsWithSeparator(u"a"));
    EXPECT_FALSE(endsWithSeparator(u""));
    EXPECT_EQ(withTrailingSeparator(u"a"), u"a/");
    // A backslash already counts as a separator, so nothing is added and it is not rewritten
    // either.
    EXPECT_EQ(withTrailingSeparator(u"a\\"), u"a\\");
    EXPECT_EQ(stripTrailingSeparators(u"a/\\/"), u"a");
    // Only the low byte of each character is kept: U+0141 has the low byte 0x41, which is "A".
    // This is not a real character conversion and loses anything above 0xFF.
    EXPECT_EQ(narrowCopy(u"\u0141x"), std::string("Ax"));

    struct Case {
        uint64_t fileTime;
        int64_t unixTime;
    };
    // File times count steps of 100 nanoseconds, 10000000 to the second. This is the count at the
    // start of 1970, where Unix time is 0; earlier times give 0 instead of a negative number.
    const uint64_t epoch = 116444736000000000ULL;
    const Case cases[] = {
        {0, 0},
        {epoch - 1, 0},
        {epoch, 0},
        {epoch + 4999999, 0},   // 1970-01-01 00:00:00.4999999
        {epoch + 5000000, 1},   // .5 rounds up
        {epoch + 10000000ULL * 86400, 86400},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fileTimeToUnixTime(c.fileTime), c.unixTime) << c.fileTime;
        // The second form takes the same number split into its upper and lower 32 bits and must
        // agree with the first.
        EXPECT_EQ(fileTimeToUnixTime(uint32_t(c.fileTime >> 32), uint32_t(c.fileTime)), c.unixTime);
    }
}

// The text joins message, path and system description with " : " and puts the code in brackets.
// Parts that are missing, as with code 0 and an empty path, leave no separator behind.
TEST(BryFilesHelpers, ExceptionText) {
    BryFiles::Exception withAll("Error deleting file or directory", 5, Path(u"/x/y"));
    EXPECT_EQ(std::string(withAll.what()),
              std::string("Error deleting file or directory : /x/y : ") + std::strerror(5) + " [5]");
    EXPECT_EQ(withAll.getCode(), 5);
    EXPECT_EQ(withAll.getPath().toString(), u"/x/y");

    BryFiles::Exception bare("Error committing file", 0, Path());
    EXPECT_STREQ(bare.what(), "Error committing file");

    // This code has a description of its own. On Linux, strerror would give an unrelated text for
    // the number 38.
    BryFiles::Exception eof("Error reading from file", kErrorHandleEOF, Path(u"/f"));
    EXPECT_STREQ(eof.what(), "Error reading from file : /f : Reached the end of the file. [38]");
}

// Checks what is reported about files and folders, including the attribute bits.
TEST_F(BryFilesTest, FactsOfFilesAndFolders) {
    writeAll(at("f.bin"), std::string(1234, 'x'));
    writeAll(at(".dot"), "");
    Path file = pathAt("f.bin");
    EXPECT_TRUE(file.exists());
    EXPECT_TRUE(file.isFile());
    EXPECT_FALSE(file.isDirectory());
    Path folder(W(dir));
    EXPECT_TRUE(folder.isDirectory());
    EXPECT_FALSE(folder.isFile());
    EXPECT_FALSE(pathAt("missing").exists());

    FileInfo info = file.getInfo();
    EXPECT_FALSE(info.isDirectory);
    EXPECT_EQ(info.size(), 1234u);
    EXPECT_EQ(info.sizeHigh, 0u);
    EXPECT_FALSE(info.hidden);
    EXPECT_FALSE(info.readOnly);
    // Compared as a whole, so a plain file may carry no other bit. The folder further down is
    // tested for a single bit and may have more.
    EXPECT_EQ(info.attributes, kAttributeNormal);
    int64_t now = std::time(nullptr);
    // A minute of tolerance allows for a slow machine and coarse time stamps. The two checks use
    // both ways of passing a file time, as one value and as two halves.
    EXPECT_NEAR(double(fileTimeToUnixTime(info.lastWriteTime.value())), double(now), 60.0);
    EXPECT_NEAR(double(fileTimeToUnixTime(info.creationTime.high, info.creationTime.low)),
                double(now), 60.0);

    EXPECT_TRUE(pathAt(".dot").getInfo().hidden);
    FileInfo dirInfo = folder.getInfo();
    EXPECT_TRUE(dirInfo.isDirectory);
    EXPECT_TRUE(dirInfo.attributes & kAttributeDirectory);

    BryFiles::Exception e = catchFiles([&] { pathAt("missing").getInfo(); });
    EXPECT_EQ(e.getMessage(), "Error obtaining file or directory info");
    EXPECT_EQ(e.getCode(), ENOENT);
}

// Reads and writes name their position themselves, either as one 64-bit value or as high and low
// halves. The inner scope closes the writer before the file is opened again for reading.
TEST_F(BryFilesTest, PositionalReadsAndWrites) {
    writeAll(at("data"), "0123456789");
    Path p = pathAt("data");
    {
        ReadWriteFile rw(p, true, true);
        rw.write(uint64_t(2), 3, "abc");
        // Writing at 20 in a file of 10 bytes leaves a gap and makes the size 22.
        rw.write(0u, 20u, 2, "zz");  // high/low position: past the end extends the file
        EXPECT_EQ(rw.getSize(), 22u);
        char buf[4] = {};
        EXPECT_EQ(rw.read(uint64_t(1), 4, buf), 4);
        EXPECT_EQ(std::string(buf, 4), "1abc");
    }
    ReadOnlyFile ro(p);
    EXPECT_EQ(ro.getPath().toString(), p.toString());
    // The starting value 9 shows that getSize really writes the upper half and does not just leave
    // a zero in place.
    uint32_t high = 9, low = 0;
    ro.getSize(high, low);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(low, 22u);

    char buf[32];
    // From 18 to the end at 22 there are 4 bytes, so read returns less than was asked. The last
    // two of them are the "zz" written at 20.
    EXPECT_EQ(ro.read(uint64_t(18), 10, buf), 4);  // short at the end
    EXPECT_EQ(std::string(buf + 2, 2), "zz");
    // A position past the end is no error for read; it returns 0.
    EXPECT_EQ(ro.read(uint64_t(100), 10, buf), 0);
    EXPECT_EQ(ro.read(0u, 5u, 3, buf), 3);
    EXPECT_EQ(std::string(buf, 3), "567");
    EXPECT_EQ(ro.readExactly(uint64_t(0), 10, buf), 10);
    EXPECT_EQ(std::string(buf, 10), "01abc56789");

    // Only 2 bytes remain at 20, and readExactly treats a short read as an error with the
    // end-of-file code, where read would have returned 2.
    BryFiles::Exception eof = catchFiles([&] { ro.readExactly(uint64_t(20), 4, buf); });
    EXPECT_EQ(eof.getMessage(), "Error reading from file");
    EXPECT_EQ(eof.getCode(), kErrorHandleEOF);
    EXPECT_EQ(eof.getPath().toString(), p.toString());

    BryFiles::Exception negative = catchFiles([&] { ro.read(uint64_t(0), -1, buf); });
    EXPECT_EQ(negative.getMessage(), "Error reading from file");
}

TEST_F(BryFilesTest, OpeningFailures) {
    struct Case {
        std::string name;
        int code;
    };
    fs::create_directory(at("folder"));
    // Both classes must refuse a missing file and a folder with the same message. The system code
    // is compared for the read-only open.
    for (const Case& c : {Case{"missing", ENOENT}, Case{"folder", EISDIR}}) {
        BryFiles::Exception e = catchFiles([&] { ReadOnlyFile f(pathAt(c.name)); });
        EXPECT_EQ(e.getMessage(), "Error opening file") << c.name;
        EXPECT_EQ(e.getCode(), c.code) << c.name;
        BryFiles::Exception e2 = catchFiles([&] { ReadWriteFile f(pathAt(c.name)); });
        EXPECT_EQ(e2.getMessage(), "Error opening file") << c.name;
    }
    BryFiles::Exception create = catchFiles([&] { pathAt("no/such/f").createFileHandle(O_CREAT | O_WRONLY); });
    EXPECT_EQ(create.getMessage(), "Error creating file");
    // The call returns a bare descriptor that belongs to the caller, so the test has to close it.
    int fd = pathAt("new").createFileHandle(O_CREAT | O_WRONLY);
    EXPECT_GE(fd, 0);
    ::close(fd);
    EXPECT_TRUE(pathAt("new").isFile());
}

namespace {

// Runs one open with a bounded wait (a blocked open fails the test, then is released).
// Returns the error, or code 0 when it opened.
BryFiles::Exception openWithin(const std::function<void()>& open,
                               const std::vector<std::string>& pipes, const std::string& what) {
    // Code 0 is the mark for success and is replaced only if the open throws.
    BryFiles::Exception error("opened", 0, Path());
    // The lambda writes to the local variable error, so it must have ended by the time this call
    // returns, also after a timeout.
    const bool inTime = boundedwork::finishesWithin(std::chrono::seconds(10), pipes, [&] {
        try {
            open();
        } catch (const BryFiles::Exception& e) {
            error = e;
        }
    });
    EXPECT_TRUE(inTime) << what << ": the open blocked";
    return error;
}

}  // namespace

// Only a regular file (links followed) opens, and nothing blocks: a pipe without a writer, a
// device, a socket or a folder is refused at once, as a missing file is.
TEST_F(BryFilesTest, OnlyRegularFilesOpenAndNothingBlocks) {
    writeAll(at("file"), "regular");
    fs::create_directory(at("folder"));
    // No writer ever opens this pipe. An ordinary read-only open would wait for one, which is the
    // blocking the test guards against.
    ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
    fs::create_symlink(at("file"), at("link-to-file"));
    fs::create_symlink(at("pipe"), at("link-to-pipe"));
    fs::create_symlink("/dev/null", at("link-to-device"));
    fs::create_symlink(at("missing"), at("dangling"));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a short fixed array. Requiring strictly less leaves room for the terminating
    // zero that strcpy adds.
    ASSERT_LT(at("socket").size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, at("socket").c_str());
    // Binding is what creates the socket entry in the folder; the test needs no connection.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::vector<std::string> pipes = {at("pipe")};

    struct Case {
        std::string name;
        int code;  // 0: opens
    };
    // Links are judged by what they lead to, so a link to a pipe fails like the pipe and a
    // dangling link like a missing file. The socket fails with the system's own ENXIO, before its
    // type could be examined.
    const Case cases[] = {
        {"file", 0},
        {"link-to-file", 0},
        {"pipe", kErrorNotRegularFile},
        {"link-to-pipe", kErrorNotRegularFile},
        {"link-to-device", kErrorNotRegularFile},
        {"folder", EISDIR},
        {"socket", ENXIO},
        {"missing", ENOENT},
        {"dangling", ENOENT},
    };
    for (const Case& c : cases) {
        std::string text;
        BryFiles::Exception e = openWithin(
            [&] {
                ReadOnlyFile f(pathAt(c.name));
                char buffer[16] = {};
                // The number of bytes read sets the length of the text, so zeros at the end of the
                // buffer are not included.
                text.assign(buffer, f.read(uint64_t(0), 16, buffer));
            },
            pipes, c.name + " read-only");
        EXPECT_EQ(e.getCode(), c.code) << c.name << ": " << e.what();
        if (c.code == 0) {
            EXPECT_EQ(text, "regular") << c.name;
            continue;
        }
        EXPECT_EQ(e.getMessage(), "Error opening file") << c.name;
        EXPECT_EQ(e.getPath().toString(), pathAt(c.name).toString()) << c.name;
        if (c.code == kErrorNotRegularFile) {
            EXPECT_NE(std::string(e.what()).find("Not a regular file"), std::string::npos)
                << e.what();
        }

        e = openWithin([&] { ReadWriteFile f(pathAt(c.name)); }, pipes, c.name + " read-write");
        EXPECT_EQ(e.getMessage(), "Error opening file") << c.name;

        // Copying opens its source as well and must not block either. Its message differs from
        // that of opening, so only a non-zero code is required, and no target may be left behind.
        e = openWithin([&] { pathAt(c.name).copyTo(pathAt(c.name + "-copy")); }, pipes,
                       c.name + " copy");
        EXPECT_NE(e.getCode(), 0) << c.name;
        EXPECT_FALSE(fs::exists(at(c.name + "-copy"))) << c.name;
    }
    ::close(sock);
}

// The folder holds near misses for the "wav" filter: an extension in capitals, "c.wave", a file
// simply called "wav" and a folder named "folder.wav".
TEST_F(BryFilesTest, ListingWithFilters) {
    for (const char* f : {"a.WAV", "b.wav", "c.wave", "noext", ".hidden.wav", "wav"})
        writeAll(at(f), "x");
    fs::create_directory(at("sub"));
    fs::create_directory(at("folder.wav"));
    fs::create_directory(at(".hiddendir"));
    Path folder(W(dir));

    struct Case {
        const char* label;
        ListOptions options;
        std::vector<std::string> expected;
    };
    // The arguments follow the order of the columns in the table below; an empty ext means no
    // filter by extension.
    auto opts = [](bool dirs, bool files, bool hidden, const char16_t* ext) {
        ListOptions o;
        o.directoriesOnly = dirs;
        o.filesOnly = files;
        o.skipHidden = hidden;
        o.extension = ext;
        return o;
    };
    // Folders are expected with a trailing slash and the entries in sorted order. The extension is
    // compared without regard to case, so "a.WAV" matches and "c.wave" does not. It applies to
    // folders too unless filesOnly is set, and a leading dot makes an entry hidden.
    const Case cases[] = {
        {"all", opts(false, false, false, u""),
         {".hidden.wav", ".hiddendir/", "a.WAV", "b.wav", "c.wave", "folder.wav/", "noext", "sub/",
          "wav"}},
        {"files", opts(false, true, false, u""),
         {".hidden.wav", "a.WAV", "b.wav", "c.wave", "noext", "wav"}},
        {"dirs", opts(true, false, false, u""), {".hiddendir/", "folder.wav/", "sub/"}},
        {"visible", opts(false, false, true, u""),
         {"a.WAV", "b.wav", "c.wave", "folder.wav/", "noext", "sub/", "wav"}},
        {"wav", opts(false, false, false, u"wav"), {".hidden.wav", "a.WAV", "b.wav", "folder.wav/"}},
        {"wav files visible", opts(false, true, true, u"wav"), {"a.WAV", "b.wav"}},
    };
    for (const Case& c : cases) {
        std::vector<Path> result;
        folder.listDirectory(result, c.options);
        std::vector<std::string> names;
        for (const Path& p : result) {
            std::string text = U(p.toString());
            // The prefix must be confirmed before it is cut off; otherwise substr would return a
            // misleading rest or throw.
            ASSERT_EQ(text.rfind(dir + "/", 0), 0u) << text;
            names.push_back(text.substr(dir.size() + 1));
        }
        EXPECT_EQ(names, c.expected) << c.label;
    }

    std::vector<Path> result;
    // A pattern without matches in an existing folder gives an empty list. Listing a folder that
    // does not exist throws, as the end of this test shows.
    folder.list(result, W(dir + "/*.nothing"), ListOptions());
    EXPECT_TRUE(result.empty());
    // The question mark stands for one character, so ".hidden.wav" is left out. That "a.WAV" is
    // found shows that patterns ignore case as well.
    folder.list(result, u"?.wav", ListOptions());  // pattern without folder: this folder
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(U(result[0].getFileName()), "a.WAV");
    EXPECT_EQ(U(result[1].getFileName()), "b.wav");

    // A pattern naming a folder lists that folder (relative to this path or absolute).
    writeAll(at("sub/inner.wav"), "x");
    for (WideString pattern : {WideString(u"sub/*.*"), W(dir + "/sub/*")}) {
        // Cleared so that the count of 1 speaks for this pattern alone.
        result.clear();
        folder.list(result, pattern, ListOptions());
        ASSERT_EQ(result.size(), 1u);
        EXPECT_EQ(U(result[0].toString()), at("sub/inner.wav"));
    }

    BryFiles::Exception e = catchFiles([&] {
        std::vector<Path> r;
        pathAt("missing").listDirectory(r, ListOptions());
    });
    EXPECT_EQ(e.getMessage(), "Error listing file directory");
    EXPECT_EQ(e.getCode(), ENOENT);
}

TEST_F(BryFilesTest, NamesThatAreNotUtf8StayAddressable) {
    // These first two bytes cannot occur in UTF-8. The listed path must still lead back to the
    // same bytes, or the file could be seen but not opened.
    const std::string raw = "\xff\xfe-raw.bin";
    writeAll(at(raw), "payload");
    std::vector<Path> result;
    Path(W(dir)).listDirectory(result, ListOptions());
    ASSERT_EQ(result.size(), 1u);
    ReadOnlyFile f(result[0]);
    char buf[7];
    EXPECT_EQ(f.readExactly(uint64_t(0), 7, buf), 7);
    EXPECT_EQ(std::string(buf, 7), "payload");
    EXPECT_EQ(U(result[0].toString()), at(raw));
}

// Creating makes one level only, so a missing parent is an error. Removing a folder requires that
// it is empty.
TEST_F(BryFilesTest, CreateAndRemoveFolders) {
    Path sub = pathAt("sub");
    sub.createDirectory();
    EXPECT_TRUE(sub.isDirectory());
    EXPECT_NO_THROW(sub.createDirectory());  // existing is fine

    BryFiles::Exception noParent = catchFiles([&] { pathAt("a/b/c").createDirectory(); });
    EXPECT_EQ(noParent.getMessage(), "Error creating directory");
    EXPECT_EQ(noParent.getCode(), ENOENT);

    // Shared folders are readable by every user whatever the creator's umask.
    mode_t old = ::umask(077);
    pathAt("shared").createDirectory();
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::stat(at("shared").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    writeAll(at("sub/inner"), "x");
    // tryRemove reports failure by its result, remove by an exception with the system code. The
    // folder and its content stay in both cases.
    EXPECT_FALSE(sub.tryRemove());  // not empty
    BryFiles::Exception notEmpty = catchFiles([&] { sub.remove(); });
    EXPECT_EQ(notEmpty.getMessage(), "Error deleting file or directory");
    EXPECT_EQ(notEmpty.getCode(), ENOTEMPTY);

    pathAt("sub/inner").remove();
    // A trailing separator in the path must not prevent the removal.
    EXPECT_TRUE(Path(W(at("sub/"))).tryRemove());
    EXPECT_FALSE(sub.exists());
    EXPECT_FALSE(pathAt("missing").tryRemove());
    EXPECT_EQ(catchFiles([&] { pathAt("missing").remove(); }).getCode(), ENOENT);
}

// The flag decides whether others may only read or also write: 0600 becomes 0644 without it and
// 0666 with it. A missing file gives false, not an exception.
TEST_F(BryFilesTest, GrantUsersAccess) {
    writeAll(at("f"), "x");
    ::chmod(at("f").c_str(), 0600);
    EXPECT_TRUE(grantUsersAccess(W(at("f")), false));
    struct stat st;
    ::stat(at("f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_TRUE(grantUsersAccess(W(at("f")), true));
    ::stat(at("f").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_FALSE(grantUsersAccess(W(at("missing")), true));
}

// An existing target makes the copy fail and keeps its content, in contrast to moveTo below.
// Folders are not copied at all.
TEST_F(BryFilesTest, CopyNeverReplaces) {
    writeAll(at("src"), "source");
    writeAll(at("existing"), "old");
    pathAt("src").copyTo(pathAt("dst"));
    EXPECT_EQ(readAll(at("dst")), "source");
    EXPECT_EQ(readAll(at("src")), "source");

    BryFiles::Exception exists = catchFiles([&] { pathAt("src").copyTo(pathAt("existing")); });
    EXPECT_EQ(exists.getMessage(), "Error copying directory");
    EXPECT_EQ(exists.getCode(), EEXIST);
    EXPECT_EQ(readAll(at("existing")), "old");

    fs::create_directory(at("folder"));
    EXPECT_EQ(catchFiles([&] { pathAt("folder").copyTo(pathAt("folder2")); }).getCode(), EISDIR);
    EXPECT_FALSE(pathAt("folder2").exists());
    EXPECT_EQ(catchFiles([&] { pathAt("missing").copyTo(pathAt("x")); }).getCode(), ENOENT);
}

// A target that exists is replaced without an error, and the source is gone afterwards. Folders
// can be moved too, even when written with a trailing separator.
TEST_F(BryFilesTest, MoveReplaces) {
    writeAll(at("src"), "new");
    writeAll(at("dst"), "old");
    pathAt("src").moveTo(pathAt("dst"));
    EXPECT_EQ(readAll(at("dst")), "new");
    EXPECT_FALSE(pathAt("src").exists());

    fs::create_directory(at("folder"));
    Path(W(at("folder/"))).moveTo(pathAt("renamed"));
    EXPECT_TRUE(pathAt("renamed").isDirectory());

    BryFiles::Exception e = catchFiles([&] { pathAt("missing").moveTo(pathAt("x")); });
    EXPECT_EQ(e.getMessage(), "Error renaming or moving file or directory");
    EXPECT_EQ(e.getCode(), ENOENT);
}

TEST_F(BryFilesTest, MoveAcrossFileSystemsCopies) {
    struct stat a, b;
    // The test needs two different devices, since a plain rename works within one. The order
    // matters: st_dev is compared only after both calls have filled their structures.
    if (::stat("/dev/shm", &b) != 0 || ::stat(dir.c_str(), &a) != 0 || a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system";
    std::string other = "/dev/shm/pelmor-move-" + std::to_string(::getpid());
    writeAll(other, "across");
    writeAll(at("dst"), "old");
    Path(W(other)).moveTo(pathAt("dst"));
    EXPECT_EQ(readAll(at("dst")), "across");
    EXPECT_FALSE(fs::exists(other));
    // One name left means that the copy did not leave a temporary file next to the target.
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"dst"});
}

// The file is created at once and not just named, so a second call has to choose another name. It
// lies in the target's folder and its name starts with the target's base name.
TEST_F(BryFilesTest, TempFileBeside) {
    Path target = pathAt("song.wav");
    Path temp = target.createTempFileBeside();
    EXPECT_TRUE(temp.isFile());
    EXPECT_EQ(temp.getParent().toString(), target.getParent().toString());
    EXPECT_EQ(U(temp.getFileName()).rfind("song", 0), 0u);
    EXPECT_NE(temp.toString(), target.toString());
    EXPECT_NE(target.createTempFileBeside().toString(), temp.toString());

    // When the path is itself an existing folder, the file goes inside it and not next to it.
    Path inside = Path(W(dir)).createTempFileBeside();
    EXPECT_EQ(U(inside.getParent().toString()), dir + "/");

    BryFiles::Exception e = catchFiles([&] { pathAt("no/such/x").createTempFileBeside(); });
    EXPECT_EQ(e.getMessage(), "Error creating temporary file");
    EXPECT_EQ(e.getCode(), ENOENT);
}

// Follows one exchange from start to end. Writes go to a side file in the target's folder, and
// commit puts it in the target's place.
TEST_F(BryFilesTest, ExchangingFileCommitsAtomically) {
    writeAll(at("target"), "old content");
    Path target = pathAt("target");
    {
        ExchangingFile x(target);
        Path side = x.getPath();
        EXPECT_NE(side.toString(), target.toString());
        EXPECT_EQ(side.getParent().toString(), target.getParent().toString());
        EXPECT_EQ(x.getTarget().toString(), target.toString());
        x.write(uint64_t(0), 11, "new content");
        EXPECT_EQ(readAll(at("target")), "old content");  // untouched until commit

        x.commit();
        EXPECT_EQ(readAll(at("target")), "new content");
        EXPECT_FALSE(side.exists());
        // An empty target is the sign that the commit has happened. From then on getPath names the
        // final file, where it named the side file before.
        EXPECT_TRUE(x.getTarget().isEmpty());
        EXPECT_EQ(x.getPath().toString(), target.toString());
        char buf[3];
        // The object stays open for reading after the commit: offset 4 of "new content" gives
        // "con". Writing is refused, as it would change the finished file in place.
        EXPECT_EQ(x.readExactly(uint64_t(4), 3, buf), 3);  // still readable
        EXPECT_EQ(std::string(buf, 3), "con");
        EXPECT_EQ(catchFiles([&] { x.write(uint64_t(0), 1, "X"); }).getMessage(),
                  "Error writing to file");
        EXPECT_NO_THROW(x.commit());  // second commit does nothing
    }
    EXPECT_EQ(readAll(at("target")), "new content");
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"target"});
}

// No file has to exist at the target beforehand. The read-only option takes effect on the finished
// file and must not get in the way of writing before the commit.
TEST_F(BryFilesTest, ExchangingFileCreatesAMissingTarget) {
    ExchangingFile::Options options;
    options.readOnly = true;
    {
        ExchangingFile x(pathAt("fresh"), options);
        x.write(uint64_t(0), 5, "hello");
        x.commit();
    }
    EXPECT_EQ(readAll(at("fresh")), "hello");
    EXPECT_TRUE(pathAt("fresh").getInfo().readOnly);
}

TEST_F(BryFilesTest, ExchangingFileDroppedWithoutCommitLeavesNothing) {
    writeAll(at("target"), "old");
    {
        ExchangingFile x(pathAt("target"));
        x.write(uint64_t(0), 3, "new");
        // While x is alive the folder holds the target and the side file. Leaving the scope
        // without a commit must remove the second one.
        EXPECT_EQ(namesIn(dir).size(), 2u);
    }
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"target"});
    EXPECT_EQ(readAll(at("target")), "old");
}

// Makes the commit fail in two ways, by deleting the side file and by putting a folder in the
// target's place. The old content must survive both.
TEST_F(BryFilesTest, FailedCommitLeavesTheOldFileIntact) {
    struct Case {
        const char* label;
        bool targetIsFolder;  // rename of a file over a non-empty folder fails
    };
    for (const Case& c : {Case{"side file gone", false}, Case{"target is a folder", true}}) {
        SCOPED_TRACE(c.label);
        // The fixture prepares the folder once per test, so the second case has to clear away what
        // the first one left.
        fs::remove_all(dir);
        fs::create_directories(dir);
        if (c.targetIsFolder) {
            fs::create_directory(at("target"));
            writeAll(at("target/keep"), "kept");
        } else {
            writeAll(at("target"), "old content");
        }
        {
            ExchangingFile x(pathAt("target"));
            x.write(uint64_t(0), 3, "new");
            // Deletes the side file behind the object's back, so that there is nothing left to
            // rename.
            if (!c.targetIsFolder)
                ::unlink(U(x.getPath().toString()).c_str());
            BryFiles::Exception e = catchFiles([&] { x.commit(); });
            EXPECT_EQ(e.getMessage(), "Error committing file");
            // The error names the target the caller asked for, not the side file.
            EXPECT_EQ(U(e.getPath().toString()), at("target"));
            EXPECT_NE(e.getCode(), 0);
            // The target is still set, so the object knows that it was not committed and has to
            // clean up when destroyed.
            EXPECT_FALSE(x.getTarget().isEmpty());  // still uncommitted
        }
        if (c.targetIsFolder)
            EXPECT_EQ(readAll(at("target/keep")), "kept");
        else
            EXPECT_EQ(readAll(at("target")), "old content");
        EXPECT_EQ(namesIn(dir), std::vector<std::string>{"target"});  // side file cleaned up
    }
}

// A reader thread opens the target again and again while it is replaced 40 times. Each time it
// must find a complete file made of one letter.
TEST_F(BryFilesTest, ReadersSeeTheOldOrTheNewFileNeverNoneOrPart) {
    const size_t size = 64 * 1024;
    writeAll(at("target"), std::string(size, 'A'));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, reads{0};
    std::thread reader([&] {
        // One byte more than the expected size, so that a file that is too long is noticed as
        // well.
        std::vector<char> buf(size + 1);
        while (!stop.load()) {
            int fd = ::open(at("target").c_str(), O_RDONLY);
            // A failed open means that the name was missing for a moment, which an atomic
            // replacement does not allow.
            if (fd < 0) {
                ++bad;
                continue;
            }
            ssize_t n = ::pread(fd, buf.data(), buf.size(), 0);
            ::close(fd);
            // The size is compared first, so a failed read with n = -1 never reaches the count. A
            // mixture of A and B would be a partly replaced file.
            bool uniform = n == ssize_t(size) && std::count(buf.begin(), buf.begin() + n, buf[0]) == n;
            if (!uniform)
                ++bad;
            ++reads;
        }
    });
    for (int i = 0; i < 40; ++i) {
        // The file starts with A and the first round writes B, so each commit changes the content
        // and a mixture can be recognised.
        std::string content(size, i % 2 ? 'A' : 'B');
        ExchangingFile x(pathAt("target"));
        // Sixteen writes of 4096 bytes fill the file, which leaves the side file incomplete for a
        // while. The variable hides the fixture's at method inside this loop.
        for (size_t at = 0; at < size; at += 4096)
            x.write(uint64_t(at), 4096, content.data() + at);
        x.commit();
    }
    // The thread uses local variables of this test by reference, so it has to be stopped and
    // joined before the function ends.
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0);
    // Without at least one read, the zero in bad would prove nothing.
    EXPECT_GT(reads.load(), 0);
}
