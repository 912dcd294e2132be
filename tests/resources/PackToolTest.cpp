/*
 * Runs the pack tool inside the test process and checks its exit code, its exact messages and the
 * files it leaves behind. Most tests create a pack from a Source folder or build one directly,
 * sometimes damage its bytes, and then verify, list or extract it; whole folder trees are compared
 * as maps from relative path to content. Damage is placed by searching the pack for known content
 * and flipping bits there, which works because that content is stored unchanged. Two tests fork,
 * since they lower a process limit or die by a signal. The demo pack tests skip themselves when
 * the build has not generated the kit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "PackTestUtils.h"
#include "PackTool.h"
#include "tools/common/WholeFile.h"

using namespace packtest;

namespace {

// The tests expect code 0 for success, 1 when the work itself fails and 2 for a command line that
// cannot be used.
struct ToolResult {
    int code;
    std::string out;
    std::string err;
};

// Keeps normal output and errors apart, so a test can compare either one whole.
ToolResult run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = tarnbox::runPackTool(args, out, err, false);
    return {code, out.str(), err.str()};
}

// The newline that ends the text adds no empty entry: "a\nb\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        result.push_back(line);
    return result;
}

// Columns count from 0. A column beyond the end gives an empty string, so a short line fails the
// comparison instead of reading past the list.
std::string column(const std::string& line, int n) {
    std::vector<std::string> parts;
    splitString(line, "\t", parts);
    return n < static_cast<int>(parts.size()) ? parts[static_cast<size_t>(n)] : std::string();
}

// Every file under a folder as relative path -> bytes.
void collect(const std::string& root, const std::string& relative,
             std::map<std::string, Bytes>& files) {
    // The first call passes an empty relative path and so opens the root itself. A folder that
    // cannot be opened adds nothing, and empty folders never show in the result because only files
    // are recorded.
    DIR* dir = ::opendir((root + "/" + relative).c_str());
    if (!dir)
        return;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name == "." || name == "..")
            continue;
        // Keys have no leading slash and leave out the root, so the maps of two different trees
        // can be compared directly.
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        ::stat((root + "/" + rel).c_str(), &st);
        if (S_ISDIR(st.st_mode))
            collect(root, rel, files);
        else
            files[rel] = readBytes(root + "/" + rel);
    }
    ::closedir(dir);
}

// A source folder: mixed-case names, a sub-folder with a folder inside, an empty file.
struct Source {
    TempDir dir;
    // Makes five files and two folders, the 7 members that the verify messages below count. The
    // names are chosen so that a plain byte order would put "Samples" before "beta.stackv3", while
    // an order that ignores case puts it after.
    Source() {
        dir.write("beta.stackv3", bytesOf("stack text"));
        dir.write("Alpha.wav", pattern(100000, 9));
        dir.write("empty.txt", {});
        // Each folder has to exist before a file is written into it, as write does not create
        // parents.
        dir.mkdir("Samples");
        dir.write("Samples/kick.wav", pattern(5000, 1));
        dir.mkdir("Samples/Deep");
        dir.write("Samples/Deep/snare.txt", bytesOf("snare"));
    }
};

TEST(PackTool, CreateListExtractVerifyRoundTrip) {
    Source src;
    TempDir work;
    // The pack lies outside the source folder, so it cannot become one of its own members.
    const std::string pack = work.file("out.tarnbox");
    // Alpha.wav matches none of the three patterns, since the one for wav files asks for the
    // Samples folder. It is therefore stored unfiltered and listed with "-".
    ToolResult r = run({"create", pack, src.dir.path(), "--filter", "*.txt=Cx", "--filter",
                        "Samples/*.wav=c", "--filter", "*.stackv3=C"});
    ASSERT_EQ(r.code, 0) << r.err;

    r = run({"list", pack});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> listed = lines(r.out);
    std::vector<std::string> names;
    for (const std::string& line : listed)
        names.push_back(column(line, 0));
    // Sorted ignoring case, folders as nested packs.
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha.wav", "beta.stackv3", "empty.txt", "Samples/",
                                               "Samples/Deep/", "Samples/Deep/snare.txt",
                                               "Samples/kick.wav"}));
    // The indexes follow the sorted names above: 0 is Alpha.wav, 1 beta.stackv3, 2 empty.txt and 6
    // Samples/kick.wav.
    EXPECT_EQ(column(listed[0], 1), "100000");
    EXPECT_EQ(column(listed[0], 2), "-");
    EXPECT_EQ(column(listed[1], 2), "C");
    EXPECT_EQ(column(listed[2], 1), "0");
    EXPECT_EQ(column(listed[2], 2), "Cx");
    EXPECT_EQ(column(listed[6], 2), "c");
    EXPECT_EQ(column(listed[0], 3).size(), 19u);  // "YYYY-MM-DD HH:MM:SS"

    r = run({"verify", pack});
    EXPECT_EQ(r.code, 0) << r.err;
    // Every file carries a checksum of its entry, unfiltered ones too.
    EXPECT_EQ(r.out, pack + ": 7 members (2 folders, 5 files): 5 files checked, intact\n");

    r = run({"extract", pack, work.file("x")});
    ASSERT_EQ(r.code, 0) << r.err;
    std::map<std::string, Bytes> original, extracted;
    collect(src.dir.path(), "", original);
    collect(work.file("x"), "", extracted);
    // Equal maps mean the same set of file names and the same bytes in each, including the empty
    // file.
    EXPECT_EQ(extracted, original);

    // The resource layer reads the same bytes.
    auto catalog = openTarnboxResourceCatalog(work.wide("out.tarnbox"));
    // The lower-case name must find "Samples": lookup ignores case.
    auto samples = std::shared_ptr<iVqResourceCatalog>(catalog->openCatalog(indexOf(*catalog, "samples")));
    auto deep = std::shared_ptr<iVqResourceCatalog>(samples->openCatalog(indexOf(*samples, "deep")));
    // The Deep folder holds one member, so index 0 is snare.txt.
    EXPECT_EQ(readAll(*std::shared_ptr<iVqResourceInputStream>(deep->openStream(0))), bytesOf("snare"));
}

TEST(PackTool, VerifyNamesTheFirstDamagedMember) {
    Source src;
    TempDir work;
    const std::string pack = work.file("p.tarnbox");
    // The filter without a pattern reaches beta.stackv3, while kick.wav keeps the 'c' of the
    // pattern given before it. The two checks act at different moments, and this test needs both.
    ASSERT_EQ(run({"create", pack, src.dir.path(), "--filter", "*.wav=c", "--filter", "C"}).code, 0);
    Bytes bytes = readBytes(pack);
    // Damage the last byte of kick.wav's content (stored unscrambled, 'c' checked at the end).
    const Bytes kick = pattern(5000, 1);
    auto at = std::search(bytes.begin(), bytes.end(), kick.begin(), kick.end());
    ASSERT_NE(at, bytes.end());
    // Index 4999 is the last of the 5000 bytes. XOR with 0x40 flips a single bit, so the same step
    // further down restores it.
    at[4999] ^= 0x40;
    work.write("p.tarnbox", bytes);
    ToolResult r = run({"verify", pack});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmor-pack: " + pack + ": Samples/kick.wav: CRC error (data is corrupt)\n");
    // Listing does not read contents.
    EXPECT_EQ(run({"list", pack}).code, 0);

    // A 'C' member is refused before any of it is written out.
    Bytes second = readBytes(pack);
    // Searches for the first 100 bytes only: the last byte is still damaged in this copy, so the
    // full content would not be found.
    at = std::search(second.begin(), second.end(), kick.begin(), kick.begin() + 100);
    at[4999] ^= 0x40;  // undo
    const Bytes stack = bytesOf("stack text");
    auto s = std::search(second.begin(), second.end(), stack.begin(), stack.end());
    ASSERT_NE(s, second.end());
    // Changes the first byte of the stored text, leaving beta.stackv3 as the only damaged member.
    s[0] ^= 1;
    work.write("p.tarnbox", second);
    r = run({"extract", pack, work.file("out")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pelmor-pack: " + pack + ": beta.stackv3: CRC error (data is corrupt)\n");
    // An absent file reads as empty too, so this holds whether the file was never made or holds
    // nothing.
    EXPECT_TRUE(readBytes(work.file("out/beta.stackv3")).empty());
}

// Unfiltered members are checked by their entry's checksum; verify names every damaged member and
// goes on with the rest. Members without any checksum (packs made elsewhere) are counted apart,
// never reported intact.
TEST(PackTool, VerifyChecksUnfilteredMembersAndNamesEveryDamagedOne) {
    Source src;
    TempDir work;
    const std::string pack = work.file("p.tarnbox");
    // Without a filter option every member is stored as it is, so both contents can be found in
    // the pack and only the entry checksums can reveal a change.
    ASSERT_EQ(run({"create", pack, src.dir.path()}).code, 0);
    Bytes bytes = readBytes(pack);
    const Bytes alpha = pattern(100000, 9), kick = pattern(5000, 1);
    for (const Bytes* content : {&alpha, &kick}) {
        auto at = std::search(bytes.begin(), bytes.end(), content->begin(), content->end());
        ASSERT_NE(at, bytes.end());
        // Flips one bit in the middle, at index 50000 of Alpha.wav and 2500 of kick.wav. The two
        // ranges are separate, so the first change does not hinder the second search.
        at[content->size() / 2] ^= 0x01;
    }
    work.write("p.tarnbox", bytes);
    ToolResult r = run({"verify", pack});
    EXPECT_EQ(r.code, 1);
    // One line for each damaged member, in listing order; this shows that verify did not stop at
    // Alpha.wav.
    EXPECT_EQ(r.err, "pelmor-pack: " + pack + ": Alpha.wav: CRC error (data is corrupt)\n" +
                         "pelmor-pack: " + pack + ": Samples/kick.wav: CRC error (data is corrupt)\n");
    EXPECT_EQ(r.out, pack + ": 7 members (2 folders, 5 files): 2 damaged\n");

    // A pack without entry checksums: its unfiltered members are read, not vouched for.
    work.write("old.tarnbox", tarnbox::buildPack({file("plain.wav", pattern(300, 2)), file("sum.txt", bytesOf("x"), "C"),
                                                  folder("Sub", {file("deep.wav", pattern(10, 3))})}));
    r = run({"verify", work.file("old.tarnbox")});
    // A missing checksum is not damage, so the exit code stays 0. The counts come from sum.txt,
    // checked through its 'C' filter, and from plain.wav and deep.wav, which have nothing to be
    // checked against.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, work.file("old.tarnbox") +
                         ": 4 members (1 folder, 3 files): 1 file checked, intact; 2 files without a checksum "
                         "(read, not checked)\n");
    EXPECT_EQ(r.out.find("all intact"), std::string::npos);
}

TEST(PackTool, ExtractRefusesNamesThatWouldLeaveTheFolder) {
    TempDir work;
    work.mkdir("dest");
    // Covers parent steps, an absolute path, both kinds of separator and the folder itself. "a/b"
    // would stay inside the destination but is refused as well, because a member name has to be a
    // single path component.
    const char* bad[] = {"..", "../escaped", "/tmp/pelmor-packs-absolute", "a/b", "sub\\x", "."};
    for (const char* name : bad) {
        SCOPED_TRACE(name);
        work.write("p.tarnbox", tarnbox::buildPack({file(name, bytesOf("x"))}));
        ToolResult r = run({"extract", work.file("p.tarnbox"), work.file("dest")});
        EXPECT_EQ(r.code, 1);
        EXPECT_NE(r.err.find("refused"), std::string::npos) << r.err;
    }
    // Also inside a nested pack.
    work.write("p.tarnbox", tarnbox::buildPack({folder("ok", {file("../../up", bytesOf("x"))})}));
    EXPECT_EQ(run({"extract", work.file("p.tarnbox"), work.file("dest")}).code, 1);
    work.write("p.tarnbox", tarnbox::buildPack({file(std::string(512, 'n'), bytesOf("x"))}));
    EXPECT_EQ(run({"extract", work.file("p.tarnbox"), work.file("dest")}).code, 1);
    std::map<std::string, Bytes> written;
    // Looks through all of the work folder, not just dest, because that is where an escape would
    // land: "../escaped" from dest leads to work/escaped, and "../../up" from dest/ok leads to
    // work/up.
    collect(work.path(), "", written);
    EXPECT_EQ(written.count("escaped"), 0u);
    EXPECT_EQ(written.count("up"), 0u);
    // The absolute name points outside the work folder, so it is looked up directly.
    EXPECT_EQ(readBytes("/tmp/pelmor-packs-absolute").size(), 0u);
    // A 511-character name is the longest that crosses the catalog interface whole.
    work.write("p.tarnbox", tarnbox::buildPack({file(std::string(200, 'n'), bytesOf("x"))}));
    // An ordinary name still goes through. As extract refuses a folder that holds files, this also
    // shows that the refused packs left nothing in dest.
    EXPECT_EQ(run({"extract", work.file("p.tarnbox"), work.file("dest")}).code, 0);
}

TEST(PackTool, BadInputGivesAMessageAndExitCode) {
    Source src;
    TempDir work;
    // The text needs to appear only somewhere in the error output, so a case can name the telling
    // part of a message without its paths.
    struct Case {
        std::vector<std::string> args;
        int code;
        const char* text;
    };
    // Gives the cases below a file that exists but is not a pack, and it is the one file expected
    // to remain at the end.
    work.write("junk.tarnbox", bytesOf("not a pack at all"));
    const Case cases[] = {
        {{}, 2, "no command"},
        {{"frobnicate"}, 2, "unknown command"},
        {{"list"}, 2, "list needs PACK"},
        {{"create", work.file("o.tarnbox"), src.dir.path(), "--filter", "Q"}, 2, "unknown filter 'Q'"},
        {{"create", work.file("o.tarnbox"), src.dir.path(), "--bogus"}, 2, "unknown argument"},
        {{"create", work.file("o.tarnbox"), work.file("missing")}, 1, "not a folder"},
        {{"list", work.file("missing.tarnbox")}, 1, "missing.tarnbox: no such file: the pack does not exist"},
        {{"verify", src.dir.path()}, 1, "a folder, not a pack"},
        {{"verify", work.file("junk.tarnbox")}, 1, "Invalid format (not Tarnbox file)"},
        // Options are named, never taken for a pack or a folder.
        {{"list", "--bogus"}, 2, "unknown option \"--bogus\""},
        {{"verify", work.file("junk.tarnbox"), "--bogus"}, 2, "unknown option \"--bogus\""},
        {{"extract", "-x", work.file("o")}, 2, "unknown option \"-x\""},
        {{"create", "--bogus", src.dir.path()}, 2, "unknown option \"--bogus\""},
        // extract makes a new folder: it never mixes a pack into a folder that holds files.
        {{"extract", work.file("junk.tarnbox"), src.dir.path()}, 1, "the folder is not empty"},
    };
    for (const Case& c : cases) {
        ToolResult r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        // The prefix "pelmor-pack: " is 13 characters long; every error must start with it,
        // whichever exit code goes with it.
        EXPECT_EQ(r.err.compare(0, 13, "pelmor-pack: "), 0) << r.err;
    }
    EXPECT_FALSE(readBytes(work.file("o.tarnbox")).size());
    for (const char* help : {"--help", "-h", "help"}) {
        ToolResult h = run({help});
        EXPECT_EQ(h.code, 0) << help;
        EXPECT_EQ(h.out.compare(0, 25, "usage: pelmor-pack create"), 0) << h.out;
        // Help that was asked for goes to normal output, with nothing on the error side.
        EXPECT_EQ(h.err, "");
    }

    // Names the reader could not tell apart, or could not hand on whole, are refused.
    src.dir.write("ALPHA.wav", {1});
    ToolResult r = run({"create", work.file("o.tarnbox"), src.dir.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("only in case"), std::string::npos) << r.err;
    TempDir odd;
    // The byte 0xFF never occurs in valid UTF-8.
    odd.write(std::string("bad\xff") + "name", {1});
    r = run({"create", work.file("o.tarnbox"), odd.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("not valid UTF-8"), std::string::npos) << r.err;
    // Nothing half-written is left behind.
    std::map<std::string, Bytes> left;
    collect(work.path(), "", left);
    // The single file is junk.tarnbox. An o.tarnbox, or a temporary file left by a failed create,
    // would raise the count.
    EXPECT_EQ(left.size(), 1u);
}

// An extraction that fails part way (a file size limit, as a disk that fills) leaves no folder and
// names the member once, with the system's reason.
TEST(PackTool, AFailedExtractionLeavesNothing) {
    Source src;
    TempDir work;
    const std::string pack = work.file("p.tarnbox");
    ASSERT_EQ(run({"create", pack, src.dir.path()}).code, 0);
    // The first target does not exist beforehand and the second is an empty folder. A failure must
    // remove the one and keep the other.
    for (const std::string& target : {work.file("new"), work.file("empty")}) {
        SCOPED_TRACE(target);
        // Made only in the second round, because the listing after the first must show nothing but
        // the pack.
        if (target == work.file("empty"))
            work.mkdir("empty");
        const std::string errFile = work.file("err.txt");
        // The limit is set in a child process so that it cannot affect the other tests. The child
        // ignores SIGXFSZ, which would otherwise kill it at the limit; the write then fails with
        // an error that the tool can report. It leaves through _exit, so no destructor runs there
        // and the parent keeps its temporary folders.
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{50000, 50000};  // Alpha.wav holds 100000 bytes
            ::setrlimit(RLIMIT_FSIZE, &limit);
            const ToolResult r = run({"extract", pack, target});
            // The child's memory is not shared with the parent, so the message travels through a
            // file. It is far shorter than the limit, and the parent deletes it before listing the
            // folder.
            std::FILE* err = std::fopen(errFile.c_str(), "w");
            std::fputs(r.err.c_str(), err);
            std::fclose(err);
            ::_exit(r.code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const Bytes errBytes = readBytes(errFile);
        const std::string err(errBytes.begin(), errBytes.end());
        // The whole text is compared, so a second mention of the member or an added line would
        // fail the test.
        EXPECT_EQ(err, "pelmor-pack: " + pack + ": Alpha.wav: cannot write: File too large\n");
        ::unlink(errFile.c_str());
        std::vector<std::string> left;
        // Lists the folder directly because collect records only files and would miss a leftover
        // empty folder.
        DIR* dir = ::opendir(work.path().c_str());
        while (const dirent* d = ::readdir(dir))
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                left.push_back(d->d_name);
        ::closedir(dir);
        // readdir promises no order, so the names are sorted before they are compared.
        std::sort(left.begin(), left.end());
        if (target == work.file("empty"))
            EXPECT_EQ(left, (std::vector<std::string>{"empty", "p.tarnbox"}));
        else
            EXPECT_EQ(left, (std::vector<std::string>{"p.tarnbox"}));
    }
    // Without the limit the folder appears whole, an empty one taking the members.
    ASSERT_EQ(run({"extract", pack, work.file("empty")}).code, 0);
    // The successful run above also shows that the failed one left the existing folder empty,
    // since extract accepts no folder that holds files.
    std::map<std::string, Bytes> original, extracted;
    collect(src.dir.path(), "", original);
    collect(work.file("empty"), "", extracted);
    EXPECT_EQ(extracted, original);
}

// A stop (here SIGTERM) while a folder is made, as extract makes one, removes the partial folder
// with all it holds, and the process ends by the signal.
TEST(PackTool, AStopRemovesThePartialFolderWithAllItHolds) {
    TempDir work;
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The handlers have to be in place before the folder is made and the signal raised;
        // otherwise SIGTERM would end the child at once and leave the folder behind.
        toolsignals::install();
        toolfiles::cFolderInPlace place(work.file("dest"), false);
        // The files go into the partial folder that the object works in, not straight into dest.
        const std::string inside = place.work().string();
        ::mkdir((inside + "/Samples").c_str(), 0755);
        ::mkdir((inside + "/Samples/Deep").c_str(), 0755);
        // Files at three depths, so that the clean-up has to remove a whole tree and not just a
        // flat folder.
        for (const char* name : {"/kit.txt", "/Samples/kick.wav", "/Samples/Deep/snare.wav"})
            std::fclose(std::fopen((inside + name).c_str(), "w"));
        ::raise(SIGTERM);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The child must end by the signal itself. Had it survived the raise, it would reach _exit(0)
    // and be seen here as a normal exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    std::map<std::string, Bytes> left;
    collect(work.path(), "", left);
    // The name is read only when the check fails, and then the map has a first element.
    EXPECT_TRUE(left.empty()) << left.begin()->first;
    // A second look that counts folders too, because collect would not show a tree of empty ones.
    DIR* dir = ::opendir(work.path().c_str());
    int entries = 0;
    while (const dirent* d = ::readdir(dir))
        entries += std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0;
    ::closedir(dir);
    EXPECT_EQ(entries, 0);
}

// The pack of the generated demo kit, as the build lays it out in an app domain's folder.
TEST(PackTool, DemoContentPacksHoldTheDemoKitByteForByte) {
    const std::string kit = std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav";
    const std::string app = std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App";
    // Either file being missing or empty counts as not generated, as readBytes gives no bytes for
    // both.
    if (readBytes(kit + "/kit.txt").empty() || readBytes(app + "/DemoKit-wav.tarnbox").empty())
        GTEST_SKIP() << "demo kit not generated in this build";
    ToolResult r = run({"verify", app + "/DemoKit-wav.tarnbox"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Verify also exits 0 for members it could not check, so the exit code alone does not prove
    // that each file carried a checksum.
    EXPECT_EQ(r.out.find("without a checksum"), std::string::npos) << r.out;
    r = run({"list", app + "/DemoKit-wav.tarnbox"});
    std::map<std::string, std::string> filters;
    for (const std::string& line : lines(r.out))
        filters[column(line, 0)] = column(line, 2);
    // A name absent from the listing would give an empty string here, which differs from "-", so
    // these lines also prove that the members exist.
    EXPECT_EQ(filters["Stacks/"], "-");         // a nested pack
    EXPECT_EQ(filters["kit.txt"], "Cx");
    EXPECT_EQ(filters["KitPieces/100001.kpinfo"], "C");
    EXPECT_EQ(filters["Samples/Ride/100008_hit_OH_v1_h1.wav"], "-");

    TempDir out;
    // The target folder already exists, which extract accepts because it is empty.
    ASSERT_EQ(run({"extract", app + "/DemoKit-wav.tarnbox", out.path()}).code, 0);
    std::map<std::string, Bytes> original, extracted;
    collect(kit, "", original);
    collect(out.path(), "", extracted);
    EXPECT_EQ(extracted.size(), original.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print the bytes of the whole kit;
    // the count above gives the first hint.
    EXPECT_TRUE(extracted == original);
}

}  // namespace

namespace {

// A copy of the demo pack with one byte flipped in each of three samples: verify names the three
// and exits 1 (the samples are stored unfiltered, so only their entries' checksums can tell).
TEST(PackTool, VerifyNamesTheSamplesChangedInACopyOfTheDemoPack) {
    const std::string kit = std::string(PELMOR_BINARY_DIR) + "/demo-kit/wav";
    const std::string app = std::string(PELMOR_BINARY_DIR) + "/demo-content/Vemora Audio/Brontal 2/App";
    Bytes bytes = readBytes(app + "/DemoKit-wav.tarnbox");
    if (readBytes(kit + "/kit.txt").empty() || bytes.empty())
        GTEST_SKIP() << "demo kit not generated in this build";
    const char* samples[] = {"Samples/Ride/100008_hit_OH_v1_h1.wav", "Samples/Kick/100001_hit_CL_v4_h3.wav",
                             "Samples/Snare/100002_hit_RM_v2_h2.wav"};
    for (const char* sample : samples) {
        const Bytes wav = readBytes(kit + "/" + sample);
        // Guarantees room for the search below: the middle lies at 1000 or later, with at least as
        // many bytes after it, so a stretch of 256 fits.
        ASSERT_GT(wav.size(), 2000u) << sample;
        // 256 bytes from the middle of its audio find it in the pack.
        const size_t middle = wav.size() / 2;
        // Taking the middle keeps clear of the start of the file, where samples of the same format
        // can hold the same header bytes.
        auto at = std::search(bytes.begin(), bytes.end(), wav.begin() + static_cast<long>(middle),
                              wav.begin() + static_cast<long>(middle) + 256);
        ASSERT_NE(at, bytes.end()) << sample;
        // Index 100 lies within the 256 matched bytes, so the change is sure to hit this sample's
        // own data.
        at[100] ^= 0x10;
    }
    TempDir work;
    work.write("copy.tarnbox", bytes);
    const ToolResult r = run({"verify", work.file("copy.tarnbox")});
    EXPECT_EQ(r.code, 1);
    for (const char* sample : samples)
        EXPECT_NE(r.err.find(std::string(": ") + sample + ": CRC error (data is corrupt)\n"), std::string::npos)
            << sample << "\n"
            << r.err;
    // Exactly three lines: together with the loop above this shows that no undamaged member was
    // named and none was named twice.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 3) << r.err;
    EXPECT_NE(r.out.find(": 3 damaged"), std::string::npos) << r.out;
}

}  // namespace
