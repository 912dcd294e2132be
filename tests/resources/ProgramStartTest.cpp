/*
 * Checks how execute turns a kind and a resource path into a started program or a desktop opening.
 * Most cases use a fake launcher that records its calls in order and returns the result a test
 * sets, so no process is started. Two cases use the POSIX launcher with shell scripts written to
 * temporary folders, and poll for the files those scripts write because the programs run on their
 * own. The last tests cover command-line splitting and the host program's name.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "Alert.h"
#include "IOResourceTestUtils.h"

using namespace iotest;

namespace {

// The base classes are constructed before the members, so folders and launcher already exist when
// io is initialized from them. Each test gets a fresh fixture object.
class ProgramStartTest : public ::testing::Test, protected IOFixtureBase {
protected:
    void SetUp() override { resetAlertStateForTesting(); }
    cIOResourceInstance io{folders, launcher};
    std::string user(const std::string& relative) const { return userFolder() + relative; }
};

TEST_F(ProgramStartTest, ProgramsStartWithTheirResolvedPathAndArguments) {
    // After C++ unescaping the argument text is -a "two words" b\"c. Quotes keep a blank inside
    // one argument, and a backslash before a quote makes it a literal character.
    EXPECT_TRUE(io.execute("exe", "user", "tools/run", "-a \"two words\" b\\\"c", false));
    EXPECT_TRUE(io.execute("exe_bg", "user", "tools/run", nullptr, false));
    ASSERT_EQ(launcher->calls.size(), 2u);
    EXPECT_EQ(launcher->calls[0].kind, "start");
    EXPECT_EQ(launcher->calls[0].file, user("tools/run"));
    EXPECT_EQ(launcher->calls[0].arguments, (std::vector<std::string>{"-a", "two words", "b\"c"}));
    EXPECT_FALSE(launcher->calls[0].background);
    EXPECT_TRUE(launcher->calls[1].background);
    EXPECT_TRUE(launcher->calls[1].arguments.empty());
}

TEST_F(ProgramStartTest, WebAndFileGoToTheDesktopOpener) {
    // The address is passed on unchanged; the domain is not even resolved.
    EXPECT_TRUE(io.execute("web", "au", "https://example.invalid/a?b=c", nullptr, false));
    // The final true makes an exe call return false, but a file is still handed to the opener.
    EXPECT_TRUE(io.execute("file", "user", "manual.pdf", nullptr, true));
    // The opener's result becomes the return value of execute; the failed attempt is still
    // recorded, hence three calls below.
    launcher->openResult = false;
    EXPECT_FALSE(io.execute("file", "user", "manual.pdf", nullptr, false));
    ASSERT_EQ(launcher->calls.size(), 3u);
    EXPECT_EQ(launcher->calls[0].file, "https://example.invalid/a?b=c");
    EXPECT_EQ(launcher->calls[1].kind, "open");
    EXPECT_EQ(launcher->calls[1].file, user("manual.pdf"));
}

TEST_F(ProgramStartTest, ZipArchivesAreUnpackedBesideThemselvesFirst) {
    const struct {
        const char* path;
        std::string folder;
    } cases[] = {
        {"setup/tool.sh.zip", user("setup/")},
        {"setup/TOOL2.sh.ZIP", user("setup/")},
        {"top.sh.Zip", user("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string name = c.path;
        name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
        // Drops the four characters of the extension: setup/TOOL2.sh.ZIP gives TOOL2.sh, which is
        // both the member's name and the program expected to start.
        name = name.substr(0, name.size() - 4);
        writeFile(user(c.path), makeZip({{name, "#!/bin/sh\n"}}));
        launcher->calls.clear();
        EXPECT_TRUE(io.execute("exe", "user", c.path, nullptr, false));
        EXPECT_EQ(readFile(c.folder + name), "#!/bin/sh\n");
        ASSERT_EQ(launcher->calls.size(), 1u);
        EXPECT_EQ(launcher->calls[0].file, c.folder + name);
    }
}

TEST_F(ProgramStartTest, AFailedExtractionStartsNothing) {
    // The member name points outside the archive's folder, so extraction throws before the
    // launcher is reached.
    writeFile(user("bad.zip"), makeZip({{"../escape", "x"}}));
    EXPECT_THROW(io.execute("exe", "user", "bad.zip", nullptr, false), std::runtime_error);
    EXPECT_TRUE(launcher->calls.empty());
}

TEST_F(ProgramStartTest, UnknownKindsFailAfterExtraction) {
    writeFile(user("x.bin.zip"), makeZip({{"x.bin", "x"}}));
    try {
        // The kind is checked only after unpacking, so x.bin is left on disk although the call
        // throws.
        io.execute("run", "user", "x.bin.zip", nullptr, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error: systemExecute expected 'exe', 'web' or 'file'");
    }
    EXPECT_TRUE(fs::exists(user("x.bin")));
}

TEST_F(ProgramStartTest, ElevationIsNotSupported) {
    EXPECT_FALSE(io.execute("exe", "user", "installer", nullptr, true));
    EXPECT_TRUE(launcher->calls.empty());
    io.restartAsAdmin("--update");
    io.restartAsAdmin(nullptr);
    EXPECT_TRUE(launcher->calls.empty());
}

TEST_F(ProgramStartTest, StartFailures) {
    // A permission error is reported as false, while the other error numbers tried here throw.
    // ENOENT is 2 on Linux, which gives the "nr2" in the message.
    launcher->startResult = EACCES;
    EXPECT_FALSE(io.execute("exe", "user", "locked", nullptr, false));
    launcher->startResult = ENOENT;
    try {
        io.execute("exe", "user", "missing", nullptr, false);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Error: program start failed: nr2  " + user("missing"));
    }
    launcher->startResult = ENOEXEC;
    EXPECT_THROW(io.execute("exe", "user", "garbage", nullptr, false), std::runtime_error);
}

TEST_F(ProgramStartTest, TheRealLauncherRunsAProgram) {
    const std::string marker = temp.at("ran.txt");
    writeFile(user("tools/mark.sh"), "#!/bin/sh\necho \"$1|$2\" > \"$3\"\n");
    ::chmod(user("tools/mark.sh").c_str(), 0755);
    cIOResourceInstance real(folders, createPosixProgramLauncher());
    // The marker path is quoted so that it stays one argument even if the temporary folder's name
    // holds a blank.
    const std::string arguments = "one \"two three\" \"" + marker + "\"";
    ASSERT_TRUE(real.execute("exe", "user", "tools/mark.sh", arguments.c_str(), false));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Waits for content and not just for the file, because the shell creates the file before echo
    // writes to it. On a timeout the comparison below fails.
    while (readFile(marker).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(readFile(marker), "one|two three\n");
    EXPECT_THROW(real.execute("exe", "user", "tools/none", nullptr, false), std::runtime_error);
}

// The process's children that have ended but were not collected, in the given session.
std::vector<pid_t> zombieChildrenInSession(pid_t session) {
    std::vector<pid_t> zombies;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string stat = readFile(entry.path().string() + "/stat");
        // The program name stands in parentheses and may itself contain blanks or a closing
        // parenthesis, so the fields are read from after the last one.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        char state = 0;
        long parent = 0, group = 0, sid = 0;
        // The fields after the name are state, parent, process group and session; Z marks a
        // process that has ended but was not waited for.
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &parent, &group, &sid) == 4 &&
            state == 'Z' && parent == ::getpid() && sid == session)
            zombies.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    }
    return zombies;
}

// The desktop opener may live as long as the browser that it starts: the call hands the target
// over and returns, leaving the opener running in a session of its own and no zombie behind.
TEST_F(ProgramStartTest, TheDesktopOpenerRunsDetached) {
    const std::string bin = temp.at("bin");
    fs::create_directories(bin);
    const std::string started = temp.at("started.txt"), finished = temp.at("finished.txt");
    // The script writes its process id and argument to a .part file and then renames it, so a
    // reader finds started.txt either absent or complete. finished.txt appears only after the
    // 30-second sleep.
    writeFile(bin + "/xdg-open", "#!/bin/sh\necho \"$$ $1\" > \"" + started + ".part\"\nmv \"" + started +
                                     ".part\" \"" + started + "\"\nsleep 30\necho done > \"" + finished + "\"\n");
    ::chmod((bin + "/xdg-open").c_str(), 0755);
    const char* path = std::getenv("PATH");
    // The old entries stay behind the fake folder on the path because the script itself needs mv
    // and sleep.
    const std::string savedPath = path ? path : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + savedPath).c_str(), 1);
    cIOResourceInstance real(folders, createPosixProgramLauncher());
    const std::string page = "https://example.invalid/page?a=1&b=two words";
    const bool opened = real.execute("web", "", page.c_str(), nullptr, false);
    // Sampled right after the call: if the file exists already, execute waited for the script to
    // end.
    const bool finishedFirst = fs::exists(finished);
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_TRUE(opened);
    EXPECT_FALSE(finishedFirst) << "the call waited for the opener to end";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string line = readFile(started);
    // The first blank ends the process id; the address has a blank of its own, so the rest of the
    // line shows that it arrived as a single argument.
    const size_t space = line.find(' ');
    ASSERT_NE(space, std::string::npos) << "the opener did not start";
    const pid_t opener = static_cast<pid_t>(std::stol(line.substr(0, space)));
    EXPECT_EQ(line.substr(space + 1), page + "\n");
    const pid_t session = ::getsid(opener);
    EXPECT_NE(session, ::getsid(0));
    EXPECT_TRUE(zombieChildrenInSession(session).empty());
    // End the fake opener and its sleep (its own process group).
    const pid_t group = ::getpgid(opener);
    // A negative id signals the whole group, which reaches the sleep as well as the script. The
    // guard keeps the test from signalling its own group and skips a failed lookup, which gives
    // -1.
    if (group > 0 && group != ::getpgid(0))
        ::kill(-group, SIGTERM);

    // Without an opener on the path the call says so.
    ::setenv("PATH", bin.c_str(), 1);
    // With the path reduced to this folder and the script removed, an xdg-open installed on the
    // machine cannot be found either.
    fs::remove(bin + "/xdg-open");
    const bool openedWithout = real.execute("web", "", page.c_str(), nullptr, false);
    ::setenv("PATH", savedPath.c_str(), 1);
    EXPECT_FALSE(openedWithout);
}

TEST(ProgramStart, SplitCommandLine) {
    // Quotes can form an empty word or join onto adjacent text, so x"y z"w becomes xy zw; an
    // unclosed quote runs to the end.
    const struct {
        std::string text;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"  a  b\tc ", {"a", "b", "c"}},
        {"\"\"", {""}},
        {"x\"y z\"w", {"xy zw"}},
        {"\\\"q\\\"", {"\"q\""}},
        {"\"unclosed rest", {"unclosed rest"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(splitCommandLine(c.text), c.words) << c.text;
}

TEST(ProgramStart, BinaryNameIsTheHostProgramsFileName) {
    cIOResourceInstance io;
    // The expected text is the file name of the test executable itself, so renaming that build
    // target breaks this check.
    EXPECT_EQ(io.getBinaryName(), "pelmor-tests-resources");
}

}  // namespace
