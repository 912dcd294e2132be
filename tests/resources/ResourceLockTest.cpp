/*
 * Tests locks that are kept as files in a lock folder and have one holder at a time, within a
 * process and between processes. Rivals are forked as Child objects: each takes a lock, sends one
 * byte back and stays alive until killed, so a test can look at a lock while another process holds
 * it and again once that process is dead. The numbered install slots, the lock files left on disk
 * and the folders that are refused are tested the same way. Expectations are made in the parent,
 * since a failure recorded in a forked child would not reach the test's result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <functional>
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
    // Returns in the parent once the answer has arrived, so f has finished by then. If the pipe or
    // the fork fails, the answer stays '?' and fPid stays -1, which makes kill() do nothing.
    template <typename F>
    explicit Child(F&& f) {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        fPid = ::fork();
        if (fPid == 0) {
            ::close(fds[0]);
            // Whatever f must keep holding has to be static inside it, as its locals are gone when
            // it returns.
            const char answer = f();
            (void)::write(fds[1], &answer, 1);
            // The child must not leave this constructor, or it would go on running the test as a
            // second copy.
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        // The parent has closed its write end, so a child that dies without answering gives end of
        // file here instead of a wait without end.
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
            // Waiting for the child's end makes sure that its files are closed before the caller
            // tries the lock again.
            int status;
            ::waitpid(fPid, &status, 0);
            // Makes a second call harmless: tests call kill() themselves and the destructor calls
            // it again.
            fPid = -1;
        }
    }

private:
    pid_t fPid = -1;
    char fAnswer = '?';
};

// Letters, digits, spaces and the signs ( ) _ - + . stay, and the rest shown here becomes % and
// hex. The % is escaped too, so a name that already contains "%2f" can't be confused with an
// escaped slash. Bytes from 0x80 up are expected sign-extended to eight digits, as 0xC3 to
// ffffffc3.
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
    // A taken resource gives null at once instead of a wait.
    EXPECT_EQ(io.lockResource("user", "Kits/a.kit"), nullptr);
    EXPECT_TRUE(io.isResourceLocked("user", "Kits/a.kit"));
    // Other paths and other domains are other resources; the domain is not resolved.
    EXPECT_NE(io.lockResource("user", "Kits/b.kit"), nullptr);
    EXPECT_NE(io.lockResource("nonsense", "Kits/a.kit"), nullptr);
    // Dropping the last pointer releases the lock. The unnamed results in this test are released
    // the same way at the end of their statement.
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
    // With 401 characters the names exceed the 255 bytes Linux file systems usually allow for a
    // file name. They differ in the last character alone, so simply cutting them off would make
    // them one lock.
    const std::string base(400, 'k');
    auto a = io.lockResource("user", (base + "a").c_str());
    auto b = io.lockResource("user", (base + "b").c_str());
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(io.lockResource("user", (base + "a").c_str()), nullptr);
    // Used unchanged as a file name, ".." would mean the parent folder.
    auto dots = io.lockResource("..", "..");
    EXPECT_NE(dots, nullptr);
    EXPECT_EQ(io.lockResource("..", ".."), nullptr);
}

// The object counts its enters: after two enters and one exit it still holds the lock, and the
// second exit frees it. Another object with the same name is a rival even in the same process.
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
    // This child gives its lock back at once if it gets it, so its answer tells just whether the
    // lock was free at that moment.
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
    // A timeout of -1 waits without limit, where 0 tries once and 30 gives up after a while.
    EXPECT_TRUE(lock.enter(-1));
}

TEST_F(ResourceLockTest, InstallSlotsAcrossProcesses) {
    auto slotOf = [&] {
        // Each forked child has its own copy of this static, which keeps the slot taken until the
        // child is killed.
        static std::unique_ptr<cInterProcessInstallScopedLock> slot;
        slot.reset(new cInterProcessInstallScopedLock(locks()));
        // Slots 0 to 9 fit in one character; no slot, -1, would come out as '/'.
        return static_cast<char>('0' + slot->getSlot());
    };
    Child first(slotOf);
    EXPECT_EQ(first.answer(), '0');
    Child second(slotOf);
    EXPECT_EQ(second.answer(), '1');
    first.kill();
    // The lowest free slot is handed out: slot 1 is still held, and 0 came back with the first
    // child's death.
    Child third(slotOf);
    EXPECT_EQ(third.answer(), '0');
}

// The slots run from 0 to 99 and each object takes one of its own, even within one process.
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

TEST_F(ResourceLockTest, LockFolderIsMadePrivateToItsUser) {
    auto held = io.lockResource("user", "x");
    ASSERT_NE(held, nullptr);
    struct stat st;
    // lstat looks at the entry itself, so a link in the folder's place would not pass for the
    // folder.
    ASSERT_EQ(::lstat(folder(eSystemFolder::kLocks).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    // A lock folder that cannot be made gives "not taken", never an error.
    writeFile(temp.at("blocked"), "file");
    // A plain file already has this name, so the folder can't be made.
    cInterProcessLock blocked("x", W(temp.at("blocked") + "/"));
    EXPECT_FALSE(blocked.enter(0));
}

// A folder others may write to, or a link in the folder's place (even to a good folder), could
// hold files planted by someone else: no lock is taken there and nothing is made in it.
TEST_F(ResourceLockTest, AnUnsafeLockFolderIsNotUsed) {
    const std::string good = temp.at("good");
    fs::create_directories(good);
    ::chmod(good.c_str(), 0700);
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;
    };
    // The mode is set by chmod after the folder is made, because the umask would remove write bits
    // from a mode given at creation.
    auto withMode = [](mode_t mode) {
        return [mode](const std::string& f) {
            fs::create_directories(f);
            ::chmod(f.c_str(), mode);
        };
    };
    const Case cases[] = {
        {"world-writable", withMode(0777)},
        {"sticky and world-writable", withMode(01777)},
        {"group-writable", withMode(0770)},
        {"a link to a private folder",
         [&](const std::string& f) { fs::create_directory_symlink(good, f); }},
        {"a dangling link",
         [&](const std::string& f) { fs::create_directory_symlink(temp.at("nowhere"), f); }},
        {"owned by another user",
         [&](const std::string& f) {
             withMode(0700)(f);
             if (::chown(f.c_str(), 65534, 65534) != 0)
                 ::rmdir(f.c_str());  // not allowed to give it away: nothing to test
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string lockFolder = temp.at("unsafe" + std::to_string(n++));
        c.make(lockFolder);
        // symlink_status doesn't follow links, so the dangling link counts as existing and is
        // tested. Just the case whose chown was refused is skipped.
        if (!fs::exists(fs::symlink_status(lockFolder)))
            continue;
        cInterProcessLock lock("x", W(lockFolder + "/"));
        EXPECT_FALSE(lock.enter(0));
        std::string why;
        EXPECT_FALSE(prepareLockFolder(lockFolder + "/", why));
        EXPECT_NE(why, "");
        // Making the folder through the dangling link would have created its target.
        EXPECT_FALSE(fs::exists(temp.at("nowhere")));
    }
    // Shows that no lock file was made through the link to the good folder either.
    EXPECT_TRUE(fs::is_empty(good));
}

TEST(ResourceLockDefaultFolder, IsOneFolderPerUserAndPrivate) {
    const std::string folder = BryFiles::toSystemPath(getDefaultLockFolder());
    // For the effective user id 1000 this is "Locks-1000/".
    const std::string own = "Locks-" + std::to_string(::geteuid()) + "/";
    EXPECT_NE(folder.find(own), std::string::npos) << folder;
    std::string why;
    EXPECT_TRUE(prepareLockFolder(folder, why)) << why;
}

#if defined(__x86_64__)
// Denies every open that may create (as fs.protected_regular does for a file another user made
// in a shared folder), so only opens without O_CREAT reach an existing file.
bool denyCreatingOpens() {
    // The flags are the third argument of openat and the second of open, and each argument takes 8
    // bytes. A 4-byte load at its start gets the low half on this little-endian platform, which is
    // where O_CREAT is.
    const uint32_t argsAt = offsetof(struct seccomp_data, args);
    // Jump counts are relative to the next instruction, so adding or removing a line means
    // recounting them. Counting from 0, allow is 10 and deny is 11. A foreign architecture goes
    // from 1 to 1 + 1 + 8 = 10. From 3, openat goes to 6 to load its flags; from 4, open goes to
    // 8. creat has no flags to test and goes from 5 straight to 11.
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 8),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_creat, 5, 4),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argsAt + 2 * 8),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 3, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argsAt + 1 * 8),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CREAT, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(code) / sizeof(code[0])), code};
    // Without no_new_privs the kernel refuses a filter from an unprivileged process.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST_F(ResourceLockTest, ALockFileLeftBehindIsOpenedWithoutCreating) {
    {
        Child holder([&] {
            static cInterProcessLock held("left", locks());
            return held.enter(0) ? 'y' : 'n';
        });
        ASSERT_EQ(holder.answer(), 'y');
    }  // killed: its lock file stays
    // Exactly one file is there, the one the killed holder could not remove.
    ASSERT_EQ(std::distance(fs::directory_iterator(U(locks())), fs::directory_iterator()), 1);
    Child taker([&] {
        // Runs in a child because a seccomp filter can't be taken off again and would hinder later
        // tests. The '?' tells a filter that could not be installed from a lock that was refused.
        if (!denyCreatingOpens())
            return '?';
        cInterProcessLock lock("left", locks());
        return lock.enter(0) ? 'y' : 'n';
    });
    EXPECT_EQ(taker.answer(), 'y');
}
#endif

// Released locks take their files with them, and a file left by a killed holder goes with the
// next release; a file reached just before its release is never locked as a second holder.
TEST_F(ResourceLockTest, LockFilesDoNotPileUp) {
    for (int i = 0; i < 50; ++i)
        EXPECT_NE(io.lockResource("user", ("kit" + std::to_string(i)).c_str()), nullptr);
    // The unnamed object lives until the end of this statement, so its slot file should be gone by
    // the next check.
    EXPECT_EQ(cInterProcessInstallScopedLock(locks()).getSlot(), 0);
    EXPECT_TRUE(fs::is_empty(U(locks())));
    {
        Child holder([&] {
            static std::shared_ptr<cResourceLock> held;
            held = io.lockResource("user", "stale");
            return held ? 'y' : 'n';
        });
        ASSERT_EQ(holder.answer(), 'y');
    }
    EXPECT_FALSE(fs::is_empty(U(locks())));
    EXPECT_NE(io.lockResource("user", "stale"), nullptr);
    EXPECT_TRUE(fs::is_empty(U(locks())));
}

TEST_F(ResourceLockTest, ReleasingAndTakingRacesKeepOneHolderAtATime) {
    // A shared mapping stays common to parent and children after fork; ordinary variables would be
    // copied, and each process would count alone.
    auto* shared = static_cast<std::atomic<int>*>(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE,
                                                         MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(shared, MAP_FAILED);
    std::atomic<int>& inside = shared[0];
    std::atomic<int>& overlaps = shared[1];
    std::atomic<int>& taken = shared[2];
    inside = 0, overlaps = 0, taken = 0;
    auto hammer = [&] {
        // Made after the fork, so each process competes with its own lock object.
        cInterProcessLock lock("raced", locks());
        for (int i = 0; i < 400; ++i) {
            // Even rounds wait for the lock and odd rounds try once, which mixes sleeping and
            // failing rivals.
            if (!lock.enter(i % 2 ? 0 : -1))
                continue;
            // A count other than 0 before adding means another process is inside the lock too.
            if (inside.fetch_add(1) != 0)
                ++overlaps;
            ++taken;
            // Must come before exit(): afterwards the next holder could enter, still find 1 and
            // report a false overlap.
            inside.fetch_sub(1);
            lock.exit();
        }
    };
    std::vector<pid_t> children;
    for (int c = 0; c < 3; ++c) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            hammer();
            ::_exit(0);
        }
        children.push_back(pid);
    }
    hammer();
    for (pid_t pid : children) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that crashed ends by a signal and fails here.
        EXPECT_TRUE(WIFEXITED(status));
    }
    EXPECT_EQ(overlaps.load(), 0);
    // Each of the 4 processes has 200 waiting rounds that must succeed, 800 in total; the single
    // tries add a varying number.
    EXPECT_GE(taken.load(), 800);
    ::munmap(shared, 4096);
}

}  // namespace
