// One globals object per process: built by the first caller, shared while held, built anew
// after the last holder lets go or after the reference is released, and safe when threads race
// to get and drop it. Its set-up names the log file and scans the app and user domains.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <thread>
#include <vector>

#include "GlobalsTestSupport.h"
#include "LogUtils.h"
#include "ProductConstants.h"

using globalstest::cGlobalsFolders;

namespace {

class ProcessGlobalsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fFolders.useForProcessGlobals();
    }
    void TearDown() override {
        setPelmorDomainOverrides({});
        releasePelmorGlobalsReference();
    }
    cGlobalsFolders fFolders;
};

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(ProcessGlobalsTest, SharedWhileHeldAndBuiltAnewAfterwards) {
    std::shared_ptr<iPelmorGlobals> first = getPelmorGlobals();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(getPelmorGlobals(), first);
    EXPECT_EQ(first->getSampleManager(), nullptr);
    std::weak_ptr<iPelmorGlobals> weak = first;
    first.reset();
    EXPECT_TRUE(weak.expired());
    std::shared_ptr<iPelmorGlobals> second = getPelmorGlobals();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(getPelmorGlobals(), second);
}

TEST_F(ProcessGlobalsTest, AReleasedReferenceGivesNewGlobalsWhileTheOldLive) {
    std::shared_ptr<iPelmorGlobals> first = getPelmorGlobals();
    releasePelmorGlobalsReference();
    std::shared_ptr<iPelmorGlobals> second = getPelmorGlobals();
    EXPECT_NE(second, first);
    EXPECT_EQ(getPelmorGlobals(), second);
    // Each holds its own install slot.
    auto* a = dynamic_cast<cPelmorGlobals*>(first.get());
    auto* b = dynamic_cast<cPelmorGlobals*>(second.get());
    ASSERT_TRUE(a && b);
    EXPECT_GE(a->getInstallSlot(), 0);
    EXPECT_GE(b->getInstallSlot(), 0);
    EXPECT_NE(a->getInstallSlot(), b->getInstallSlot());
}

TEST_F(ProcessGlobalsTest, ThreadsRacingToGetAndDropShareOneObject) {
    // While one holder lives, every get returns that object.
    std::shared_ptr<iPelmorGlobals> anchor = getPelmorGlobals();
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i)
                if (getPelmorGlobals() != anchor)
                    ++mismatches;
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    anchor.reset();

    // Without an anchor, objects come and go while another thread releases the reference:
    // nothing crashes and every get returns a live object.
    std::atomic<bool> stop{false};
    std::thread releaser([&] {
        while (!stop.load()) {
            releasePelmorGlobalsReference();
            std::this_thread::yield();
        }
    });
    threads.clear();
    std::atomic<int> empty{0};
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 15; ++i) {
                std::shared_ptr<iPelmorGlobals> held = getPelmorGlobals();
                if (!held || held->getStartDate().empty())
                    ++empty;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    stop.store(true);
    releaser.join();
    EXPECT_EQ(empty.load(), 0);
}

TEST_F(ProcessGlobalsTest, TheLogFileIsNamedByTheStartDateAndBeginsWithTheHeader) {
    std::shared_ptr<iPelmorGlobals> globals = getPelmorGlobals();
    const std::string& date = globals->getStartDate();
    ASSERT_EQ(date.size(), 21u) << date;
    const std::string path = getLogFilePath(std::string());
    // Another process (a test running beside this one) that starts within the same second holds
    // the plain name: the next numbered one is then taken.
    const std::string stem = fFolders.folder("logs") + date + " Plugin";
    ASSERT_EQ(path.compare(0, stem.size(), stem), 0) << path;
    const std::string number = path.substr(stem.size(), path.size() - stem.size() - std::string(" Log.txt").size());
    EXPECT_TRUE(number.empty() || (number.size() >= 2 && number[0] == ' ' &&
                                   number.find_first_not_of("0123456789", 1) == std::string::npos))
        << path;
    EXPECT_EQ(path, stem + number + " Log.txt");
    tracePrintf("a line of this test");
    const std::string text = fileText(path);
    // The header is the file's first trace line.
    EXPECT_LT(text.find(getLogHeaderText()), 32u) << text.substr(0, 200);
    EXPECT_NE(text.find("a line of this test"), std::string::npos);
    EXPECT_EQ(getLogFilePath("Minidump"), stem + number + " Minidump Log.txt");
}

TEST(GlobalsConstruction, LuaInitFilesAreBareNamesOfTheAppDomain) {
    cGlobalsFolders folders;
    folders.write("app/b.luaInit", "");
    folders.write("app/Scripts/a.luaInit", "");
    folders.write("app/Scripts/a.lua", "");
    folders.write("user/c.luaInit", "");
    auto globals = folders.makeGlobals();
    EXPECT_EQ(globals->getLuaInitFiles(), (std::vector<std::string>{"b.luaInit", "a.luaInit"}));
    // Both domains were scanned into the flat file list.
    EXPECT_TRUE(globals->resourceExists("app", "a.lua", true));
    EXPECT_TRUE(globals->resourceExists("user", "c.luaInit", true));
    EXPECT_NE(globals->getIOResourceInstance(), nullptr);
    EXPECT_FALSE(globals->isCrashHandlerInstalled());
}

// Another process that started within the same second holds the lock on the log name (a lock
// taken through a second handle conflicts even inside one process) and has written to it.
TEST(GlobalsLogFile, ABusyLogNameIsLeftToItsHolder) {
    cGlobalsFolders folders;
    std::shared_ptr<cIOResourceInstance> io = folders.makeIO();
    // The set-up waits for a busy lock before it gives up on the name: hold every name that the
    // next few seconds give.
    std::vector<std::shared_ptr<cResourceLock>> held;
    std::vector<std::string> heldNames;
    const time_t now = ::time(nullptr);
    for (time_t t = now; t < now + 4; ++t) {
        const std::string name = formatDateTime(t) + " Plugin Log.txt";
        held.push_back(io->lockResource("logs", name.c_str()));
        ASSERT_NE(held.back(), nullptr) << name;
        heldNames.push_back(name);
        folders.write("logs/" + name, "the first process's line\r\n");
    }

    std::unique_ptr<cPelmorGlobals> globals = folders.makeGlobals();
    tracePrintf("a line of the second process");
    const std::string path = getLogFilePath(std::string());
    const std::string name = path.substr(path.rfind('/') + 1);
    EXPECT_TRUE(io->isResourceLocked("logs", name.c_str())) << name;
    // Still named by the start date, in the logs folder, ending in " Log.txt" (the crash dump
    // name is made from it).
    EXPECT_EQ(path.rfind(folders.folder("logs") + globals->getStartDate() + " Plugin", 0), 0u) << path;
    EXPECT_EQ(path.size() - path.rfind(" Log.txt"), 8u) << path;
    for (const std::string& heldName : heldNames) {
        EXPECT_NE(name, heldName);
        EXPECT_EQ(folders.read("logs/" + heldName), "the first process's line\r\n") << heldName;
    }
    EXPECT_NE(fileText(path).find("a line of the second process"), std::string::npos);

    // The name taken is locked in turn: a third process picks yet another.
    std::unique_ptr<cPelmorGlobals> third = folders.makeGlobals();
    EXPECT_NE(getLogFilePath(std::string()), path);
    EXPECT_NE(fileText(path).find("a line of the second process"), std::string::npos);
}
