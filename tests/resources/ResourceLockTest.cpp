#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "IOResourceTestUtils.h"
#include "ResourceLock.h"

using namespace iotest;

namespace {

class ResourceLockTest : public ::testing::Test, protected IOFixtureBase {
protected:
    cIOResourceInstance io{folders, launcher};
    WideString locks() const { return W(folder(eSystemFolder::kLocks)); }
};

// A child process that runs f, reports its one-byte answer through a pipe and then waits to be
// killed.
class Child {
public:
    template <typename F>
    explicit Child(F&& f) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        fPid = ::fork();
        if (fPid == 0) {
            ::close(fds[0]);
            const char answer = f();
            (void)::write(fds[1], &answer, 1);
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        if (::read(fds[0], &fAnswer, 1) != 1)
            fAnswer = '?';
        ::close(fds[0]);
    }
    ~Child() { kill(); }
    char answer() const { return fAnswer; }
    // Ends the child the hard way: the system has to free what it held.
    void kill() {
        if (fPid > 0) {
            ::kill(fPid, SIGKILL);
            int status;
            ::waitpid(fPid, &status, 0);
            fPid = -1;
        }
    }

private:
    pid_t fPid = -1;
    char fAnswer = '?';
};

TEST(ResourceLockNames, EscapeFileName) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Kits/My Kit (2)_a-b+c.txt", "Kits%2fMy Kit (2)_a-b+c.txt"},
        {"a\\b:c", "a%5cb%3ac"},
        {"%", "%25"},
        {"\xC3\xA9", "%ffffffc3%ffffffa9"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escapeFileName(c.in), c.out) << c.in;
}

TEST_F(ResourceLockTest, OneHolderPerResourceWithinAProcess) {
    auto first = io.lockResource("user", "Kits/a.kit");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(io.lockResource("user", "Kits/a.kit"), nullptr);
    EXPECT_TRUE(io.isResourceLocked("user", "Kits/a.kit"));
    // Other paths and other domains are other resources; the domain is not resolved.
    EXPECT_NE(io.lockResource("user", "Kits/b.kit"), nullptr);
    EXPECT_NE(io.lockResource("nonsense", "Kits/a.kit"), nullptr);
    first.reset();
    EXPECT_FALSE(io.isResourceLocked("user", "Kits/a.kit"));
    // isResourceLocked leaves a free resource free.
    EXPECT_NE(io.lockResource("user", "Kits/a.kit"), nullptr);
}

TEST_F(ResourceLockTest, BackslashesInTheDomainNameTheSameLock) {
    auto held = io.lockResource("Brontal 2/user", "x");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(io.lockResource("Brontal 2\\user", "x"), nullptr);
}

TEST_F(ResourceLockTest, LongAndUnusualNamesStillLockDistinctly) {
    const std::string base(400, 'k');
    auto a = io.lockResource("user", (base + "a").c_str());
    auto b = io.lockResource("user", (base + "b").c_str());
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(io.lockResource("user", (base + "a").c_str()), nullptr);
    auto dots = io.lockResource("..", "..");
    EXPECT_NE(dots, nullptr);
    EXPECT_EQ(io.lockResource("..", ".."), nullptr);
}

TEST_F(ResourceLockTest, InterProcessLockIsReentrantPerObject) {
    cInterProcessLock lock("name", locks());
    cInterProcessLock other("name", locks());
    EXPECT_TRUE(lock.enter(0));
    EXPECT_TRUE(lock.enter(0));
    lock.exit();
    EXPECT_FALSE(other.enter(0));
    EXPECT_FALSE(other.enter(30));  // waits a little, then gives up
    lock.exit();
    EXPECT_TRUE(other.enter(0));
    other.exit();
    lock.exit();  // one exit too many does nothing
}

TEST_F(ResourceLockTest, TwoProcessesAndAKilledHolder) {
    Child holder([&] {
        static std::shared_ptr<cResourceLock> held;
        held = io.lockResource("user", "shared.db");
        return held ? 'y' : 'n';
    });
    ASSERT_EQ(holder.answer(), 'y');
    EXPECT_EQ(io.lockResource("user", "shared.db"), nullptr);
    Child second([&] { return io.lockResource("user", "shared.db") ? 'y' : 'n'; });
    EXPECT_EQ(second.answer(), 'n');
    holder.kill();
    EXPECT_NE(io.lockResource("user", "shared.db"), nullptr);
}

TEST_F(ResourceLockTest, WaitingEnterGetsTheLockWhenTheHolderDies) {
    Child holder([&] {
        static cInterProcessLock held("waited", locks());
        return held.enter(0) ? 'y' : 'n';
    });
    ASSERT_EQ(holder.answer(), 'y');
    cInterProcessLock lock("waited", locks());
    EXPECT_FALSE(lock.enter(0));
    holder.kill();
    EXPECT_TRUE(lock.enter(-1));
}

TEST_F(ResourceLockTest, InstallSlotsAcrossProcesses) {
    auto slotOf = [&] {
        static std::unique_ptr<cInterProcessInstallScopedLock> slot;
        slot.reset(new cInterProcessInstallScopedLock(locks()));
        return static_cast<char>('0' + slot->getSlot());
    };
    Child first(slotOf);
    EXPECT_EQ(first.answer(), '0');
    Child second(slotOf);
    EXPECT_EQ(second.answer(), '1');
    first.kill();
    Child third(slotOf);
    EXPECT_EQ(third.answer(), '0');
}

TEST_F(ResourceLockTest, NoSlotWhenAllHundredAreHeld) {
    std::vector<std::unique_ptr<cInterProcessInstallScopedLock>> held;
    for (int i = 0; i < 100; ++i) {
        held.emplace_back(new cInterProcessInstallScopedLock(locks()));
        ASSERT_EQ(held.back()->getSlot(), i);
    }
    cInterProcessInstallScopedLock none(locks());
    EXPECT_EQ(none.getSlot(), -1);
    held[42].reset();
    cInterProcessInstallScopedLock freed(locks());
    EXPECT_EQ(freed.getSlot(), 42);
}

TEST_F(ResourceLockTest, LockFolderIsSharedByEveryone) {
    auto held = io.lockResource("user", "x");
    ASSERT_NE(held, nullptr);
    struct stat st;
    ASSERT_EQ(::stat(folder(eSystemFolder::kLocks).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    // A lock folder that cannot be made gives "not taken", never an error.
    writeFile(temp.at("blocked"), "file");
    cInterProcessLock blocked("x", W(temp.at("blocked") + "/"));
    EXPECT_FALSE(blocked.enter(0));
}

}  // namespace
